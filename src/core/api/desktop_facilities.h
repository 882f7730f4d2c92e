#pragma once

namespace platform {

// Registers the desktop facilities the services rely on: the credential-store token store and the
// temporary-directory lookup. A facility that fails to register is reported on one console line and start-up
// goes on; its later uses fail where they happen.
void registerDesktopFacilities();

} // namespace platform
