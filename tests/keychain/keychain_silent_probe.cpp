// Signing in through the real window while the credential store does not answer, run by keychain_roundtrip.sh
// inside its private session. The keyring daemon's process id is given: the probe stops it (SIGSTOP) so that
// every job on the store waits, and lets it go on (SIGCONT) when the scenario says.
//   keychain_silent_probe silent <pid>       member signs in as t1, goes back, signs in as t2; the daemon goes on
//                                            only after both
//   keychain_silent_probe late-logout <pid>  the token loaded first; manager signs in as t1 and logs out (登出);
//                                            the daemon answers 5 s after it stopped
//   keychain_silent_probe late-second <pid>  the token loaded first; member signs in as t1, then as t2; the daemon
//                                            answers 5 s after it stopped
// Each sign-in must reach the workspace within the store's time limit plus the request's own time, the notice
// must show once, and the probe ends once the store's late jobs are done. What the store then holds is read by
// keychain_probe in a new process.
#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "my_app.h"
#include "navigator.h"
#include "screens/manager_screen.h"
#include "screens/member_screen.h"
#include "screens/signin_screen.h"
#include "storage/token_store.h"
#include "ui/snackbar.h"
#include "widgets/side_menu_widget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdio>

#include <signal.h>
#include <sys/types.h>

using namespace testsupport;

