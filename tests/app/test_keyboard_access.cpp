// The whole client by keyboard and screen reader: where the focus starts and goes back to, the side menus of
// both workspaces driven by keys alone, the focus outline, and a walk of each screen's accessible tree that
// fails on any control or image a screen reader could not name.
#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"
#include "cards/member_card.h"
#include "my_app.h"
#include "navigator.h"
#include "screens/manager_screen.h"
#include "screens/member_screen.h"
#include "screens/signin_screen.h"
#include "ui/focus_outline.h"
#include "ui/workspace_frame.h"
#include "widgets/base_url_dialog.h"
#include "widgets/member_list_view.h"
#include "widgets/member_list_widget.h"
#include "widgets/side_menu_widget.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <memory>

using namespace testsupport;

namespace {

const QByteArray kManager = R"({"id":"D01","department":"神經內科","name":"林醫師","numMembers":2})";
const QByteArray kMembers = R"([
  {"id":"A1","sex":"男","name":"王小明","birthdate":"19600102","record_count":1},
  {"id":"B2","sex":"女","name":"陳美麗","birthdate":null,"record_count":0}
])";
const QByteArray kMember = R"({"id":"A1","sex":"男","name":"王小明","birthdate":"19600102","record_count":1})";
const QByteArray kRecords =
    R"([{"date":"20240501","brain_age":67.0,"actual_age":66,"MMSE_score":"27","risk_score":"Normal"}])";

QWidget *focused()
{
    return QApplication::focusWidget();
}

// Presses key on whatever has the focus.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *target = focused();
    QVERIFY2(target, "nothing has the focus");
    QTest::keyClick(target, key, modifiers);
}

bool privateUseOnly(const QString &text)
{
    for (const QChar c : text)
        if (c.category() != QChar::Other_PrivateUse && !c.isSpace())
            return false;
    return !text.isEmpty();
}

QString describe(QAccessibleInterface *node)
{
    QObject *object = node->object();
    return QStringLiteral("%1 \"%2\" (role %3)")
        .arg(object ? QString::fromLatin1(object->metaObject()->className()) +
                          (object->objectName().isEmpty() ? QString() : QLatin1Char('#') + object->objectName())
                    : QStringLiteral("?"),
             node->text(QAccessible::Name))
        .arg(int(node->role()));
}

// Every control a keyboard can reach, every image and every busy indicator on screen, without a name a screen
// reader can say (an icon glyph is no name).
void collectNameless(QAccessibleInterface *node, QStringList &nameless, int depth = 0)
{
    if (!node || depth > 60)
        return;
    const QAccessible::State state = node->state();
    if (state.invisible)
        return;
    const QString name = node->text(QAccessible::Name).trimmed();
    const QAccessible::Role role = node->role();
    // Reachable by Tab: a container that takes the focus only from a click (to take it from a field) is no stop.
    const auto *widget = qobject_cast<const QWidget *>(node->object());
    const bool tabStop = state.focusable && (!widget || (widget->focusPolicy() & Qt::TabFocus));
    const bool mustBeNamed =
        tabStop || role == QAccessible::Graphic || role == QAccessible::Animation || role == QAccessible::Button;
    if (mustBeNamed && (name.isEmpty() || privateUseOnly(name)))
        nameless.append(describe(node));
    if (!name.isEmpty() && privateUseOnly(name))
        nameless.append(describe(node) + QStringLiteral(" reads an icon glyph"));
    for (int i = 0; i < node->childCount(); ++i)
        collectNameless(node->child(i), nameless, depth + 1);
}

QStringList namelessIn(QWidget *window)
{
    QStringList nameless;
    collectNameless(QAccessible::queryAccessibleInterface(window), nameless);
    return nameless;
}

} // namespace

