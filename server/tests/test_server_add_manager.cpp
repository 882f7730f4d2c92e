// add-manager as the real program, typed into a pseudo-terminal (prompt, no echo, a mismatch, a short password,
// Ctrl+C, the end of input) and fed through a pipe (one line, no prompt). A manager it adds signs in.

#include "routes.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <thread>

using namespace server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const std::string kFirstPrompt = "Password for the new manager doctor: ";
const std::string kSecondPrompt = "The same password again: ";

// The server's add-manager with a pseudo-terminal as its controlling terminal and standard input, output and error.
// The test keeps both ends: it types into the master, reads the screen from it and looks at the terminal's
// settings through the slave.
class Terminal {
public:
    explicit Terminal(const fs::path &dataDir)
    {
        const std::string data = dataDir.string();
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
            return;
        m_child = fork();
        if (m_child == 0) {
            ::close(m_master);
            login_tty(m_slave);
            execl(MIRANDOLEN_SERVER_PATH, MIRANDOLEN_SERVER_PATH, "add-manager", "--data-dir", data.c_str(), "--id",
                  "doctor", "--name", "Dr Lin", "--department", "Neurology", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Terminal()
    {
        if (m_child > 0 && !m_exited) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
        ::close(m_master);
        ::close(m_slave);
    }

    bool started() const { return m_child > 0; }
    const std::string &screen() const { return m_screen; }
    bool echoOn() const
    {
        termios settings{};
        return tcgetattr(m_slave, &settings) == 0 && (settings.c_lflag & ECHO);
    }

    // Waits until the screen shows `count` prompts in all; false when they did not show within 30 s.
    bool waitForPrompts(int count)
    {
        for (int waited = 0; waited < 300 && prompts() < count; ++waited)
            readScreen(100);
        return prompts() >= count;
    }
    void type(const std::string &keys) { QVERIFY(::write(m_master, keys.data(), keys.size()) == ssize_t(keys.size())); }

    // The exit status once the program ended (after what it still printed), -1 when it did not end in 30 s.
    int finish()
    {
        int status = 0;
        for (int waited = 0; waited < 300; ++waited) {
            if (waitpid(m_child, &status, WNOHANG) == m_child) {
                m_exited = true;
                while (readScreen(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            readScreen(100);
        }
        return -1;
    }

private:
    int prompts() const
    {
        int count = 0;
        for (const std::string &prompt : {kFirstPrompt, kSecondPrompt})
            for (std::size_t at = m_screen.find(prompt); at != std::string::npos; at = m_screen.find(prompt, at + 1))
                ++count;
        return count;
    }
    // Adds what the terminal shows within `milliseconds`; false when nothing came.
    bool readScreen(int milliseconds)
    {
        pollfd screen{m_master, POLLIN, 0};
        if (poll(&screen, 1, milliseconds) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = ::read(m_master, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        m_screen.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int m_master = -1;
    int m_slave = -1;
    pid_t m_child = -1;
    bool m_exited = false;
    std::string m_screen;
};

bool signsIn(const fs::path &dataDir, const std::string &password)
{
    ServerConfig config;
    config.dataDir = dataDir;
    Service service(config);
    return service.signIn(Role::Manager, "doctor", password).has_value();
}

} // namespace

class TestServerAddManager : public QObject {
    Q_OBJECT

private slots:
    void typedIntoTerminal_data()
    {
        QTest::addColumn<QStringList>("typed"); // each after the next prompt shows
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("signsInWith"); // empty: no data folder was made
        QTest::addColumn<QString>("refused");     // a typed password that does not sign in

        const auto row = [](const char *name, const QStringList &typed, int exitStatus, const QString &said,
                            const QString &signsInWith = {}, const QString &refused = {}) {
            QTest::newRow(name) << typed << exitStatus << said << signsInWith << refused;
        };
        row("the same twice", {u"secret-pass-123\r"_s, u"secret-pass-123\r"_s}, 0, u"manager doctor added"_s,
            u"secret-pass-123"_s);
        row("a mismatch, then the same twice",
            {u"secret-pass-123\r"_s, u"secret-pass-124\r"_s, u"other-pass-456\r"_s, u"other-pass-456\r"_s}, 0,
            u"The two passwords differ."_s, u"other-pass-456"_s, u"secret-pass-123"_s);
        // Seven Chinese characters take 21 bytes but are still too few.
        row("too few characters, then enough",
            {u"七個字的密碼呀\r"_s, u"八個字的密碼夠了\r"_s, u"八個字的密碼夠了\r"_s}, 0,
            u"The password must have at least 8 characters."_s, u"八個字的密碼夠了"_s);
        row("Ctrl+C at the first prompt", {u"\x03"_s}, 130, u"interrupted; no manager was added"_s);
        row("Ctrl+C at the second prompt", {u"secret-pass-123\r"_s, u"\x03"_s}, 130, u"interrupted"_s);
        row("end of input at the prompt", {u"\x04"_s}, 2, u"no password given; no manager was added"_s);
        row("three failed tries",
            {u"secret-pass-1\r"_s, u"secret-pass-2\r"_s, u"secret-pass-3\r"_s, u"secret-pass-4\r"_s, u"short\r"_s}, 2,
            u"no password set after three tries"_s);
    }
    void typedIntoTerminal()
    {
        QFETCH(QStringList, typed);
        QFETCH(int, exitStatus);
        QFETCH(QString, said);
        QFETCH(QString, signsInWith);
        QFETCH(QString, refused);
        QTemporaryDir dir;
        const fs::path data = fs::path(dir.path().toStdString()) / "data";
        Terminal terminal(data);
        QVERIFY(terminal.started());
        for (int n = 0; n < typed.size(); ++n) {
            QVERIFY2(terminal.waitForPrompts(n + 1), terminal.screen().c_str());
            if (n == 0)
                QVERIFY(!terminal.echoOn());
            terminal.type(typed[n].toStdString());
        }
        QCOMPARE(terminal.finish(), exitStatus);
        const std::string &screen = terminal.screen();
        QVERIFY2(screen.find(said.toStdString()) != std::string::npos, screen.c_str());
        for (QString keys : typed) {
            keys.chop(1);
            if (keys.size() > 1)
                QVERIFY2(screen.find(keys.toStdString()) == std::string::npos, screen.c_str());
        }
        QVERIFY(terminal.echoOn());
        if (signsInWith.isEmpty()) {
            QVERIFY(!fs::exists(data));
            return;
        }
        QVERIFY(signsIn(data, signsInWith.toStdString()));
        if (!refused.isEmpty())
            QVERIFY(!signsIn(data, refused.toStdString()));
    }

    void fedThroughPipe_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("standard input is a pipe") << QStringList{};
        QTest::newRow("--password-stdin") << QStringList{u"--password-stdin"_s};
    }
    void fedThroughPipe()
    {
        QFETCH(QStringList, options);
        QTemporaryDir dir;
        const QString data = dir.filePath(u"data"_s);
        QProcess process;
        process.start(QString::fromUtf8(MIRANDOLEN_SERVER_PATH),
                      QStringList{u"add-manager"_s, u"--data-dir"_s, data, u"--id"_s, u"doctor"_s, u"--name"_s,
                                  u"Dr Lin"_s, u"--department"_s, u"Neurology"_s} +
                          options);
        QVERIFY(process.waitForStarted());
        process.write("piped-password\nsecond-line-password\n");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(30000));
        const QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(output, QByteArray("manager doctor added\n"));
        QVERIFY(signsIn(data.toStdString(), "piped-password"));
    }
};

QTEST_GUILESS_MAIN(TestServerAddManager)
#include "test_server_add_manager.moc"
