#include "test_support.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "runtime/diagnostics.h"

#include <QBuffer>
#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTcpServer>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

DiagnosticsCapture::DiagnosticsCapture()
{
    // The sink holds its own reference to the list, so appending never depends on this object's
    // address.
    diagnostics::setSink([lines = m_lines](const QString &line) { lines->append(line); });
}

DiagnosticsCapture::~DiagnosticsCapture()
{
    diagnostics::setSink({});
}

namespace {
void raise(FakeTokenStoreState::Failure failure)
{
    if (failure == FakeTokenStoreState::Failure::Unavailable)
        throw TokenStoreUnavailable("fake credential store is unavailable");
    if (failure == FakeTokenStoreState::Failure::Error)
        throw std::runtime_error("fake credential store failed");
}

// Waits the store's latency, counting the jobs under way meanwhile.
QCoro::Task<> answerLater(FakeTokenStoreState &state)
{
    // Counted before suspending, so overlapping jobs add up: a second job starting while one waits
    // raises running to 2, and mostAtOnce keeps 2 after both finish.
    state.mostAtOnce = std::max(state.mostAtOnce, ++state.running);
    co_await QCoro::sleepFor(state.latency);
    --state.running;
}
} // namespace

QCoro::Task<std::optional<QString>> FakeTokenStore::load()
{
    // This copy lives in the coroutine frame and keeps the state alive even if the store is
    // destroyed during the wait.
    auto state = m_state;
    co_await answerLater(*state); // a real store answers later, never at once
    ++state->loads;
    raise(state->loadFailure);
    co_return std::optional<QString>(state->persisted); // a copy: co_return moves from lvalues
}

QCoro::Task<> FakeTokenStore::save(QString token)
{
    auto state = m_state;
    co_await answerLater(*state);
    // Counted before the failure is raised, so failed attempts count too, while persisted keeps
    // its old value.
    ++state->saves;
    raise(state->saveFailure);
    state->persisted = token;
}

QCoro::Task<> FakeTokenStore::remove()
{
    auto state = m_state;
    co_await answerLater(*state);
    ++state->removes;
    raise(state->removeFailure);
    state->persisted.reset();
}

std::shared_ptr<FakeTokenStoreState> installFakeTokenStore(std::optional<QString> persisted)
{
    auto state = std::make_shared<FakeTokenStoreState>();
    state->persisted = std::move(persisted);
    AuthService::setTokenStore(std::make_unique<FakeTokenStore>(state));
    return state;
}

QCoro::Task<Outcome<bool>> detail::captureVoid(QCoro::Task<> task)
{
    Outcome<bool> outcome;
    try {
        co_await std::move(task);
        outcome.value = true;
    } catch (const std::exception &error) {
        outcome.error = QString::fromUtf8(error.what());
    } catch (...) {
        outcome.error = QStringLiteral("unknown exception");
    }
    co_return outcome;
}

Outcome<bool> outcomeOf(QCoro::Task<> task, int timeoutMs)
{
    // The wrapper catches whatever the task throws, so the waitFor below gets a task that ends
    // normally.
    auto captured = detail::captureVoid(std::move(task));
    if (!waitUntilReady(captured, timeoutMs))
        qFatal("task did not finish in time");
    return QCoro::waitFor(captured);
}

QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString unreachableBaseUrl()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port; closing the probe then leaves it without a
    // listener.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

QString sharedDataDir()
{
    const QString dir = qEnvironmentVariable("MIRANDOLEN_SHARED_DATA");
    return !dir.isEmpty() && QFileInfo(dir).isDir() ? QDir(dir).absolutePath() : QString();
}

BaseUrlScope::BaseUrlScope(const QString &url) : m_auth(AuthService::baseUrl), m_api(ApiService::baseUrl())
{
    AuthService::baseUrl = url;
    ApiService::setBaseUrl(url);
}

BaseUrlScope::~BaseUrlScope()
{
    AuthService::baseUrl = m_auth;
    ApiService::setBaseUrl(m_api);
}

UiGapProbe::UiGapProbe()
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    // The clock must be running before the first tick reads it.
    restart();
    m_timer.start();
}

void UiGapProbe::restart()
{
    m_clock.start();
    m_lastTickNs = 0;
    m_longestNs = 0;
}

void UiGapProbe::tick()
{
    const qint64 now = m_clock.nsecsElapsed();
    // Ticks at 5, 10 and 90 ms leave a longest gap of 80 ms.
    m_longestNs = std::max(m_longestNs, now - m_lastTickNs);
    m_lastTickNs = now;
}

double UiGapProbe::longestGapMs() const
{
    // A stall with no tick after it yet counts too: last tick at 10 ms, asked at 60 ms, gives 50
    // ms.
    const qint64 sinceLastTick = m_clock.nsecsElapsed() - m_lastTickNs;
    return double(std::max(m_longestNs, sinceLastTick)) / 1e6;
}

StoreTimeLimitScope::StoreTimeLimitScope(std::chrono::milliseconds limit)
{
    AuthService::setStoreTimeLimit(limit);
}

StoreTimeLimitScope::~StoreTimeLimitScope()
{
    // Returns to the default limit, not to one set before this scope.
    AuthService::setStoreTimeLimit(AuthService::defaultStoreTimeLimit());
}

} // namespace testsupport
