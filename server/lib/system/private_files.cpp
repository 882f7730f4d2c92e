/*
 * Makes folders and files with owner-only modes and writes bytes into them, turning each failed
 * system call into a StorageError that carries the errno value and a readable reason. Both ways of
 * writing go through one loop in writeFile; replacing a file adds a flush and a rename on top of
 * it. Setting modes on a whole tree builds on the single-folder and single-path functions. The
 * small wrappers over descriptors let the same loop run on Windows and POSIX. No state is shared
 * but a counter that names temporary files.
 */
#include "private_files.h"

#include "platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// On Windows a file's privacy is its access list, not a mode: what is made under the user's profile (where the
// data folder is by default) inherits a list that admits the user, the system and administrators only. There the
// mode changes below are left out and the files are written as they are.

namespace server {

namespace fs = std::filesystem;

// EDQUOT is tested only where the platform defines it.
bool StorageError::diskFull() const
{
#ifdef EDQUOT
    if (m_error == EDQUOT)
        return true;
#endif
    return m_error == ENOSPC;
}

std::string systemReason(const std::string &what, const fs::path &path, int error)
{
    return what + " " + utf8Path(path) + ": " + std::strerror(error);
}

void makePrivateFolder(const fs::path &folder)
{
    std::error_code failure;
    fs::create_directories(folder, failure);
    if (failure)
        throw StorageError(failure.value(), systemReason("cannot make the folder", folder, failure.value()));
#ifndef _WIN32
    if (::chmod(folder.c_str(), 0700) != 0)
        throw StorageError(errno, systemReason("cannot make private the folder", folder, errno));
#endif
}

void makePrivate([[maybe_unused]] const fs::path &path)
{
#ifndef _WIN32
    // lstat looks at a link itself, and links are skipped because chmod would follow one and
    // change its target, perhaps outside the folder.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
        return;
    const mode_t wanted = S_ISDIR(status.st_mode) ? 0700 : 0600;
    // The mask takes in the setuid, setgid and sticky bits, so 02700 on a folder also counts as
    // different and becomes 0700.
    if ((status.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0)
        throw StorageError(errno, systemReason("cannot make private", path, errno));
#endif
}

void makePrivateTree(const fs::path &folder)
{
#ifdef _WIN32
    makePrivateFolder(folder);
#else
    struct stat status {};
    // Read before makePrivateFolder, which sets 0700 and would make the answer true every time.
    const bool wasPrivate = ::stat(folder.c_str(), &status) == 0 && (status.st_mode & 07777) == 0700;
    makePrivateFolder(folder);
    if (wasPrivate)
        return;
    std::error_code failure;
    // A folder gets its mode before the increment descends into it. An error ends the loop and is
    // reported below.
    for (auto it = fs::recursive_directory_iterator(folder, failure);
         !failure && it != fs::recursive_directory_iterator(); it.increment(failure))
        makePrivate(it->path());
    if (failure)
        throw StorageError(failure.value(), systemReason("cannot make private what is in", folder, failure.value()));
#endif
}

namespace {

#ifdef _WIN32
int openFile(const fs::path &file, int flags)
{
    int fd = -1;
    return _wsopen_s(&fd, file.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE) == 0 ? fd
                                                                                                                 : -1;
}
int writeSome(int fd, const char *bytes, std::size_t size)
{
    // The cap keeps the count within the int that _write returns.
    return _write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int closeFile(int fd)
{
    return _close(fd);
}
int flushFile(int fd)
{
    return _commit(fd);
}
#else
int writeSome(int fd, const char *bytes, std::size_t size)
{
    return static_cast<int>(::write(fd, bytes, std::min<std::size_t>(size, 1u << 30)));
}
int closeFile(int fd)
{
    return ::close(fd);
}
int flushFile(int fd)
{
    return ::fsync(fd);
}
#endif

} // namespace

namespace {

void writeFile(const fs::path &file, std::string_view bytes, bool flush)
{
#ifdef _WIN32
    const int fd = openFile(file, _O_WRONLY | _O_CREAT | _O_TRUNC);
#else
    // O_NOFOLLOW makes the open fail when the last part of the path is a link, so its target is
    // not truncated. The 0600 applies only to a file made here; fchmod below covers one that
    // existed.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
#endif
    if (fd < 0)
        throw StorageError(errno, systemReason("cannot write", file, errno));
    // Holds the first error; later steps are skipped once it is set, except the close, which must
    // run to release the descriptor.
    int failure = 0;
#ifndef _WIN32
    if (::fchmod(fd, 0600) != 0 && errno != EINVAL && errno != EPERM) // a device such as /dev/full keeps its mode
        failure = errno;
#endif
    // One call may take fewer bytes than asked: 3 GiB needs at least three rounds of up to 1 GiB.
    for (std::size_t done = 0; failure == 0 && done < bytes.size();) {
        const int written = writeSome(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno; counting it as ENOSPC ends the loop and makes
        // diskFull() true.
        if (written <= 0)
            failure = written < 0 ? errno : ENOSPC;
        else
            done += static_cast<std::size_t>(written);
    }
    if (flush && failure == 0 && flushFile(fd) != 0)
        failure = errno;
    if (closeFile(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0)
        throw StorageError(failure, systemReason("cannot write", file, failure));
}

} // namespace

void writePrivateFile(const fs::path &file, std::string_view bytes)
{
    writeFile(file, bytes, false);
}

void replacePrivateFile(const fs::path &file, std::string_view bytes)
{
    // A name of its own for each write: two writers of one file never share a temporary file.
    static std::atomic<unsigned> writes{0};
    fs::path part = file;
    // The first write to "a.json" goes through "a.json.part1", in the same folder so that the
    // rename stays within one file system.
    part += ".part" + std::to_string(++writes);
    try {
        writeFile(part, bytes, true);
        std::error_code error;
        fs::rename(part, file, error);
        if (error)
            throw StorageError(error.value(), systemReason("cannot replace", file, error.value()));
    } catch (...) {
        // A separate error code, so a failed removal cannot hide the exception being rethrown.
        std::error_code ignored;
        fs::remove(part, ignored);
        throw;
    }
}

// Opens without truncating, so existing contents stay.
void preparePrivateFile(const fs::path &file)
{
#ifdef _WIN32
    const int fd = openFile(file, _O_RDWR | _O_CREAT);
    if (fd < 0)
        throw StorageError(errno, systemReason("cannot open", file, errno));
    closeFile(fd);
#else
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StorageError(errno, systemReason("cannot open", file, errno));
    // errno is saved before close, which may overwrite it.
    const int failure = ::fchmod(fd, 0600) != 0 ? errno : 0;
    ::close(fd);
    if (failure != 0)
        throw StorageError(failure, systemReason("cannot make private", file, failure));
#endif
}

std::optional<std::string> openToOthersWarning([[maybe_unused]] const fs::path &folder)
{
#ifdef _WIN32
    return std::nullopt; // access lists are not read here (see above)
#else
    struct stat status {};
    // 077 covers the group and other bits: 0750 leaves 050 and warns, 0700 leaves 0. A folder that
    // cannot be examined gives no warning.
    if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & 077) == 0)
        return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "the data folder " + utf8Path(folder) + " is open to others (mode " + mode +
           "): the files in it stay private, but others can see their names; chmod 700 closes it";
#endif
}

} // namespace server
