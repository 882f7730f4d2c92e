#pragma once

// The server's command line.

#include <cstdint>
#include <filesystem>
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
};

extern const char *const kUsage;
// The project's version, set by the build.
extern const char *const kVersion;

// The arguments are UTF-8 (see commandLineArguments); a missing --data-dir takes defaultDataDir().
// Throws UsageError for an unknown or malformed option, and for a listening address other than loopback
// without --allow-remote.
Options parseCommandLine(const std::vector<std::string> &arguments);

bool isLoopback(const std::string &host);

} // namespace server
