/*
 * Drives FakeServer over real loopback connections and checks both what a client sees and what the
 * server recorded. Before each test function or data row, init builds a new server and a new
 * client, so scripts, recorded requests and connection counts start from zero. A typical test
 * scripts an answer, fires a request through send, spins the event loop in waitFinished and then
 * compares the reply and the recorded request. Client and server share one thread, so a test has
 * to let events run before the server can answer. Exact wire bytes are checked with a plain
 * QTcpSocket, and multipart parsing also on hand-built requests with no network.
 */
#include "fake_server.h"

#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

using testsupport::Answer;
using testsupport::FakeServer;
using testsupport::HeaderList;
using testsupport::RecordedRequest;

// Lets an Answer travel through QVariant, which addColumn and QFETCH rely on. The macro has to
// stand outside any namespace, hence the qualified name.
Q_DECLARE_METATYPE(testsupport::Answer)

namespace {

using ReplyPtr = std::unique_ptr<QNetworkReply>;

// A real event loop rather than QTest::qWaitFor, whose 10 ms naps throttle large uploads.
bool waitFinished(QNetworkReply *reply, int timeoutMs = 5000)
{
    // A reply that is already finished won't emit the signal again, so entering the loop then
    // would just sit out the whole timeout.
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The loop is the timer's context object, so a timer still pending when the reply finishes
        // first is dropped with the loop and can't call into a dead one.
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Both the signal and the timer end the loop, so the reply itself has to tell which of them it
    // was: false means timeout.
    return reply->isFinished();
}

// Marks a header or file name that was not there at all. QByteArray compares null and empty as
// equal, so an empty array could not tell "missing" from "present but empty".
QByteArray absent()
{
    return QByteArrayLiteral("(absent)");
}

} // namespace

// Qt Test runs each private slot as a test, except init and cleanup, which wrap every run, and the
// slots ending in _data, which supply the rows for the slot of the same name. The moc include at
// the end is needed because this Q_OBJECT class is defined in a .cpp file.
class TestFakeServer : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answersAsSeenByClient_data();
    void answersAsSeenByClient();
    void delayedAnswers();
    void faultsAreNetworkErrors_data();
    void faultsAreNetworkErrors();
    void recordsRequests_data();
    void recordsRequests();
    void rawWireFormat_data();
    void rawWireFormat();
    void scriptMatching_data();
    void scriptMatching();
    void sequencesAndRescripting();
    void concurrentConnections();
    void discardedBodiesAreCounted();
    void multipartFromQtClient();
    void multipartParsing_data();
    void multipartParsing();
    void waitForRequestsTimesOut();

private:
    ReplyPtr send(const QByteArray &method, const QByteArray &target, const QByteArray &body = {},
                  const HeaderList &headers = {});

    // Both are rebuilt by init for every row, so a test may destroy the server itself, as
    // delayedAnswers does.
    std::unique_ptr<QNetworkAccessManager> m_nam;
    std::unique_ptr<FakeServer> m_server;
};

void TestFakeServer::init()
{
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->port() != 0);
    m_nam = std::make_unique<QNetworkAccessManager>();
    m_nam->setProxy(QNetworkProxy::NoProxy);
}

void TestFakeServer::cleanup()
{
    // The manager is the parent of its replies, so a ReplyPtr must be gone before this line or its
    // reply would be deleted twice. Tests keep replies in local variables, which end before
    // cleanup runs. After a test that dropped the server itself, the second reset does nothing.
    m_nam.reset();
    m_server.reset();
}

// Sends through Qt's client and returns at once; nothing moves until the event loop runs. The body
// is used for POST, PUT and custom methods but silently dropped for GET and DELETE. The caller
// owns the reply and must let go of it before m_nam is reset.
ReplyPtr TestFakeServer::send(const QByteArray &method, const QByteArray &target, const QByteArray &body,
                              const HeaderList &headers)
{
    // The target is already percent-encoded and must reach the wire that way, so it is parsed as
    // encoded bytes. Strict mode turns a malformed target into an invalid URL instead of quietly
    // repairing it.
    QNetworkRequest request(QUrl::fromEncoded(m_server->baseUrl().toUtf8() + target, QUrl::StrictMode));
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    if (method == "GET")
        return ReplyPtr(m_nam->get(request));
    if (method == "POST")
        return ReplyPtr(m_nam->post(request, body));
    if (method == "PUT")
        return ReplyPtr(m_nam->put(request, body));
    if (method == "DELETE")
        return ReplyPtr(m_nam->deleteResource(request));
    return ReplyPtr(m_nam->sendCustomRequest(request, method, body));
}

