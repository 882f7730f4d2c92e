#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <atomic>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace server {

namespace fs = std::filesystem;

std::string utf8Path(const fs::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path pathFromUtf8(const std::string &text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32
namespace {

std::string narrowed(const wchar_t *wide, int length, UINT codePage, bool *lossy = nullptr)
{
    BOOL replaced = FALSE;
    // Only the ANSI code pages report characters they could not take; UTF-8 takes every one.
    BOOL *report = codePage == CP_UTF8 ? nullptr : &replaced;
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int size = WideCharToMultiByte(codePage, flags, wide, length, nullptr, 0, nullptr, report);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(codePage, flags, wide, length, text.data(), size, nullptr, report);
    if (lossy)
        *lossy = replaced != FALSE;
    return text;
}

std::string utf8From(const std::wstring &wide)
{
    return narrowed(wide.c_str(), static_cast<int>(wide.size()), CP_UTF8);
}

std::optional<std::string> ansiText(const fs::path &path)
{
    const std::wstring &wide = path.native();
    bool lossy = false;
    std::string text = narrowed(wide.c_str(), static_cast<int>(wide.size()), CP_ACP, &lossy);
    if (lossy)
        return std::nullopt;
    return text;
}

} // namespace
#endif

std::string narrowPath(const fs::path &path)
{
#ifdef _WIN32
    if (GetACP() == CP_UTF8)
        return utf8Path(path);
    if (std::optional<std::string> text = ansiText(path))
        return *text;
    std::error_code ignored;
    const bool exists = fs::exists(path, ignored);
    const fs::path existing = exists ? path : path.parent_path();
    const DWORD size = GetShortPathNameW(existing.c_str(), nullptr, 0);
    std::wstring shortName(size, L'\0');
    if (size > 0 && GetShortPathNameW(existing.c_str(), shortName.data(), size) > 0) {
        shortName.resize(wcslen(shortName.c_str()));
        fs::path result(shortName);
        if (!exists)
            result /= path.filename();
        if (std::optional<std::string> text = ansiText(result))
            return *text;
    }
    throw std::runtime_error("the path " + utf8Path(path) + " has no name in the system's code page");
#else
    return path.string();
#endif
}

std::vector<std::string> commandLineArguments(int argc, char **argv)
{
#ifdef _WIN32
    // argv holds the ANSI code page's rendering of the command line: a name in another script is lost there.
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int n = 1; wide && n < count; ++n)
        arguments.push_back(utf8From(wide[n]));
    LocalFree(wide);
    return arguments;
#else
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

std::optional<std::string> environmentVariable(const char *name)
{
#ifdef _WIN32
    const std::wstring wideName(name, name + std::char_traits<char>::length(name)); // names are ASCII
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size <= 1)
        return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wideName.c_str(), value.data(), size));
    return value.empty() ? std::nullopt : std::optional<std::string>(utf8From(value));
#else
    const char *value = std::getenv(name);
    return value && *value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

fs::path defaultDataDir(HostSystem system, const Environment &environment)
{
    if (system == HostSystem::Windows) {
        if (const std::optional<std::string> local = environment("LOCALAPPDATA"))
            return pathFromUtf8(*local) / "Mirandolen" / "server";
        if (const std::optional<std::string> profile = environment("USERPROFILE"))
            return pathFromUtf8(*profile) / "AppData" / "Local" / "Mirandolen" / "server";
        return fs::path(".") / "Mirandolen" / "server";
    }
    if (const std::optional<std::string> data = environment("XDG_DATA_HOME"))
        return pathFromUtf8(*data) / "mirandolen" / "server";
    const std::optional<std::string> home = environment("HOME");
    return pathFromUtf8(home ? *home : ".") / ".local" / "share" / "mirandolen" / "server";
}

fs::path defaultDataDir()
{
    return defaultDataDir(kHostSystem, environmentVariable);
}

std::tm localTime(std::time_t when)
{
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    return local;
}

void useUtf8Console()
{
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

bool standardInputIsTerminal()
{
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
    return ::isatty(STDIN_FILENO) == 1;
#endif
}

#ifdef _WIN32
namespace {

std::atomic<bool> g_stopTyping{false};

BOOL WINAPI noteStop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE; // closing the console, logging off: the process ends as it would have
    g_stopTyping = true;
    return TRUE;
}

} // namespace

struct HiddenTerminalInput::Saved {
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    bool modeSaved = false;
};

HiddenTerminalInput::HiddenTerminalInput() : m_saved(std::make_unique<Saved>())
{
    g_stopTyping = false;
    SetConsoleCtrlHandler(noteStop, TRUE);
    m_saved->input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleMode(m_saved->input, &m_saved->mode)) {
        m_saved->modeSaved = true;
        // Whole lines, Ctrl+C to the handler above, nothing shown.
        const DWORD quiet = (m_saved->mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT};
        SetConsoleMode(m_saved->input, quiet);
    }
}

HiddenTerminalInput::~HiddenTerminalInput()
{
    if (m_saved->modeSaved)
        SetConsoleMode(m_saved->input, m_saved->mode);
    SetConsoleCtrlHandler(noteStop, FALSE);
}

