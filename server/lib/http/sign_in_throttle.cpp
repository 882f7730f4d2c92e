/*
 * Counts failed sign-ins and checks in flight per account and per address, in one map under one
 * mutex. attempt() asks waitFor() about both keys, then answers either a refusal, which has no
 * owner, or a reservation counted on both keys. That reservation ends in settle(), through
 * failed(), succeeded() or the destructor, which gives both counts back and then charges or
 * clears. The private helpers that touch the map take no lock, so they must be called with m_mutex
 * held. An Attempt keeps a plain pointer to its throttle, which must outlive it.
 */
#include "sign_in_throttle.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

namespace server {

namespace {

// Keys are kept as digests of the whole text: bounded in size, and two long ids never share a slot.
std::string digest(char kind, const std::string &text)
{
    std::array<unsigned char, 16> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                       nullptr, 0);
    // The kind letter in front keeps an account and an address with the same text in separate
    // slots.
    std::string key(1, kind);
    key.append(reinterpret_cast<const char *>(hash.data()), hash.size());
    return key;
}

enum Outcome { kNone, kFailed, kSucceeded };

} // namespace

SignInThrottle::Attempt::Attempt(SignInThrottle *owner, std::string account, std::string address,
                                 std::optional<std::int64_t> wait)
    : m_owner(owner)
    , m_account(std::move(account))
    , m_address(std::move(address))
    , m_wait(wait)
{
}

// The source loses its owner, so a reservation that is moved is still settled once, by the new
// object.
SignInThrottle::Attempt::Attempt(Attempt &&other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_account(std::move(other.m_account))
    , m_address(std::move(other.m_address))
    , m_wait(other.m_wait)
{
}

SignInThrottle::Attempt::~Attempt()
{
    // Reached with an owner when the check was abandoned, for example by an exception; without
    // this the keys would count a check in flight for good.
    if (m_owner)
        m_owner->settle(*this, kNone, Clock::now());
}

void SignInThrottle::Attempt::failed(Clock::time_point now)
{
    if (m_owner)
        m_owner->settle(*this, kFailed, now);
}

void SignInThrottle::Attempt::succeeded()
{
    if (m_owner)
        m_owner->settle(*this, kSucceeded, Clock::now());
}

std::optional<std::int64_t> SignInThrottle::waitFor(const std::string &key, int freeFailures,
                                                    Clock::time_point now) const
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return std::nullopt;
    // With 5 free failures, 3 failures and 2 checks in flight already make 5, so a third check
    // waits. Once the failures reach the limit and the block has run out, checks go one at a time.
    const Entry &entry = found->second;
    if (entry.failures >= freeFailures && now < entry.blockedUntil)
        return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(entry.blockedUntil - now).count());
    // Checks in flight that could still reach the block: this one waits for their outcome.
    if (entry.checking > 0 && entry.failures + entry.checking >= freeFailures)
        return 1;
    return std::nullopt;
}

void SignInThrottle::charge(const std::string &key, int freeFailures, Clock::time_point now)
{
    Entry &entry = m_entries[key];
    // A stale count is dropped before the new failure is added, so that failure counts as the
    // first.
    if (entry.failures > 0 && now - entry.last >= m_limits.forgetAfter)
        entry.failures = 0;
    ++entry.failures;
    entry.last = now;
    const int over = entry.failures - freeFailures;
    if (over >= 0) {
        // firstDelay, doubled for each failure past the free ones, up to maxDelay.
        auto delay = m_limits.firstDelay;
        // With the default limits the 5th failure blocks for 1 s, the 6th for 2 s, the 14th for
        // 512 s, and the 15th is cut from 1024 s to 900 s. Stopping at maxDelay also keeps a long
        // run of failures from overflowing the delay.
        for (int n = 0; n < over && delay < m_limits.maxDelay; ++n)
            delay *= 2;
        entry.blockedUntil = now + std::min(delay, m_limits.maxDelay);
    }
}

void SignInThrottle::release(const std::string &key)
{
    const auto found = m_entries.find(key);
    if (found != m_entries.end() && found->second.checking > 0)
        --found->second.checking;
}

bool SignInThrottle::makeRoom(std::size_t needed, const std::string &keep1, const std::string &keep2,
                              Clock::time_point now)
{
    if (m_entries.size() + needed <= m_limits.maxKeys)
        return true;
    // Forgetting a blocked key would lift its block, and forgetting one being checked would lose
    // its reservation.
    const auto removable = [&](const auto &item) {
        return item.second.checking == 0 && now >= item.second.blockedUntil && item.first != keep1 &&
               item.first != keep2;
    };
    std::erase_if(m_entries,
                  [&](const auto &item) { return removable(item) && now - item.second.last >= m_limits.forgetAfter; });
    while (m_entries.size() + needed > m_limits.maxKeys) {
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            if (removable(*it) && (oldest == m_entries.end() || it->second.last < oldest->second.last))
                oldest = it;
        if (oldest == m_entries.end())
            return false;
        m_entries.erase(oldest);
    }
    return true;
}

SignInThrottle::Attempt SignInThrottle::attempt(const std::string &account, const std::string &address,
                                                Clock::time_point now)
{
    // One lock spans the question and the reservation, so two simultaneous attempts cannot both
    // take the last place.
    std::lock_guard lock(m_mutex);
    std::string accountSlot = digest('a', account);
    std::string addressSlot = digest('c', address);
    const std::optional<std::int64_t> byAccount = waitFor(accountSlot, m_limits.freeFailuresPerAccount, now);
    const std::optional<std::int64_t> byAddress = waitFor(addressSlot, m_limits.freeFailuresPerAddress, now);
    if (byAccount || byAddress)
        return Attempt(nullptr, {}, {}, std::max(byAccount.value_or(0), byAddress.value_or(0)));
    // Both keys must be remembered while the check runs; with no room, nobody is checked.
    const std::size_t needed = (m_entries.count(accountSlot) ? 0 : 1) + (m_entries.count(addressSlot) ? 0 : 1);
    if (!makeRoom(needed, accountSlot, addressSlot, now))
        return Attempt(nullptr, {}, {}, std::max<std::int64_t>(1, m_limits.firstDelay.count()));
    ++m_entries[accountSlot].checking;
    ++m_entries[addressSlot].checking;
    return Attempt(this, std::move(accountSlot), std::move(addressSlot), std::nullopt);
}

void SignInThrottle::settle(Attempt &attempt, int outcome, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    // Cleared first, so the destructor or a second call finds no owner and does nothing.
    attempt.m_owner = nullptr;
    release(attempt.m_account);
    release(attempt.m_address);
    if (outcome == kFailed) {
        charge(attempt.m_account, m_limits.freeFailuresPerAccount, now);
        charge(attempt.m_address, m_limits.freeFailuresPerAddress, now);
    } else if (outcome == kSucceeded) {
        Entry &entry = m_entries[attempt.m_account];
        entry.failures = 0;
        entry.blockedUntil = {};
        // Other checks of this account may still be running; their count lives in the entry, so it
        // stays until they are settled.
        if (entry.checking == 0)
            m_entries.erase(attempt.m_account);
    }
}

std::size_t SignInThrottle::keys() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace server
