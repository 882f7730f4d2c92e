/*
 * Runs the sign-in window end to end: each test scripts answers on a fake HTTP server, drives the
 * widgets with simulated input and then compares what the user, the server and the token store got
 * to see. The init() slot builds a new server, address scope, token store and window for each
 * test, in that order, and cleanup() takes them down again. The helpers at the end of the class
 * look the widgets up by type or object name, so those names are part of what is tested. Results
 * are read from the navigator's depth and top screen, the form's message, the server's recorded
 * requests and the store's persisted token.
 */
#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "my_app.h"
#include "navigator.h"
#include "screens/manager_screen.h"
#include "screens/member_screen.h"
#include "screens/signin_screen.h"
#include "ui/snackbar.h"
#include "ui/spinner.h"
#include "widgets/base_url_dialog.h"
#include "widgets/side_menu_widget.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

// The data tables below hold these two types in columns, so Qt's meta-type system has to know
// them. The macro must stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(testsupport::Answer)
Q_DECLARE_METATYPE(std::optional<QString>)

using namespace testsupport;

namespace {
// These numbers serve both as tab bar index and as argument of SigninScreen::form(), so the two
// orders must agree; tabsShowTheirForms() pins 0 to the member form.
constexpr int kMemberTab = 0;
constexpr int kManagerTab = 1;
} // namespace

