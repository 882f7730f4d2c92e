#include "fake_server.h"
#include "test_support.h"

#include "net/http.h"
#include "net/wire.h"

#include <QTest>

using namespace testsupport;

class TestHttp final : public QObject {
    Q_OBJECT
private slots:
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
        QTest::newRow("UTF-8 bytes read as ISO-8859-1 when none declared")
            << QByteArray("t\xc3\xb6k") << QByteArray("application/json") << true << QStringLiteral("t\u00c3\u00b6k");
        QTest::newRow("utf-8 declared") << QByteArray("t\xc3\xb6k") << QByteArray("application/json; charset=utf-8")
                                        << true << umlaut;
        QTest::newRow("quoted, upper case, spaced")
            << QByteArray("t\xc3\xb6k") << QByteArray("application/json ; Charset = \"UTF-8\"") << true << umlaut;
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
        if (decodes)
            QCOMPARE(*decoded, text);
    }

    void joinsBaseAndPath_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("encoded");

        QTest::newRow("default") << QStringLiteral("http://127.0.0.1:8080") << true
                                 << QByteArray("http://127.0.0.1:8080/member/Signin");
        QTest::newRow("trailing slash kept as a double slash")
            << QStringLiteral("http://127.0.0.1:8080/") << true << QByteArray("http://127.0.0.1:8080//member/Signin");
        QTest::newRow("with a path prefix")
            << QStringLiteral("http://h.example:9/api") << true << QByteArray("http://h.example:9/api/member/Signin");
        QTest::newRow("no scheme") << QStringLiteral("127.0.0.1:8080") << false << QByteArray();
        QTest::newRow("host-like scheme") << QStringLiteral("localhost:8080") << false << QByteArray();
        QTest::newRow("not a URL") << QStringLiteral("http://exa mple") << false << QByteArray();
        QTest::newRow("empty") << QString() << false << QByteArray();
    }
    void joinsBaseAndPath()
    {
        QFETCH(QString, base);
        QFETCH(bool, valid);
        QFETCH(QByteArray, encoded);
        if (!valid) {
            QVERIFY_THROWS_EXCEPTION(http::InvalidUrlError, http::joinUrl(base, QStringLiteral("/member/Signin")));
            return;
        }
        QCOMPARE(http::joinUrl(base, QStringLiteral("/member/Signin")).toEncoded(), encoded);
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
        const QByteArray body = status == 204 ? QByteArray() : QByteArray("refused: reason");
        server.on("GET", "/x", Answer::text(body, status));
        const Outcome<http::Response> outcome = outcomeOf(http::get(QUrl(server.baseUrl() + QStringLiteral("/x"))));
        QVERIFY2(!outcome.threw(), qPrintable(outcome.error));
        QCOMPARE(outcome.value->status, status);
        QCOMPARE(outcome.value->body, body);
    }

    void deeplyNestedAnswersAreRefused()
    {
        const int deep = 100000;
        QVERIFY_THROWS_EXCEPTION(std::exception, wire::parseUtf8Json(QByteArray(deep, '[') + QByteArray(deep, ']')));
        const nlohmann::json fine = wire::parseUtf8Json(QByteArray(200, '[') + QByteArray(200, ']'));
        QVERIFY(fine.is_array());
    }
};

QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
