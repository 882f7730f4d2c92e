/*
 * Creates files and folders that the owning account alone can open, and tightens ones that already
 * exist: 0700 for folders, 0600 for files. Failures are thrown as StorageError with the errno
 * value, except where an unreadable path is passed over. Modes are set explicitly because the
 * umask or an earlier mode would otherwise decide them.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace server {

namespace fs = std::filesystem;

// A spent quota counts as a full disk, since both stop writing until space is freed.
bool StorageError::diskFull() const
{
    return m_error == ENOSPC || m_error == EDQUOT;
}

std::string systemReason(const std::string &what, const fs::path &path, int error)
{
    return what + " " + path.string() + ": " + std::strerror(error);
}

void makePrivateFolder(const fs::path &folder)
{
    std::error_code failure;
    fs::create_directories(folder, failure);
    if (failure)
        throw StorageError(failure.value(), systemReason("cannot make the folder", folder, failure.value()));
    if (::chmod(folder.c_str(), 0700) != 0)
        throw StorageError(errno, systemReason("cannot make private the folder", folder, errno));
}

// Uses lstat and skips links, because chmod would change the link's target instead; a path that
// has vanished is skipped too.
void makePrivate(const fs::path &path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
        return;
    const mode_t wanted = S_ISDIR(status.st_mode) ? 0700 : 0600;
    if ((status.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0)
        throw StorageError(errno, systemReason("cannot make private", path, errno));
}

void makePrivateTree(const fs::path &folder)
{
    struct stat status {};
    // Read before makePrivateFolder sets 0700, or the walk below would be skipped on each call.
    const bool wasPrivate = ::stat(folder.c_str(), &status) == 0 && (status.st_mode & 07777) == 0700;
    makePrivateFolder(folder);
    if (wasPrivate)
        return;
    std::error_code failure;
    for (auto it = fs::recursive_directory_iterator(folder, failure);
         !failure && it != fs::recursive_directory_iterator(); it.increment(failure))
        makePrivate(it->path());
    if (failure)
        throw StorageError(failure.value(), systemReason("cannot make private what is in", folder, failure.value()));
}

void writePrivateFile(const fs::path &file, std::string_view bytes)
{
    // The 0600 here applies to a newly created file; fchmod below covers one that existed with a
    // wider mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw StorageError(errno, systemReason("cannot write", file, errno));
    int failure = 0;
    if (::fchmod(fd, 0600) != 0 && errno != EINVAL && errno != EPERM) // a device such as /dev/full keeps its mode
        failure = errno;
    // write may take part of the bytes: of 10000, 4096 may go first, then the loop offers the
    // other 5904.
    for (std::size_t done = 0; failure == 0 && done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            failure = written < 0 ? errno : ENOSPC;
        else
            done += static_cast<std::size_t>(written);
    }
    // Closing can report a late write error, but an earlier failure is kept.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0)
        throw StorageError(failure, systemReason("cannot write", file, failure));
}

void preparePrivateFile(const fs::path &file)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StorageError(errno, systemReason("cannot open", file, errno));
    // Saved before close, which may overwrite errno.
    const int failure = ::fchmod(fd, 0600) != 0 ? errno : 0;
    ::close(fd);
    if (failure != 0)
        throw StorageError(failure, systemReason("cannot make private", file, failure));
}

std::optional<std::string> openToOthersWarning(const fs::path &folder)
{
    struct stat status {};
    // Mode 0750 leaves 050 under the mask and warns; 0700 leaves 0 and does not.
    if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & 077) == 0)
        return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "the data folder " + folder.string() + " is open to others (mode " + mode +
           "): the files in it stay private, but others can see their names; chmod 700 closes it";
}

} // namespace server