// ---------------------------------------------------------------------------------------------------------------------

void TestFakeServer::answersAsSeenByClient_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("contentLength");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("extraName");
    QTest::addColumn<QByteArray>("extraValue");

    // This text is 22 bytes long, which is the Content-Length the first two rows expect; change
    // one and the other has to follow.
    const QByteArray json = QByteArrayLiteral(R"({"id":"r-1","n":[1,2]})");
    QTest::newRow("json 200") << Answer::json(json) << 200 << QByteArray("OK") << QByteArray("application/json")
                              << QByteArray("22") << json << QByteArray() << QByteArray();
    QTest::newRow("json 201 with charset")
        << Answer::json(json, 201).withContentType("application/json; charset=utf-8") << 201 << QByteArray("Created")
        << QByteArray("application/json; charset=utf-8") << QByteArray("22") << json << QByteArray() << QByteArray();
    // In Latin-1 this is 3 bytes, while the same text in UTF-8 would take 5. A length of 3 and an
    // unchanged body show that the server sends bytes as given, without re-encoding.
    QTest::newRow("latin-1 text 500") << Answer::text("\xe9t\xe9", 500, "text/plain; charset=iso-8859-1") << 500
                                      << QByteArray("Internal Server Error")
                                      << QByteArray("text/plain; charset=iso-8859-1") << QByteArray("3")
                                      << QByteArray("\xe9t\xe9") << QByteArray() << QByteArray();
    // Answer::status_ leaves the default content type in place, yet a 204 has to arrive with
    // neither Content-Type nor Content-Length.
    QTest::newRow("204 bare") << Answer::status_(204) << 204 << QByteArray("No Content") << absent() << absent()
                              << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("401 without content type")
        << Answer::text("denied", 401, QByteArray()) << 401 << QByteArray("Unauthorized") << absent() << QByteArray("6")
        << QByteArray("denied") << QByteArray() << QByteArray();
    // A code without a standard phrase in the server falls back to the word "Status".
    QTest::newRow("unlisted code") << Answer::json("{}", 418) << 418 << QByteArray("Status")
                                   << QByteArray("application/json") << QByteArray("2") << QByteArray("{}")
                                   << QByteArray() << QByteArray();
    // Two headers are added so that the first one has to survive the second withHeader call.
    Answer custom = Answer::json("{}", 503).withHeader("Retry-After", "7").withHeader("X-Other", "o");
    custom.reason = "Come Back Later";
    QTest::newRow("custom reason, extra headers")
        << custom << 503 << QByteArray("Come Back Later") << QByteArray("application/json") << QByteArray("2")
        << QByteArray("{}") << QByteArray("Retry-After") << QByteArray("7");
}

void TestFakeServer::answersAsSeenByClient()
{
    QFETCH(Answer, answer);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, contentLength);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, extraName);
    QFETCH(QByteArray, extraValue);

    m_server->on("GET", "/answer", answer);
    // Twice on one connection: the second reply only parses when the first answer was framed right.
    for (int round = 0; round < 2; ++round) {
        const ReplyPtr reply = send("GET", "/answer");
        QVERIFY(waitFinished(reply.get()));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), reason);
        // A missing header is mapped to the marker, so a row can demand that the header is absent
        // and not merely empty.
        QCOMPARE(reply->hasRawHeader("Content-Type") ? reply->rawHeader("Content-Type") : absent(), contentType);
        QCOMPARE(reply->hasRawHeader("Content-Length") ? reply->rawHeader("Content-Length") : absent(), contentLength);
        QCOMPARE(reply->readAll(), body);
        if (!extraName.isEmpty())
            QCOMPARE(reply->rawHeader(extraName), extraValue);
    }
    // Two requests over one connection prove that the server kept it open after the first answer.
    QCOMPARE(m_server->requestCount(), 2);
    QCOMPARE(m_server->connectionCount(), 1);
}

