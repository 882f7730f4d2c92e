#pragma once

#include <QString>

#include <functional>

// The desktop facilities the services rely on, registered once at start-up.
namespace platform {

// Registers the credential-store token store and the temporary-directory lookup. A facility that fails to
// register is reported on one console line and start-up goes on; its later uses fail where they happen.
void registerDesktopFacilities();

// The user's temporary directory. Throws when no lookup is registered.
QString temporaryDirectory();
void setTemporaryDirectoryLookup(std::function<QString()> lookup);

// The line printed when registering a facility fails.
QString registrationFailedLine(const QString &facility, const QString &error);

} // namespace platform
