#pragma once

// The server's command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace server {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    enum class Command { Serve, AddManager, Help, Version };
    Command command = Command::Serve;
    int port = 8080;
    std::filesystem::path dataDir;
    bool demo = false;
    std::string listen = "127.0.0.1";
    bool allowRemote = false;
    std::filesystem::path demoVolume;
    std::uint64_t maxUploadBytes = std::uint64_t{2} << 30;
    // add-manager
    std::string id;
    std::string name;
    std::string department;
    bool passwordStdin = false;
};

extern const char *const kUsage;
// The project's version, set by the build.
extern const char *const kVersion;

// The arguments are UTF-8 (see commandLineArguments); a missing --data-dir takes defaultDataDir().
// Throws UsageError for an unknown or malformed option, and for a listening address other than loopback
// without --allow-remote.
Options parseCommandLine(const std::vector<std::string> &arguments);

bool isLoopback(const std::string &host);

// The fewest characters (not bytes) a manager's password has.
inline constexpr std::size_t kMinimumPasswordCharacters = 8;
// The number of characters of UTF-8 text.
std::size_t characterCount(const std::string &text);

// The new manager's password, or nothing and the status to exit with after a line on standard error said why.
struct NewPassword {
    std::optional<std::string> password;
    int exitStatus = 0;
};
// From a terminal, unless --password-stdin was given: asked for with the echo off and then once more, up to three
// times while the two differ or the password is too short; Ctrl+C gives exit status 130, the end of input 2.
// Otherwise the first line of standard input (exit status 2 when it is missing or too short).
NewPassword readNewPassword(const Options &options);

} // namespace server