void TestFakeServer::delayedAnswers()
{
    m_server->on("GET", "/slow", Answer::json("{}").withDelay(300));
    m_server->on("GET", "/fast", Answer::json("fast"));

    QElapsedTimer clock;
    clock.start();
    ReplyPtr reply = send("GET", "/slow");
    // The count is a total since the server started, not the number of new requests. In this test
    // it runs 1 and 2 for the slow requests, 3 for the fast one and 4 for the last slow one.
    QVERIFY(m_server->waitForRequests(1));
    QVERIFY(!reply->isFinished()); // recorded before the answer went out
    QVERIFY(waitFinished(reply.get()));
    // The bound is 10 ms below the scripted 300 ms so that a timer firing slightly early doesn't
    // fail the test.
    QVERIFY(clock.elapsed() >= 290);
    QCOMPARE(reply->error(), QNetworkReply::NoError);

    // The client gives up while the answer is pending; the late answer must not hurt anything.
    reply = send("GET", "/slow");
    QVERIFY(m_server->waitForRequests(2));
    reply->abort();
    // Waits past the 300 ms delay, so the late answer comes due while the server is alive but its
    // client has gone.
    QTest::qWait(400);
    reply = send("GET", "/fast");
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->readAll(), QByteArray("fast"));

    // The server goes away while an answer is pending.
    reply = send("GET", "/slow");
    QVERIFY(m_server->waitForRequests(4));
    // Destroys the server with the answer still pending. The client must then end with an error;
    // which one is left open, as it depends on how the client reacts to the lost connection.
    m_server.reset();
    QVERIFY(waitFinished(reply.get()));
    QVERIFY(reply->error() != QNetworkReply::NoError);
    // Outlasts the delay once more, so a timer that survived the server would fire inside this
    // test and not in a later one.
    QTest::qWait(400);
}

void TestFakeServer::faultsAreNetworkErrors_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    QTest::newRow("reset") << Answer::reset() << QNetworkReply::RemoteHostClosedError;
    QTest::newRow("reset after delay") << Answer::reset(100) << QNetworkReply::RemoteHostClosedError;
    // The client is promised 4000 bytes and gets half of them, 2000, before the close, so it must
    // report an error although a valid status line arrived.
    QTest::newRow("truncated") << Answer::truncated(QByteArray(4000, 'j')) << QNetworkReply::RemoteHostClosedError;
}

void TestFakeServer::faultsAreNetworkErrors()
{
    QFETCH(Answer, answer);
    QFETCH(QNetworkReply::NetworkError, error);

    m_server->on("POST", "/fault", answer);
    const ReplyPtr reply = send("POST", "/fault", "{}", {{"Content-Type", "application/json"}});
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->error(), error);
    // At least one rather than exactly one, since Qt's client may repeat a request by itself when
    // the connection closes before an answer.
    QVERIFY(m_server->requestCount() >= 1);

    // The server keeps serving after a fault.
    m_server->on("POST", "/fault", Answer::json("fine"));
    const ReplyPtr next = send("POST", "/fault", "{}", {{"Content-Type", "application/json"}});
    QVERIFY(waitFinished(next.get()));
    QCOMPARE(next->readAll(), QByteArray("fine"));
}

void TestFakeServer::recordsRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("hasQuery");
    QTest::addColumn<QByteArray>("rawQuery");

    // The escapes must stay undecoded in the record: turning %26 into '&' would split one
    // parameter value into two parameters.
    QTest::newRow("GET, encoded query") << QByteArray("GET") << QByteArray("/api/v1/members?member_id=a%20b%26c&x=1")
                                        << QByteArray() << QByteArray("/api/v1/members") << true
                                        << QByteArray("member_id=a%20b%26c&x=1");
    QTest::newRow("POST, body") << QByteArray("POST") << QByteArray("/api/v1/analyses")
                                << QByteArray(R"({"title":"Gr\u00fc\u00dfe","n":1})") << QByteArray("/api/v1/analyses")
                                << false << QByteArray();
    // The explicit length of 5 is needed because the body starts with a NUL byte, where a
    // length-less constructor would stop and give an empty array. %2F has to stay encoded, or it
    // would read as another path separator.
    QTest::newRow("PUT, encoded path") << QByteArray("PUT") << QByteArray("/files/r%C3%A4port%2Fx?v=%2B1")
                                       << QByteArray("\x00\x01\xff\r\n", 5) << QByteArray("/files/r%C3%A4port%2Fx")
                                       << true << QByteArray("v=%2B1");
    QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray("/items/7?force") << QByteArray()
                            << QByteArray("/items/7") << true << QByteArray("force");
}

