/*
 * Hands AuthService a keychain-backed token store, built inside a callback given to tryRegister,
 * then registers the temporary directory.
 */
#include "desktop_facilities.h"

#include "api/auth_service.h"
#include "runtime/platform.h"
#include "storage/token_store.h"

#include <memory>

namespace platform {

void registerDesktopFacilities()
{
    tryRegister(QStringLiteral("the token store"),
                [] { AuthService::setTokenStore(std::make_unique<KeychainTokenStore>()); });
    registerTemporaryDirectory();
}

} // namespace platform
