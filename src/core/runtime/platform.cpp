/*
 * Holds one process-wide lookup function for the temporary directory and turns exceptions from
 * start-up registrations into a console line. registerTemporaryDirectory checks the directory and
 * then stores the lookup. temporaryDirectory calls the stored function anew each time, so
 * registration has to come first.
 */
#include "platform.h"

#include "runtime/diagnostics.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace platform {
namespace {

std::function<QString()> &lookup()
{
    static std::function<QString()> current;
    return current;
}

QString desktopTemporaryDirectory()
{
    const QString path = QDir::tempPath();
    const QFileInfo info(path);
    if (!info.isDir() || !info.isWritable())
        throw std::runtime_error((QStringLiteral("not a writable directory: ") + path).toStdString());
    return path;
}

} // namespace

QString registrationFailedLine(const QString &facility, const QString &error)
{
    return QStringLiteral("❌ Failed to register ") + facility + QStringLiteral(": ") + error +
           QStringLiteral(" - the application may not work as expected");
}

void tryRegister(const QString &facility, const std::function<void()> &registerIt)
{
    try {
        registerIt();
    } catch (const std::exception &error) {
        diagnostics::printLine(registrationFailedLine(facility, QString::fromUtf8(error.what())));
    }
}

void registerTemporaryDirectory()
{
    tryRegister(QStringLiteral("the temporary-directory lookup"), [] {
        desktopTemporaryDirectory(); // fail now, where the console line says why, not at the first slice
        // Reached only when the check passed; after a failed check the lookup stays as it was.
        setTemporaryDirectoryLookup(&desktopTemporaryDirectory);
    });
}

QString temporaryDirectory()
{
    if (!lookup())
        throw std::runtime_error("no temporary-directory lookup registered");
    // With the desktop lookup, a directory that stopped being writable since start-up throws here
    // instead of yielding a stale path.
    return lookup()();
}

void setTemporaryDirectoryLookup(std::function<QString()> newLookup)
{
    lookup() = std::move(newLookup);
}

} // namespace platform