void TestFakeServer::recordsRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, path);
    QFETCH(bool, hasQuery);
    QFETCH(QByteArray, rawQuery);

    // Nothing is scripted here, so the 404 also shows that unmatched requests are recorded.
    const ReplyPtr reply =
        send(method, target, body, {{"Content-Type", "application/json"}, {"X-Trace-Id", "t-1"}, {"x-lower", "v 2"}});
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    QCOMPARE(reply->readAll(), QByteArray());

    QCOMPARE(m_server->requestCount(), 1);
    const RecordedRequest request = m_server->lastRequest();
    QCOMPARE(request.method, method);
    QCOMPARE(request.target, target);
    QCOMPARE(request.path, path);
    QCOMPARE(request.hasQuery, hasQuery);
    QCOMPARE(request.rawQuery, rawQuery);
    QCOMPARE(request.body, body);
    QCOMPARE(request.bodySize, body.size());

    // Names keep their case and order; lookups ignore case.
    QByteArrayList names;
    for (const auto &header : request.headers)
        names.append(header.first);
    // The first condition is needed because indexOf gives -1 for a missing name, which would pass
    // the order check alone.
    QVERIFY2(names.indexOf("X-Trace-Id") >= 0 && names.indexOf("X-Trace-Id") < names.indexOf("x-lower"),
             names.join(", ").constData());
    QCOMPARE(request.header("x-trace-id"), QByteArray("t-1"));
    QCOMPARE(request.header("X-LOWER"), QByteArray("v 2"));
    QVERIFY(request.hasHeader("host"));
    QVERIFY(!request.hasHeader("X-Missing"));
    QCOMPARE(request.header("X-Missing"), QByteArray());
    // The length is checked just for requests with a body, as the client need not send the header
    // without one.
    if (!body.isEmpty())
        QCOMPARE(request.header("content-length"), QByteArray::number(body.size()));
}

void TestFakeServer::rawWireFormat_data()
{
    QTest::addColumn<bool>("byteByByte");
    QTest::newRow("one write") << false;
    QTest::newRow("byte by byte") << true;
}

