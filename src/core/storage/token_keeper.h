#pragma once

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QString>

#include <memory>
#include <optional>

class TokenStore;

// The sign-in token as this process knows it, in front of the store that keeps it between runs.
//
// The store is read once, at the first use; afterwards reads are answered from memory and changes go to both.
// Without a store (none registered answers at all) the token lives in memory only. Every wait on the store ends
// at a deadline the caller gives: a store that has not answered by then is left to finish on its own, and from
// then on the token lives in memory for the rest of the run, as without a store.
//
// At most one job runs on the store at a time. A job that finishes after the store was given up is followed, while
// what it left differs from what the client asked for last (a newer token, or none after a log-out), by the one
// job that puts that right; apart from such corrections a store that was given up gets no new job.
class TokenKeeper final {
public:
    explicit TokenKeeper(std::unique_ptr<TokenStore> store);
    ~TokenKeeper();
    TokenKeeper(const TokenKeeper &) = delete;
    TokenKeeper &operator=(const TokenKeeper &) = delete;

    // The token, the store loaded first if this is its first use. Throws the store's error when it fails for
    // another reason than being absent; the next use loads again.
    QCoro::Task<std::optional<QString>> token(QDeadlineTimer deadline);
    // Replaces the token in memory and in the store. Throws as token() does, or the store's error when it refuses
    // the write for another reason than being absent; the token is then unchanged.
    QCoro::Task<> set(QString token, QDeadlineTimer deadline);
    // Removes the token from memory and from the store. Throws the store's error, TokenStoreUnavailable included
    // (the token may still rest there); removing an absent token is not an error.
    QCoro::Task<> remove(QDeadlineTimer deadline);

    // A job on the store has not finished yet.
    bool busy() const;
    // True once: the first time it is asked after the store was given up for not answering in time.
    bool takeUnansweredNotice();

    struct State;

private:
    std::shared_ptr<State> m_state;
};