class TestKeyboardAccess final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        MyApp::configure(*qApp);
        // The accessible tree is built only while something listens, as with a screen reader running.
        QAccessible::setActive(true);
    }

    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_server->on("POST", "/manager/Signin", Answer::json(R"({"manager_token":"m-token"})"));
        m_server->on("POST", "/manager/Info", Answer::json(kManager));
        m_server->on("POST", "/manager/MemberList", Answer::json(kMembers));
        m_server->on("POST", "/member/Info", Answer::json(kMember));
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore();
        m_window.reset(MyApp::createWindow());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }
    void cleanup()
    {
        m_window.reset();
        m_baseUrl.reset();
        m_server.reset();
    }

    // The account field has the focus when the screen opens, and again after a failed attempt.
    void signinFocus_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<int>("status");
        QTest::newRow("refused") << QStringLiteral("D01") << 401;
        QTest::newRow("empty fields") << QString() << 0;
    }
    void signinFocus()
    {
        QFETCH(QString, account);
        QFETCH(int, status);
        m_server->on("POST", "/member/Signin", Answer::json("{}", status));
        SigninForm *form = signin()->form(0);
        QTRY_COMPARE(focused(), field(form, "idField"));

        QTest::keyClicks(focused(), account);
        press(Qt::Key_Tab);
        QCOMPARE(focused(), field(form, "passwordField"));
        QTest::keyClicks(focused(), QStringLiteral("secret"));
        press(Qt::Key_Tab);
        QCOMPARE(focused(), form->findChild<QPushButton *>(QStringLiteral("signinButton")));
        press(Qt::Key_Space);
        QTRY_VERIFY(form->errorMessage().has_value());
        QCOMPARE(focused(), field(form, "idField"));
    }

    // Ctrl+L opens the same dialog as a long press on the logo; its field is named.
    void ctrlLOpensTheAddressDialog()
    {
        QTRY_VERIFY(focused());
        press(Qt::Key_L, Qt::ControlModifier);
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = m_window->findChild<BaseUrlDialog *>()));
        QTRY_VERIFY(dialog->isVisible());
        QVERIFY(namelessIn(dialog).isEmpty());
        QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("addressField"))->text(), ApiService::baseUrl());
        dialog->reject();
    }

    // Signs in and goes through every side-menu entry of both workspaces with the keyboard alone, checking the
    // accessible tree of every screen on the way.
    void everyScreenByKeyboard()
    {
        SigninForm *form = signin()->form(1);
        QTRY_VERIFY(focused());
        QVERIFY(namelessIn(m_window.get()).isEmpty());
        // To the manager tab: Shift+Tab to the tab bar, Right, Tab back down to the account.
        press(Qt::Key_Backtab);
        QCOMPARE(focused(), signin()->tabBar());
        press(Qt::Key_Right);
        QCOMPARE(signin()->tabBar()->currentIndex(), 1);
        press(Qt::Key_Tab);
        QCOMPARE(focused(), field(form, "idField"));
        QTest::keyClicks(focused(), QStringLiteral("D01"));
        press(Qt::Key_Tab);
        QTest::keyClicks(focused(), QStringLiteral("secret"));
        press(Qt::Key_Tab);
        press(Qt::Key_Space);

        // The manager's workspace opens with the focus on its menu.
        ManagerScreen *manager = nullptr;
        QTRY_VERIFY((manager = qobject_cast<ManagerScreen *>(navigator()->top())));
        QTRY_COMPARE(focused(), menuEntry(manager->frame(), 0));
        auto *list = qobject_cast<MemberListWidget *>(manager->frame()->page());
        QTRY_VERIFY(!list->isLoading());
        QVERIFY2(namelessIn(m_window.get()).isEmpty(), qPrintable(namelessIn(m_window.get()).join(u'\n')));

        // Down and Enter to each page and back up; the focus stays on the entry pressed.
        for (const int index : {1, 2, 0}) {
            const int from = manager->selectedIndex();
            for (int step = from; step != index; step += index > from ? 1 : -1)
                press(index > from ? Qt::Key_Down : Qt::Key_Up);
            QCOMPARE(focused(), menuEntry(manager->frame(), index));
            press(index == 2 ? Qt::Key_Space : Qt::Key_Return);
            QCOMPARE(manager->selectedIndex(), index);
            QTRY_COMPARE(focused(), menuEntry(manager->frame(), index));
            QTest::qWait(50); // the page's first answers
            QVERIFY2(namelessIn(m_window.get()).isEmpty(), qPrintable(namelessIn(m_window.get()).join(u'\n')));
        }

        // Tab into the list, to the second member, and open it.
        list = qobject_cast<MemberListWidget *>(manager->frame()->page());
        QTRY_VERIFY(!list->isLoading());
        press(Qt::Key_Tab);
        QCOMPARE(focused(), list->listView()->cardForRow(0)->selectButton());
        press(Qt::Key_Tab);
        QCOMPARE(focused(), list->listView()->cardForRow(1)->selectButton());
        press(Qt::Key_Space);
        MemberScreen *member = nullptr;
        QTRY_VERIFY((member = qobject_cast<MemberScreen *>(navigator()->top())));
        QCOMPARE(member->memberId(), QStringLiteral("B2"));
        QTRY_COMPARE(focused(), menuEntry(member->frame(), 0));

        // The member's pages; "健康指南" changes nothing.
        press(Qt::Key_Down);
        press(Qt::Key_Return);
        QCOMPARE(member->selectedIndex(), 1);
        QTRY_COMPARE(focused(), menuEntry(member->frame(), 1));
        QTest::qWait(100);
        QVERIFY2(namelessIn(m_window.get()).isEmpty(), qPrintable(namelessIn(m_window.get()).join(u'\n')));
        press(Qt::Key_Up);
        press(Qt::Key_Return);
        QCOMPARE(member->selectedIndex(), 0);
        QTRY_COMPARE(focused(), menuEntry(member->frame(), 0));
        QTest::qWait(100);
        QVERIFY2(namelessIn(m_window.get()).isEmpty(), qPrintable(namelessIn(m_window.get()).join(u'\n')));
        press(Qt::Key_Down);
        press(Qt::Key_Down);
        press(Qt::Key_Return);
        QCOMPARE(member->selectedIndex(), 0);
        QCOMPARE(focused(), menuEntry(member->frame(), 2));

        // "登出" of the member: back on the manager's list, on the "選擇" that opened the member.
        press(Qt::Key_Down);
        press(Qt::Key_Return);
        QTRY_COMPARE(navigator()->top(), manager);
        QTRY_COMPARE(focused(), list->listView()->cardForRow(1)->selectButton());

        // Back to the menu, down to "登出": the sign-in screen, the focus in the account field.
        press(Qt::Key_Backtab);
        press(Qt::Key_Backtab);
        QCOMPARE(focused(), menuEntry(manager->frame(), 0));
        for (int i = 0; i < ManagerScreen::kLogoutIndex; ++i)
            press(Qt::Key_Down);
        press(Qt::Key_Return);
        QTRY_COMPARE(navigator()->top(), signin());
        QTRY_COMPARE(focused(), field(form, "idField"));
    }

    // One outline, on the control the keyboard reached; a mouse click takes it away.
    void focusOutlineFollowsTheKeyboard()
    {
        SigninForm *form = signin()->form(0);
        QTRY_COMPARE(focused(), field(form, "idField"));
        QCOMPARE(FocusOutline::outlined(), nullptr); // fields show their focus by their own border
        press(Qt::Key_Tab);
        press(Qt::Key_Tab);
        auto *button = form->findChild<QPushButton *>(QStringLiteral("signinButton"));
        QCOMPARE(focused(), button);
        QCOMPARE(FocusOutline::outlined(), button);
        // Drawn: white along the button's edge.
        const QImage image = button->grab().toImage();
        QCOMPARE(image.pixelColor(button->width() / 2, 0), QColor(Qt::white));
        QTest::mouseClick(field(form, "idField"), Qt::LeftButton);
        QCOMPARE(FocusOutline::outlined(), nullptr);
    }

    // While it spins, the sign-in button is named by what it is doing.
    void busyButtonIsNamed()
    {
        m_server->on("POST", "/member/Signin", Answer::json("{}", 401).withDelay(400));
        SigninForm *form = signin()->form(0);
        field(form, "idField")->setText(QStringLiteral("A1"));
        field(form, "passwordField")->setText(QStringLiteral("pw"));
        auto *button = form->findChild<QPushButton *>(QStringLiteral("signinButton"));
        button->click();
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(button);
        QCOMPARE(node->text(QAccessible::Name), QStringLiteral("登入中"));
        QVERIFY(namelessIn(m_window.get()).isEmpty());
        QTRY_VERIFY(form->errorMessage().has_value());
        QCOMPARE(node->text(QAccessible::Name), QStringLiteral("登入"));
        QCOMPARE(QAccessible::queryAccessibleInterface(field(form, "idField"))->text(QAccessible::Name),
                 QStringLiteral("帳號"));
    }

private:
    Navigator *navigator() const { return m_window->findChild<Navigator *>(); }
    SigninScreen *signin() const { return qobject_cast<SigninScreen *>(navigator()->widget(0)); }
    static QLineEdit *field(QWidget *form, const char *name)
    {
        return form->findChild<QLineEdit *>(QString::fromLatin1(name));
    }
    static QWidget *menuEntry(WorkspaceFrame *frame, int index)
    {
        return qobject_cast<SideMenuWidget *>(frame->menu())->entry(index);
    }

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::shared_ptr<FakeTokenStoreState> m_store;
    std::unique_ptr<QWidget> m_window;
};

QTEST_MAIN(TestKeyboardAccess)
#include "test_keyboard_access.moc"
