#include "fake_server.h"
#include "test_support.h"

#include "api/desktop_facilities.h"
#include "net/http.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "runtime/platform.h"

#include <QCoroTimer>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <stdexcept>

using namespace testsupport;

namespace {

QCoro::Task<> failLater(QString message)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    throw std::runtime_error(message.toStdString());
}

QCoro::Task<> failAtOnce()
{
    throw std::logic_error("thrown before the first suspension");
    co_return;
}

// An object that awaits a request, as a page does, and writes its answer into itself.
class Loader final : public QObject {
public:
    static inline int answersApplied = 0;
    static inline int answersDropped = 0;

    QCoro::Task<> load(QUrl url)
    {
        const LifeGuard alive(this);
        const http::Response response = co_await http::get(url);
        if (!alive) {
            ++answersDropped;
            co_return;
        }
        m_body = response.body; // would be a use-after-free without the guard
        ++answersApplied;
    }

private:
    QByteArray m_body;
};

class DecodeError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a piece of pool work ran, and where the coroutine that awaited it went on.
struct Threads {
    QThread *worker = nullptr;
    QThread *resumedOn = nullptr;
    int value = 0;
};

QCoro::Task<Threads> sumOnThePool(int upTo)
{
    Threads threads;
    threads.value = co_await async::onThreadPool([upTo, &threads] {
        threads.worker = QThread::currentThread();
        int sum = 0;
        for (int i = 1; i <= upTo; ++i)
            sum += i;
        return sum;
    });
    threads.resumedOn = QThread::currentThread();
    co_return threads;
}

// What the awaiting coroutine caught: the exception's own type arrives, not a wrapper.
QCoro::Task<QString> catchFromThePool()
{
    try {
        co_await async::onThreadPool([]() -> int { throw DecodeError("slice 3 is not a PNG"); });
    } catch (const DecodeError &error) {
        co_return QStringLiteral("DecodeError: ") + QString::fromUtf8(error.what());
    } catch (...) {
        co_return QStringLiteral("another type");
    }
    co_return QStringLiteral("nothing thrown");
}

QCoro::Task<> voidWorkOnThePool(std::atomic<int> *counter)
{
    co_await async::onThreadPool([counter] { counter->fetch_add(1); });
}

// An object that hands work to the pool, as a viewer decoding its slices does, and keeps the result.
class Decoder final : public QObject {
public:
    static inline int resultsKept = 0;
    static inline int resultsDropped = 0;

    QCoro::Task<> decode(QSemaphore *started, QSemaphore *release)
    {
        const LifeGuard alive(this);
        QByteArray pixels = co_await async::onThreadPool([started, release] {
            started->release();
            release->acquire(); // holds the work until the test lets it finish
            return QByteArray(1 << 20, 'x');
        });
        if (!alive) {
            ++resultsDropped;
            co_return;
        }
        m_pixels = std::move(pixels); // would be a use-after-free without the guard
        ++resultsKept;
    }

private:
    QByteArray m_pixels;
};

} // namespace

class TestAsync final : public QObject {
    Q_OBJECT
private slots:
    void detachedErrorsArePrintedNotLost()
    {
        DiagnosticsCapture console;
        async::startDetached(failLater(QStringLiteral("boom after a wait")));
        async::startDetached(failAtOnce());
        QTRY_COMPARE(console.lines().size(), 2);
        QVERIFY(
            console.lines().contains(async::unhandledErrorLine(QStringLiteral("thrown before the first suspension"))));
        QVERIFY(console.lines().contains(async::unhandledErrorLine(QStringLiteral("boom after a wait"))));
    }

    void consoleLinesStayOneLine()
    {
        DiagnosticsCapture console;
        diagnostics::printLine(QStringLiteral("Error: 500 - a\nb\rc\x1b[2Jd\te"));
        QCOMPARE(console.lines(), QStringList(QStringLiteral("Error: 500 - a b c [2Jd e")));
    }

    // A facility that cannot be registered is reported on one line and start-up goes on; its later uses fail.
    void startUpRegistrationReportsAFailure()
    {
        const QByteArray saved = qgetenv("TMPDIR");
        qputenv("TMPDIR", "/nonexistent/mirandolen-test");
        DiagnosticsCapture console;
        platform::registerDesktopFacilities();
        qputenv("TMPDIR", saved);
        QCOMPARE(console.lines().size(), 1);
        QVERIFY2(
            console.lines().first().startsWith(QStringLiteral("❌ Failed to register the temporary-directory lookup: ")),
            qPrintable(console.joined()));
        QVERIFY(console.lines().first().endsWith(QStringLiteral(" - the application may not work as expected")));
        QVERIFY_THROWS_EXCEPTION(std::exception, platform::temporaryDirectory());
    }

    void poolWorkRunsOffTheUiThreadAndResumesOnIt()
    {
        const Threads threads = QCoro::waitFor(sumOnThePool(1000));
        QCOMPARE(threads.value, 500500);
        QVERIFY(threads.worker != nullptr);
        QVERIFY(threads.worker != QThread::currentThread());
        QCOMPARE(threads.resumedOn, QThread::currentThread());

        std::atomic<int> counter{0};
        QVERIFY(!outcomeOf(voidWorkOnThePool(&counter)).threw());
        QCOMPARE(counter.load(), 1);
    }

    void poolWorkCarriesItsExceptionAcross()
    {
        QCOMPARE(QCoro::waitFor(catchFromThePool()), QStringLiteral("DecodeError: slice 3 is not a PNG"));
    }

    void poolResultForADeletedObjectIsDropped()
    {
        QSemaphore started;
        QSemaphore release;
        auto *kept = new Decoder;
        auto *discarded = new Decoder;
        auto keptTask = kept->decode(&started, &release);
        auto discardedTask = discarded->decode(&started, &release);
        started.acquire(2); // both are running on the pool
        delete discarded;   // the viewer is closed while its work runs
        release.release(2);

        QVERIFY(waitUntilReady(keptTask) && waitUntilReady(discardedTask));
        QCOMPARE(Decoder::resultsKept, 1);
        QCOMPARE(Decoder::resultsDropped, 1);
        delete kept;
    }

    // The benchmarks' probe sees a UI thread that was blocked (a lower bound only: these machines are noisy).
    void uiGapProbeSeesABlockedLoop()
    {
        UiGapProbe probe;
        QTest::qWait(20);
        QThread::msleep(80);
        QTest::qWait(20);
        QVERIFY2(probe.longestGapMs() >= 80.0, qPrintable(QString::number(probe.longestGapMs())));
        probe.restart();
        QThread::msleep(30);
        QVERIFY(probe.longestGapMs() >= 30.0); // the time since the last tick counts too
    }

    void answerForADeletedObjectIsDropped()
    {
        FakeServer server;
        server.on("GET", "/slow", Answer::json("{}").withDelay(200));
        const QUrl url(server.baseUrl() + QStringLiteral("/slow"));

        auto *kept = new Loader;
        auto *discarded = new Loader;
        auto keptTask = kept->load(url);
        auto discardedTask = discarded->load(url);
        QVERIFY(server.waitForRequests(2));
        delete discarded; // the page goes away while its request is in flight

        QVERIFY(waitUntilReady(keptTask) && waitUntilReady(discardedTask));
        QCOMPARE(Loader::answersApplied, 1);
        QCOMPARE(Loader::answersDropped, 1);
        delete kept;
    }
};

QTEST_GUILESS_MAIN(TestAsync)
#include "test_async.moc"