// Things Qt's client never sends (chunked bodies, several requests before any answer) and the exact answer bytes.
void TestFakeServer::rawWireFormat()
{
    QFETCH(bool, byteByByte);

    // The delay holds back the first answer while the three later requests are already waiting, so
    // the expected text only matches if answers go out in request order.
    m_server->on("POST", "/chunked", Answer::json("{}", 201).withDelay(50));
    m_server->on("PUT", "/three", Answer::text("ok", 200, "text/plain; charset=utf-8").withHeader("X-Extra", "1"));
    m_server->on("DELETE", "/four", Answer::status_(204));

    // Chunk sizes are hexadecimal: 5, 6 and a (10) give 21 body bytes. The chunk extension and the
    // trailer field must be consumed without ending up in the body, or the following GET would be
    // misread.
    const QByteArray wire = "POST /chunked?x=1 HTTP/1.1\r\nHost: h\r\ntransfer-encoding: chunked\r\n\r\n"
                            "5;ext=1\r\nhello\r\n6\r\n world\r\na\r\n0123456789\r\n0\r\nTrailer-Field: t\r\n\r\n"
                            "GET /two HTTP/1.1\r\nHost: h\r\n\r\n"
                            "PUT /three HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
                            "DELETE /four HTTP/1.1\r\nHost: h\r\n\r\n";
    const QByteArray expected = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
                                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
                                "X-Extra: 1\r\n\r\nok"
                                "HTTP/1.1 204 No Content\r\n\r\n";

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    // This blocks without running the event loop, yet succeeds, because the kernel completes the
    // handshake for a listening socket before the server accepts the connection.
    QVERIFY(socket.waitForConnected(5000));
    if (byteByByte) {
        // Writing one byte and then running events gives the server a chance to read it alone, so
        // its parser has to resume in the middle of request lines, headers, chunk sizes and
        // bodies.
        for (const char c : wire) {
            socket.write(&c, 1);
            QVERIFY(socket.waitForBytesWritten(5000));
            QCoreApplication::processEvents();
        }
    } else {
        socket.write(wire);
    }
    QByteArray received;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The condition is evaluated repeatedly, so it collects whatever has arrived since the
            // last look. Testing for "at least" the expected size lets surplus bytes through to
            // the comparison below, which then shows them.
            received += socket.readAll();
            return received.size() >= expected.size();
        },
        5000));
    QCOMPARE(received, expected);

    QCOMPARE(m_server->requestCount(), 4);
    QCOMPARE(m_server->connectionCount(), 1);
    const QList<RecordedRequest> &requests = m_server->requests();
    QCOMPARE(requests[0].target, QByteArray("/chunked?x=1"));
    QCOMPARE(requests[0].body, QByteArray("hello world0123456789"));
    QCOMPARE(requests[0].bodySize, 21);
    QCOMPARE(requests[1].method, QByteArray("GET"));
    QCOMPARE(requests[1].bodySize, 0);
    QCOMPARE(requests[2].body, QByteArray("xyz"));
    QCOMPARE(requests[3].path, QByteArray("/four"));
}

void TestFakeServer::scriptMatching_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("exact") << QByteArray("GET") << QByteArray("/a/b") << 200 << QByteArray("get");
    QTest::newRow("query ignored") << QByteArray("GET") << QByteArray("/a/b?x=1") << 200 << QByteArray("get");
    QTest::newRow("handler sees request")
        << QByteArray("POST") << QByteArray("/a/b?q=%20z") << 202 << QByteArray("q=%20z|body");
    QTest::newRow("other method") << QByteArray("PUT") << QByteArray("/a/b") << 404 << QByteArray();
    QTest::newRow("trailing slash") << QByteArray("GET") << QByteArray("/a/b/") << 404 << QByteArray();
    QTest::newRow("case differs") << QByteArray("GET") << QByteArray("/A/b") << 404 << QByteArray();
    // The path is compared as sent, so %2F does not match the '/' of the script.
    QTest::newRow("encoded differently") << QByteArray("GET") << QByteArray("/a%2Fb") << 404 << QByteArray();
    QTest::newRow("unscripted") << QByteArray("GET") << QByteArray("/nowhere") << 404 << QByteArray();
}

void TestFakeServer::scriptMatching()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    m_server->on("GET", "/a/b", Answer::text("get"));
    m_server->on("POST", "/a/b", [](const RecordedRequest &request) {
        return Answer::text(request.rawQuery + '|' + request.body, 202);
    });

    // Each row passes the same body, but send drops it for GET, so it shows up just in the answer
    // of the POST handler.
    const ReplyPtr reply = send(method, target, "body", {{"Content-Type", "text/plain"}});
    QVERIFY(waitFinished(reply.get()));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(reply->readAll(), body);
    if (status == 404)
        QVERIFY(!reply->hasRawHeader("Content-Type"));
}

