// The server process stops on SIGTERM or SIGINT whenever the signal comes: while it opens its data folder, while
// it seeds the demo data, and while it serves.

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <thread>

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
        if (server.exitStatus() == QProcess::NormalExit)
            QCOMPARE(server.exitCode(), 0);
        else
            QVERIFY(delayMs >= 0);
    }
};

QTEST_GUILESS_MAIN(TestServerStop)
#include "test_server_stop.moc"
