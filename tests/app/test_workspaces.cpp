/*
 * Drives the manager and member workspaces through the real application window, against a fake
 * server and a fake token store. init() sets up fresh ones for each test, and cleanup() takes the
 * window down before the server. A test pushes a screen on the navigator, clicks menu entries with
 * the helpers at the end of the class, and then reads the frame's page and panel, the requests the
 * server recorded and the stored token. Answers are delayed so that a test can see the
 * placeholders, or discard a widget while its answer is still on the way.
 */
#include "fake_server.h"
#include "test_support.h"

#include "cards/custom_card.h"
#include "cards/member_card.h"
#include "cards/select_record_card.h"
#include "my_app.h"
#include "navigator.h"
#include "screens/manager_screen.h"
#include "screens/member_screen.h"
#include "ui/avatar_circle.h"
#include "ui/workspace_frame.h"
#include "widgets/member_list_widget.h"
#include "widgets/profile_widget.h"
#include "widgets/records_widget.h"
#include "widgets/side_menu_widget.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

using namespace testsupport;

namespace {

// The member count agrees with the three entries of kMembers.
const QByteArray kManager = R"({"id":"D01","department":"神經內科","name":"林醫師","numMembers":3})";
// Each member covers a case: A1 is complete, B2 has no birthdate and no records, and the name of
// C3 contains markup that must appear as typed.
const QByteArray kMembers = R"([
  {"id":"A1","sex":"男","name":"王小明","birthdate":"19600102","record_count":2},
  {"id":"B2","sex":"女","name":"陳美麗","birthdate":null,"record_count":0},
  {"id":"C3","sex":"女","name":"<b>李</b>小華","birthdate":"19551230","record_count":1}
])";

// A plain red picture, so a single sampled pixel is enough to tell it from the default avatar.
QByteArray pngBytes()
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return pngOf(image);
}

// The texts come in the order of the child widgets, so comparing the list checks the order as
// well. A missing label makes the list shorter.
QStringList texts(const QWidget *root, const QString &objectName)
{
    QStringList found;
    for (const QLabel *label : root->findChildren<QLabel *>(objectName))
        found << label->text();
    return found;
}

} // namespace

