#include "fake_server.h"
#include "test_support.h"

#include "api/auth_service.h"

#include <QTest>

#include <nlohmann/json.hpp>

Q_DECLARE_METATYPE(testsupport::Answer)
Q_DECLARE_METATYPE(std::optional<QString>)

using namespace testsupport;
using namespace Qt::Literals::StringLiterals;
using Failure = FakeTokenStoreState::Failure;

namespace {

// Headers Qt's HTTP layer adds by itself; anything else on a sign-in request would be ours.
const QList<QByteArray> kTransportHeaders = {
    "host", "content-type", "content-length", "connection", "accept-encoding", "accept-language", "user-agent"};

// Runs a sign-in to the end. Answers true/false, or nothing when it threw.
std::optional<bool> signIn(const QString &id, const QString &password, const QString &role)
{
    return outcomeOf(AuthService::signin(id, password, role)).value;
}

std::optional<QString> storedToken()
{
    const Outcome<std::optional<QString>> outcome = outcomeOf(AuthService::getToken());
    if (outcome.threw())
        qFatal("getToken threw: %s", qPrintable(outcome.error));
    return *outcome.value;
}

} // namespace

class TestAuthService final : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore();
    }
    void cleanup()
    {
        m_baseUrl.reset();
        m_server.reset();
    }

    void sendsTheSigninRequest_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("tokenMember");

        QTest::newRow("manager") << QStringLiteral("manager") << QByteArray("/manager/Signin")
                                 << QByteArray("manager_token");
        QTest::newRow("member") << QStringLiteral("member") << QByteArray("/member/Signin")
                                << QByteArray("member_token");
        QTest::newRow("empty role signs in as a member")
            << QString() << QByteArray("/member/Signin") << QByteArray("member_token");
        QTest::newRow("role match is case-sensitive")
            << QStringLiteral("Manager") << QByteArray("/member/Signin") << QByteArray("member_token");
    }
    void sendsTheSigninRequest()
    {
        QFETCH(QString, role);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, tokenMember);
        m_server->on("POST", path, Answer::json("{\"" + tokenMember + "\": \"tok-\u00e9\"}"));
        m_store->persisted = QStringLiteral("older token");
        DiagnosticsCapture console;

        QCOMPARE(signIn(QStringLiteral("A123456789"), QStringLiteral("p\u00e4ss \"w\""), role), true);

        QCOMPARE(m_server->requestCount(), 1);
        const RecordedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, path);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        // "id" first, then "password", compact, UTF-8.
        QCOMPARE(request.body, QByteArray("{\"id\":\"A123456789\",\"password\":\"p\xc3\xa4ss \\\"w\\\"\"}"));
        for (const auto &[name, value] : request.headers)
            QVERIFY2(kTransportHeaders.contains(name.toLower()), name.constData());
        // No charset declared: the answer is read as ISO-8859-1, so the UTF-8 "é" arrives as two characters.
        QCOMPARE(storedToken(), QStringLiteral("tok-\u00c3\u00a9"));
        QCOMPARE(m_store->persisted, QStringLiteral("tok-\u00c3\u00a9"));
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined())); // the sign-in prints nothing
    }

    void decodesTheAnswerInItsDeclaredCharset()
    {
        m_server->on(
            "POST", "/member/Signin",
            Answer::json("{\"member_token\": \"tok-\xc3\xa9\"}").withContentType("application/json; charset=utf-8"));
        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("member")), true);
        QCOMPARE(storedToken(), QStringLiteral("tok-\u00e9"));
    }

    void refusalAnswersFalseAndKeepsTheEarlierToken_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("400") << 400;
        QTest::newRow("401") << 401;
        QTest::newRow("407") << 407;
        QTest::newRow("418") << 418;
        QTest::newRow("500") << 500;
        QTest::newRow("201 is not success") << 201;
        QTest::newRow("204 is not success") << 204;
    }
    void refusalAnswersFalseAndKeepsTheEarlierToken()
    {
        QFETCH(int, status);
        m_store->persisted = QStringLiteral("earlier");
        m_server->on("POST", "/manager/Signin", Answer::json("{\"manager_token\": \"new\"}", status));
        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("manager")), false);
        QCOMPARE(storedToken(), QStringLiteral("earlier"));
        QCOMPARE(m_store->saves, 0);
    }

    void unusableAnswersFailAndStoreNothing_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::newRow("manager answer with only member_token") << Answer::json("{\"member_token\": \"t\"}");
        QTest::newRow("token null") << Answer::json("{\"manager_token\": null}");
        QTest::newRow("token a number") << Answer::json("{\"manager_token\": 42}");
        QTest::newRow("not JSON") << Answer::text("<html>welcome</html>");
        QTest::newRow("empty body") << Answer::json("");
        QTest::newRow("a JSON list") << Answer::json("[{\"manager_token\": \"t\"}]");
        QTest::newRow("malformed in its declared charset")
            << Answer::json("{\"manager_token\": \"t\xc3\"}").withContentType("application/json; charset=utf-8");
        QTest::newRow("connection reset") << Answer::reset();
        QTest::newRow("truncated body") << Answer::truncated("{\"manager_token\": \"abcdefghijklmnop\"}");
    }
    void unusableAnswersFailAndStoreNothing()
    {
        QFETCH(Answer, answer);
        m_store->persisted = QStringLiteral("earlier");
        m_server->on("POST", "/manager/Signin", answer);
        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("manager")), std::nullopt);
        QCOMPARE(storedToken(), QStringLiteral("earlier"));
        QCOMPARE(m_store->saves, 0);
    }

    void unreachableServerFails()
    {
        const BaseUrlScope unreachable(unreachableBaseUrl());
        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("member")), std::nullopt);
    }

    // The sign-in raises for every failure but a refusal: a text that is no URL, and one that parses but names no
    // server (no scheme, a host name read as the scheme), each with its own reason and before anything is sent.
    void unusableBaseUrlFails_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("error"); // the start of the error text
        QTest::newRow("not a URL: unclosed bracket")
            << QStringLiteral("http://[::1:8080") << QStringLiteral("Invalid URL: http://[::1:8080/member/Signin");
        QTest::newRow("no scheme") << QStringLiteral("10.0.0.5:8080")
                                   << QStringLiteral("Cannot request \"//10.0.0.5:8080/member/Signin\": the URL has no "
                                                     "scheme");
        QTest::newRow("host name read as a scheme")
            << QStringLiteral("localhost:8080")
            << QStringLiteral("Cannot request \"localhost:8080/member/Signin\": the scheme \"localhost\" is neither");
    }
    void unusableBaseUrlFails()
    {
        QFETCH(QString, base);
        QFETCH(QString, error);
        const BaseUrlScope broken(base);
        const Outcome<bool> outcome =
            outcomeOf(AuthService::signin(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("member")));
        QVERIFY(outcome.threw());
        QVERIFY2(outcome.error.startsWith(error), qPrintable(outcome.error));
        QTest::qWait(50);
        QCOMPARE(m_server->requestCount(), 0);
        QCOMPARE(m_store->saves, 0);
    }

    // The URL keeps the double slash, but Qt's HTTP layer normalises the path it sends: a base URL typed with
    // a trailing slash still reaches the endpoint.
    void trailingSlashInTheBaseUrl()
    {
        const BaseUrlScope slash(m_server->baseUrl() + QStringLiteral("/"));
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t\"}"));
        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("member")), true);
        QCOMPARE(m_server->lastRequest().path, QByteArray("/member/Signin"));
    }

    void storeFailureFailsTheSignin()
    {
        m_store->saveFailure = Failure::Error;
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t\"}"));
        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("member")), std::nullopt);
        QCOMPARE(storedToken(), std::nullopt);
    }

    void storeIsLoadedOncePerProcess()
    {
        m_store->persisted = QStringLiteral("from last run");
        QCOMPARE(storedToken(), QStringLiteral("from last run"));
        m_store->persisted = QStringLiteral("changed behind our back");
        QCOMPARE(storedToken(), QStringLiteral("from last run"));
        QCOMPARE(m_store->loads, 1);

        // Concurrent first uses load once too, and a sign-in that finishes first is not overwritten by the load.
        m_store = installFakeTokenStore(QStringLiteral("old"));
        auto first = AuthService::getToken();
        auto second = AuthService::getToken();
        QVERIFY(waitUntilReady(first) && waitUntilReady(second));
        QCOMPARE(QCoro::waitFor(first), QStringLiteral("old"));
        QCOMPARE(QCoro::waitFor(second), QStringLiteral("old"));
    }

    void failedLoadIsRetriedOnNextUse()
    {
        m_store->persisted = QStringLiteral("kept");
        m_store->loadFailure = Failure::Error;
        QVERIFY(outcomeOf(AuthService::getToken()).threw());
        m_store->loadFailure = Failure::None;
        QCOMPARE(storedToken(), QStringLiteral("kept"));
        QCOMPARE(m_store->loads, 2);
    }

    void logoutRemovesTheToken()
    {
        m_store->persisted = QStringLiteral("t");
        QVERIFY(!outcomeOf(AuthService::logout()).threw());
        QCOMPARE(storedToken(), std::nullopt);
        QCOMPARE(m_store->persisted, std::nullopt);
        QVERIFY(!outcomeOf(AuthService::logout()).threw()); // removing an absent token is fine
        QCOMPARE(storedToken(), std::nullopt);
    }

    // Without a credential store the sign-in still works, for this run only, and says so once - never the token.
    void withoutCredentialStoreTheTokenLivesInMemory()
    {
        m_store->loadFailure = Failure::Unavailable;
        m_store->saveFailure = Failure::Unavailable;
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"secret-token-value\"}"));
        DiagnosticsCapture console;

        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("member")), true);
        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("member")), true);
        QCOMPARE(storedToken(), QStringLiteral("secret-token-value"));
        QCOMPARE(m_store->persisted, std::nullopt);
        QCOMPARE(console.lines().size(), 1);
        QVERIFY(console.lines().first().contains(QStringLiteral("will not survive a restart")));
        QVERIFY(!console.joined().contains(QStringLiteral("secret-token-value")));

        QVERIFY(!outcomeOf(AuthService::logout()).threw());
        QCOMPARE(storedToken(), std::nullopt);
    }

    // A keyring that reads but refuses writes (locked): same memory-only fallback.
    void lockedCredentialStoreFallsBackOnWrite()
    {
        m_store->saveFailure = Failure::Unavailable;
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t2\"}"));
        DiagnosticsCapture console;
        QCOMPARE(signIn(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("member")), true);
        QCOMPARE(storedToken(), QStringLiteral("t2"));
        QCOMPARE(console.lines().size(), 1);
    }

    // A store slower than the time limit: the sign-in ends at the limit and keeps the token in memory, the notice
    // is due once, and whatever the store answers late, it ends holding what the client decided last. Each action
    // is a sign-in ("signin <token>") or a log-out; "slow" makes the store slow from then on (before it, it
    // answers at once, so a first "token" read loads it in time).
    void slowStoreEndsAsTheClientDecided_data()
    {
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<std::optional<QString>>("last"); // in memory and, once the late jobs are done, stored
        QTest::addColumn<int>("storeJobs");               // loads, saves and removes in all

        const std::optional<QString> none;
        const auto t2 = std::optional(QStringLiteral("t2"));
        QTest::newRow("late load, second sign-in") << QStringList{u"slow"_s, u"signin t1"_s, u"signin t2"_s} << t2 << 2;
        QTest::newRow("late load, log-out") << QStringList{u"slow"_s, u"signin t1"_s, u"logout"_s} << none << 2;
        QTest::newRow("late load, nothing since: what it read is the token")
            << QStringList{u"slow"_s, u"token"_s} << std::optional(u"old"_s) << 1;
        QTest::newRow("late save, second sign-in")
            << QStringList{u"token"_s, u"slow"_s, u"signin t1"_s, u"signin t2"_s} << t2 << 3;
        QTest::newRow("late save, log-out")
            << QStringList{u"token"_s, u"slow"_s, u"signin t1"_s, u"logout"_s} << none << 3;
        QTest::newRow("late save, the same token again: nothing to correct")
            << QStringList{u"token"_s, u"slow"_s, u"signin t2"_s, u"signin t2"_s} << t2 << 2;
        QTest::newRow("late remove, sign-in")
            << QStringList{u"token"_s, u"slow"_s, u"logout"_s, u"signin t2"_s} << t2 << 3;
    }
    void slowStoreEndsAsTheClientDecided()
    {
        QFETCH(QStringList, actions);
        QFETCH(std::optional<QString>, last);
        QFETCH(int, storeJobs);
        const StoreTimeLimitScope limit(kLimit);
        m_store->persisted = u"old"_s;
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t1\"}"));
        DiagnosticsCapture console;

        bool slow = false;
        int notices = 0;
        for (const QString &action : actions) {
            QElapsedTimer clock;
            clock.start();
            if (action == u"slow"_s) {
                m_store->latency = kLate;
                slow = true;
                continue;
            }
            if (action.startsWith(u"signin"_s)) {
                m_server->on("POST", "/member/Signin",
                             Answer::json("{\"member_token\": \"" + action.section(u' ', 1).toUtf8() + "\"}"));
                QCOMPARE(signIn(u"a"_s, u"b"_s, u"member"_s), true);
            } else if (action == u"logout"_s) {
                QVERIFY(!outcomeOf(AuthService::logout()).threw());
            } else {
                storedToken();
            }
            // Never the store's late answer: the time limit and the request's own time.
            if (slow)
                QVERIFY2(clock.elapsed() < kLate.count() - 200, qPrintable(QString::number(clock.elapsed())));
            notices += AuthService::takeUnansweredStoreNotice() ? 1 : 0;
        }
        QCOMPARE(notices, 1);

        QTRY_VERIFY_WITH_TIMEOUT(!AuthService::tokenStoreBusy(), 10 * kLate.count());
        QCOMPARE(m_store->persisted, last);
        QCOMPARE(storedToken(), last); // a late load replaced nothing the client had decided
        QCOMPARE(m_store->loads + m_store->saves + m_store->removes, storeJobs);
        QCOMPARE(m_store->mostAtOnce, 1); // one job at a time on the key
        QCOMPARE(console.lines().size(), 1);
        QVERIFY(console.lines().first().contains(u"did not answer in time"_s));
    }

    // Loading and writing share one time limit per sign-in: each within it, both together beyond it.
    void signinSharesOneTimeLimitBetweenLoadAndSave()
    {
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t1\"}"));
        {
            const StoreTimeLimitScope limit(kLimit);
            m_store->latency = kLimit * 2 / 3;
            QCOMPARE(signIn(u"a"_s, u"b"_s, u"member"_s), true);
            QVERIFY(AuthService::takeUnansweredStoreNotice());
            QTRY_VERIFY_WITH_TIMEOUT(!AuthService::tokenStoreBusy(), 5000);
            QCOMPARE(m_store->persisted, u"t1"_s);
        }

        // Within the limit nothing is given up.
        m_store = installFakeTokenStore();
        m_store->latency = std::chrono::milliseconds(100);
        QCOMPARE(signIn(u"a"_s, u"b"_s, u"member"_s), true);
        QVERIFY(!AuthService::takeUnansweredStoreNotice());
        QCOMPARE(m_store->persisted, u"t1"_s);
    }

    // While a job is under way (a log-out nobody waits for), the next sign-in waits for it within its limit
    // instead of starting a second job on the same key.
    void oneJobAtATime()
    {
        m_store->persisted = u"old"_s;
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t1\"}"));
        storedToken();
        m_store->latency = std::chrono::milliseconds(100);
        auto logout = AuthService::logout();
        QCOMPARE(signIn(u"a"_s, u"b"_s, u"member"_s), true);
        QVERIFY(waitUntilReady(logout));
        QCOMPARE(m_store->mostAtOnce, 1);
        QCOMPARE(m_store->persisted, u"t1"_s);
        QVERIFY(!AuthService::takeUnansweredStoreNotice());
    }

private:
    static constexpr std::chrono::milliseconds kLimit{150};
    static constexpr std::chrono::milliseconds kLate{900};

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::shared_ptr<FakeTokenStoreState> m_store;
};

QTEST_GUILESS_MAIN(TestAuthService)
#include "test_auth_service.moc"
