// The server process stops on SIGTERM or SIGINT whenever the signal comes: while it opens its data folder, while
// it seeds the demo data, and while it serves; and it goes on serving when it runs out of file descriptors.

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connection from a chosen loopback address that does not wait for the server to accept it; -1 on failure.
int connectFrom(const std::string &from, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status line of the answer to a plain request on a fresh connection, or empty.
std::string statusLine(int port)
{
    const int fd = connectFrom("127.0.0.1", port);
    if (fd < 0)
        return {};
    pollfd writable{fd, POLLOUT, 0};
    poll(&writable, 1, 2000);
    const std::string request = "GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        for (int waits = 0; waits < 40 && answer.find("\r\n") == std::string::npos; ++waits) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, 50) <= 0)
                continue;
            char buffer[512];
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

} // namespace

class TestServerStop : public QObject {
    Q_OBJECT

private slots:
    void stopsWheneverTheSignalComes_data()
    {
        QTest::addColumn<int>("delayMs"); // -1: once it serves
        QTest::addColumn<int>("signal");
        QTest::newRow("at once") << 0 << SIGTERM;
        QTest::newRow("after 50 ms") << 50 << SIGTERM;
        QTest::newRow("after 300 ms") << 300 << SIGTERM;
        QTest::newRow("after 1 s, interrupted") << 1000 << SIGINT;
        QTest::newRow("while serving") << -1 << SIGTERM;
    }
    void stopsWheneverTheSignalComes()
    {
        QFETCH(int, delayMs);
        QFETCH(int, signal);
        QTemporaryDir dir;
        QProcess server;
        server.setProgram(QStringLiteral(MIRANDOLEN_SERVER_PATH));
        server.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--demo"),
                             QStringLiteral("--data-dir"), dir.filePath(QStringLiteral("data"))});
        server.start();
        QVERIFY(server.waitForStarted());
        QByteArray out;
        if (delayMs < 0)
            QTRY_VERIFY_WITH_TIMEOUT((out += server.readAllStandardOutput()).startsWith("http://"), 60'000);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        QCOMPARE(::kill(static_cast<pid_t>(server.processId()), signal), 0);
        QVERIFY2(server.waitForFinished(20'000), "still running 20 s after the signal");
        // A signal that comes before the server could take it ends the process the default way: on a slow start
        // (a loaded machine, a sanitizer build) that may be any row that does not wait for the server's first line.
        if (server.exitStatus() == QProcess::NormalExit) {
            QCOMPARE(server.exitCode(), 0);
        } else {
            QVERIFY(delayMs >= 0);
            QCOMPARE(server.exitCode(), signal); // ended by the signal sent, not by a crash of its own
        }
    }

    // With a limit of about 512 descriptors (half the usual one, so that the flood surely uses every one: a
    // connection takes four), 2,000 connections from 100 addresses at once: the server refuses or drops what it
    // cannot hold, serves a client again once the flood is gone, and stops on SIGTERM with exit code 0. The four
    // limits leave each remainder of descriptors when the last connection is accepted, so that the connection's
    // own event loop once lacks one, twice or three times.
    void keepsServingOutOfDescriptors_data()
    {
        QTest::addColumn<int>("limit");
        for (const int limit : {512, 513, 514, 515})
            QTest::newRow(qPrintable(QString::number(limit))) << limit;
    }
    void keepsServingOutOfDescriptors()
    {
        QFETCH(int, limit);
#ifdef MIRANDOLEN_SANITIZED
        QSKIP("the sanitizers need descriptors of their own: out of descriptors they report what they cannot read");
#endif
        if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty())
            QSKIP("prlimit (util-linux) is not installed");
        rlimit own{};
        getrlimit(RLIMIT_NOFILE, &own);
        if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2200)
            QSKIP("this process may not open the 2,200 descriptors the flood needs");
        own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &own), 0);

        QTemporaryDir dir;
        QProcess server;
        server.setProgram(QStringLiteral("prlimit"));
        server.setArguments({QStringLiteral("--nofile=%1:%1").arg(limit), QStringLiteral(MIRANDOLEN_SERVER_PATH),
                             QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"),
                             dir.filePath(QStringLiteral("data"))});
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start();
        QVERIFY(server.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += server.readAllStandardOutput()).contains('\n'), 60'000);
        const int port = out.mid(out.lastIndexOf(':') + 1).trimmed().toInt();
        QVERIFY2(port > 0, out.constData());

        std::vector<int> flood;
        for (int n = 0; n < 2000; ++n) {
            const int fd = connectFrom("127.0.0." + std::to_string(2 + n % 100), port);
            if (fd >= 0)
                flood.push_back(fd);
        }
        QVERIFY(flood.size() > 1500);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        QVERIFY2(server.state() == QProcess::Running, "the server ended during the flood");
        for (const int fd : flood)
            close(fd);

        std::string status;
        QTRY_VERIFY_WITH_TIMEOUT((status = statusLine(port)).rfind("HTTP/1.1 404", 0) == 0, 30'000);
        QCOMPARE(::kill(static_cast<pid_t>(server.processId()), SIGTERM), 0);
        QVERIFY2(server.waitForFinished(20'000), "still running 20 s after the signal");
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServerStop)
#include "test_server_stop.moc"
