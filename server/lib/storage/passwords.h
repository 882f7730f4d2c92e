#pragma once

// Password hashes (argon2id) and sign-in tokens (32 random bytes, kept only as their SHA-256).

#include <string>
#include <string_view>

namespace server {

// Initialises libsodium; throws when it cannot. Every function below calls it.
void initCrypto();

std::string hashPassword(std::string_view password);
bool verifyPassword(const std::string &hash, std::string_view password);
// Spends the time of a real verification on a hash of no account, so a sign-in for an unknown account takes as
// long as one with a wrong password.
void verifyDummy(std::string_view password);

// 64 hex characters of 32 random bytes.
std::string newToken();
// The hex SHA-256 of a token: what the store keeps instead of the token.
std::string tokenDigest(std::string_view token);

// A random name part for server-chosen file names (32 hex characters).
std::string randomName();

} // namespace server
