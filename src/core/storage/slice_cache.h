#pragma once

#include <QString>

// Where downloaded slice images rest on disk. Slices are patients' health data, so every record's folder lives
// inside one folder that only the current user can enter: on Linux "mirandolen-<uid>" under the temporary
// directory, created with mode 0700 and checked each time it is used; on Windows the per-user temporary
// directory itself. Nothing here ever deletes a file.
namespace SliceCache {

// The private folder, created when missing. Throws std::runtime_error, having written nothing, when no
// temporary directory is known or when what stands at that place is not a directory of the current user that
// no one else may enter (a symlink, a file, another owner, any group or other permission bit).
QString privateRoot();

// The folder of one record, <private folder>/<memberId>-<recordNumber>, created when missing and reused as it
// is otherwise. Checks the private folder first; throws std::runtime_error when either cannot be had. The
// member id must satisfy isUsableMemberId.
QString recordFolder(const QString &memberId, int recordNumber);

// <folder>/<viewKey>_<index>.png
QString imageFile(const QString &folder, const QString &viewKey, int index);

// Whether a member id can be exactly one component of a folder name on every desktop and one segment of a URL
// path: it must not contain "/", "\", "?", "#", ":", "*", '"', "<", ">", "|" or a control character, and must not
// be "." or "..".
bool isUsableMemberId(const QString &memberId);

} // namespace SliceCache