// Qt Test runs the private slots in the order they are declared, with init() before and cleanup()
// after each data row. A slot named like a test plus _data fills that test's table; it runs before
// init(), so it must not touch the m_ members.
class TestSignin final : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before init() creates the first window, because it sets up the application and
    // not a single window.
    void initTestCase() { MyApp::configure(*qApp); }

    // The order matters: the server must exist before its address can be put in force, and both
    // the address and the fake store are in place before the window is made. The wait for exposure
    // is needed because the tests click on widgets and check isVisible().
    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore();
        m_window.reset(MyApp::createWindow());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    // Also runs after a failed test, since a failing QVERIFY just returns from the slot. The
    // window goes first, while the server and its address still exist; then the address is put
    // back and the server ends. m_store stays until the next init() replaces it.
    void cleanup()
    {
        m_window.reset();
        m_baseUrl.reset();
        m_server.reset();
    }

    // First of the tests, so that no earlier test can have moved the address (each one restores it anyway).
    void defaultBaseUrlOnAFreshStart()
    {
        // cleanup() resets this pointer a second time, which does nothing on null.
        m_baseUrl.reset(); // back to the addresses the process started with
        QCOMPARE(AuthService::baseUrl, QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(ApiService::baseUrl(), QStringLiteral("http://127.0.0.1:8080"));

        BaseUrlDialog::show(signinScreen());
        QTRY_VERIFY(dialog());
        QCOMPARE(dialog()->findChild<QLineEdit *>(QStringLiteral("addressField"))->text(),
                 QStringLiteral("http://127.0.0.1:8080"));
        dialog()->reject();
    }

    // Pins which name and argument lead to which screen. Names match exactly, and the member id is
    // handed on untouched: " A1 " keeps its spaces, as trimming is the sign-in form's work.
    void routeTable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("argument");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("detail"); // the member id, or the error page's text

        const std::optional<QString> none;
        QTest::newRow("manager") << QStringLiteral("/managerScreen") << none << QStringLiteral("managerScreen")
                                 << QString();
        QTest::newRow("manager ignores an argument")
            << QStringLiteral("/managerScreen") << std::optional(QStringLiteral("x")) << QStringLiteral("managerScreen")
            << QString();
        QTest::newRow("member") << QStringLiteral("/memberScreen") << std::optional(QStringLiteral(" A1 "))
                                << QStringLiteral("memberScreen") << QStringLiteral(" A1 ");
        // An optional holding an empty string is not the same as no argument: the first opens the
        // member screen with an empty id, the second, in the next row, the error page.
        QTest::newRow("member with an empty id") << QStringLiteral("/memberScreen") << std::optional(QString())
                                                 << QStringLiteral("memberScreen") << QString();
        QTest::newRow("member without an id") << QStringLiteral("/memberScreen") << none << QStringLiteral("errorPage")
                                              << QStringLiteral("缺少 memberId");
        // Near misses of real names: other case, a trailing slash, nothing at all, no leading
        // slash, and a name without a route. The empty name gets a tag of its own so that its row
        // can be told apart in the test log.
        for (const char *name : {"/ManagerScreen", "/managerScreen/", "", "managerScreen", "/signin"})
            QTest::newRow(name[0] ? name : "empty name")
                << QString::fromLatin1(name) << none << QStringLiteral("errorPage") << QStringLiteral("路由不存在");
    }
    void routeTable()
    {
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, argument);
        QFETCH(QString, screen);
        QFETCH(QString, detail);
        navigator()->push(name, argument);
        QWidget *top = navigator()->top();
        QCOMPARE(top->objectName(), screen);
        // The cast gives null for the other screens, so detail is compared as an id for the member
        // rows alone; the manager rows leave it empty and unchecked.
        if (auto *member = qobject_cast<MemberScreen *>(top))
            QCOMPARE(member->memberId(), detail);
        if (screen == QStringLiteral("errorPage")) {
            const QList<QLabel *> labels = top->findChildren<QLabel *>();
            // Checked before first() is called, because first() on an empty list is not allowed; a
            // mismatch ends the test here.
            QCOMPARE(labels.size(), 1);
            QCOMPARE(labels.first()->text(), detail);
            QVERIFY(!top->findChild<QToolButton *>()); // no bar, no back arrow
        }
    }

    // The requests column tells local refusals from server ones: 0 means that the form must show
    // its error without sending anything.
    void formReportsErrors_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("error");

        // The message depends on where the sign-in fails. Blank input is refused before sending, a
        // 401 or 500 reads as wrong credentials, and a broken connection or an unusable answer
        // reads as a network error. The 429 rows have texts of their own.
        const QString empty = QStringLiteral("帳號與密碼不得為空");
        const QString refused = QStringLiteral("帳號或密碼錯誤");
        const QString network = QStringLiteral("網路連線錯誤");
        // Carries both tokens, so it would sign in on either tab. If the form did send blank
        // input, the sign-in would succeed and the row would fail, instead of passing on some
        // error from the server.
        const Answer ok = Answer::json("{\"member_token\": \"t\", \"manager_token\": \"t\"}");
        QTest::newRow("account of spaces")
            << kMemberTab << QStringLiteral("   ") << QStringLiteral("pw") << ok << 0 << empty;
        QTest::newRow("empty password") << kManagerTab << QStringLiteral("doc") << QString() << ok << 0 << empty;
        QTest::newRow("password of spaces")
            << kManagerTab << QStringLiteral("doc") << QStringLiteral(" \t ") << ok << 0 << empty;
        QTest::newRow("401") << kMemberTab << QStringLiteral("A1") << QStringLiteral("pw") << Answer::json("{}", 401)
                             << 1 << refused;
        QTest::newRow("500 on the manager tab")
            << kManagerTab << QStringLiteral("A1") << QStringLiteral("pw") << Answer::text("oops", 500) << 1 << refused;
        // A successful status is not enough: the manager tab needs manager_token, and an answer
        // that has just the other role's token counts as unusable.
        QTest::newRow("member token on the manager tab") << kManagerTab << QStringLiteral("doc") << QStringLiteral("pw")
                                                         << Answer::json("{\"member_token\": \"t\"}") << 1 << network;
        QTest::newRow("answer not JSON") << kMemberTab << QStringLiteral("A1") << QStringLiteral("pw")
                                         << Answer::text("hello") << 1 << network;
        QTest::newRow("connection reset")
            << kMemberTab << QStringLiteral("A1") << QStringLiteral("pw") << Answer::reset() << 1 << network;
        // Too many attempts is no wrong password: the wait the server names, and the button back for the retry.
        QTest::newRow("429 with Retry-After") << kManagerTab << QStringLiteral("doc") << QStringLiteral("pw")
                                              << Answer::json("{}", 429).withHeader("Retry-After", "7") << 1
                                              << QStringLiteral("登入嘗試次數過多，請等待 7 秒後再試");
        QTest::newRow("429 without Retry-After")
            << kMemberTab << QStringLiteral("A1") << QStringLiteral("pw") << Answer::json("{}", 429) << 1
            << QStringLiteral("登入嘗試次數過多，請稍候再試");
    }
    void formReportsErrors()
    {
        QFETCH(int, tab);
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(Answer, answer);
        QFETCH(int, requests);
        QFETCH(QString, error);
        // Both addresses get the same answer, so a row need not say which one its tab calls.
        m_server->on("POST", "/member/Signin", answer);
        m_server->on("POST", "/manager/Signin", answer);

        SigninForm *form = selectTab(tab);
        type(form, account, password);
        submit(form);

        // Rows without a request pass this at once. For the others it works because the form is
        // already loading when submit() returns, which memberSigninTrimsAndOpensTheWorkspace()
        // checks.
        QTRY_VERIFY(!form->isLoading());
        // Qt resends the first request of a new connection once when the connection is reset.
        QVERIFY(requests == 0 ? m_server->requestCount() == 0 : m_server->requestCount() >= requests);
        QCOMPARE(form->errorMessage(), error);
        QVERIFY(errorLine(form)->isVisible());
        QCOMPARE(errorLine(form)->text(), error);
        // Depth 1 means that the sign-in screen alone is on the stack, so no workspace was opened.
        QCOMPARE(navigator()->depth(), 1);
        QVERIFY(button(form)->isEnabled());
        QCOMPARE(button(form)->text(), QStringLiteral("登入"));
        QCOMPARE(field(form, "idField")->text(), account); // the fields keep what was typed
        QCOMPARE(field(form, "passwordField")->text(), password);
    }

    void unreachableServerShowsNetworkError()
    {
        // Nested in the scope that init() made. It ends when the test returns, before cleanup()
        // ends the outer one, so the addresses are put back in reverse order.
        const BaseUrlScope unreachable(unreachableBaseUrl());

        SigninForm *form = selectTab(kMemberTab);
        type(form, QStringLiteral("A1"), QStringLiteral("pw"));
        submit(form);
        QTRY_COMPARE(form->errorMessage(), QStringLiteral("網路連線錯誤"));
        QVERIFY(button(form)->isEnabled());
    }

    void memberSigninTrimsAndOpensTheWorkspace()
    {
        // The delay keeps the request running long enough for the checks of the loading state
        // below, which are made right after the click without waiting.
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"m-token\"}").withDelay(300));
        SigninForm *form = selectTab(kMemberTab);
        type(form, QStringLiteral("  A123  "), QStringLiteral(" pw "));
        submit(form);

        // While it runs: spinner instead of the label, button locked, fields still editable.
        QVERIFY(form->isLoading());
        QVERIFY(!button(form)->isEnabled());
        QVERIFY(button(form)->text().isEmpty());
        QVERIFY(button(form)->findChild<Spinner *>()->isVisible());
        QVERIFY(field(form, "idField")->isEnabled() && !field(form, "idField")->isReadOnly());
        QVERIFY(!errorLine(form)->isVisible());

        QTRY_COMPARE(navigator()->depth(), 2);
        // value(0) gives a default request when none arrived, so the comparison fails cleanly
        // instead of reading out of range. Both values are trimmed for sending, "  A123  " to
        // "A123" and " pw " to "pw", while the id field keeps its spaces, as checked further down.
        QCOMPARE(m_server->requestsTo("/member/Signin").value(0).body,
                 QByteArray("{\"id\":\"A123\",\"password\":\"pw\"}"));
        auto *workspace = qobject_cast<MemberScreen *>(navigator()->top());
        QVERIFY(workspace);
        QCOMPARE(workspace->memberId(), QStringLiteral("A123"));
        QCOMPARE(m_store->persisted, QStringLiteral("m-token"));

        // The back arrow pops: the sign-in screen shows again, as it was left but for the password.
        QTest::mouseClick(workspace->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QCOMPARE(navigator()->depth(), 1);
        QCOMPARE(navigator()->top()->objectName(), QStringLiteral("signinScreen"));
        QCOMPARE(field(form, "idField")->text(), QStringLiteral("  A123  "));
        QCOMPARE(field(form, "passwordField")->text(), QString());
        QVERIFY(!errorLine(form)->isVisible());
        QVERIFY(button(form)->isEnabled());
        QCOMPARE(m_store->persisted, QStringLiteral("m-token")); // the back arrow does not log out
    }

    // A credential store that does not answer in time: the workspace opens all the same, and the user is told
    // once, at the bottom of the window, that the sign-in will not be remembered.
    void silentCredentialStoreIsToldOnce()
    {
        const StoreTimeLimitScope limit(std::chrono::milliseconds(200));
        // Longer than the 200 ms limit, so the store is certain to miss it, and long enough that
        // it can still be busy when the second sign-in follows.
        m_store->latency = std::chrono::milliseconds(1500);
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t\"}"));
        SigninForm *form = selectTab(kMemberTab);
        SnackbarQueue *messages = SnackbarQueue::of(m_window.get());
        for (int attempt = 0; attempt < 2; ++attempt) {
            type(form, QStringLiteral("A1"), QStringLiteral("pw"));
            submit(form);
            // The 1200 ms allowed here are less than the store's 1500 ms, so the first round
            // passes only if the workspace opens without waiting for the store to finish.
            QTRY_COMPARE_WITH_TIMEOUT(navigator()->depth(), 2, 1200);
            QCOMPARE(messages->currentText(), QStringLiteral("系統的憑證儲存區沒有回應，這次登入只保留到程式關閉為止"));
            QCOMPARE(messages->pendingCount(), 0); // the second sign-in queues no second notice
            // Back to depth 1 for the next round, which has to type the password again because
            // leaving a workspace empties it.
            navigator()->pop();
        }
        // The write outlives its time limit and still completes. Waiting for it makes the check of
        // the persisted token valid and keeps the late write within this test.
        QTRY_VERIFY_WITH_TIMEOUT(!AuthService::tokenStoreBusy(), 5000);
        QCOMPARE(m_store->persisted, QStringLiteral("t"));
    }

    void memberIdIsReadWhenTheAnswerArrives()
    {
        // The delay leaves time to change the id field between the sending, which has already
        // fixed the body with A1, and the answer.
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t\"}").withDelay(300));
        SigninForm *form = selectTab(kMemberTab);
        type(form, QStringLiteral("A1"), QStringLiteral("pw"));
        submit(form);
        field(form, "idField")->setText(QStringLiteral(" B2 "));
        QTRY_COMPARE(navigator()->depth(), 2);
        QCOMPARE(qobject_cast<MemberScreen *>(navigator()->top())->memberId(), QStringLiteral("B2"));
        QCOMPARE(m_server->requestsTo("/member/Signin").value(0).body,
                 QByteArray("{\"id\":\"A1\",\"password\":\"pw\"}"));
    }

    void managerSigninOpensTheManagerWorkspace()
    {
        m_server->on("POST", "/manager/Signin", Answer::json("{\"manager_token\": \"d-token\"}"));
        SigninForm *form = selectTab(kManagerTab);
        QCOMPARE(form->role(), QStringLiteral("manager"));
        type(form, QStringLiteral("doc"), QStringLiteral("pw"));
        submit(form);
        QTRY_COMPARE(navigator()->depth(), 2);
        QVERIFY(qobject_cast<ManagerScreen *>(navigator()->top()));
        QCOMPARE(m_server->requestsTo("/manager/Signin").size(), 1);
        QCOMPARE(m_store->persisted, QStringLiteral("d-token"));
    }

    // Whoever finds the sign-in screen after a workspace finds the account, but no password behind 登入.
    void leavingTheWorkspaceEmptiesThePassword_data()
    {
        // Two tabs times two ways out give the four rows.
        QTest::addColumn<int>("tab");
        QTest::addColumn<bool>("logout"); // else the back arrow
        QTest::newRow("member, back arrow") << kMemberTab << false;
        QTest::newRow("member, 登出") << kMemberTab << true;
        QTest::newRow("manager, back arrow") << kManagerTab << false;
        QTest::newRow("manager, 登出") << kManagerTab << true;
    }
    void leavingTheWorkspaceEmptiesThePassword()
    {
        QFETCH(int, tab);
        QFETCH(bool, logout);
        m_server->on("POST", "/member/Signin", Answer::json("{\"member_token\": \"m\"}"));
        m_server->on("POST", "/manager/Signin", Answer::json("{\"manager_token\": \"d\"}"));
        SigninForm *form = selectTab(tab);
        type(form, QStringLiteral("A1"), QStringLiteral("pw"));
        submit(form);
        QTRY_COMPARE(navigator()->depth(), 2);
        QWidget *workspace = navigator()->top();
        if (logout) {
            // The logout entry is found by its position in the menu, so reordering the menu means
            // changing this index.
            QWidget *entry = workspace->findChild<SideMenuWidget *>()->entry(3);
            QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
        } else {
            QTest::mouseClick(workspace->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        }
        QCOMPARE(navigator()->depth(), 1);
        QCOMPARE(signinScreen()->tabBar()->currentIndex(), tab);
        QCOMPARE(field(form, "idField")->text(), QStringLiteral("A1"));
        QCOMPARE(field(form, "passwordField")->text(), QString());

        // No wait is needed afterwards: the emptied password is refused locally, so the message is
        // set by the time the click returns.
        submit(form); // 登入 alone signs nobody in
        QCOMPARE(form->errorMessage(), QStringLiteral("帳號與密碼不得為空"));
        QCOMPARE(navigator()->depth(), 1);
    }

    void enterDoesNothing()
    {
        SigninForm *form = selectTab(kMemberTab);
        type(form, QStringLiteral("A1"), QStringLiteral("pw"));
        QTest::keyClick(field(form, "idField"), Qt::Key_Return);
        QTest::keyClick(field(form, "passwordField"), Qt::Key_Enter);
        // Gives a sign-in started by the keys time to show itself or to reach the server. Both
        // fields are filled, so blank input cannot be what stopped it.
        QTest::qWait(50);
        QVERIFY(!form->isLoading());
        // No message at all, which the form keeps apart from a message with empty text.
        QCOMPARE(form->errorMessage(), std::nullopt);
        QCOMPARE(m_server->requestCount(), 0);
    }

    void tabsShowTheirForms()
    {
        SigninScreen *screen = signinScreen();
        QCOMPARE(screen->tabBar()->count(), 2);
        QCOMPARE(screen->tabBar()->tabText(0), QStringLiteral("一般登入"));
        QCOMPARE(screen->tabBar()->tabText(1), QStringLiteral("醫師登入"));
        QCOMPARE(screen->tabBar()->currentIndex(), 0);
        QCOMPARE(screen->form(0)->role(), QStringLiteral("member"));
        QVERIFY(screen->form(0)->isVisible());
        // A real click, unlike selectTab(), which sets the index directly. The position is given
        // because the default target is the centre of the whole bar, which need not lie on the
        // second tab.
        QTest::mouseClick(screen->tabBar(), Qt::LeftButton, {}, screen->tabBar()->tabRect(1).center());
        QVERIFY(screen->form(1)->isVisible() && !screen->form(0)->isVisible());
        QCOMPARE(field(screen->form(1), "idField")->placeholderText(), QStringLiteral("帳號"));
        QCOMPARE(field(screen->form(1), "passwordField")->placeholderText(), QStringLiteral("密碼"));
        QCOMPARE(field(screen->form(1), "passwordField")->echoMode(), QLineEdit::Password);
    }

    void onlyALongPressOnTheLogoOpensTheDialog()
    {
        QWidget *logo = signinScreen()->findChild<QWidget *>(QStringLiteral("logo"));
        QTest::mouseClick(logo, Qt::LeftButton);
        // Waits as long as the real hold below, so a hold timer that kept running after the short
        // click would have opened the dialog by now.
        QTest::qWait(700);
        QVERIFY(!dialog());

        QTest::mousePress(logo, Qt::LeftButton);
        // Must stay longer than the time the logo needs to recognise a hold, or the dialog never
        // comes.
        QTest::qWait(700);
        QTest::mouseRelease(logo, Qt::LeftButton);
        QTRY_VERIFY(dialog());
        QVERIFY(dialog()->isModal());
        QLineEdit *address = dialog()->findChild<QLineEdit *>(QStringLiteral("addressField"));
        QCOMPARE(address->text(), m_server->baseUrl());
        QCOMPARE(address->placeholderText(), QStringLiteral("請輸入新的 baseUrl"));
        // With the cursor at the end and nothing selected, typing adds to the address instead of
        // replacing it.
        QCOMPARE(address->cursorPosition(), address->text().size());
        QVERIFY(!address->hasSelectedText());
    }

    // In rows where changes is false the expected column is an unused empty string, and the test
    // compares with the address read before the dialog opened.
    void dialogActions_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("press"); // button object name, or "enter"
        QTest::addColumn<bool>("changes");
        QTest::addColumn<QString>("expected");

        QTest::newRow("confirm") << QStringLiteral("http://10.0.0.5:9000") << QStringLiteral("confirmButton") << true
                                 << QStringLiteral("http://10.0.0.5:9000");
        // Just the outer spaces go; the trailing slash stays part of the address.
        QTest::newRow("confirm trims") << QStringLiteral("  http://h:1/  ") << QStringLiteral("confirmButton") << true
                                       << QStringLiteral("http://h:1/");
        QTest::newRow("not validated") << QStringLiteral("no url at all") << QStringLiteral("confirmButton") << true
                                       << QStringLiteral("no url at all");
        QTest::newRow("cancel") << QStringLiteral("http://other:1") << QStringLiteral("cancelButton") << false
                                << QString();
        QTest::newRow("empty is ignored") << QString() << QStringLiteral("confirmButton") << false << QString();
        QTest::newRow("spaces are ignored")
            << QStringLiteral("   ") << QStringLiteral("confirmButton") << false << QString();
        QTest::newRow("enter does nothing")
            << QStringLiteral("http://other:1") << QStringLiteral("enter") << false << QString();
    }
    void dialogActions()
    {
        QFETCH(QString, typed);
        QFETCH(QString, press);
        QFETCH(bool, changes);
        QFETCH(QString, expected);
        const QString before = ApiService::baseUrl();

        BaseUrlDialog::show(signinScreen());
        QTRY_VERIFY(dialog());
        // A closed dialog may be deleted during the wait below. QPointer then turns null, where a
        // plain pointer would dangle in the check that follows.
        QPointer<QDialog> open = dialog();
        QLineEdit *address = open->findChild<QLineEdit *>(QStringLiteral("addressField"));
        address->setText(typed);
        if (press == QStringLiteral("enter"))
            QTest::keyClick(address, Qt::Key_Return);
        else
            QTest::mouseClick(open->findChild<QPushButton *>(press), Qt::LeftButton);
        QTest::qWait(20);

        const QString now = changes ? expected : before;
        // The address is readable in two places, and a switch must move both, or sign-in and the
        // other requests would go to different servers.
        QCOMPARE(ApiService::baseUrl(), now);
        QCOMPARE(AuthService::baseUrl, now);
        // Confirming blank text neither changes the address nor closes the dialog: for "   "
        // changes is false and the button is not cancel, so the dialog must still be open.
        const bool closes = changes || press == QStringLiteral("cancelButton");
        QCOMPARE(open.isNull() || !open->isVisible(), closes);
        SnackbarQueue *messages = SnackbarQueue::of(m_window.get());
        QCOMPARE(messages->currentText(), changes ? QStringLiteral("✅ BaseUrl已切換為：") + expected : QString());
        if (!closes)
            open->reject();
    }

    void confirmingTheSameAddressStillReports()
    {
        BaseUrlDialog::show(signinScreen());
        QTRY_VERIFY(dialog());
        QTest::mouseClick(dialog()->findChild<QPushButton *>(QStringLiteral("confirmButton")), Qt::LeftButton);
        // Nothing was typed, so the prefilled address of the fake server is confirmed as it stands
        // and still gets its message.
        QCOMPARE(SnackbarQueue::of(m_window.get())->currentText(),
                 QStringLiteral("✅ BaseUrl已切換為：") + m_server->baseUrl());
        QTRY_VERIFY(!dialog());
    }

    void nextSigninGoesToTheNewAddress()
    {
        // Lives until the test returns; the address pointing to it is put back afterwards by
        // cleanup().
        FakeServer other;
        other.on("POST", "/member/Signin", Answer::json("{\"member_token\": \"t\"}"));
        BaseUrlDialog::show(signinScreen());
        QTRY_VERIFY(dialog());
        dialog()->findChild<QLineEdit *>(QStringLiteral("addressField"))->setText(other.baseUrl());
        QTest::mouseClick(dialog()->findChild<QPushButton *>(QStringLiteral("confirmButton")), Qt::LeftButton);
        // The first dialog has to be gone before the second opens, or dialog() could find the old
        // one.
        QTRY_VERIFY(!dialog());

        // The dialog opens on the address now in force.
        BaseUrlDialog::show(signinScreen());
        QTRY_VERIFY(dialog());
        QCOMPARE(dialog()->findChild<QLineEdit *>(QStringLiteral("addressField"))->text(), other.baseUrl());
        dialog()->reject();

        SigninForm *form = selectTab(kMemberTab);
        type(form, QStringLiteral("A1"), QStringLiteral("pw"));
        submit(form);
        QTRY_COMPARE(navigator()->depth(), 2);
        QCOMPARE(other.requestsTo("/member/Signin").size(), 1);
        // Nothing may have gone to the previous address, not even the sign-in that the new server
        // answered.
        QCOMPARE(m_server->requestCount(), 0);
    }

    void messagesQueueBehindEachOther()
    {
        SnackbarQueue::show(signinScreen(), QStringLiteral("first"));
        SnackbarQueue::show(signinScreen(), QStringLiteral("second"), Qt::red);
        SnackbarQueue *messages = SnackbarQueue::of(signinScreen());
        QCOMPARE(messages->currentText(), QStringLiteral("first"));
        QCOMPARE(messages->pendingCount(), 1);
        QLabel *bar = m_window->findChild<QLabel *>(QStringLiteral("snackbar"));
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->geometry().bottom(), m_window->rect().bottom()); // at the bottom of the window
        // Stops 500 ms short of the first message's end to show that a waiting second one does not
        // cut it off. The next wait allows 1500 ms, which covers the remaining 500 with room for a
        // slow machine.
        QTest::qWait(SnackbarQueue::kDurationMs - 500);
        QCOMPARE(messages->currentText(), QStringLiteral("first"));
        QTRY_COMPARE_WITH_TIMEOUT(messages->currentText(), QStringLiteral("second"), 1500);
        QCOMPARE(messages->currentBackground(), QColor(Qt::red));
        // When the queue is empty the text is empty too, and the bar hides.
        QTRY_COMPARE_WITH_TIMEOUT(messages->currentText(), QString(), SnackbarQueue::kDurationMs + 1000);
        QVERIFY(!bar->isVisible());
    }

