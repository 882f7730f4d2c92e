#include "fake_server.h"
#include "test_support.h"

#include "api/desktop_facilities.h"
#include "net/http.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "runtime/platform.h"

#include <QCoroTimer>
#include <QTest>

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