HiddenTerminalInput::Read HiddenTerminalInput::readLine(const std::string &prompt, std::string &line)
{
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    line.clear();
    const auto done = [](Read read) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
        return read;
    };
    // UTF-16 from the console whatever its input code page; converted once the line is whole, so a character
    // split between two reads stays whole.
    std::wstring wide;
    for (;;) {
        if (g_stopTyping)
            return done(Read::Interrupted);
        wchar_t buffer[256];
        DWORD got = 0;
        if (!ReadConsoleW(m_saved->input, buffer, DWORD{std::size(buffer)}, &got, nullptr))
            return done(Read::EndOfInput);
        // Ctrl+C ends the read with nothing in it (ERROR_OPERATION_ABORTED); the handler runs on a thread of its
        // own, maybe after this returns.
        if (got == 0)
            return done(Read::Interrupted);
        wide.append(buffer, got);
        const std::size_t end = wide.find(L'\n');
        if (end != std::wstring::npos) {
            wide.resize(end);
            break;
        }
    }
    if (!wide.empty() && wide.back() == L'\r')
        wide.pop_back();
    if (!wide.empty() && wide.front() == L'\x1a') // Ctrl+Z, Enter: the console's end of input
        return done(Read::EndOfInput);
    line = utf8From(wide);
    return done(Read::Line);
}
#else
namespace {

volatile std::sig_atomic_t g_stopTyping = 0;

void noteStop(int)
{
    g_stopTyping = 1;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

} // namespace

struct HiddenTerminalInput::Saved {
    termios terminal{};
    bool terminalSaved = false;
    sigset_t mask{};
    struct sigaction actions[std::size(kStopSignals)]{};
};

HiddenTerminalInput::HiddenTerminalInput() : m_saved(std::make_unique<Saved>())
{
    // The stop signals are blocked but while waiting for input (pselect), so one that comes at any other moment
    // is taken at the next wait instead of slipping between a check and the wait.
    g_stopTyping = 0;
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : kStopSignals)
        sigaddset(&stops, stop);
    pthread_sigmask(SIG_BLOCK, &stops, &m_saved->mask);
    struct sigaction action {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    for (std::size_t n = 0; n < std::size(kStopSignals); ++n)
        sigaction(kStopSignals[n], &action, &m_saved->actions[n]);
    if (tcgetattr(STDIN_FILENO, &m_saved->terminal) == 0) {
        m_saved->terminalSaved = true;
        termios quiet = m_saved->terminal;
        quiet.c_lflag &= ~tcflag_t{ECHO | ECHONL};
        // TCSAFLUSH: what was typed ahead, shown before the echo went off, is dropped.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
}

HiddenTerminalInput::~HiddenTerminalInput()
{
    if (m_saved->terminalSaved)
        tcsetattr(STDIN_FILENO, TCSANOW, &m_saved->terminal);
    // A stop signal still pending goes to noteStop as the mask comes back, then the old handlers do.
    pthread_sigmask(SIG_SETMASK, &m_saved->mask, nullptr);
    for (std::size_t n = 0; n < std::size(kStopSignals); ++n)
        sigaction(kStopSignals[n], &m_saved->actions[n], nullptr);
}

HiddenTerminalInput::Read HiddenTerminalInput::readLine(const std::string &prompt, std::string &line)
{
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    line.clear();
    const auto done = [](Read read) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
        return read;
    };
    sigset_t waiting = m_saved->mask;
    for (const int stop : kStopSignals)
        sigdelset(&waiting, stop);
    for (;;) {
        if (g_stopTyping)
            return done(Read::Interrupted);
        fd_set input;
        FD_ZERO(&input);
        FD_SET(STDIN_FILENO, &input);
        if (pselect(STDIN_FILENO + 1, &input, nullptr, nullptr, nullptr, &waiting) < 0) {
            if (errno == EINTR)
                continue;
            return done(Read::EndOfInput);
        }
        // The terminal hands over whole lines: a byte at a time takes no more than the line and never blocks.
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) // Ctrl+D, a hang-up, an error
            return done(Read::EndOfInput);
        if (byte == '\n')
            break;
        line.push_back(byte);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return done(Read::Line);
}
#endif

void trimHeap()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    // Other C libraries return freed memory on their own or offer no way to ask: nothing to do.
}

bool canWriteIn(const fs::path &folder)
{
#ifdef _WIN32
    return _waccess(folder.c_str(), 2) == 0;
#else
    return ::access(folder.c_str(), W_OK) == 0;
#endif
}

int takeLockFile(const fs::path &file)
{
#ifdef _WIN32
    // Opened without sharing: while this handle lives, no other process can open the file.
    int handle = -1;
    if (_wsopen_s(&handle, file.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYRW,
                  _S_IREAD | _S_IWRITE) != 0)
        return -1;
    return handle;
#else
    const int handle = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle >= 0 && ::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        ::close(handle);
        return -1;
    }
    return handle;
#endif
}

void releaseLockFile(int handle)
{
    if (handle < 0)
        return;
#ifdef _WIN32
    _close(handle);
#else
    ::close(handle);
#endif
}

} // namespace server
