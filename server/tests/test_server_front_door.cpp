// What an anonymous or hostile client can make the server do before it is signed in: body caps checked before a
// byte is read, JSON nesting, the upload's text fields, slow clients, connections per address and sign-in
// throttling. Clients that need an address of their own connect from another loopback address (127.0.0.x).

#include "passwords.h"
#include "routes.h"
#include "synthetic.h"
#include "test_http_client.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace server;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A server on a free loopback port with its own data folder, one manager "m1" (password "first-manager"),
// "m2" ("second-manager") and a member "A1" of m1.
struct RunningServer {
    explicit RunningServer(FrontDoorLimits limits = {}, SignInThrottleLimits throttle = {},
                           std::uint64_t maxUploadBytes = ServerConfig().maxUploadBytes)
    {
        ServerConfig config;
        config.dataDir = fs::path(dir.path().toStdString()) / "data";
        config.maxUploadBytes = maxUploadBytes;
        server = std::make_unique<AnalysisServer>(config, limits, throttle);
        port = server->bind("127.0.0.1", 0);
        thread = std::thread([this] { server->listen(); });
        server->waitUntilReady();
        Store &store = server->service().store();
        store.addManager({"m1", "Dr Lin", "Neurology", {}, {}}, hashPassword("first-manager"));
        store.addManager({"m2", "Dr Chen", "Radiology", {}, {}}, hashPassword("second-manager"));
        MemberRow member;
        member.id = "A1";
        member.managerId = "m1";
        member.name = "Lin";
        member.sex = "F";
        member.birthdate = "19600229";
        server->service().addMember(member);
    }
    ~RunningServer()
    {
        server->stop();
        thread.join();
    }
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;

    QTemporaryDir dir;
    std::unique_ptr<AnalysisServer> server;
    std::thread thread;
    int port = 0;
};

