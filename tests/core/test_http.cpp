/*
 * Checks the HTTP layer from address to answer: how a base and a path are joined, which URLs are
 * refused, how a body is decoded and how status and Retry-After come back. Refusals run through
 * request(), which starts one of four kinds of request, and transportErrorOf(), which turns the
 * way its task ends into a text that a row can be compared with. Tests that need a real answer
 * start their own FakeServer, register the answer and then fetch it. The last test checks the
 * nesting limit of the JSON parser.
 */
#include "fake_server.h"
#include "test_support.h"

#include "net/http.h"
#include "net/wire.h"

#include <QCoreApplication>
#include <QFile>
#include <QHttpMultiPart>
#include <QTest>

// QTest::addColumn and QFETCH go through Qt's meta-type system, so the optional used as a column
// in readsRetryAfter_data is declared to it here.
Q_DECLARE_METATYPE(std::optional<int>)

using namespace testsupport;

namespace {

// The failure message of refusesUrlsThatAreNoServerAddress prints these as numbers, so 0 there
// means Get and 3 means PostMultipart.
enum class Method { Get, PostJson, PostForm, PostMultipart };

// Not a coroutine itself: it hands back the task of the function it calls, so a refusal shows only
// when the caller awaits that task. The multipart case leaves the switch because it has to build
// its body first.
QCoro::Task<http::Response> request(Method method, const QUrl &url)
{
    switch (method) {
    case Method::Get:
        return http::get(url);
    case Method::PostJson:
        return http::postJson(url, "{}");
    case Method::PostForm:
        return http::postForm(url, "a=b");
    case Method::PostMultipart:
        break;
    }
    // A body that streams a file: the refusal must free both (the leak checker watches).
    auto *multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // The multipart object is the file's parent, so deleting it deletes the file too.
    // setBodyDevice takes no ownership, and without this parent the file would leak.
    auto *file = new QFile(QCoreApplication::applicationFilePath(), multipart);
    // QVERIFY leaves a function with a plain return, which does not fit one that returns a task,
    // so a failure here ends the program instead.
    if (!file->open(QIODevice::ReadOnly))
        qFatal("cannot open the test's own executable");
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=\"f\"; filename=\"f\"");
    part.setBodyDevice(file);
    multipart->append(part);
    return http::postMultipart(url, multipart);
}

