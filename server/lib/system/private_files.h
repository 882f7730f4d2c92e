#pragma once

// Files and folders the server keeps hold health data: they are made readable by their owner only (folders
// 0700, files 0600) whatever the umask and the mode of the folder they are put in. On Windows they keep the
// access list they inherit from the user's profile, which admits the user alone (and the system). Write
// failures say what failed and why, and a full disk is told apart so the answer can say so.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace server {

// A file or folder that could not be written. what() names the path and the system's reason.
class StorageError : public std::runtime_error {
public:
    StorageError(int error, const std::string &what) : std::runtime_error(what), m_error(error) {}
    int error() const { return m_error; }
    // No space left or the quota used up: the disk, not the request, is at fault.
    bool diskFull() const;

private:
    int m_error;
};

// Makes the folder (and missing parents, which stay as the umask makes them) and sets it to 0700.
void makePrivateFolder(const std::filesystem::path &folder);
// Sets an existing file to 0600 or folder to 0700; a missing path is left alone.
void makePrivate(const std::filesystem::path &path);
// makePrivateFolder, and when the folder was not private before (an older server's), everything in it too.
void makePrivateTree(const std::filesystem::path &folder);
// Writes bytes to a new or truncated file with mode 0600. Throws StorageError.
void writePrivateFile(const std::filesystem::path &file, std::string_view bytes);
// Writes bytes to "<file>.part" with mode 0600, flushes them to the disk and renames that over the file, so that a
// reader finds the old file or the whole new one, even after a crash. Throws StorageError.
void replacePrivateFile(const std::filesystem::path &file, std::string_view bytes);
// Creates the file empty with mode 0600 when it is missing, else sets it to 0600. Throws StorageError.
void preparePrivateFile(const std::filesystem::path &file);

// A one-line warning when others than the owner may enter or list the folder, else nothing.
std::optional<std::string> openToOthersWarning(const std::filesystem::path &folder);

// "<what> <path>: <reason>" for the errno value.
std::string systemReason(const std::string &what, const std::filesystem::path &path, int error);

} // namespace server
