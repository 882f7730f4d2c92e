/*
 * Hashes and checks passwords with libsodium's argon2id, and makes random tokens and names as hex
 * text. Hashing and verifying share two process-wide slots, held by a SlotGuard until the call
 * returns, so a third caller waits. Each public function reaches initCrypto() before it uses
 * libsodium, directly or through the function it calls.
 */
#include "passwords.h"

#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace server {

namespace {

// OWASP's argon2id minimum (19 MiB, 2 passes) keeps a sign-in near 50 ms; at most two run at once so twenty
// clients signing in together cannot take a gigabyte of memory.
constexpr unsigned long long kOps = 2;
constexpr std::size_t kMemory = 19u * 1024u * 1024u;

class HashSlots {
public:
    void acquire()
    {
        std::unique_lock lock(m_mutex);
        // The condition is tested again after every wake-up, so a spurious one cannot let a third
        // hash in.
        m_free.wait(lock, [this] { return m_busy < 2; });
        ++m_busy;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            --m_busy;
        }
        m_free.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    int m_busy = 0;
};

HashSlots &slots()
{
    static HashSlots instance;
    return instance;
}

struct SlotGuard {
    SlotGuard() { slots().acquire(); }
    ~SlotGuard() { slots().release(); }
    SlotGuard(const SlotGuard &) = delete;
    SlotGuard &operator=(const SlotGuard &) = delete;
};

std::string hex(const unsigned char *bytes, std::size_t size)
{
    // sodium_bin2hex also writes a terminating zero: 32 bytes need 65 characters, and pop_back()
    // leaves 64.
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

const std::string &dummyHash()
{
    // Made once, on first use. hashPassword() gives its slot back before verifyPassword() takes
    // one, so no thread holds two.
    static const std::string hash = hashPassword(randomName());
    return hash;
}

} // namespace

void initCrypto()
{
    // sodium_init answers 1 when it has already run, so only a negative value is a failure.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium cannot be initialised");
}

std::string hashPassword(std::string_view password)
{
    initCrypto();
    char out[crypto_pwhash_STRBYTES];
    SlotGuard slot;
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOps, kMemory, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool verifyPassword(const std::string &hash, std::string_view password)
{
    initCrypto();
    SlotGuard slot;
    // Salt and costs are read from the hash itself, so hashes made with another kOps or kMemory
    // still verify.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void verifyDummy(std::string_view password)
{
    (void)verifyPassword(dummyHash(), password);
}

std::string newToken()
{
    initCrypto();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

std::string tokenDigest(std::string_view token)
{
    initCrypto();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(token.data()), token.size());
    return hex(digest, sizeof digest);
}

std::string randomName()
{
    initCrypto();
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

} // namespace server
