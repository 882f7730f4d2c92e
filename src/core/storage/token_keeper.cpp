#include "token_keeper.h"

#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "storage/token_store.h"

#include <QCoroSignal>
#include <QObject>

#include <chrono>
#include <exception>

namespace {

// Tells those who wait on the store that a job has ended.
class JobSignal final : public QObject {
    Q_OBJECT
signals:
    void settled();
};

enum class JobKind { Load, Save, Remove };

struct Job {
    bool done = false;
    std::exception_ptr error;
    std::optional<QString> loaded;
};

} // namespace

struct TokenKeeper::State {
    std::shared_ptr<TokenStore> store; // shared with the jobs, which may outlive the keeper
    JobSignal signal;
    bool loaded = false;
    std::optional<QString> token;
    bool memoryOnly = false; // no store, or it was given up: no new job but corrections
    bool givenUp = false;    // it did not answer in time
    enum class Notice { None, Due, Taken } notice = Notice::None;
    bool busy = false;
    // What the client asked the store to hold last; nothing while it asked nothing.
    std::optional<std::optional<QString>> wanted;
};

namespace {

using State = TokenKeeper::State;
using StatePtr = std::shared_ptr<State>;

void goMemoryOnly(State &s, const QString &why)
{
    if (!s.memoryOnly)
        diagnostics::printLine(QStringLiteral("⚠️ ") + why +
                               QStringLiteral(": the sign-in token is kept in memory and will not survive a restart"));
    s.memoryOnly = true;
    s.loaded = true; // whatever the store holds, the token in memory is the one in force from now on
}

void giveUp(State &s)
{
    goMemoryOnly(s, QStringLiteral("The credential store did not answer in time"));
    s.givenUp = true;
    if (s.notice == State::Notice::None)
        s.notice = State::Notice::Due;
}

std::shared_ptr<Job> startJob(const StatePtr &state, JobKind kind, std::optional<QString> value);

// What a job left in a store that was given up, against what the client asked for last: one more job when they
// differ. A job that failed leaves the store's content unknown, and nothing more is tried.
void correct(const StatePtr &state, JobKind kind, const std::optional<QString> &value, const Job &job)
{
    State &s = *state;
    if (job.error)
        return;
    std::optional<QString> held;
    if (kind == JobKind::Load) {
        held = job.loaded;
        if (!s.wanted) // nothing obtained or removed since: what the store held is the token
            s.token = job.loaded;
    } else if (kind == JobKind::Save) {
        held = value;
    }
    if (!s.wanted || *s.wanted == held)
        return;
    const std::optional<QString> target = *s.wanted;
    startJob(state, target ? JobKind::Save : JobKind::Remove, target);
}

QCoro::Task<> perform(StatePtr state, JobKind kind, std::optional<QString> value, std::shared_ptr<Job> job)
{
    const std::shared_ptr<TokenStore> store = state->store;
    try {
        if (kind == JobKind::Load)
            job->loaded = co_await store->load();
        else if (kind == JobKind::Save)
            co_await store->save(*value);
        else
            co_await store->remove();
    } catch (...) {
        job->error = std::current_exception();
    }
    job->done = true;
    state->busy = false;
    if (state->givenUp)
        correct(state, kind, value, *job);
    emit state->signal.settled();
}

std::shared_ptr<Job> startJob(const StatePtr &state, JobKind kind, std::optional<QString> value)
{
    auto job = std::make_shared<Job>();
    state->busy = true;
    async::startDetached(perform(state, kind, std::move(value), job));
    return job;
}

// Waits until ready() holds or the deadline passes; answers whether ready() holds.
template<typename Ready>
QCoro::Task<bool> waitUntil(StatePtr state, QDeadlineTimer deadline, Ready ready)
{
    while (!ready()) {
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            co_return false;
        co_await qCoro(&state->signal, &JobSignal::settled, std::chrono::milliseconds(left));
    }
    co_return true;
}

// Waits for the job outstanding, if any. False: the store was given up, now or before.
QCoro::Task<bool> waitIdle(StatePtr state, QDeadlineTimer deadline)
{
    if (!co_await waitUntil(state, deadline, [&s = *state] { return !s.busy; }))
        giveUp(*state);
    co_return !state->memoryOnly;
}

// Runs one job to its end within the deadline. Nothing when the store was given up before it ended, or while
// it ran; then the job goes on alone and corrects what it leaves.
QCoro::Task<std::shared_ptr<Job>> runJob(StatePtr state, JobKind kind, std::optional<QString> value,
                                         QDeadlineTimer deadline)
{
    if (!co_await waitIdle(state, deadline))
        co_return std::shared_ptr<Job>();
    std::shared_ptr<Job> job = startJob(state, kind, std::move(value));
    if (!co_await waitUntil(state, deadline, [&job] { return job->done; }))
        giveUp(*state);
    co_return state->givenUp ? std::shared_ptr<Job>() : job;
}

// Passes on the job's error, but for an absent store, which makes the token live in memory only.
void raiseUnlessAbsent(State &s, const Job &job)
{
    if (!job.error)
        return;
    try {
        std::rethrow_exception(job.error);
    } catch (const TokenStoreUnavailable &error) {
        goMemoryOnly(s, QStringLiteral("No credential store available (") + QString::fromUtf8(error.what()) +
                            QStringLiteral(")"));
    }
}

QCoro::Task<> ensureLoaded(StatePtr state, QDeadlineTimer deadline)
{
    State &s = *state;
    while (!s.loaded) {
        if (!s.store)
            throw std::runtime_error("no token store registered");
        // Concurrent first uses load once: the later ones find the store loaded when the job ends.
        const std::shared_ptr<Job> job = co_await runJob(state, JobKind::Load, std::nullopt, deadline);
        if (!job || s.loaded)
            continue;
        raiseUnlessAbsent(s, *job);
        if (!s.loaded) {
            s.token = job->loaded;
            s.loaded = true;
        }
    }
}

QCoro::Task<std::optional<QString>> tokenOf(StatePtr state, QDeadlineTimer deadline)
{
    co_await ensureLoaded(state, deadline);
    // A copy: QCoro 0.8 moves from any non-const lvalue given to co_return, which would empty the kept token.
    co_return std::optional<QString>(state->token);
}

QCoro::Task<> setToken(StatePtr state, QString token, QDeadlineTimer deadline)
{
    co_await ensureLoaded(state, deadline);
    State &s = *state;
    const auto wantedBefore = s.wanted;
    s.wanted = std::optional<QString>(token);
    if (!s.memoryOnly) {
        const std::shared_ptr<Job> job = co_await runJob(state, JobKind::Save, token, deadline);
        if (job && job->error) {
            try {
                raiseUnlessAbsent(s, *job);
            } catch (...) {
                s.wanted = wantedBefore;
                throw;
            }
        }
    }
    s.token = std::move(token);
}

QCoro::Task<> removeToken(StatePtr state, QDeadlineTimer deadline)
{
    co_await ensureLoaded(state, deadline);
    State &s = *state;
    s.token.reset();
    s.wanted = std::optional<QString>();
    if (s.memoryOnly)
        co_return;
    const std::shared_ptr<Job> job = co_await runJob(state, JobKind::Remove, std::nullopt, deadline);
    if (job && job->error) {
        raiseUnlessAbsent(s, *job);
        std::rethrow_exception(job->error); // the token may still rest in the store: the caller reports it
    }
}

} // namespace

TokenKeeper::TokenKeeper(std::unique_ptr<TokenStore> store) : m_state(std::make_shared<State>())
{
    m_state->store = std::move(store);
}

TokenKeeper::~TokenKeeper() = default;

QCoro::Task<std::optional<QString>> TokenKeeper::token(QDeadlineTimer deadline)
{
    return tokenOf(m_state, deadline);
}

QCoro::Task<> TokenKeeper::set(QString token, QDeadlineTimer deadline)
{
    return setToken(m_state, std::move(token), deadline);
}

QCoro::Task<> TokenKeeper::remove(QDeadlineTimer deadline)
{
    return removeToken(m_state, deadline);
}

bool TokenKeeper::busy() const
{
    return m_state->busy;
}

bool TokenKeeper::takeUnansweredNotice()
{
    if (m_state->notice != State::Notice::Due)
        return false;
    m_state->notice = State::Notice::Taken;
    return true;
}

#include "token_keeper.moc"
