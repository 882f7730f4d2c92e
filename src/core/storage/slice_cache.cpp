#include "slice_cache.h"

#include "runtime/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace SliceCache {
namespace {

[[noreturn]] void fail(const QString &what)
{
    throw std::runtime_error(what.toStdString());
}

#ifndef Q_OS_WIN

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Refuses anything at path but a real directory (not a symlink to one) of this user with no permission bit for
// the group or others. lstat, so a symlink planted in the shared temporary directory is seen as the symlink it is.
void checkPrivate(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        fail(QStringLiteral("cannot inspect the slice cache folder %1: %2").arg(path, systemError(errno)));
    if (S_ISLNK(info.st_mode))
        fail(QStringLiteral("the slice cache folder %1 is a symbolic link; refusing to use it").arg(path));
    if (!S_ISDIR(info.st_mode))
        fail(QStringLiteral("the slice cache folder %1 is not a directory; refusing to use it").arg(path));
    if (info.st_uid != ::getuid())
        fail(QStringLiteral("the slice cache folder %1 belongs to another user; refusing to use it").arg(path));
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        fail(QStringLiteral("the slice cache folder %1 has mode %2, open to other users; refusing to use it")
                 .arg(path, QString::number(info.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0'))));
}

QString makePrivateRoot()
{
    const QString path = QDir(platform::temporaryDirectory()).filePath(QStringLiteral("mirandolen-%1").arg(::getuid()));
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), S_IRWXU) == 0) {
        // The umask may have taken bits away; set exactly rwx for the owner. Only this process knows the folder
        // yet, but it is checked below like one found in place.
        if (::chmod(encoded.constData(), S_IRWXU) != 0)
            fail(QStringLiteral("cannot set the mode of the slice cache folder %1: %2").arg(path, systemError(errno)));
    } else if (errno != EEXIST) {
        fail(QStringLiteral("cannot create the slice cache folder %1: %2").arg(path, systemError(errno)));
    }
    checkPrivate(path);
    return path;
}

#else

// Windows: the temporary directory is already inside the user's own profile.
QString makePrivateRoot()
{
    const QString path = platform::temporaryDirectory();
    if (!QFileInfo(path).isDir())
        fail(QStringLiteral("the temporary directory %1 is not a directory").arg(path));
    return path;
}

#endif

} // namespace

QString privateRoot()
{
    return makePrivateRoot();
}

QString recordFolder(const QString &memberId, int recordNumber)
{
    if (!isUsableMemberId(memberId))
        fail(QStringLiteral("the member id \"%1\" cannot name a folder").arg(memberId));
    const QString path = QDir(privateRoot()).filePath(memberId + QLatin1Char('-') + QString::number(recordNumber));
    if (QFileInfo(path).isDir())
        return path;
    // Inside the private folder no one else can plant anything, so a plain mkdir is safe; the parent exists.
    if (!QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        fail(QStringLiteral("cannot create the slice folder %1").arg(path));
    return path;
}

QString imageFile(const QString &folder, const QString &viewKey, int index)
{
    return QDir(folder).filePath(viewKey + QLatin1Char('_') + QString::number(index) + QStringLiteral(".png"));
}

bool isUsableMemberId(const QString &memberId)
{
    if (memberId == QStringLiteral(".") || memberId == QStringLiteral(".."))
        return false;
    // "/" and "\" would climb out of the private folder, "?" and "#" would end the URL path. The rest cannot be
    // in a Windows file name, and ":" there would even make "C:x-1" a folder relative to the current directory of
    // drive C, outside the private folder. Refused everywhere, so an id works the same on every desktop.
    static const QString kRefused = QStringLiteral("/\\?#:*\"<>|");
    for (const QChar c : memberId) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || kRefused.contains(c))
            return false;
    }
    return true;
}

} // namespace SliceCache
