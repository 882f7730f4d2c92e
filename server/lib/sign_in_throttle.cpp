/*
 * Keeps a failure count and a blocked-until time per key in one map, where accounts and addresses
 * live side by side. A caller asks attempt(), which only reads, and then reports the outcome:
 * failed() makes room and charges both keys, succeeded() drops the account's key. These three take
 * the mutex; the private helpers rely on it being held.
 */
#include "sign_in_throttle.h"

#include <algorithm>

namespace server {

namespace {

// The prefixes "a:" and "c:" keep an account and an address with the same text from sharing one
// entry.
std::string accountKey(const std::string &account)
{
    // Ids are at most 64 characters; a longer one cannot exist and need not be kept whole.
    return "a:" + account.substr(0, 64);
}

std::string addressKey(const std::string &address)
{
    return "c:" + address;
}

} // namespace

std::optional<std::int64_t> SignInThrottle::waitFor(const std::string &key, int freeFailures, Clock::time_point now)
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end() || found->second.failures < freeFailures || now >= found->second.blockedUntil)
        return std::nullopt;
    // Rounded up, so 1.2 s left answers 2 and the caller is not told to come back too early.
    return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(found->second.blockedUntil - now).count());
}

void SignInThrottle::charge(const std::string &key, int freeFailures, Clock::time_point now)
{
    Entry &entry = m_entries[key];
    // Reset before this failure is added, so after a long pause the count becomes 1.
    if (entry.failures > 0 && now - entry.last >= m_limits.forgetAfter)
        entry = Entry{};
    ++entry.failures;
    entry.last = now;
    const int over = entry.failures - freeFailures;
    if (over >= 0) {
        // firstDelay, doubled for each failure past the free ones, up to maxDelay.
        auto delay = m_limits.firstDelay;
        // With the defaults the 5th account failure gives 1 s, the 6th 2 s and the 15th 1024 s,
        // cut to 900. Stopping at maxDelay also keeps the doubling from overflowing.
        for (int n = 0; n < over && delay < m_limits.maxDelay; ++n)
            delay *= 2;
        entry.blockedUntil = now + std::min(delay, m_limits.maxDelay);
    }
}

void SignInThrottle::forgetOld(Clock::time_point now)
{
    if (m_entries.size() < m_limits.maxKeys)
        return;
    std::erase_if(m_entries, [&](const auto &item) {
        // An entry still blocked stays here, even if maxDelay were longer than forgetAfter.
        return now - item.second.last >= m_limits.forgetAfter && now >= item.second.blockedUntil;
    });
    while (m_entries.size() >= m_limits.maxKeys) {
        const auto oldest = std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
            return a.second.last < b.second.last;
        });
        m_entries.erase(oldest);
    }
}

std::optional<std::int64_t> SignInThrottle::attempt(const std::string &account, const std::string &address,
                                                    Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    const std::string accountSlot = accountKey(account);
    const std::string addressSlot = addressKey(address);
    const std::optional<std::int64_t> byAccount = waitFor(accountSlot, m_limits.freeFailuresPerAccount, now);
    const std::optional<std::int64_t> byAddress = waitFor(addressSlot, m_limits.freeFailuresPerAddress, now);
    // The longer wait wins; a missing one counts as 0, below the 1 that waitFor() answers at
    // least.
    if (byAccount || byAddress)
        return std::max(byAccount.value_or(0), byAddress.value_or(0));
    return std::nullopt;
}

void SignInThrottle::failed(const std::string &account, const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    forgetOld(now);
    charge(accountKey(account), m_limits.freeFailuresPerAccount, now);
    charge(addressKey(address), m_limits.freeFailuresPerAddress, now);
}

void SignInThrottle::succeeded(const std::string &account)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(accountKey(account));
}

} // namespace server