void TestFakeServer::sequencesAndRescripting()
{
    m_server->onSequence("POST", "/jobs", {Answer::json("e1", 500), Answer::json("e2", 503), Answer::json("ok", 202)});
    // Returns one comparable text, such as "500 e1". A QVERIFY can't be used in here because it
    // leaves the function without a value, so a timeout is reported as text and fails the
    // comparison.
    const auto post = [this] {
        const ReplyPtr reply = send("POST", "/jobs", "{}", {{"Content-Type", "application/json"}});
        if (!waitFinished(reply.get()))
            return QByteArray("timeout");
        return QByteArray::number(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()) + ' ' +
               reply->readAll();
    };
    QCOMPARE(post(), QByteArray("500 e1"));
    QCOMPARE(post(), QByteArray("503 e2"));
    QCOMPARE(post(), QByteArray("202 ok"));
    // The fourth request finds the three-answer queue at its end and gets the last answer again.
    QCOMPARE(post(), QByteArray("202 ok"));

    m_server->on("POST", "/jobs", Answer::json("replaced", 201));
    QCOMPARE(post(), QByteArray("201 replaced"));

    m_server->clearScripts();
    // The unscripted answer has an empty body, which leaves just the blank after the status.
    QCOMPARE(post(), QByteArray("404 "));
    // Four requests to the sequence, one to the replacement and one after clearing make 6:
    // dropping the scripts leaves the recorded requests alone.
    QCOMPARE(m_server->requestCount(), 6);
    m_server->clearRequests();
    QCOMPARE(m_server->requestCount(), 0);
    QCOMPARE(m_server->lastRequest().method, QByteArray());
}

void TestFakeServer::concurrentConnections()
{
    // Echoing the query into the body ties each answer to its request, so answers sent to the
    // wrong connection would show. The delay keeps the requests overlapping.
    m_server->on("GET", "/slow",
                 [](const RecordedRequest &request) { return Answer::json(request.rawQuery).withDelay(200); });
    std::vector<ReplyPtr> replies;
    for (int i = 0; i < 4; ++i)
        replies.push_back(send("GET", "/slow?" + QByteArray::number(i)));
    for (int i = 0; i < 4; ++i) {
        QVERIFY(waitFinished(replies[i].get()));
        QCOMPARE(replies[i]->readAll(), QByteArray::number(i));
    }
    QCOMPARE(m_server->requestCount(), 4);
    // The client decides how many connections it opens, so the test asks just for more than one.
    QVERIFY(m_server->connectionCount() > 1);
}

void TestFakeServer::discardedBodiesAreCounted()
{
    m_server->setDiscardBodies(true);
    m_server->on("PUT", "/upload", Answer::status_(204));
    // This makes 25165831 bytes; the extra 7 keep the total off round buffer sizes, so a lost or
    // doubly counted remainder would show. The larger timeout below allows for the volume.
    const qsizetype size = 24 * 1024 * 1024 + 7;
    const ReplyPtr reply =
        send("PUT", "/upload", QByteArray(size, 'u'), {{"Content-Type", "application/octet-stream"}});
    QVERIFY(waitFinished(reply.get(), 30000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);
    QCOMPARE(m_server->lastRequest().bodySize, size);
    QVERIFY(m_server->lastRequest().body.isEmpty());
}

void TestFakeServer::multipartFromQtClient()
{
    auto *multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart text;
    text.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArray(R"(form-data; name="comment")"));
    text.setBody("hello\r\nthere");
    multi->append(text);
    // The explicit length of 14 keeps the NUL byte. The "--x" line resembles a delimiter, and the
    // final line break belongs to the content, so the parser must remove just the one that
    // precedes the real boundary.
    const QByteArray fileBody = QByteArray("a,b\r\n--x\r\n\x00\xff\r\n", 14);
    QHttpPart file;
    // The file name goes out as raw UTF-8 bytes and has to come back unchanged from parts().
    file.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=\"r\xc3\xa4port.csv\"");
    file.setRawHeader("Content-Type", "text/csv");
    file.setBody(fileBody);
    multi->append(file);

    QNetworkRequest request(QUrl(m_server->baseUrl() + QStringLiteral("/upload")));
    const ReplyPtr reply(m_nam->post(request, multi));
    // The client reads the parts while sending, so they must live as long as the reply. The reply
    // exists only after post, hence the late handover of ownership.
    multi->setParent(reply.get());
    QVERIFY(waitFinished(reply.get()));

    const RecordedRequest recorded = m_server->lastRequest();
    // Qt's client picks the boundary itself, so just the prefix can be compared.
    QVERIFY(recorded.header("Content-Type").startsWith("multipart/form-data; boundary="));
    const QList<testsupport::MultipartPart> parts = recorded.parts();
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts[0].name, QByteArray("comment"));
    QVERIFY(!parts[0].hasFileName);
    QCOMPARE(parts[0].body, QByteArray("hello\r\nthere"));
    QCOMPARE(parts[1].name, QByteArray("file"));
    QVERIFY(parts[1].hasFileName);
    QCOMPARE(parts[1].fileName, QByteArray("r\xc3\xa4port.csv"));
    QCOMPARE(parts[1].header("content-type"), QByteArray("text/csv"));
    QCOMPARE(parts[1].headers.first().first, QByteArray("Content-Disposition"));
    QCOMPARE(parts[1].body, fileBody);
}

