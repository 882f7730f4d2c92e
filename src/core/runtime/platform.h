#pragma once

#include <QString>

#include <functional>

// The desktop facilities the services rely on, registered once at start-up.
namespace platform {

// Runs registerIt, the start-up registration of one facility; when it throws, prints one line naming the
// facility and goes on, so the later uses of that facility fail where they happen.
void tryRegister(const QString &facility, const std::function<void()> &registerIt);

// Registers the desktop's temporary directory (checked now, so a console line says why it is unusable).
void registerTemporaryDirectory();

// The user's temporary directory. Throws when no lookup is registered.
QString temporaryDirectory();
void setTemporaryDirectoryLookup(std::function<QString()> lookup);

// The line printed when registering a facility fails.
QString registrationFailedLine(const QString &facility, const QString &error);

} // namespace platform
