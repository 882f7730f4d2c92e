#pragma once

// Slows password guessing: after a few failed sign-ins, an account (and, with a larger allowance, a client
// address) must wait before its next attempt, the wait doubling with each further failure up to a ceiling.
// A password check is reserved before it runs: while checks are in flight, no more start than could still fail
// without reaching the block, so guesses sent at once are held to the same count as guesses sent in turn.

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
    // Keys remembered at most; the oldest are forgotten first, but never one that is blocked or being checked.
    std::size_t maxKeys = 100'000;
};

class SignInThrottle final {
public:
    using Clock = std::chrono::steady_clock;

    // One attempt: either refused (wait() says for how long) or a reservation for one password check, settled
    // by failed() or succeeded(); one left unsettled counts as neither.
    class Attempt {
    public:
        Attempt(Attempt &&other) noexcept;
        Attempt(const Attempt &) = delete;
        Attempt &operator=(const Attempt &) = delete;
        Attempt &operator=(Attempt &&) = delete;
        ~Attempt();

        // Seconds to wait before trying again, or nothing when the password may be checked now.
        std::optional<std::int64_t> wait() const { return m_wait; }
        // The password was wrong (or the account unknown): counts against the account and the address.
        void failed(Clock::time_point now = Clock::now());
        // The password was right: the account starts afresh (the address keeps its count).
        void succeeded();

    private:
        friend class SignInThrottle;
        Attempt(SignInThrottle *owner, std::string account, std::string address, std::optional<std::int64_t> wait);
        SignInThrottle *m_owner;
        std::string m_account;
        std::string m_address;
        std::optional<std::int64_t> m_wait;
    };

    explicit SignInThrottle(SignInThrottleLimits limits = {}) : m_limits(limits) {}

    // Asks to check a password for `account` from `address`.
    Attempt attempt(const std::string &account, const std::string &address, Clock::time_point now = Clock::now());

    // Keys remembered now (for tests).
    std::size_t keys() const;

private:
    struct Entry {
        int failures = 0;
        int checking = 0; // reservations in flight
        Clock::time_point blockedUntil{};
        Clock::time_point last{};
    };
    std::optional<std::int64_t> waitFor(const std::string &key, int freeFailures, Clock::time_point now) const;
    void charge(const std::string &key, int freeFailures, Clock::time_point now);
    void release(const std::string &key);
    // Makes room for `needed` more keys, keeping keep1 and keep2; false when every other remembered key is
    // blocked or being checked.
    bool makeRoom(std::size_t needed, const std::string &keep1, const std::string &keep2, Clock::time_point now);
    void settle(Attempt &attempt, int outcome, Clock::time_point now);

    const SignInThrottleLimits m_limits;
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

} // namespace server
