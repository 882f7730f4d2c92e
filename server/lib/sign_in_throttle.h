#pragma once

// Slows password guessing: after a few failed sign-ins, an account (and, with a larger allowance, a client
// address) must wait before its next attempt, the wait doubling with each further failure up to a ceiling.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace server {

struct SignInThrottleLimits {
    int freeFailuresPerAccount = 5;
    int freeFailuresPerAddress = 20;
    std::chrono::seconds firstDelay{1};
    std::chrono::seconds maxDelay{15 * 60};
    // A key with no failure for this long starts afresh.
    std::chrono::seconds forgetAfter{60 * 60};
    // Keys remembered at most; the oldest are forgotten first.
    std::size_t maxKeys = 100'000;
};

class SignInThrottle final {
public:
    using Clock = std::chrono::steady_clock;

    explicit SignInThrottle(SignInThrottleLimits limits = {}) : m_limits(limits) {}

    // Asks to try a password for `account` from `address`: answers the seconds to wait when either must wait.
    // (Attempts sent at once are all checked; the connection limit per address bounds such a burst.)
    std::optional<std::int64_t> attempt(const std::string &account, const std::string &address,
                                        Clock::time_point now = Clock::now());
    // The password was wrong (or the account unknown): counts against both.
    void failed(const std::string &account, const std::string &address, Clock::time_point now = Clock::now());
    // The password was right: the account starts afresh (the address keeps its count).
    void succeeded(const std::string &account);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point blockedUntil{};
        Clock::time_point last{};
    };
    std::optional<std::int64_t> waitFor(const std::string &key, int freeFailures, Clock::time_point now);
    void charge(const std::string &key, int freeFailures, Clock::time_point now);
    void forgetOld(Clock::time_point now);

    const SignInThrottleLimits m_limits;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

} // namespace server
