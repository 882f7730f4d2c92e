#pragma once

#include "storage/token_store.h"

#include <QCoroTask>

class QImage;
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace testsupport {

// Collects every diagnostic line printed while it lives.
class DiagnosticsCapture final {
public:
    DiagnosticsCapture();
    ~DiagnosticsCapture();
    DiagnosticsCapture(const DiagnosticsCapture &) = delete;
    DiagnosticsCapture &operator=(const DiagnosticsCapture &) = delete;

    QStringList lines() const { return *m_lines; }
    QString joined() const { return m_lines->join(QLatin1Char('\n')); }

private:
    std::shared_ptr<QStringList> m_lines = std::make_shared<QStringList>();
};

// The token store behind AuthService in tests: an in-memory "persistent" entry plus failure switches.
struct FakeTokenStoreState {
    enum class Failure { None, Unavailable, Error };
    std::optional<QString> persisted;
    Failure loadFailure = Failure::None;
    Failure saveFailure = Failure::None;
    Failure removeFailure = Failure::None;
    int loads = 0;
    int saves = 0;
    int removes = 0;
    std::chrono::milliseconds latency{1}; // how long each job takes to answer
    int running = 0;                      // jobs under way now
    int mostAtOnce = 0;                   // the most jobs ever under way at once
};

class FakeTokenStore final : public TokenStore {
public:
    explicit FakeTokenStore(std::shared_ptr<FakeTokenStoreState> state) : m_state(std::move(state)) {}
    QCoro::Task<std::optional<QString>> load() override;
    QCoro::Task<> save(QString token) override;
    QCoro::Task<> remove() override;

private:
    std::shared_ptr<FakeTokenStoreState> m_state;
};

// Registers a fresh fake store with AuthService (as a new process would see it) and answers its state.
std::shared_ptr<FakeTokenStoreState> installFakeTokenStore(std::optional<QString> persisted = std::nullopt);

// Spins the event loop until task is ready or the time runs out.
template<typename T>
bool waitUntilReady(const QCoro::Task<T> &task, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!task.isReady() && !deadline.hasExpired())
        QTest::qWait(5);
    return task.isReady();
}

// How a task ended: its value, or the text of what it threw. (QCoro::waitFor hangs on a task that throws, so
// tests that may see an exception go through outcomeOf.)
template<typename T>
struct Outcome {
    std::optional<T> value; // for a Task<void>: true when it completed
    QString error;          // what() of the exception, when it threw
    bool threw() const { return !value.has_value(); }
};

namespace detail {
template<typename T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        outcome.value = co_await std::move(task);
    } catch (const std::exception &error) {
        outcome.error = QString::fromUtf8(error.what());
    } catch (...) {
        outcome.error = QStringLiteral("unknown exception");
    }
    co_return outcome;
}
QCoro::Task<Outcome<bool>> captureVoid(QCoro::Task<> task);
} // namespace detail

// Runs task to its end (qFatal after timeoutMs) and answers how it ended.
template<typename T>
Outcome<T> outcomeOf(QCoro::Task<T> task, int timeoutMs = 10000)
{
    auto captured = detail::capture(std::move(task));
    if (!waitUntilReady(captured, timeoutMs))
        qFatal("task did not finish in time");
    return QCoro::waitFor(captured);
}
Outcome<bool> outcomeOf(QCoro::Task<> task, int timeoutMs = 10000);

// Measures how long the UI thread went without turning its event loop, for benchmarks (never for timed
// assertions in tests): while it lives, a 5 ms timer ticks on the thread that made it, and the longest time
// between two ticks (or since the start) is kept.
class UiGapProbe final {
public:
    UiGapProbe();
    UiGapProbe(const UiGapProbe &) = delete;
    UiGapProbe &operator=(const UiGapProbe &) = delete;

    // The longest gap so far, in milliseconds, the time since the last tick included.
    double longestGapMs() const;
    // Forgets what was measured (e.g. after setting up, before the operation measured).
    void restart();

private:
    void tick();

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastTickNs = 0;
    qint64 m_longestNs = 0;
};

// "http://127.0.0.1:<port>" for a loopback port on which nothing listens: connections are refused.
QString unreachableBaseUrl();

// image encoded as a PNG file's bytes.
QByteArray pngOf(const QImage &image);

// Folder of the shared test data (the brain volume); empty when not present.
QString sharedDataDir();

// The process-wide base URLs, pointed at a server for one test and restored afterwards.
class BaseUrlScope final {
public:
    explicit BaseUrlScope(const QString &url);
    ~BaseUrlScope();
    BaseUrlScope(const BaseUrlScope &) = delete;
    BaseUrlScope &operator=(const BaseUrlScope &) = delete;

private:
    QString m_auth;
    QString m_api;
};

// The credential store's time limit, shortened for one test and restored afterwards.
class StoreTimeLimitScope final {
public:
    explicit StoreTimeLimitScope(std::chrono::milliseconds limit);
    ~StoreTimeLimitScope();
    StoreTimeLimitScope(const StoreTimeLimitScope &) = delete;
    StoreTimeLimitScope &operator=(const StoreTimeLimitScope &) = delete;
};

} // namespace testsupport
