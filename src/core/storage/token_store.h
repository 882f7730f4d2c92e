#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

// Where the sign-in token rests between runs. The application uses the OS credential store; tests put a fake in.
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // The stored token, or nothing when none is stored.
    virtual QCoro::Task<std::optional<QString>> load() = 0;
    virtual QCoro::Task<> save(QString token) = 0;
    // Removing an absent token is not an error.
    virtual QCoro::Task<> remove() = 0;
};

// Thrown by a TokenStore when no credential store answers at all (no Secret Service, a locked keyring).
// Any other exception is a real failure of the store.
class TokenStoreUnavailable final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The OS credential store through QtKeychain (service "Mirandolen", key "token"). Never falls back to a plain
// file.
class KeychainTokenStore final : public TokenStore {
public:
    QCoro::Task<std::optional<QString>> load() override;
    QCoro::Task<> save(QString token) override;
    QCoro::Task<> remove() override;
};