class TestWorkspaces final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { MyApp::configure(*qApp); }

    // Qt Test runs this before each test and each data row. The order matters: the base URL needs
    // the server's address, and both it and the token store must be in place before the window is
    // built.
    void init()
    {
        m_server = std::make_unique<FakeServer>();
        // The delay of 150 ms leaves time to look at the loading state; an immediate answer could
        // replace the placeholders first.
        m_server->on("POST", "/manager/Info", Answer::json(kManager).withDelay(150));
        m_server->on("POST", "/manager/MemberList", Answer::json(kMembers).withDelay(150));
        // Only A1 has a picture here, so a request for another member's picture finds no answer
        // set up.
        m_server->on("GET", "/member/Profile/A1", Answer::text(pngBytes(), 200, "image/png"));
        m_server->on("POST", "/member/Info",
                     Answer::json(R"({"id":"A1","sex":"男","name":"王小明","birthdate":"19600102","record_count":2})")
                         .withDelay(150));
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        // The returned state is shared with the installed store, so a test can make it fail or
        // read the token that is left.
        m_store = installFakeTokenStore(QStringLiteral("manager-token"));
        // The new window is handed over as a raw pointer, and m_window becomes its owner.
        m_window.reset(MyApp::createWindow());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    // The window goes first, so its screens are destroyed while the server and the base URL still
    // exist. Resetting is harmless when a test has already closed the window itself.
    void cleanup()
    {
        m_window.reset();
        m_baseUrl.reset();
        m_server.reset();
    }

    void managerLandsOnTheMemberList()
    {
        ManagerScreen *screen = openManager();
        QCOMPARE(screen->selectedIndex(), 0);
        QCOMPARE(menu(screen)->selectedIndex(), 0);

        // Placeholders until the answers arrive.
        auto *panel = qobject_cast<ProfileWidget *>(screen->frame()->panel());
        QVERIFY(panel);
        QCOMPARE(panel->inputs().role, QStringLiteral("manager"));
        QCOMPARE(panel->inputs().manager.name, QStringLiteral("--"));
        auto *list = qobject_cast<MemberListWidget *>(screen->frame()->page());
        QVERIFY(list);
        QVERIFY(list->isLoading());

        // The frame is asked for its panel on each try, because the answer may bring a new panel
        // object in place of the one seen above.
        QTRY_COMPARE(qobject_cast<ProfileWidget *>(screen->frame()->panel())->inputs().manager.name,
                     QStringLiteral("林醫師"));
        QTRY_VERIFY(!list->isLoading());
        const QList<MemberCard *> cards = list->findChildren<MemberCard *>();
        // One card for each of the three members in the answer.
        QCOMPARE(cards.size(), 3);
        QCOMPARE(texts(list, QStringLiteral("memberName")),
                 QStringList({QStringLiteral("王小明"), QStringLiteral("陳美麗"), QStringLiteral("<b>李</b>小華")}));
        // Server text is never read as markup.
        for (const QLabel *label : list->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        // A null birthdate shows as "--/--/--", but a record count of 0 is a real value and shows
        // as "0".
        QCOMPARE(
            texts(cards.at(1), QStringLiteral("infoValue")),
            QStringList({QStringLiteral("B2"), QStringLiteral("--/--/--"), QStringLiteral("女"), QStringLiteral("0")}));
        QCOMPARE(texts(cards.at(0), QStringLiteral("infoLabel")),
                 QStringList({QStringLiteral("身份證字號"), QStringLiteral("出生年月日"), QStringLiteral("性別"),
                              QStringLiteral("影像紀錄")}));
        // A1 has a picture; B2's probe is refused, so it gets the default avatar.
        QTRY_COMPARE(cards.at(0)->picture()->image().pixelColor(4, 4), QColor(Qt::red));
        // A picture that is refused must still end the loading state and leave an image behind.
        QTRY_VERIFY(!cards.at(1)->picture()->image().isNull());
        QVERIFY(!cards.at(1)->picture()->isLoading());
        // The default avatar is recognised by its size, compared with the one in the resources.
        QCOMPARE(cards.at(1)->picture()->image().size(), QImage(QStringLiteral(":/assets/images/avatar.png")).size());
    }

    void selectOpensTheMemberAboveTheManager()
    {
        ManagerScreen *screen = openManager();
        auto *list = qobject_cast<MemberListWidget *>(screen->frame()->page());
        QTRY_VERIFY(!list->isLoading());
        // Counted before leaving the list, so that a reload on the way back would show as a higher
        // number.
        const int listRequests = requests("/manager/MemberList");
        QTest::mouseClick(
            list->findChildren<MemberCard *>().at(2)->findChild<QPushButton *>(QStringLiteral("selectButton")),
            Qt::LeftButton);
        // The sign-in screen, the manager's and the member's make three.
        QCOMPARE(navigator()->depth(), 3);
        auto *member = qobject_cast<MemberScreen *>(navigator()->top());
        QVERIFY(member);
        // The third card belongs to C3, so the button passes on the id of its own card.
        QCOMPARE(member->memberId(), QStringLiteral("C3"));

        // The member's "登出" only pops: back to the same list, the manager still signed in.
        clickEntry(member, MemberScreen::kLogoutIndex);
        QCOMPARE(navigator()->top(), screen);
        // The same page object and an unchanged request count show that the list was kept below
        // the member's screen and not built again.
        QCOMPARE(screen->frame()->page(), list);
        QCOMPARE(requests("/manager/MemberList"), listRequests);
        QTRY_COMPARE(navigator()->depth(), 2);
        // The token belongs to the manager's session, so leaving a member must not remove it.
        QCOMPARE(m_store->persisted, QStringLiteral("manager-token"));
    }

    // At the window's minimum size every column still holds its content: the member cards whole and clear of the
    // menu, the panel's picture whole, the menu's titles whole.
    void minimumWindowSizeHoldsTheColumns()
    {
        QCOMPARE(m_window->minimumSize(), MyApp::minimumWindowSize());
        // Asks for far less than allowed; the window must stop at its minimum size, which the rest
        // of the test then uses.
        m_window->resize(100, 100);
        QCOMPARE(m_window->size(), MyApp::minimumWindowSize());
        ManagerScreen *screen = openManager();
        auto *list = qobject_cast<MemberListWidget *>(screen->frame()->page());
        QTRY_VERIFY(!list->isLoading());
        QTRY_VERIFY(!screen->findChildren<ProfileWidget *>().isEmpty());
        // Lets the layouts settle after the answers have replaced the placeholders, before
        // positions are measured.
        QApplication::processEvents();

        // The two widgets can have different parents, so both rectangles are mapped to the window
        // before they are compared.
        auto within = [this](const QWidget *inner, const QWidget *outer) {
            const QRect a(inner->mapTo(m_window.get(), QPoint()), inner->size());
            const QRect b(outer->mapTo(m_window.get(), QPoint()), outer->size());
            return b.contains(a);
        };
        // The page's parent is the column the frame gives it, and that is the space the cards may
        // use.
        QWidget *pageColumn = screen->frame()->page()->parentWidget();
        for (MemberCard *card : list->findChildren<MemberCard *>()) {
            if (!card->isVisible())
                continue;
            // The cards are meant to be 500 wide; a smaller value would mean that the column had
            // squeezed them.
            QCOMPARE(card->width(), 500);
            const int left = card->mapTo(m_window.get(), QPoint()).x();
            const int columnLeft = pageColumn->mapTo(m_window.get(), QPoint()).x();
            // Both edges are checked, as a card could reach under the menu on the left or the
            // panel on the right.
            QVERIFY(left >= columnLeft && left + card->width() <= columnLeft + pageColumn->width());
        }
        auto *panel = qobject_cast<ProfileWidget *>(screen->frame()->panel());
        QVERIFY(within(panel->picture(), panel->parentWidget()));
        for (int index = 0; index < 4; ++index) {
            const auto *title = menu(screen)->entry(index)->findChild<QLabel *>(QStringLiteral("menuTitle"));
            // A label narrower than its size hint cuts off its text.
            QVERIFY(title->width() >= title->sizeHint().width());
        }
    }

    // A press where nothing takes the focus (the profile panel, the bar, the menu's background) still leaves the
    // field being edited, so the form takes what was typed there.
    void pressBesideAFieldLeavesIt_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("line"); // what the form prints when the field is left
        // Three places and two forms give six rows.
        for (const char *where : {"panel", "bar", "menu"}) {
            QTest::addRow("upload, %s", where)
                << 1 << QStringLiteral("idField") << QString::fromLatin1(where) << QStringLiteral("偵測id輸入成功");
            QTest::addRow("add member, %s", where)
                << 2 << QStringLiteral("nameField") << QString::fromLatin1(where) << QStringLiteral("姓名失焦：A1");
        }
    }
    void pressBesideAFieldLeavesIt()
    {
        QFETCH(int, page);
        QFETCH(QString, field);
        QFETCH(QString, where);
        QFETCH(QString, line);
        // A widget gets the keyboard focus only in an active window, and the whole test is about
        // losing that focus.
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        ManagerScreen *screen = openManager();
        clickEntry(screen, page);
        auto *edit = screen->frame()->page()->findChild<QLineEdit *>(field);
        QTest::mouseClick(edit, Qt::LeftButton);
        QVERIFY(edit->hasFocus());
        QTest::keyClicks(edit, QStringLiteral("A1"));

        // Capturing starts after the typing, so only what the form prints when the field is left
        // is counted.
        const DiagnosticsCapture console;
        QWidget *target = screen->frame()->menu();
        // By default the target is the menu's background, 10 pixels above its lower edge.
        QPoint at(target->width() / 2, target->height() - 10); // below the entries
        if (where == QLatin1String("panel")) {
            target = screen->frame()->panel();
            at = target->rect().center();
        } else if (where == QLatin1String("bar")) {
            target = screen->findChild<QWidget *>(QStringLiteral("appBar"));
            at = QPoint(target->width() - 20, target->height() / 2); // away from the back arrow
        }
        QTest::mouseClick(target, Qt::LeftButton, {}, at);
        // None of the three targets takes the focus itself, so the field has to be made to give it
        // up.
        QVERIFY(!edit->hasFocus());
        // filter() keeps each line that contains the text, so this also fails when the form reacts
        // twice. The line for the name field ends in the typed "A1", so it shows that the input
        // was taken.
        QCOMPARE(console.lines().filter(line), QStringList{line});
        // The press must do nothing else: no screen is popped and no other page is chosen.
        QCOMPARE(navigator()->top(), screen);
        QCOMPARE(screen->selectedIndex(), page);
    }

    // The record picker asks for no width: its grid takes all of the page's, and the tiles grow with the window.
    void recordPickerFillsThePage_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::newRow("1280") << 1280;
        QTest::newRow("2560") << 2560;
    }
    void recordPickerFillsThePage()
    {
        QFETCH(int, windowWidth);
        // Three records fill exactly one row of the grid, which is what the edge checks below
        // count on.
        m_server->on("POST", "/member/RecordsList",
                     Answer::json(R"([{"date":"20240101"},{"date":"20240102"},{"date":"20240103"}])"));
        m_window->resize(windowWidth, 1000);
        navigator()->push(QStringLiteral("/memberScreen"), QStringLiteral("A1"));
        auto *screen = qobject_cast<MemberScreen *>(navigator()->top());
        clickEntry(screen, 1);
        auto *page = qobject_cast<RecordsWidget *>(screen->frame()->page());
        QVERIFY(page);
        // Waits for the records' answer, since the tiles are made from it.
        QTRY_COMPARE(page->picker()->tiles().size(), 3);
        QApplication::processEvents();

        // The viewport's width leaves out a scroll bar, so this is the width the picker can really
        // use.
        const int room = page->findChild<QScrollArea *>()->viewport()->width();
        // The page has 9 of the window's 14 shares, and 40 pixels are allowed for what surrounds
        // the picker. For 1280 that is 822 - 40 = 782, and for 2560 it is 1645 - 40 = 1605.
        QVERIFY2(room > windowWidth * 9 / 14 - 40, qPrintable(QString::number(room)));
        QCOMPARE(page->picker()->width(), room);
        const QList<CustomCard *> tiles = page->picker()->tiles();
        const QWidget *grid = tiles.at(0)->parentWidget();
        QVERIFY2(grid->width() > room - 40, qPrintable(QStringLiteral("%1 of %2").arg(grid->width()).arg(room)));
        // The first tile starts at the grid's left edge and the third ends at its right edge, so
        // the row leaves no strip unused. right() is inclusive, hence the width minus 1.
        QCOMPARE(tiles.at(0)->x(), 0);
        QCOMPARE(tiles.at(2)->geometry().right(), grid->width() - 1);
        // One pixel of difference is allowed, as the width need not divide evenly by three.
        QVERIFY(qAbs(tiles.at(0)->width() - tiles.at(2)->width()) <= 1);
        // Grown, not squeezed: the tiles keep their shape, and the picker holds them all.
        QVERIFY2(qAbs(tiles.at(0)->width() - 1.7 * tiles.at(0)->height()) <= 2.0,
                 qPrintable(QStringLiteral("%1 x %2").arg(tiles.at(0)->width()).arg(tiles.at(0)->height())));
        // The last tile ends on the grid's last row, so nothing is cut off and no empty row
        // follows.
        QCOMPARE(tiles.at(2)->geometry().bottom(), grid->height() - 1);
    }

    void switchingPagesDiscardsThem()
    {
        ManagerScreen *screen = openManager();
        // Held in a QPointer because the page is going to be deleted when the screen switches.
        QPointer<QWidget> firstList = screen->frame()->page();
        QTRY_VERIFY(!qobject_cast<MemberListWidget *>(firstList.data())->isLoading());

        clickEntry(screen, 1);
        QCOMPARE(screen->selectedIndex(), 1);
        QCOMPARE(menu(screen)->selectedIndex(), 1);
        QCOMPARE(screen->frame()->page()->objectName(), QStringLiteral("uploadFormPage"));
        auto *panel = qobject_cast<ProfileWidget *>(screen->frame()->panel());
        // The panel changes together with the page: the upload page shows a member, with "--" as
        // id until a preview is loaded.
        QCOMPARE(panel->inputs().role, QStringLiteral("member"));
        QCOMPARE(panel->inputs().member.id, QStringLiteral("--"));
        // The old page is deleted some time after the click, so the test waits for it.
        QTRY_VERIFY(firstList.isNull()); // the list that was left is gone with its state

        clickEntry(screen, 0);
        auto *secondList = qobject_cast<MemberListWidget *>(screen->frame()->page());
        QVERIFY(secondList && secondList->isLoading()); // a fresh page loads again
        // One request from the first list and one from the second; nothing is kept between two
        // visits.
        QTRY_COMPARE(requests("/manager/MemberList"), 2);
        QCOMPARE(qobject_cast<ProfileWidget *>(screen->frame()->panel())->inputs().role, QStringLiteral("manager"));

        // Tapping the highlighted entry keeps the page as it is.
        clickEntry(screen, 0);
        // The same pointer means that the page was not rebuilt, so its state and its pending
        // request survive the tap.
        QCOMPARE(screen->frame()->page(), secondList);
    }

    void answersForADiscardedPageAreDropped()
    {
        // Replaces the answer from init() with a slower one, so the page can be left before it
        // arrives.
        m_server->on("POST", "/manager/MemberList", Answer::json(kMembers).withDelay(400));
        ManagerScreen *screen = openManager();
        QPointer<QWidget> list = screen->frame()->page();
        // Both requests of the opening screen must have reached the server first; otherwise there
        // would be no answer on its way to drop.
        QVERIFY(m_server->waitForRequests(2));
        clickEntry(screen, 2);
        QCOMPARE(screen->frame()->page()->objectName(), QStringLiteral("addMemberPage"));
        // Longer than the 400 ms of the answer, so it has arrived by the end of the wait.
        QTest::qWait(600); // the list's answer arrives for a page that no longer exists
        QVERIFY(list.isNull());
        // The late answer must not bring the list back or disturb the page shown now.
        QCOMPARE(screen->frame()->page()->objectName(), QStringLiteral("addMemberPage"));

        // So is an answer for a screen that was popped.
        m_server->on("POST", "/manager/Info", Answer::json(kManager).withDelay(300));
        // A second manager screen on top of the first; popping it leaves the first one in place.
        ManagerScreen *second = openManager();
        QPointer<ManagerScreen> gone(second);
        QTest::mouseClick(second->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        // Again longer than the delay, 500 against 300 ms, so the answer comes after the screen
        // was popped.
        QTest::qWait(500);
        QVERIFY(gone.isNull());
    }

    void managerAnswerForAHiddenPanel()
    {
        ManagerScreen *screen = openManager();
        // Clicked at once, within the 150 ms before the manager's answer arrives.
        clickEntry(screen, 1);
        QPointer<QWidget> uploadPanel = screen->frame()->panel();
        // Each page has panel inputs of its own, and slot 0 is filled although page 1 is on
        // screen.
        QTRY_COMPARE(screen->panelInputs(0).manager.name, QStringLiteral("林醫師"));
        // The answer went to its slot; the upload page's panel stays on screen.
        QCOMPARE(screen->frame()->panel(), uploadPanel.data());
        QCOMPARE(qobject_cast<ProfileWidget *>(uploadPanel.data())->inputs().member.id, QStringLiteral("--"));

        clickEntry(screen, 0);
        // The panel is built from the inputs kept for slot 0, so the name is there at once,
        // without waiting for another answer.
        auto *panel = qobject_cast<ProfileWidget *>(screen->frame()->panel());
        QCOMPARE(panel->inputs().role, QStringLiteral("manager"));
        QCOMPARE(panel->inputs().manager.name, QStringLiteral("林醫師"));
    }

    void lateAnswersAfterThePopAreDropped_data()
    {
        QTest::addColumn<bool>("uploadPreview"); // else the member workspace's own loading
        QTest::newRow("upload preview") << true;
        QTest::newRow("member workspace") << false;
    }
    void lateAnswersAfterThePopAreDropped()
    {
        QFETCH(bool, uploadPreview);
        // 300 ms is long enough to pop the screen while the answer is still outstanding.
        m_server->on("POST", "/member/Info", Answer::json(R"({"id":"A1","name":"王小明"})").withDelay(300));
        const DiagnosticsCapture console;
        QPointer<QWidget> screen;
        if (uploadPreview) {
            ManagerScreen *manager = openManager();
            clickEntry(manager, 1);
            // Calls the action directly with an id, so the test needs no typing in the form.
            manager->uploadPreviewAction()(QStringLiteral("A1"));
            screen = manager;
        } else {
            navigator()->push(QStringLiteral("/memberScreen"), QStringLiteral("A1"));
            screen = navigator()->top();
        }
        // The request has to be at the server before the screen goes, or the test would only cover
        // a request that was never sent.
        QTRY_COMPARE(requests("/member/Info"), 1);

        QTest::mouseClick(screen->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QTRY_VERIFY(screen.isNull());
        // 450 ms covers the 300 ms delay; a handler that still used the destroyed screen would run
        // within this time.
        QTest::qWait(450); // the answer arrives for a screen that is gone
        QCOMPARE(navigator()->depth(), 1);
        // An error nobody handles is printed with the word "Unhandled", so its absence shows that
        // the drop was quiet.
        QVERIFY2(!console.joined().contains(QStringLiteral("Unhandled")), qPrintable(console.joined()));
    }

    void closingDiscardsTheUploadPageFirst_data()
    {
        QTest::addColumn<bool>("wholeWindow"); // else the back arrow pops the workspace
        QTest::newRow("back arrow") << false;
        QTest::newRow("window closed") << true;
    }
    void closingDiscardsTheUploadPageFirst()
    {
        QFETCH(bool, wholeWindow);
        m_server->on("POST", "/member/Info", Answer::json(R"({"id":"--"})").withDelay(200));
        const DiagnosticsCapture console;
        ManagerScreen *screen = openManager();
        clickEntry(screen, 1);
        QWidget *page = screen->frame()->page();
        QCOMPARE(page->objectName(), QStringLiteral("uploadFormPage"));

        // The upload form asks for the preview of the empty id when it is discarded: the screen must still be
        // whole then.
        bool reachedWholeScreen = false;
        // Kept as a plain QObject pointer, because qobject_cast asks the object for its type at
        // that moment, and that type shrinks to the base class as the destructors run.
        const QObject *screenObject = screen;
        connect(page, &QObject::destroyed, [&reachedWholeScreen, screenObject] {
            // A screen already past its own destructor no longer reports itself as a ManagerScreen.
            reachedWholeScreen = qobject_cast<const ManagerScreen *>(screenObject) != nullptr;
        });
        QPointer<ManagerScreen> gone(screen);
        // Resetting the window destroys the whole widget tree at once, whereas the back arrow pops
        // the screen and its deletion may come later. The page must go before the screen's own
        // destructor in both cases.
        if (wholeWindow)
            m_window.reset();
        else
            QTest::mouseClick(screen->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QTRY_VERIFY(gone.isNull());
        QVERIFY(reachedWholeScreen);

        // The preview is requested even while the screen is being taken down, and exactly once.
        QTRY_COMPARE(requests("/member/Info"), 1);
        // The id is empty, so the query ends at the equals sign. value(0) gives an empty request
        // when the list has none, so the comparison fails without a crash.
        QCOMPARE(m_server->requestsTo("/member/Info").value(0).rawQuery, QByteArray("member_id="));
        // 350 ms is longer than the 200 ms delay, so the answer comes in while the test is still
        // listening for errors.
        QTest::qWait(350); // its answer arrives and is dropped
        QVERIFY2(!console.joined().contains(QStringLiteral("Unhandled")), qPrintable(console.joined()));
    }

    void logoutAndBackArrow()
    {
        ManagerScreen *screen = openManager();
        QTest::mouseClick(screen->findChild<QToolButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QCOMPARE(navigator()->depth(), 1);
        // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
        // token removal the time to show itself.
        QTest::qWait(50);
        QCOMPARE(m_store->persisted, QStringLiteral("manager-token")); // the back arrow only pops

        screen = openManager();
        clickEntry(screen, ManagerScreen::kLogoutIndex);
        QCOMPARE(navigator()->depth(), 1);
        // Logging out goes back to the existing sign-in screen at the bottom of the stack.
        QCOMPARE(navigator()->top()->objectName(), QStringLiteral("signinScreen"));
        // The token is removed after the navigation has taken place, so this check has to wait.
        QTRY_COMPARE(m_store->persisted, std::nullopt);
    }

    void logoutWhenRemovingTheTokenFails()
    {
        // Makes the store report an error when the token is removed.
        m_store->removeFailure = FakeTokenStoreState::Failure::Error;
        ManagerScreen *screen = openManager();
        const DiagnosticsCapture console;
        clickEntry(screen, ManagerScreen::kLogoutIndex);
        // The user is signed out on screen at once, whether or not the removal succeeds.
        QCOMPARE(navigator()->depth(), 1);
        QCOMPARE(navigator()->top()->objectName(), QStringLiteral("signinScreen"));

        // One attempt only: a failed removal is not repeated.
        QTRY_COMPARE(m_store->removes, 1);
        QTest::qWait(50);
        // Exactly one line is expected, so the error is neither swallowed nor reported twice.
        QCOMPARE(console.lines().filter(QStringLiteral("fake credential store failed")),
                 QStringList{QStringLiteral("❌ Unhandled error: fake credential store failed")});
    }

    void overlappingPreviewsShowTheLastAnswer()
    {
        // The answer repeats the id that was asked for, so the panel shows which request it came
        // from. "member_id=" has 10 characters, so mid(10) turns "member_id=SLOW" into "SLOW".
        m_server->on("POST", "/member/Info", [](const RecordedRequest &request) {
            const bool slow = request.rawQuery == "member_id=SLOW";
            return Answer::json(R"({"id":")" + request.rawQuery.mid(10) + R"(","name":"n"})")
                .withDelay(slow ? 400 : 50);
        });
        ManagerScreen *screen = openManager();
        clickEntry(screen, 1);
        // SLOW is asked for first and answered after 400 ms; FAST is asked for second and answered
        // after 50 ms.
        auto slow = screen->loadUploadFromMemberPreview(QStringLiteral("SLOW"));
        auto fast = screen->loadUploadFromMemberPreview(QStringLiteral("FAST"));
        // FAST shows up first because its answer is the first to arrive.
        QTRY_COMPARE(screen->panelInputs(1).member.id, QStringLiteral("FAST"));
        QVERIFY(waitUntilReady(slow) && waitUntilReady(fast));
        // The later answer replaces it although its request was the older one: the order of
        // arrival decides, not the order of asking.
        QCOMPARE(screen->panelInputs(1).member.id, QStringLiteral("SLOW"));
        // Page 1 is on screen, so the visible panel must follow its slot.
        QCOMPARE(qobject_cast<ProfileWidget *>(screen->frame()->panel())->inputs().member.id, QStringLiteral("SLOW"));

        // The add-member preview is immediate and shows the picked picture.
        MemberModel typed;
        typed.name = QStringLiteral("新成員");
        screen->loaAddMemberMemberPreview(typed, QStringLiteral("/tmp/photo.png"));
        // Checked without waiting, as this preview uses only the values handed in and asks the
        // server for nothing.
        QCOMPARE(screen->panelInputs(2).useLocalImage, true);
        QCOMPARE(screen->panelInputs(2).localImageFile, QStringLiteral("/tmp/photo.png"));
        QCOMPARE(screen->panelInputs(2).member.name, QStringLiteral("新成員"));
        // Slot 2 was filled while page 1 was shown; opening the page must build its panel from
        // those inputs.
        clickEntry(screen, 2);
        QCOMPARE(qobject_cast<ProfileWidget *>(screen->frame()->panel())->inputs().member.name,
                 QStringLiteral("新成員"));
    }

    void memberWorkspace()
    {
        navigator()->push(QStringLiteral("/memberScreen"), QStringLiteral("A1"));
        auto *screen = qobject_cast<MemberScreen *>(navigator()->top());
        QVERIFY(screen);
        QCOMPARE(screen->selectedIndex(), 0);
        QCOMPARE(screen->frame()->page()->objectName(), QStringLiteral("reportsPage"));
        // The placeholder is still there because the answer takes 150 ms; the next check waits for
        // the real name.
        QCOMPARE(qobject_cast<ProfileWidget *>(screen->frame()->panel())->inputs().member.name, QStringLiteral("--"));
        QTRY_COMPARE(qobject_cast<ProfileWidget *>(screen->frame()->panel())->inputs().member.name,
                     QStringLiteral("王小明"));
        QCOMPARE(m_server->requestsTo("/member/Info").value(0).rawQuery, QByteArray("member_id=A1"));

        clickEntry(screen, MemberScreen::kGuideIndex); // "健康指南" does nothing
        // The selection, the highlight and the page must all stay as they were, since this entry
        // opens nothing.
        QCOMPARE(screen->selectedIndex(), 0);
        QCOMPARE(menu(screen)->selectedIndex(), 0);
        QCOMPARE(screen->frame()->page()->objectName(), QStringLiteral("reportsPage"));

        clickEntry(screen, 1);
        QCOMPARE(screen->frame()->page()->objectName(), QStringLiteral("recordsPage"));
        QCOMPARE(menu(screen)->selectedIndex(), 1);

        clickEntry(screen, MemberScreen::kLogoutIndex);
        // Unlike the manager's entry, this one leaves only the member's screen, and the token
        // stays in the store.
        QCOMPARE(navigator()->depth(), 1);
        QTest::qWait(50);
        QCOMPARE(m_store->persisted, QStringLiteral("manager-token"));
    }

    void memberTheServerRefuses()
    {
        // Replaces the answer from init(), so the workspace opens for a member the server does not
        // know.
        m_server->on("POST", "/member/Info", Answer::json(R"({"detail":"unknown member"})", 404));
        navigator()->push(QStringLiteral("/memberScreen"), QStringLiteral("Z9"));
        auto *screen = qobject_cast<MemberScreen *>(navigator()->top());
        QPointer<QWidget> first = screen->frame()->panel();
        // A refusal is handled like an answer: a new panel is built, and the first one is deleted.
        QTRY_VERIFY(first.isNull()); // the panel built from the answer replaced it

        const QWidget *panel = screen->frame()->panel();
        // The new panel has nothing but placeholders, so no part of the error answer reaches the
        // screen.
        QCOMPARE(texts(panel, QStringLiteral("profileName")), QStringList{QStringLiteral("--")});
        QCOMPARE(texts(panel, QStringLiteral("infoValue")),
                 QStringList(
                     {QStringLiteral("--"), QStringLiteral("--/--/--"), QStringLiteral("--"), QStringLiteral("--")}));
        QCOMPARE(m_server->requestsTo("/member/Info").value(0).rawQuery, QByteArray("member_id=Z9"));
        // The screen keeps the id it was opened with, although the panel shows "--" in its place.
        QCOMPARE(screen->memberId(), QStringLiteral("Z9"));
    }

private:
    // Looked up in the current window on each call, so it must not be used once a test has reset
    // m_window.
    Navigator *navigator() const { return m_window->findChild<Navigator *>(); }
    // Pushes a new screen on each call, even when one is already open. The result is null if the
    // top screen is of another type.
    ManagerScreen *openManager()
    {
        navigator()->push(QStringLiteral("/managerScreen"));
        return qobject_cast<ManagerScreen *>(navigator()->top());
    }
    // A template, so that it takes either screen class; all it needs is a frame() with a menu.
    template<typename Screen>
    static SideMenuWidget *menu(Screen *screen)
    {
        return qobject_cast<SideMenuWidget *>(screen->frame()->menu());
    }
    // Asks for the menu on each call, because a click may have replaced the one used before. The
    // click goes to the centre of the entry.
    template<typename Screen>
    static void clickEntry(Screen *screen, int index)
    {
        QWidget *entry = menu(screen)->entry(index);
        QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
    }
    // Counts only the requests of the current test, as init() makes a new server each time.
    int requests(const QByteArray &path) const { return static_cast<int>(m_server->requestsTo(path).size()); }

    // Declared first and so destroyed last: if cleanup() has not run, the window still goes before
    // the server it talks to.
    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::shared_ptr<FakeTokenStoreState> m_store;
    std::unique_ptr<QWidget> m_window;
};

QTEST_MAIN(TestWorkspaces)
#include "test_workspaces.moc"