private:
    // Looked up on each call and not stored, because init() makes a new window for each test. The
    // result is null when the window holds no navigator.
    Navigator *navigator() const { return m_window->findChild<Navigator *>(); }
    // Takes the bottom of the stack, so it finds the sign-in screen also while a workspace lies on
    // top.
    SigninScreen *signinScreen() const { return qobject_cast<SigninScreen *>(navigator()->widget(0)); }
    // Null while no dialog exists. A dialog that is hidden but not yet deleted is still found, so
    // waiting for !dialog() waits for its deletion.
    QDialog *dialog() const { return m_window->findChild<BaseUrlDialog *>(); }
    // Returns the form that belongs to the tab. Tests keep the pointer while a workspace is open
    // and use it again after the return.
    SigninForm *selectTab(int tab) const
    {
        signinScreen()->tabBar()->setCurrentIndex(tab);
        return signinScreen()->form(tab);
    }
    // Gives null for a name no field has, and the callers use the result unchecked, so a renamed
    // field crashes the test instead of failing it.
    static QLineEdit *field(SigninForm *form, const char *name)
    {
        return form->findChild<QLineEdit *>(QString::fromLatin1(name));
    }
    static QPushButton *button(SigninForm *form)
    {
        return form->findChild<QPushButton *>(QStringLiteral("signinButton"));
    }
    static QLabel *errorLine(SigninForm *form) { return form->findChild<QLabel *>(QStringLiteral("errorLine")); }
    // Replaces the whole text without key events, so leading and trailing spaces arrive exactly as
    // given and nothing left from an earlier round remains.
    static void type(SigninForm *form, const QString &account, const QString &password)
    {
        field(form, "idField")->setText(account);
        field(form, "passwordField")->setText(password);
    }
    // Goes through a real click, so it has no effect while the button is locked.
    static void submit(SigninForm *form) { QTest::mouseClick(button(form), Qt::LeftButton); }

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    // Shared with the installed fake store: tests set its latency before a sign-in and read the
    // persisted token after it.
    std::shared_ptr<FakeTokenStoreState> m_store;
    std::unique_ptr<QWidget> m_window;
};

// Supplies main() with the application object that initTestCase() uses. The .moc include after it
// is required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestSignin)
#include "test_signin.moc"