// "TransportError: " and its text when the request failed with one; "completed" or the other error otherwise.
QCoro::Task<QString> transportErrorOf(QCoro::Task<http::Response> task)
{
    // Kept when the await below returns normally; the response itself is dropped, since only the
    // way the request ended matters here.
    QString outcome = QStringLiteral("completed");
    try {
        // An exception stored in the task is rethrown at this await, which is why the await has to
        // stand inside the try.
        co_await std::move(task);
    } catch (const http::TransportError &error) {
        // refusesUrlsThatAreNoServerAddress looks for this prefix, so an error of another type
        // cannot pass for a refusal there.
        outcome = QStringLiteral("TransportError: ") + QString::fromUtf8(error.what());
    } catch (const std::exception &error) {
        outcome = QStringLiteral("another error: ") + QString::fromUtf8(error.what());
    }
    co_return outcome;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row, with the columns fetched by name.
class TestHttp final : public QObject {
    Q_OBJECT
private slots:
    // In the byte literals a hex escape runs on for as long as hex digits follow; the k after it
    // ends the escape. A letter from a to f in its place would be swallowed into the byte.
    void decodesInDeclaredCharset_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("text");

        const QString umlaut = QStringLiteral("t\u00f6k");
        QTest::newRow("no charset is ISO-8859-1")
            << QByteArray("t\xf6k") << QByteArray("application/json") << true << umlaut;
        QTest::newRow("no content type at all") << QByteArray("t\xf6k") << QByteArray() << true << umlaut;
        // The two bytes C3 B6 are one character in UTF-8 but two in ISO-8859-1, U+00C3 and U+00B6,
        // so the text comes out one character longer than the umlaut rows.
        QTest::newRow("UTF-8 bytes read as ISO-8859-1 when none declared")
            << QByteArray("t\xc3\xb6k") << QByteArray("application/json") << true << QStringLiteral("t\u00c3\u00b6k");
        QTest::newRow("utf-8 declared") << QByteArray("t\xc3\xb6k") << QByteArray("application/json; charset=utf-8")
                                        << true << umlaut;
        // The parameter name and its value are matched without regard to case, and quotes and
        // spaces around them do not count.
        QTest::newRow("quoted, upper case, spaced")
            << QByteArray("t\xc3\xb6k") << QByteArray("application/json ; Charset = \"UTF-8\"") << true << umlaut;
        // C3 announces a two-byte character, but k is no continuation byte. A declared charset
        // that does not fit the body gives no text at all, with no fallback to ISO-8859-1.
        QTest::newRow("malformed utf-8") << QByteArray("t\xc3k") << QByteArray("application/json; charset=utf-8")
                                         << false << QString();
        QTest::newRow("charset Qt cannot decode is read as ISO-8859-1")
            << QByteArray("t\xf6k") << QByteArray("application/json; charset=x-klingon") << true << umlaut;
    }
    void decodesInDeclaredCharset()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, decodes);
        QFETCH(QString, text);
        const std::optional<QString> decoded = http::decodeDeclared(body, contentType);
        QCOMPARE(decoded.has_value(), decodes);
        // The comparison above has already left the test if the two differ, so the optional holds
        // a value whenever it is read here.
        if (decodes)
            QCOMPARE(*decoded, text);
    }

    // Only a text that is no URL at all raises; one that parses but cannot be requested (no scheme, another
    // scheme, no host) is joined, and the request functions refuse it.
    void joinsBaseAndPath_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<QByteArray>("encoded");

        QTest::newRow("default") << QStringLiteral("http://127.0.0.1:8080") << true
                                 << QByteArray("http://127.0.0.1:8080/member/Signin");
        // The path is appended as it is, without merging slashes, so the slash that ends the base
        // and the one that starts the path both stay.
        QTest::newRow("trailing slash kept as a double slash")
            << QStringLiteral("http://127.0.0.1:8080/") << true << QByteArray("http://127.0.0.1:8080//member/Signin");
        // The prefix /api survives. Resolving /member/Signin as a reference against the base would
        // replace the whole path and lose it.
        QTest::newRow("with a path prefix")
            << QStringLiteral("http://h.example:9/api") << true << QByteArray("http://h.example:9/api/member/Signin");
        // QUrl's strict parser refuses a colon in a relative path's first segment: read as host and port.
        QTest::newRow("no scheme") << QStringLiteral("127.0.0.1:8080") << true
                                   << QByteArray("//127.0.0.1:8080/member/Signin");
        QTest::newRow("no scheme, IPv6 host")
            << QStringLiteral("[::1]:8080") << true << QByteArray("//[::1]:8080/member/Signin");
        // Everything before the colon is read as the scheme, so this URL has the scheme localhost
        // and no host, although its encoded text looks like a host and a port.
        QTest::newRow("host-like scheme")
            << QStringLiteral("localhost:8080") << true << QByteArray("localhost:8080/member/Signin");
        QTest::newRow("empty") << QString() << true << QByteArray("/member/Signin");
        QTest::newRow("file scheme") << QStringLiteral("file:///etc") << true
                                     << QByteArray("file:///etc/member/Signin");
        QTest::newRow("not a URL: space in the host") << QStringLiteral("http://exa mple") << false << QByteArray();
        QTest::newRow("not a URL: unclosed bracket") << QStringLiteral("http://[::1:8080") << false << QByteArray();
        // Ports end at 65535, so 99999 makes the whole text unparsable.
        QTest::newRow("not a URL: port out of range") << QStringLiteral("http://h:99999") << false << QByteArray();
        QTest::newRow("not a URL: no scheme, space in the host")
            << QStringLiteral("exa mple:8080") << false << QByteArray();
    }
    void joinsBaseAndPath()
    {
        QFETCH(QString, base);
        QFETCH(bool, parses);
        QFETCH(QByteArray, encoded);
        if (!parses) {
            QVERIFY_THROWS_EXCEPTION(http::InvalidUrlError, http::joinUrl(base, QStringLiteral("/member/Signin")));
            return;
        }
        // Compared in encoded form, so the exact bytes count and not merely two equal-looking
        // URLs.
        QCOMPARE(http::joinUrl(base, QStringLiteral("/member/Signin")).toEncoded(), encoded);
    }

    // Only http and https URLs that name a host are requested; anything else fails as a transport failure through
    // the task, with a text that names what is wrong, and Qt never reads a local file or a resource.
    void refusesUrlsThatAreNoServerAddress_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("reason");

        const auto joined = [](const char *base) {
            return http::joinUrl(QString::fromLatin1(base), QStringLiteral("/member/Info"));
        };
        QTest::newRow("no scheme") << joined("10.0.0.5:8080") << QStringLiteral("has no scheme");
        QTest::newRow("host-like scheme")
            << joined("localhost:8080") << QStringLiteral("\"localhost\" is neither http nor https");
        // Joining leaves only /member/Info, which lacks a host as well; the missing scheme is what
        // the text must name.
        QTest::newRow("a relative path") << joined("") << QStringLiteral("has no scheme");
        QTest::newRow("file") << QUrl(QStringLiteral("file:///etc/hostname"))
                              << QStringLiteral("\"file\" is neither http nor https");
        QTest::newRow("data") << QUrl(QStringLiteral("data:text/plain,hi"))
                              << QStringLiteral("\"data\" is neither http nor https");
        QTest::newRow("qrc") << QUrl(QStringLiteral("qrc:/assets/images/logo.png"))
                             << QStringLiteral("\"qrc\" is neither http nor https");
        QTest::newRow("http without a host")
            << QUrl(QStringLiteral("http:///member/Info")) << QStringLiteral("has no host");
        // Building a QUrl from text that does not parse raises nothing; it gives an invalid QUrl,
        // which the request functions must notice for themselves.
        QTest::newRow("invalid") << QUrl(QStringLiteral("http://exa mple/"), QUrl::StrictMode)
                                 << QStringLiteral("invalid URL");
    }
    void refusesUrlsThatAreNoServerAddress()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, reason);
        // The four request functions must refuse alike, so each row is tried with all of them.
        for (const Method method : {Method::Get, Method::PostJson, Method::PostForm, Method::PostMultipart}) {
            const Outcome<QString> outcome = outcomeOf(transportErrorOf(request(method, url)));
            QVERIFY2(outcome.value, qPrintable(outcome.error));
            // Both halves are needed: the prefix shows that the failure was a transport error, the
            // reason that it was refused for what this row is about.
            QVERIFY2(outcome.value->startsWith(QStringLiteral("TransportError: ")) && outcome.value->contains(reason),
                     qPrintable(QString::number(int(method)) + QStringLiteral(": ") + *outcome.value));
        }
    }

    // Qt reports many statuses as errors of its own (400 and 418 as a protocol error, 407 as a proxy error);
    // every one of them is still an answer with its status and body, never a transport failure.
    void everyStatusIsAnAnswer_data()
    {
        QTest::addColumn<int>("status");
        for (int status : {200, 201, 204, 302, 400, 401, 403, 404, 407, 409, 418, 422, 500, 502, 503})
            QTest::addRow("%d", status) << status;
    }
    void everyStatusIsAnAnswer()
    {
        QFETCH(int, status);
        FakeServer server;
        // A 204 answer carries no body, so none is sent and an empty one is expected back.
        const QByteArray body = status == 204 ? QByteArray() : QByteArray("refused: reason");
        server.on("GET", "/x", Answer::text(body, status));
        // The server is local to this test and has to outlive the request, which it does because
        // the outcome is in hand before the test goes on.
        const Outcome<http::Response> outcome = outcomeOf(http::get(QUrl(server.baseUrl() + QStringLiteral("/x"))));
        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(outcome.value->status, status);
        QCOMPARE(outcome.value->body, body);
    }

    // Retry-After, in seconds or as an HTTP date, read against a fixed now; read off a real answer as sent.
    void readsRetryAfter_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<std::optional<int>>("seconds");
        const std::optional<int> none;
        QTest::newRow("seconds") << QByteArray("7") << std::optional(7);
        QTest::newRow("spaced") << QByteArray(" 120 ") << std::optional(120);
        QTest::newRow("zero") << QByteArray("0") << std::optional(0);
        // The number does not fit into 32 bits, so it must be limited to 86400, 24 times 3600,
        // without overflowing on the way.
        QTest::newRow("more than a day is a day") << QByteArray("999999999999") << std::optional(86400);
        // The fixed now is 07:28:00, so 07:29:30 is 60 + 30 = 90 seconds ahead.
        QTest::newRow("date 90 s ahead") << QByteArray("Wed, 21 Oct 2026 07:29:30 GMT") << std::optional(90);
        // This is 28 minutes before now; the wait becomes 0, not a negative number.
        QTest::newRow("date in the past") << QByteArray("Wed, 21 Oct 2026 07:00:00 GMT") << std::optional(0);
        QTest::newRow("absent") << QByteArray() << none;
        QTest::newRow("negative") << QByteArray("-5") << none;
        // Only digits count as seconds, so a sign is refused even where the number after it would
        // be a valid wait.
        QTest::newRow("signed") << QByteArray("+5") << none;
        QTest::newRow("fraction") << QByteArray("1.5") << none;
        QTest::newRow("words") << QByteArray("soon") << none;
    }
    void readsRetryAfter()
    {
        QFETCH(QByteArray, header);
        QFETCH(std::optional<int>, seconds);
        // Passing the time in keeps the date rows independent of the day the test runs; it is UTC
        // because the headers are in GMT.
        const QDateTime now(QDate(2026, 10, 21), QTime(7, 28), Qt::UTC);
        QCOMPARE(http::retryAfterSeconds(header, now), seconds);

        FakeServer server;
        Answer answer = Answer::text("busy", 503);
        // The absent row sends no header, and the answer must then report an empty one. The others
        // are sent trimmed, since spaces around a header value are not part of it: " 120 " travels
        // and comes back as "120".
        if (!header.isEmpty())
            answer.withHeader("Retry-After", header.trimmed());
        server.on("GET", "/x", answer);
        const Outcome<http::Response> outcome = outcomeOf(http::get(QUrl(server.baseUrl() + QStringLiteral("/x"))));
        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(outcome.value->retryAfter, header.trimmed());
    }

    void deeplyNestedAnswersAreRefused()
    {
        const int deep = 100000;
        // Every bracket is closed, so the text is well-formed and its depth is the only ground for
        // refusing it. The 200 levels below must still parse, which puts the limit somewhere
        // between the two.
        QVERIFY_THROWS_EXCEPTION(std::exception, wire::parseUtf8Json(QByteArray(deep, '[') + QByteArray(deep, ']')));
        const nlohmann::json fine = wire::parseUtf8Json(QByteArray(200, '[') + QByteArray(200, ']'));
        QVERIFY(fine.is_array());
    }
};

// Makes a QCoreApplication without any GUI; request() relies on it for applicationFilePath. The
// moc file is included after it because the class with Q_OBJECT is defined in this source and not
// in a header.
QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
