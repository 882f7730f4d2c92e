#pragma once

// What differs between the systems the server runs on: paths as text, the environment, the console, the heap
// and the lock on the data folder. Everything else in the server is written against the standard library and
// these few functions.

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server {

// The path as UTF-8 text, for messages, SQLite and anything else that takes UTF-8.
std::string utf8Path(const std::filesystem::path &path);
// The path named by UTF-8 text (on Windows, not by the ANSI code page).
std::filesystem::path pathFromUtf8(const std::string &text);
// The path for a C library that opens files with fopen(): the path itself on POSIX; on Windows its text in the
// ANSI code page, or, for a name that code page cannot spell, the short (8.3) name of the file or, for a file
// not made yet, of its folder. Throws std::runtime_error when there is no such name.
std::string narrowPath(const std::filesystem::path &path);

// The program's arguments after its name, as UTF-8 (on Windows taken from the wide command line).
std::vector<std::string> commandLineArguments(int argc, char **argv);
// An environment variable as UTF-8, or nothing when it is unset or empty.
std::optional<std::string> environmentVariable(const char *name);

// The systems whose folder conventions defaultDataDir knows.
enum class HostSystem { Posix, Windows };
#ifdef _WIN32
inline constexpr HostSystem kHostSystem = HostSystem::Windows;
#else
inline constexpr HostSystem kHostSystem = HostSystem::Posix;
#endif
using Environment = std::function<std::optional<std::string>(const char *name)>;

// Where the server keeps its data when no folder is given: on POSIX $XDG_DATA_HOME/mirandolen/server, else
// $HOME/.local/share/mirandolen/server; on Windows %LOCALAPPDATA%\Mirandolen\server, else
// %USERPROFILE%\AppData\Local\Mirandolen\server. Without any of these, the current folder.
std::filesystem::path defaultDataDir(HostSystem system, const Environment &environment);
std::filesystem::path defaultDataDir();

// The calendar time of `when` in the local time zone.
std::tm localTime(std::time_t when);

// Lets the console show the UTF-8 the server prints (Windows consoles start in an ANSI code page).
void useUtf8Console();
// Whether standard input is a terminal (on Windows, a console).
bool standardInputIsTerminal();

// The terminal on standard input with its echo off while it lives, for typing a password. Ctrl+C (and on POSIX a
// request to stop: SIGTERM, SIGHUP, SIGQUIT) no longer ends the process meanwhile but ends the line being read;
// the terminal's settings and the process's signal handling come back as they were when it goes.
class HiddenTerminalInput {
public:
    enum class Read { Line, EndOfInput, Interrupted };
    HiddenTerminalInput();
    ~HiddenTerminalInput();
    HiddenTerminalInput(const HiddenTerminalInput &) = delete;
    HiddenTerminalInput &operator=(const HiddenTerminalInput &) = delete;

    // Writes the prompt to standard error, reads one line into `line` (without its end; UTF-8, on Windows whatever
    // the console's code page) and moves the cursor to the next line, as the unechoed Enter did not.
    Read readLine(const std::string &prompt, std::string &line);

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

// Gives unused heap memory back to the system where the C library can (glibc); elsewhere nothing.
void trimHeap();
// Whether this process may make files in the folder.
bool canWriteIn(const std::filesystem::path &folder);

// Takes the lock file for this process alone and answers its handle, or -1 when another process holds it (or
// it cannot be made). The lock ends with releaseLockFile or the process.
int takeLockFile(const std::filesystem::path &file);
void releaseLockFile(int handle);

} // namespace server