// A TCP connection to the server from a chosen loopback address.
class Connection {
public:
    Connection(int port, const char *from = "127.0.0.1")
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        m_open = bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0 &&
                 connect(m_fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) == 0;
    }
    ~Connection() { close(m_fd); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool isOpen() const { return m_open; }
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Everything the server sends until it closes the connection or `wait` passes.
    std::string answer(std::chrono::milliseconds wait = std::chrono::milliseconds(5000))
    {
        std::string text;
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            pollfd watched{m_fd, POLLIN, 0};
            if (poll(&watched, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                m_closedByServer = true;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    // Whether the server has closed the connection (or answered) by now.
    bool heardFromServer()
    {
        pollfd watched{m_fd, POLLIN, 0};
        return poll(&watched, 1, 0) > 0;
    }
    bool closedByServer() const { return m_closedByServer; }

private:
    int m_fd = -1;
    bool m_open = false;
    bool m_closedByServer = false;
};

int statusOf(const std::string &answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

std::string bodyOf(const std::string &answer)
{
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string headerOf(const std::string &answer, const std::string &name)
{
    const std::size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > answer.find("\r\n\r\n"))
        return {};
    const std::size_t start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// One request on a fresh connection from `from`, the server asked to close after answering.
std::string roundTrip(int port, const std::string &request, const char *from = "127.0.0.1")
{
    Connection connection(port, from);
    if (!connection.isOpen() || !connection.send(request))
        return {};
    return connection.answer();
}

std::string postJson(const std::string &path, const std::string &body, const std::string &extraHeaders = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `bytes` as one chunk of a chunked body.
std::string chunk(const std::string &bytes)
{
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

// Sign-ins of `id` with `password`, all sent at once, each from its own address 127.0.4.<n>; their statuses.
std::vector<int> signInsAtOnce(int port, const std::string &id, const std::string &password, int count)
{
    std::vector<std::unique_ptr<Connection>> connections;
    const std::string body = json{{"id", id}, {"password", password}}.dump();
    const std::string request = "POST /manager/Signin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int n = 1; n <= count; ++n) {
        const std::string from = "127.0.4." + std::to_string(n);
        connections.push_back(std::make_unique<Connection>(port, from.c_str()));
        connections.back()->send(request.substr(0, request.size() - 1));
    }
    for (const auto &connection : connections) // the last byte of each, as close together as can be
        connection->send(request.substr(request.size() - 1));
    std::vector<int> statuses;
    for (const auto &connection : connections)
        statuses.push_back(statusOf(connection->answer(std::chrono::milliseconds(30'000))));
    return statuses;
}

std::string signInBody(const std::string &id, const std::string &password)
{
    return json{{"id", id}, {"password", password}}.dump();
}

std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

std::string smallVolume(const fs::path &folder)
{
    const fs::path file = folder / "brain.nii.gz";
    synthetic::writeFile(file, synthetic::brainVolume());
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

} // namespace

class TestServerFrontDoor : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<RunningServer> m_server; // default limits
    std::string m_token;                     // m1's

private slots:
    void initTestCase()
    {
        m_server = std::make_unique<RunningServer>();
        const std::string answer =
            roundTrip(m_server->port, postJson("/manager/Signin", signInBody("m1", "first-manager")));
        QCOMPARE(statusOf(answer), 200);
        m_token = json::parse(bodyOf(answer)).at("manager_token").get<std::string>();
    }

    void cleanupTestCase() { m_server.reset(); }

    // "localhost" is a loopback name the command line takes: the server listens on it (its IPv4 address).
    void listensOnLocalhost()
    {
        QTemporaryDir dir;
        ServerConfig config;
        config.dataDir = fs::path(dir.path().toStdString()) / "data";
        AnalysisServer server(config);
        const int port = server.bind("localhost", 0);
        std::thread serving([&] { server.listen(); });
        server.waitUntilReady();
        QCOMPARE(statusOf(roundTrip(port, "GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")),
                 404);
        server.stop();
        serving.join();
    }

    // Each is refused from its headers alone: no body is sent, so a server that waited for it would not answer.
    void bodiesAreRefusedBeforeTheyAreRead_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("expected");
        const auto row = [](const char *name, const std::string &request, int expected) {
            QTest::newRow(name) << QString::fromStdString(request) << expected;
        };
        const auto head = [](const char *path, const std::string &headers) {
            return std::string("POST ") + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
        };
        row("sign-in of 5 KiB", head("/manager/Signin", "Content-Length: 5120\r\n"), 413);
        row("member info of 2 MiB", head("/member/Info?member_id=A1", "Content-Length: 2097152\r\n"), 413);
        row("record list of 16 MiB", head("/member/RecordsList?member_id=A1", "Content-Length: 16777216\r\n"), 413);
        row("estimate of 2 MiB", head("/ai/A1?record_count=1", "Content-Length: 2097152\r\n"), 413);
        row("sign-up of 12 MiB", head("/manager/Member_Signup", "Content-Length: 12582912\r\n"), 413);
        row("upload of 3 GiB", head("/ai/upload/Record", "Content-Length: 3221225472\r\n"), 413);
        row("sign-in without a length", head("/member/Signin", ""), 411);
        row("sign-in chunked", head("/member/Signin", "Transfer-Encoding: chunked\r\n"), 411);
        row("compressed sign-in", head("/member/Signin", "Content-Encoding: deflate\r\nContent-Length: 40\r\n"), 415);
    }
    void bodiesAreRefusedBeforeTheyAreRead()
    {
        QFETCH(QString, request);
        QFETCH(int, expected);
        const std::string answer = roundTrip(m_server->port, request.toStdString());
        QCOMPARE(statusOf(answer), expected);
        QVERIFY(json::parse(bodyOf(answer)).contains("error"));
    }

    // A compressed body would be inflated to many times its declared size: it is refused, not inflated.
    void compressedBodiesAreRefused()
    {
        const QByteArray zlib = qCompress(QByteArray::fromStdString(signInBody("m1", "first-manager")));
        const std::string deflated = zlib.mid(4).toStdString(); // qCompress puts the length before the zlib stream
        const std::string answer =
            roundTrip(m_server->port, postJson("/manager/Signin", deflated, "Content-Encoding: deflate\r\n"));
        QCOMPARE(statusOf(answer), 415);
    }

    void jsonNestingIsLimited_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("expected");
        QTest::newRow("sign-in 60 deep") << QStringLiteral("/manager/Signin") << 60 << 200;
        QTest::newRow("sign-in 100 deep") << QStringLiteral("/manager/Signin") << 100 << 400;
        QTest::newRow("sign-in 2000 deep") << QStringLiteral("/manager/Signin") << 2000 << 400;
        QTest::newRow("member info 60 deep") << QStringLiteral("/member/Info?member_id=A1") << 60 << 200;
        QTest::newRow("member info 100000 deep") << QStringLiteral("/member/Info?member_id=A1") << 100000 << 400;
    }
    void jsonNestingIsLimited()
    {
        QFETCH(QString, path);
        QFETCH(int, depth);
        QFETCH(int, expected);
        const bool signIn = path.contains(QStringLiteral("Signin"));
        json body = signIn ? json{{"id", "m1"}, {"password", "first-manager"}} : json{{"token", m_token}};
        // The nested value is written into the text so the test never builds it as a json value.
        std::string text = body.dump();
        text.insert(text.size() - 1, ",\"extra\":" + nested(depth));
        const std::string answer = roundTrip(m_server->port, postJson(path.toStdString(), text));
        QCOMPARE(statusOf(answer), expected);
        if (expected == 400)
            QVERIFY(bodyOf(answer).find("nested") != std::string::npos);
    }

    void uploadTextFieldsAreBounded_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("message");
        QTest::newRow("as the client sends it") << QStringLiteral("ordinary") << 200 << QString();
        QTest::newRow("seventeen fields") << QStringLiteral("many") << 400 << QStringLiteral("more than 16 fields");
        QTest::newRow("20 KB of fields") << QStringLiteral("large") << 400 << QStringLiteral("larger than");
        QTest::newRow("file first") << QStringLiteral("file-first") << 400
                                    << QStringLiteral("must come before image_file");
        QTest::newRow("date after the file")
            << QStringLiteral("date-after") << 400 << QStringLiteral("\"date\" must come before image_file");
    }
    void uploadTextFieldsAreBounded()
    {
        QFETCH(QString, case_);
        QFETCH(int, expected);
        QFETCH(QString, message);
        const std::string volume = smallVolume(fs::path(m_server->dir.path().toStdString()));
        const testhttp::FormPart file{"image_file", volume, "brain.nii.gz", "application/gzip"};
        testhttp::FormParts items;
        if (case_ == QStringLiteral("file-first"))
            items.push_back(file);
        items.push_back({"managerToken", m_token, "", ""});
        items.push_back({"member_id", "A1", "", ""});
        if (case_ != QStringLiteral("date-after"))
            items.push_back({"date", "20240301", "", ""});
        items.push_back({"MMSE_score", "27", "", ""});
        if (case_ == QStringLiteral("many")) {
            for (int n = 0; n < 13; ++n)
                items.push_back({"extra" + std::to_string(n), "x", "", ""});
        } else if (case_ == QStringLiteral("large")) {
            for (int n = 0; n < 5; ++n)
                items.push_back({"extra" + std::to_string(n), std::string(4000, 'x'), "", ""});
        }
        if (case_ != QStringLiteral("file-first"))
            items.push_back(file);
        if (case_ == QStringLiteral("date-after"))
            items.push_back({"date", "20240301", "", ""});
        testhttp::Client client("127.0.0.1", m_server->port);
        client.setTimeout(std::chrono::seconds(10));
        const testhttp::Result res = client.post("/ai/upload/Record", items);
        QVERIFY(res);
        QVERIFY2(res->status == expected, res->body.c_str());
        if (!message.isEmpty()) {
            const std::string error = json::parse(res->body).value("error", "");
            QVERIFY2(error.find(message.toStdString()) != std::string::npos, error.c_str());
        }
    }

    // Failed sign-ins make an account wait (429 with Retry-After), whoever tries it next; a right password is
    // not checked while the account waits; another account is not affected; success starts afresh.
    void failedSignInsMakeTheAccountWait()
    {
        SignInThrottleLimits throttle;
        throttle.freeFailuresPerAccount = 3;
        throttle.freeFailuresPerAddress = 100;
        throttle.firstDelay = std::chrono::seconds(60);
        RunningServer running({}, throttle);
        const auto signIn = [&](const char *id, const char *password, const char *from) {
            return roundTrip(running.port, postJson("/manager/Signin", signInBody(id, password)), from);
        };
        QCOMPARE(statusOf(signIn("m2", "wrong", "127.0.0.2")), 401);
        QCOMPARE(statusOf(signIn("m2", "wrong", "127.0.0.2")), 401);
        QCOMPARE(statusOf(signIn("m2", "second-manager", "127.0.0.2")), 200); // success starts afresh
        for (int n = 0; n < 3; ++n)
            QCOMPARE(statusOf(signIn("m1", "wrong", "127.0.0.2")), 401);
        const std::string refused = signIn("m1", "first-manager", "127.0.0.3");
        QCOMPARE(statusOf(refused), 429);
        const int retryAfter = std::atoi(headerOf(refused, "Retry-After").c_str());
        QVERIFY2(retryAfter >= 1 && retryAfter <= 60, refused.c_str());
        QVERIFY(json::parse(bodyOf(refused)).contains("error"));
        QCOMPARE(statusOf(signIn("m2", "second-manager", "127.0.0.2")), 200);
        // A member account of the same id is another account.
        QCOMPARE(statusOf(roundTrip(running.port, postJson("/member/Signin", signInBody("m1", "x")), "127.0.0.2")),
                 401);
    }

    // Many failures from one address make that address wait, whichever account it tries.
    void failedSignInsMakeTheAddressWait()
    {
        SignInThrottleLimits throttle;
        throttle.freeFailuresPerAccount = 100;
        throttle.freeFailuresPerAddress = 4;
        throttle.firstDelay = std::chrono::seconds(60);
        RunningServer running({}, throttle);
        const auto signIn = [&](const std::string &id, const char *password, const char *from) {
            return statusOf(roundTrip(running.port, postJson("/manager/Signin", signInBody(id, password)), from));
        };
        for (int n = 0; n < 4; ++n)
            QCOMPARE(signIn("guess" + std::to_string(n), "19520314", "127.0.0.4"), 401);
        QCOMPARE(signIn("m1", "first-manager", "127.0.0.4"), 429);
        QCOMPARE(signIn("m1", "first-manager", "127.0.0.5"), 200);
    }

    // A chunked body counts against the same caps as a declared one: with a Content-Length beside it, or on any
    // route but the upload, it is refused from its headers; the upload's is cut off at its cap, the bytes it
    // drops included, and its connection closed.
    void chunkedBodiesAreBounded_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<int>("expected");
        QTest::newRow("sign-in chunked with a small length") << QStringLiteral("length-and-chunked") << 400;
        QTest::newRow("member info chunked") << QStringLiteral("info-chunked") << 411;
        QTest::newRow("upload chunked past its cap") << QStringLiteral("upload-large") << 413;
        QTest::newRow("refused upload past its cap") << QStringLiteral("upload-refused") << 401;
        QTest::newRow("upload chunked within its cap") << QStringLiteral("upload-small") << 200;
        // Extensions and trailers are not body: 16 MiB of either must not be held however fast it comes.
        QTest::newRow("endless chunk extension") << QStringLiteral("extension") << 400;
        QTest::newRow("endless trailer") << QStringLiteral("trailer") << 400;
    }
    void chunkedBodiesAreBounded()
    {
        QFETCH(QString, case_);
        QFETCH(int, expected);
        RunningServer running({}, {}, 256 * 1024);
        const std::string token = json::parse(bodyOf(
            roundTrip(running.port, postJson("/manager/Signin", signInBody("m1", "first-manager")))))["manager_token"];
        const std::string boundary = "chunkedBoundary";
        const auto field = [&](const std::string &name, const std::string &value) {
            return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
                   "\r\n";
        };
        const std::string upload = "POST /ai/upload/Record HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                   "multipart/form-data; boundary=" +
                                   boundary + "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string request;
        std::string body; // sent after the headers, a MiB at a time, unless the server has answered
        if (case_ == QStringLiteral("length-and-chunked")) {
            request = "POST /member/Signin HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
            for (int n = 0; n < 16; ++n) // 1 MiB, never finished
                body += chunk(std::string(64 * 1024, '['));
        } else if (case_ == QStringLiteral("info-chunked")) {
            request =
                "POST /member/Info?member_id=A1 HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
            body = chunk(json{{"token", token}}.dump()) + "0\r\n\r\n";
        } else if (case_ == QStringLiteral("upload-large") || case_ == QStringLiteral("upload-refused")) {
            request = upload;
            const std::string head =
                case_ == QStringLiteral("upload-large")
                    ? field("managerToken", token) + field("member_id", "A1") + field("date", "20240301")
                    : field("managerToken", "wrong") + field("member_id", "A1") + field("date", "20240301");
            body = chunk(head + "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"b.nii.gz\"\r\n\r\n");
            for (int n = 0; n < 48; ++n) // 3 MiB, never finished
                body += chunk(std::string(64 * 1024, '\x1f'));
        } else if (case_ == QStringLiteral("extension") || case_ == QStringLiteral("trailer")) {
            request = upload;
            body = chunk(field("managerToken", token) + field("member_id", "A1") + field("date", "20240301") + "--" +
                         boundary +
                         "\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"b.nii.gz\"\r\n\r\n");
            body +=
                case_ == QStringLiteral("extension") ? "1;name=" : chunk(std::string(1000, '\x1f')) + "0\r\nX-Pad: ";
            body += std::string(16 << 20, 'a');
        } else {
            request = upload;
            const std::string volume = smallVolume(fs::path(running.dir.path().toStdString()));
            body = chunk(field("managerToken", token) + field("member_id", "A1") + field("date", "20240301") + "--" +
                         boundary +
                         "\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"b.nii.gz\"\r\n\r\n");
            for (std::size_t at = 0; at < volume.size(); at += 1000)
                body += chunk(volume.substr(at, 1000));
            body += chunk("\r\n--" + boundary + "--\r\n") + "0\r\n\r\n";
        }
        Connection connection(running.port);
        QVERIFY(connection.send(request));
        for (std::size_t at = 0; at < body.size() && !connection.heardFromServer(); at += 1 << 20)
            connection.send(std::string_view(body).substr(at, 1 << 20));
        const std::string answer = connection.answer(std::chrono::milliseconds(5000));
        QVERIFY2(statusOf(answer) == expected, answer.c_str());
        if (expected != 200)
            QVERIFY(connection.closedByServer());
    }

    // Past the cap on connections, a connection is answered 503 (or, in a flood, closed) at once instead of
    // waiting in a queue for its turn, however many come; a client is served again once the held ones are gone.
    void connectionsPastTheCapAreRefusedAtOnce()
    {
        FrontDoorLimits limits;
        limits.maxConnections = 2;
        RunningServer running(limits);
        std::vector<std::unique_ptr<Connection>> held;
        for (int n = 1; n <= 2; ++n) {
            held.push_back(std::make_unique<Connection>(running.port, ("127.0.5." + std::to_string(n)).c_str()));
            QVERIFY(held.back()->send("POST /member/Signin HTTP/1.1\r\nHost: local"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(running.server->frontDoor().connections(), 2, 10'000);
        std::vector<std::unique_ptr<Connection>> refused;
        for (int n = 0; n < 400; ++n)
            refused.push_back(std::make_unique<Connection>(
                running.port, ("127.0." + std::to_string(6 + n / 100) + "." + std::to_string(1 + n % 100)).c_str()));
        const auto flooded = Clock::now();
        int answered = 0;
        for (const auto &connection : refused) {
            const std::string answer = connection->answer(std::chrono::milliseconds(3000));
            QVERIFY(connection->closedByServer());
            if (statusOf(answer) == 503) {
                ++answered;
                QVERIFY(!headerOf(answer, "Retry-After").empty());
            }
        }
        QVERIFY(answered > 0);
        QVERIFY(Clock::now() - flooded < std::chrono::milliseconds(2000));
        held.clear();
        QTRY_COMPARE_WITH_TIMEOUT(running.server->frontDoor().connections(), 0, 10'000);
        QCOMPARE(statusOf(roundTrip(running.port, postJson("/manager/Signin", signInBody("m1", "first-manager")))),
                 200);
    }

    // Wrong passwords sent at once are checked no more often than the ones sent in turn.
    void guessesAtOnceAreCountedAsGuessesInTurn()
    {
        SignInThrottleLimits throttle;
        throttle.firstDelay = std::chrono::seconds(60);
        RunningServer running({}, throttle);
        const std::vector<int> statuses = signInsAtOnce(running.port, "m1", "wrong", 64);
        const auto checked = std::count(statuses.begin(), statuses.end(), 401);
        QVERIFY2(checked >= 1 && checked <= throttle.freeFailuresPerAccount, std::to_string(checked).c_str());
        QCOMPARE(checked + std::count(statuses.begin(), statuses.end(), 429), 64);
        QCOMPARE(statusOf(roundTrip(running.port, postJson("/manager/Signin", signInBody("m1", "first-manager")),
                                    "127.0.0.7")),
                 429);
    }

    // A blocked account stays blocked while unknown ids flood the throttle's memory, and ids that differ only
    // after many characters are different accounts.
    void throttleKeysAreWholeAndBlocksKept()
    {
        SignInThrottleLimits throttle;
        throttle.freeFailuresPerAccount = 3;
        throttle.freeFailuresPerAddress = 1000;
        throttle.firstDelay = std::chrono::seconds(60);
        throttle.maxKeys = 8;
        RunningServer running({}, throttle);
        const auto signIn = [&](const std::string &id, const char *password) {
            return statusOf(
                roundTrip(running.port, postJson("/manager/Signin", signInBody(id, password)), "127.0.0.8"));
        };
        for (int n = 0; n < 3; ++n)
            QCOMPARE(signIn("m1", "wrong"), 401);
        for (int n = 0; n < 20; ++n)
            QCOMPARE(signIn("unknown" + std::to_string(n), "wrong"), 401);
        QCOMPARE(signIn("m1", "first-manager"), 429);

        const std::string common(60, 'x');
        for (int n = 0; n < 3; ++n)
            QCOMPARE(signIn(common + "a", "wrong"), 401);
        QCOMPARE(signIn(common + "a", "wrong"), 429);
        QCOMPARE(signIn(common + "b", "wrong"), 401);
    }

    // Headers past their size are answered 431; a connection on which nothing moves for the idle time is closed;
    // bodies read into memory share one budget, and a request answered gives its share back.
    void headerSizeIdleTimeAndBodyBudget()
    {
        FrontDoorLimits limits;
        limits.maxHeaderBytes = 1024;
        limits.headerTime = std::chrono::milliseconds(60'000);
        limits.keepAliveTime = std::chrono::milliseconds(60'000);
        limits.idleTime = std::chrono::milliseconds(1000);
        limits.bufferedBodyBudget = 1000;
        RunningServer running(limits);

        const std::string large = roundTrip(running.port, postJson("/manager/Signin", signInBody("m1", "first-manager"),
                                                                   "X-Padding: " + std::string(2000, 'p') + "\r\n"));
        QCOMPARE(statusOf(large), 431);

        Connection idle(running.port);
        QVERIFY(idle.send("POST /member/Signin HTTP/1.1\r\nHost: local"));
        const auto start = Clock::now();
        idle.answer(std::chrono::milliseconds(10'000));
        QVERIFY(idle.closedByServer());
        QVERIFY(Clock::now() - start < std::chrono::milliseconds(5000));

        const std::string token = json::parse(bodyOf(
            roundTrip(running.port, postJson("/manager/Signin", signInBody("m1", "first-manager")))))["manager_token"];
        const std::string padded = json{{"token", token}, {"padding", std::string(1200, ' ')}}.dump();
        const std::string refused = roundTrip(running.port, postJson("/member/Info?member_id=A1", padded));
        QCOMPARE(statusOf(refused), 503);
        QCOMPARE(headerOf(refused, "Retry-After"), std::string("1"));
        const std::string fits = json{{"token", token}, {"padding", std::string(600, ' ')}}.dump();
        for (int n = 0; n < 3; ++n)
            QCOMPARE(statusOf(roundTrip(running.port, postJson("/member/Info?member_id=A1", fits))), 200);
    }

    // Headers trickled a byte at a time, or a body far below the minimum rate, are cut off at their deadline.
    void slowRequestsAreCutOff_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("trickle");
        QTest::newRow("headers") << QStringLiteral("POST /member/Signin HTTP/1.1\r\nHost: localhost\r\n")
                                 << QStringLiteral("X-Slow: one byte at a time, never ending...........");
        QTest::newRow("sign-in body") << QStringLiteral("POST /member/Signin HTTP/1.1\r\nHost: localhost\r\n"
                                                        "Content-Length: 200\r\n\r\n")
                                      << QStringLiteral("{\"id\": \"m1\", \"password\": \"one byte at a time.......");
        QTest::newRow("upload body") << QStringLiteral("POST /ai/upload/Record HTTP/1.1\r\nHost: localhost\r\n"
                                                       "Content-Type: multipart/form-data; boundary=b\r\n"
                                                       "Content-Length: 100000\r\n\r\n")
                                     << QStringLiteral("--b\r\nContent-Disposition: form-data; name=\"date\"\r\n\r\n");
    }
    void slowRequestsAreCutOff()
    {
        QFETCH(QString, head);
        QFETCH(QString, trickle);
        FrontDoorLimits limits;
        limits.headerTime = std::chrono::milliseconds(1000);
        limits.transferGrace = std::chrono::milliseconds(1000);
        limits.minBytesPerSecond = 1000;
        RunningServer running(limits);
        Connection slow(running.port);
        QVERIFY(slow.isOpen());
        QVERIFY(slow.send(head.toStdString()));
        // Ten bytes a second: the server must end the connection long before the trickle ends (its read time-out
        // alone, restarted by every byte, would never end it).
        const std::string bytes = trickle.toStdString();
        bool cut = false;
        for (std::size_t n = 0; n < bytes.size() && !cut; ++n) {
            cut = !slow.send(bytes.substr(n, 1)) || slow.heardFromServer();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        QVERIFY(cut);
        slow.answer(std::chrono::milliseconds(2000));
        QVERIFY(slow.closedByServer());
    }

    // Thirty clients that never finish their headers, each from its own address, leave the server free for others;
    // one address holds a few connections at most.
    void slowClientsDoNotStarveOthers()
    {
        FrontDoorLimits limits;
        limits.maxConnectionsPerAddress = 3;
        RunningServer running(limits);
        std::vector<std::unique_ptr<Connection>> slow;
        for (int n = 1; n <= 30; ++n) {
            const std::string from = "127.0.1." + std::to_string(n);
            slow.push_back(std::make_unique<Connection>(running.port, from.c_str()));
            QVERIFY(slow.back()->isOpen());
            QVERIFY(slow.back()->send("POST /member/Signin HTTP/1.1\r\nHost: local"));
        }
        testhttp::Client client("127.0.0.1", running.port);
        client.setTimeout(std::chrono::seconds(5));
        const testhttp::Result res =
            client.post("/manager/Signin", signInBody("m1", "first-manager"), "application/json");
        QVERIFY(res);
        QCOMPARE(res->status, 200);

        // The server counts a connection once a thread takes it up, which a loaded machine may delay past the
        // next connection's: wait until each held one is counted.
        for (int n = 1; n <= 3; ++n) {
            slow.push_back(std::make_unique<Connection>(running.port, "127.0.0.9"));
            QVERIFY(slow.back()->send("POST /member/Signin HTTP/1.1\r\nHost: local"));
            QTRY_COMPARE_WITH_TIMEOUT(running.server->frontDoor().connectionsFrom("127.0.0.9"), n, 10'000);
        }
        const std::string refused = roundTrip(running.port, postJson("/manager/Signin", "{}"), "127.0.0.9");
        QCOMPARE(statusOf(refused), 429);
        QVERIFY(!headerOf(refused, "Retry-After").empty());
        // The slow ones were not merely cut off first.
        for (const auto &connection : slow)
            QVERIFY(!connection->heardFromServer());
    }
};

QTEST_APPLESS_MAIN(TestServerFrontDoor)
#include "test_server_front_door.moc"