void TestFakeServer::multipartParsing_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArrayList>("names");
    QTest::addColumn<QByteArrayList>("fileNames");
    QTest::addColumn<QByteArrayList>("bodies");

    // The text before the first and after the last delimiter is dropped, and blanks after a
    // delimiter are tolerated. Part "b" has an empty but present file name, expected as "", while
    // "a" has none and yields the marker.
    QTest::newRow("unquoted boundary, preamble, epilogue")
        << QByteArray("Multipart/Form-Data; boundary=XyZ")
        << QByteArray("preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nA\r\n"
                      "--XyZ  \r\ncontent-disposition: form-data; name=\"b\"; filename=\"\"\r\n\r\n\r\n"
                      "--XyZ--\r\nepilogue")
        << QByteArrayList{"a", "b"} << QByteArrayList{absent(), ""} << QByteArrayList{"A", ""};
    // Quotes protect the blank in the boundary and the semicolon in "f;x". In the first body,
    // "x--a:b c" does not start a line and "--a:b cc" has an extra letter, so neither is a
    // delimiter. Of the two line breaks before the real one, the first stays in the body.
    QTest::newRow("quoted boundary, escapes, lookalike delimiters")
        << QByteArray("multipart/form-data; charset=utf-8; boundary=\"a:b c\"")
        << QByteArray("--a:b c\r\nContent-Disposition: form-data; name=\"f;x\"; filename=\"say \\\"hi\\\".txt\"\r\n"
                      "Content-Type: text/plain\r\n\r\nx--a:b c\r\n--a:b cc\r\n\r\n--a:b c\r\n"
                      "Content-Disposition: form-data; NAME=\"last\"\r\n\r\n\xe4\r\n--a:b c--")
        << QByteArrayList{"f;x", "last"} << QByteArrayList{"say \"hi\".txt", absent()}
        << QByteArrayList{"x--a:b c\r\n--a:b cc\r\n", "\xe4"};
    // The body is shaped like multipart, but the Content-Type decides, so no parts come back.
    QTest::newRow("not multipart") << QByteArray("application/json") << QByteArray("--XyZ\r\n\r\nA\r\n--XyZ--")
                                   << QByteArrayList() << QByteArrayList() << QByteArrayList();
    QTest::newRow("no boundary") << QByteArray("multipart/form-data") << QByteArray("--XyZ\r\n\r\nA\r\n--XyZ--")
                                 << QByteArrayList() << QByteArrayList() << QByteArrayList();
}

void TestFakeServer::multipartParsing()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QByteArrayList, names);
    QFETCH(QByteArrayList, fileNames);
    QFETCH(QByteArrayList, bodies);

    // Built by hand, since parts() needs just the headers and the body. The lower-case name makes
    // it find the Content-Type regardless of case.
    RecordedRequest request;
    request.headers = {{"content-type", contentType}};
    request.body = body;
    QByteArrayList gotNames, gotFileNames, gotBodies;
    for (const auto &part : request.parts()) {
        gotNames.append(part.name);
        gotFileNames.append(part.hasFileName ? part.fileName : absent());
        gotBodies.append(part.body);
    }
    QCOMPARE(gotNames, names);
    QCOMPARE(gotFileNames, fileNames);
    QCOMPARE(gotBodies, bodies);
}

void TestFakeServer::waitForRequestsTimesOut()
{
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!m_server->waitForRequests(1, 100));
    QVERIFY(clock.elapsed() >= 90);
    // Staying far below the default of 5000 ms shows that the 100 ms passed in were used.
    QVERIFY(clock.elapsed() < 3000);
}

// Creates a QCoreApplication, which gives the sockets and timers their event loop without needing
// a display.
QTEST_GUILESS_MAIN(TestFakeServer)
#include "test_fake_server.moc"
