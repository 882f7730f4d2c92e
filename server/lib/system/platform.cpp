#include "platform.h"

#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shellapi.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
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