namespace {

const QString kNotice = QStringLiteral("系統的憑證儲存區沒有回應，這次登入只保留到程式關閉為止");
// The store's time limit (2 s) and, generously, the request's own time on a busy machine: far below the 25 s a
// D-Bus call waits by default, which is what a sign-in waited twice before.
constexpr qint64 kSigninBoundMs = 2000 + 4000;
constexpr int kLateMs = 5000;

struct Failure {
    QString why;
};

void check(bool condition, const QString &why)
{
    if (!condition)
        throw Failure{why};
}

class Probe {
public:
    explicit Probe(pid_t keyring) : m_keyring(keyring), m_window(MyApp::createWindow())
    {
        m_server.on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t1\"}"));
        m_server.on("POST", "/manager/Signin", Answer::json("{\"manager_token\": \"t1\"}"));
        AuthService::baseUrl = m_server.baseUrl();
        ApiService::setBaseUrl(m_server.baseUrl());
        m_window->show();
        check(QTest::qWaitForWindowExposed(m_window.get()), QStringLiteral("the window did not show"));
    }

    void loadFirst()
    {
        const Outcome<std::optional<QString>> token = outcomeOf(AuthService::getToken(), 30000);
        check(!token.threw() && *token.value == QStringLiteral("old"), QStringLiteral("the store did not hold old"));
    }

    void freeze()
    {
        check(::kill(m_keyring, SIGSTOP) == 0, QStringLiteral("cannot stop the keyring daemon"));
        m_frozen.start();
    }

    void thaw(int afterMs)
    {
        QTest::qWait(int(std::max<qint64>(0, afterMs - m_frozen.elapsed())));
        check(::kill(m_keyring, SIGCONT) == 0, QStringLiteral("cannot let the keyring daemon go on"));
    }

    // Signs in through the form of tab with the token the server answers; answers the time to the workspace.
    qint64 signIn(int tab, const QByteArray &token)
    {
        const QByteArray path = tab == 0 ? "/member/Signin" : "/manager/Signin";
        const QByteArray member = tab == 0 ? "member_token" : "manager_token";
        m_server.on("POST", path, Answer::json("{\"" + member + "\": \"" + token + "\"}"));
        auto *screen = qobject_cast<SigninScreen *>(navigator()->widget(0));
        screen->tabBar()->setCurrentIndex(tab);
        SigninForm *form = screen->form(tab);
        form->findChild<QLineEdit *>(QStringLiteral("idField"))->setText(QStringLiteral("A1"));
        form->findChild<QLineEdit *>(QStringLiteral("passwordField"))->setText(QStringLiteral("pw"));
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("signinButton")), Qt::LeftButton);
        while (navigator()->depth() < 2 && clock.elapsed() < 30000 && form->isLoading())
            QTest::qWait(5);
        const qint64 elapsed = clock.elapsed();
        check(navigator()->depth() == 2,
              QStringLiteral("the workspace did not open: ") + form->errorMessage().value_or(QString()));
        check(tab == 0 ? qobject_cast<MemberScreen *>(navigator()->top()) != nullptr
                       : qobject_cast<ManagerScreen *>(navigator()->top()) != nullptr,
              QStringLiteral("the wrong workspace opened"));
        check(elapsed < kSigninBoundMs, QStringLiteral("the sign-in took %1 ms").arg(elapsed));
        return elapsed;
    }

    // The notice shows now, and no second one waits behind it.
    void expectNoticeOnce()
    {
        SnackbarQueue *messages = SnackbarQueue::of(m_window.get());
        check(messages->currentText() == kNotice, QStringLiteral("no notice: \"%1\"").arg(messages->currentText()));
        check(messages->pendingCount() == 0, QStringLiteral("a second message waits"));
    }

    void back()
    {
        QTest::mouseClick(navigator()->top()->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        check(navigator()->depth() == 1, QStringLiteral("the back arrow did not return to the sign-in screen"));
    }

    void logOut()
    {
        QWidget *entry = navigator()->top()->findChild<SideMenuWidget *>()->entry(3);
        QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
        check(navigator()->depth() == 1, QStringLiteral("登出 did not return to the sign-in screen"));
    }

    // Waits until the store's late jobs (and the corrections after them) are done; answers the token in memory.
    std::optional<QString> settle()
    {
        QElapsedTimer clock;
        clock.start();
        while (AuthService::tokenStoreBusy() && clock.elapsed() < 30000)
            QTest::qWait(20);
        check(!AuthService::tokenStoreBusy(), QStringLiteral("the store's jobs did not end"));
        const Outcome<std::optional<QString>> token = outcomeOf(AuthService::getToken());
        check(!token.threw(), QStringLiteral("reading the token failed"));
        return *token.value;
    }

private:
    Navigator *navigator() const { return m_window->findChild<Navigator *>(); }

    pid_t m_keyring;
    FakeServer m_server;
    std::unique_ptr<QWidget> m_window;
    QElapsedTimer m_frozen;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MyApp::configure(app);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 2) {
        std::fprintf(stderr, "keychain_silent_probe: usage: <silent|late-logout|late-second> <keyring pid>\n");
        return 1;
    }
    AuthService::setTokenStore(std::make_unique<KeychainTokenStore>());
    const QString scenario = args.at(0);
    const auto keyring = static_cast<pid_t>(args.at(1).toLongLong());
    try {
        Probe probe(keyring);
        std::optional<QString> last;
        if (scenario == QStringLiteral("silent")) {
            probe.freeze();
            const qint64 first = probe.signIn(0, "t1");
            probe.expectNoticeOnce();
            probe.back();
            const qint64 second = probe.signIn(0, "t2");
            probe.expectNoticeOnce(); // still the first one: no second notice queued behind it
            std::printf("sign-in to the workspace with a credential store that does not answer: %lld ms "
                        "(the next one: %lld ms)\n",
                        static_cast<long long>(first), static_cast<long long>(second));
            probe.thaw(0);
            last = QStringLiteral("t2");
        } else if (scenario == QStringLiteral("late-logout")) {
            probe.loadFirst();
            probe.freeze();
            probe.signIn(1, "t1");
            probe.expectNoticeOnce();
            probe.logOut();
            probe.thaw(kLateMs);
        } else if (scenario == QStringLiteral("late-second")) {
            probe.loadFirst();
            probe.freeze();
            probe.signIn(0, "t1");
            probe.expectNoticeOnce();
            probe.back();
            probe.signIn(0, "t2");
            probe.expectNoticeOnce();
            probe.thaw(kLateMs);
            last = QStringLiteral("t2");
        } else {
            throw Failure{QStringLiteral("unknown scenario ") + scenario};
        }
        check(probe.settle() == last, QStringLiteral("a late answer replaced the token in memory"));
    } catch (const Failure &failure) {
        ::kill(keyring, SIGCONT); // never leave the daemon stopped behind
        std::fprintf(stderr, "keychain_silent_probe %s: %s\n", qPrintable(scenario), qPrintable(failure.why));
        return 1;
    }
    return 0;
}
