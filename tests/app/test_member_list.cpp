/*
 * Drives the member list widget against a fake server. A test scripts the roster and picture
 * answers, builds a MemberListWidget, lets the event loop turn until it stops loading, then
 * compares the cards, their pictures and the requests the server recorded. The fixture points the
 * app's base URL at the fake server and installs a fake token store, so the answers have to be
 * scripted before the widget is built. One test leaves the list out and checks spinners in a plain
 * scroll area.
 */
#include "fake_server.h"
#include "test_support.h"

#include "cards/member_card.h"
#include "my_app.h"
#include "ui/avatar_circle.h"
#include "ui/spinner.h"
#include "ui/text.h"
#include "widgets/member_list_view.h"
#include "widgets/member_list_widget.h"
#include "widgets/member_pictures.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace testsupport;

// The type becomes a test data column below, which QtTest handles through the metatype system. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(testsupport::Answer)

namespace {

// The second member came without an id.
const QByteArray kRoster = R"([
  {"id":"A1","sex":"男","name":"王小明","birthdate":"19600102","record_count":2},
  {"sex":"女","name":"無名氏","birthdate":null,"record_count":0}
])";

// One solid colour in a lossless format, so the tests can compare a pixel in the middle exactly.
QByteArray redPng()
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return pngOf(image);
}

// Searches the whole subtree. The texts come in the order findChildren() walks it, so expected
// lists depend on the order of the labels inside the card.
QStringList texts(const QWidget *root, const QString &objectName)
{
    QStringList found;
    for (const QLabel *label : root->findChildren<QLabel *>(objectName))
        found << label->text();
    return found;
}

// A roster of count members "M0000", "M0001", ... named "成員<i>".
QByteArray longRoster(int count)
{
    QByteArray json = "[";
    for (int i = 0; i < count; ++i) {
        // The comma goes before every element but the first, so a count of 0 gives "[]". The first
        // arg() pads %1 to four digits and the second fills both places of %2: i = 7 gives id
        // "M0007", name "成員7" and record_count 7.
        json += (i ? "," : "") + QStringLiteral(R"({"id":"M%1","sex":"男","name":"成員%2","birthdate":"19600102",)"
                                                R"("record_count":%2})")
                                     .arg(i, 4, 10, QLatin1Char('0'))
                                     .arg(i)
                                     .toUtf8();
    }
    return json + "]";
}

// Has to pad the number just as longRoster() does, or the scripted path misses the member: 12
// gives "/member/Profile/M0012".
QByteArray pictureOf(int i)
{
    return "/member/Profile/M" + QByteArray::number(i).rightJustified(4, '0');
}

// The members whose picture was asked for (the probe), by position in longRoster.
QList<int> picturesAsked(const FakeServer &server)
{
    QList<int> asked;
    for (const RecordedRequest &request : server.requests()) {
        // The prefix is 17 characters long, so "/member/Profile/M0012" leaves "0012", which reads
        // as 12. A picture that is probed and then loaded asks for its path more than once;
        // contains() counts it a single time.
        if (request.path.startsWith("/member/Profile/M") && !asked.contains(request.path.mid(17).toInt()))
            asked.append(request.path.mid(17).toInt());
    }
    // Requests may arrive in another order than the rows, so the result is sorted to compare with
    // an ascending list.
    std::sort(asked.begin(), asked.end());
    return asked;
}

QList<int> rowsOf(const QList<MemberCard *> &cards)
{
    QList<int> rows;
    for (const MemberCard *card : cards)
        rows.append(card->index());
    return rows;
}

// isVisible() is false as well when a parent is hidden, so a spinner in a hidden page does not
// count.
bool anySpinnerVisible(const QWidget *root)
{
    for (const Spinner *spinner : root->findChildren<Spinner *>())
        if (spinner->isVisible())
            return true;
    return false;
}

} // namespace

// QtTest runs init() and cleanup() around each test function and, where a _data slot supplies
// rows, around each row. No scripted answer or recorded request carries over from one to the next.
class TestMemberList final : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before the first test, on the application object that QTEST_MAIN creates.
    void initTestCase() { MyApp::configure(*qApp); }

    void init()
    {
        // The server comes first because the scope needs its address. The token store is installed
        // anew as well, so a failure set by one test is gone in the next.
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_store = installFakeTokenStore(QStringLiteral("manager-token"));
    }
    void cleanup()
    {
        // The base URL is released while the server it names still exists, the reverse of init().
        m_baseUrl.reset();
        m_server.reset();
    }

    void selectReportsTheMember_data()
    {
        // Column names and types have to match the QFETCH lines of the test, which look them up by
        // name at run time.
        QTest::addColumn<int>("card");
        QTest::addColumn<QString>("memberId");
        QTest::addColumn<QByteArray>("picturePath");
        QTest::addColumn<bool>("hasPicture");
        QTest::addColumn<QStringList>("values");

        QTest::newRow("member with a picture") << 0 << QStringLiteral("A1") << QByteArray("/member/Profile/A1") << true
                                               << QStringList{QStringLiteral("A1"), QStringLiteral("1960/01/02"),
                                                              QStringLiteral("男"), QStringLiteral("2")};
        // A missing id becomes "--" everywhere: in the card's text, in the picture path and in
        // what the callback receives. A null birth date shows as "--/--/--".
        QTest::newRow("member without an id")
            << 1 << QStringLiteral("--") << QByteArray("/member/Profile/--") << false
            << QStringList{QStringLiteral("--"), QStringLiteral("--/--/--"), QStringLiteral("女"), QStringLiteral("0")};
    }
    void selectReportsTheMember()
    {
        QFETCH(int, card);
        QFETCH(QString, memberId);
        QFETCH(QByteArray, picturePath);
        QFETCH(bool, hasPicture);
        QFETCH(QStringList, values);
        m_server->on("POST", "/manager/MemberList", Answer::json(kRoster));
        // Only A1 has a scripted picture. The path of the member without an id is left to the
        // server's default refusal, which leads to the fallback avatar.
        m_server->on("GET", "/member/Profile/A1", Answer::text(redPng(), 200, "image/png"));

        // Declared before the list, so it outlives the widget whose callback writes to it through
        // a reference.
        QStringList opened;
        MemberListWidget list([&opened](const QString &id) { opened.append(id); });
        list.resize(900, 800);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QTRY_VERIFY(!list.isLoading());
        const QList<MemberCard *> cards = list.findChildren<MemberCard *>();
        QCOMPARE(cards.size(), 2);
        MemberCard *shown = cards.at(card);
        QCOMPARE(texts(shown, QStringLiteral("infoValue")), values);

        QTRY_VERIFY(!shown->picture()->isLoading());
        // value(0) yields an empty record when no request was made, so the comparison fails
        // instead of reading past the end of the list.
        QCOMPARE(m_server->requestsTo(picturePath).value(0).target, picturePath);
        if (hasPicture)
            QCOMPARE(shown->picture()->image().pixelColor(4, 4), QColor(Qt::red));
        else
            QCOMPARE(shown->picture()->image(), QImage(QStringLiteral(":/assets/images/avatar.png")));

        QVERIFY(opened.isEmpty());
        // The click is delivered before mouseClick() returns, so the callback's result can be
        // compared at once.
        QTest::mouseClick(shown->findChild<QPushButton *>(QStringLiteral("selectButton")), Qt::LeftButton);
        QCOMPARE(opened, QStringList{memberId});
    }

    // A successful empty roster and a refusal have to look the same to the user, hence one test
    // for both.
    void nothingToListShowsAnEmptyPage_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::newRow("empty roster") << Answer::json("[]");
        QTest::newRow("refused") << Answer::json(R"({"detail":"not signed in"})", 401);
    }
    void nothingToListShowsAnEmptyPage()
    {
        QFETCH(Answer, answer);
        // Holds the answer back so that the loading state can still be seen after the window is
        // exposed.
        m_server->on("POST", "/manager/MemberList", answer.withDelay(150));

        MemberListWidget list({});
        list.resize(900, 800);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QVERIFY(list.isLoading());
        QVERIFY(anySpinnerVisible(&list));

        QTRY_VERIFY(!list.isLoading());
        QTRY_VERIFY(!anySpinnerVisible(&list));
        // An object discarded with deleteLater() is still found by findChildren() until its
        // deferred delete runs, so those deletes are forced before counting.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(list.findChildren<MemberCard *>().isEmpty());
        QVERIFY(list.findChildren<QLabel *>().isEmpty()); // no message either
        QVERIFY(list.findChild<QWidget *>(QStringLiteral("memberList"))->isVisible());
        // Exactly one request: a refusal is not retried.
        QCOMPARE(m_server->requestsTo("/manager/MemberList").size(), 1);
    }

    // A long roster: cards exist for the rows in view only, pictures are asked for only for them, and a member
    // scrolled away and back shows the picture fetched the first time.
    void onlyTheRowsInViewAreBuiltAndFetched()
    {
        constexpr int kCount = 300;
        m_server->on("POST", "/manager/MemberList", Answer::json(longRoster(kCount)));
        for (int i = 0; i < kCount; ++i)
            m_server->on("GET", pictureOf(i), Answer::text(redPng(), 200, "image/png"));

        MemberListWidget list({});
        list.resize(900, 800);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QTRY_VERIFY(!list.isLoading());
        MemberListView *view = list.listView();
        // Integer division counts the whole rows and the 1 adds the cut one. With a pitch of 210,
        // 800 / 210 is 3, so 4 cards are in view. This holds as long as the pitch does not divide
        // 800 evenly.
        const int perView = 800 / view->rowPitch() + 1; // a row cut at the bottom counts
        QCOMPARE(rowsOf(view->visibleCards()).first(), 0);
        QCOMPARE(view->visibleCards().size(), perView);
        // Counts every card below the widget, in view or not, and leaves room for one more than
        // the view shows.
        QVERIFY(list.findChildren<MemberCard *>().size() <= perView + 1);
        // Waits for the last card in view. The earlier ones are expected to be done by then, as
        // the check of the first card's picture below does not wait again.
        QTRY_VERIFY(!view->visibleCards().last()->picture()->isLoading());
        QList<int> inView;
        for (int i = 0; i < perView; ++i)
            inView.append(i);
        QCOMPARE(picturesAsked(*m_server), inView);
        QCOMPARE(view->visibleCards().first()->picture()->image().pixelColor(4, 4), QColor(Qt::red));

        // The bottom: the last member's card, its texts, its picture; still only a screenful of cards.
        QScrollBar *bar = view->verticalScrollBar();
        // The view swaps its cards during this call, so the cards are looked up again afterwards
        // instead of using pointers from before the scroll.
        bar->setValue(bar->maximum());
        MemberCard *last = view->visibleCards().last();
        QCOMPARE(last->index(), kCount - 1);
        QCOMPARE(last->findChild<QLabel *>(QStringLiteral("memberName"))->text(), QStringLiteral("成員299"));
        QCOMPARE(texts(last, QStringLiteral("infoValue")).first(), QStringLiteral("M0299"));
        QVERIFY(list.findChildren<MemberCard *>().size() <= perView + 1);
        QTRY_VERIFY(!last->picture()->isLoading());
        QVERIFY(picturesAsked(*m_server).contains(kCount - 1));
        QVERIFY(!picturesAsked(*m_server).contains(kCount / 2)); // jumped over: never asked for

        // Back at the top: the pictures come from the page, at once, without a new request.
        const int requestsBefore = m_server->requestCount();
        bar->setValue(0);
        // No waiting here on purpose: the event loop has not turned since the scroll, so a picture
        // that is already there cannot have come from a new answer.
        for (MemberCard *card : view->visibleCards()) {
            QVERIFY(!card->picture()->isLoading());
            QCOMPARE(card->picture()->image().pixelColor(4, 4), QColor(Qt::red));
        }
        // Gives a late request time to arrive before the count is compared.
        QTest::qWait(100);
        QCOMPARE(m_server->requestCount(), requestsBefore);
        QCOMPARE(m_server->requestsTo("/manager/MemberList").size(), 1);
    }

    // However many cards come into view at once, at most a handful of pictures are on their way together.
    void picturesComeAFewAtATime()
    {
        constexpr int kCount = 40;
        m_server->on("POST", "/manager/MemberList", Answer::json(longRoster(kCount)));
        // Each answer is held for 300 ms, so the 150 ms wait below ends while the first batch is
        // still out and a request over the limit would have shown up by then.
        for (int i = 0; i < kCount; ++i)
            m_server->on("GET", pictureOf(i), Answer::json("{}", 404).withDelay(300));

        MemberListWidget list({});
        list.resize(900, 2000); // ten cards in view
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QTRY_VERIFY(!list.isLoading());
        // A precondition of the test: with fewer cards than the limit, the limit would not be put
        // to use.
        QVERIFY(list.listView()->visibleCards().size() > MemberPictures::kMaxInFlight);
        QTRY_COMPARE(picturesAsked(*m_server).size(), MemberPictures::kMaxInFlight);
        QTest::qWait(150);
        QCOMPARE(picturesAsked(*m_server).size(), MemberPictures::kMaxInFlight); // the first still on their way
        QCOMPARE(list.pictures()->inFlight(), MemberPictures::kMaxInFlight);
        for (MemberCard *card : list.listView()->visibleCards())
            QVERIFY(card->picture()->isLoading());

        // As they answer, the rest of the view follows; nothing beyond it is asked for.
        const int shown = static_cast<int>(list.listView()->visibleCards().size());
        // Pictures follow in rounds of about 300 ms. If the limit were 4, ten cards would need
        // three rounds, about 900 ms, so 5 seconds leaves ample room.
        QTRY_VERIFY_WITH_TIMEOUT(!list.listView()->visibleCards().last()->picture()->isLoading(), 5000);
        QCOMPARE(picturesAsked(*m_server).size(), shown);
        QCOMPARE(list.listView()->visibleCards().last()->picture()->image(),
                 QImage(QStringLiteral(":/assets/images/avatar.png")));
    }

    // Tab and Shift+Tab walk the "選擇" buttons through the whole roster, scrolling along; Space opens the member.
    void keyboardWalksTheWholeRoster()
    {
        constexpr int kCount = 30;
        m_server->on("POST", "/manager/MemberList", Answer::json(longRoster(kCount)));
        QStringList opened;
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // Qt's default tab order follows the order of creation, so the two buttons have to be
        // created around the list.
        auto *before = new QPushButton(QStringLiteral("before"), &window);
        auto *list = new MemberListWidget([&opened](const QString &id) { opened.append(id); }, &window);
        auto *after = new QPushButton(QStringLiteral("after"), &window);
        layout->addWidget(before);
        layout->addWidget(list);
        layout->addWidget(after);
        window.resize(900, 700);
        window.show();
        // Waits for an active window, not just an exposed one, since focusWidget() reports a
        // widget only while the application has keyboard focus.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTRY_VERIFY(!list->isLoading());
        MemberListView *view = list->listView();

        before->setFocus(Qt::TabFocusReason);
        QTest::keyClick(before, Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), view->cardForRow(0)->selectButton());
        for (int row = 1; row < kCount; ++row) {
            // The key goes to whatever holds the focus at that moment, so each step depends on the
            // one before it. The card is looked up after the key press because its row may have
            // had no card until then.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            MemberCard *card = view->cardForRow(row);
            QVERIFY2(card && QApplication::focusWidget() == card->selectButton(), qPrintable(QString::number(row)));
            // The card's geometry is relative to its parent, so this comparison relies on the
            // cards being placed in viewport coordinates.
            QVERIFY(view->viewport()->rect().contains(card->geometry())); // scrolled into view, whole
        }
        // Past the last row, Tab leaves the list and does not wrap around to the first.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), after);

        // Entering backwards lands on the last row, whatever was in view before.
        QTest::keyClick(after, Qt::Key_Backtab);
        QTRY_COMPARE(QApplication::focusWidget(), view->cardForRow(kCount - 1)->selectButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), view->cardForRow(kCount - 2)->selectButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(opened, QStringList{QStringLiteral("M0028")});

        // The focused card stays with its member while the view scrolls away and back.
        view->verticalScrollBar()->setValue(0);
        // Row 28 is far out of view now, yet its card has to exist still: destroying it or giving
        // it to another row would lose the keyboard focus or move it to another member.
        QCOMPARE(view->cardForRow(kCount - 2)->selectButton(), QApplication::focusWidget());
    }

    // Names too long for the card end in "…" and show whole in a tooltip and to screen readers; the picture
    // circle is named after the member.
    void longNamesAreElided()
    {
        const QString name = QStringLiteral("王").repeated(30);
        m_server->on("POST", "/manager/MemberList",
                     Answer::json(QStringLiteral(R"([{"id":"A1","sex":"男","name":"%1","birthdate":"19600102",)"
                                                 R"("record_count":2}])")
                                      .arg(name)
                                      .toUtf8()));
        MemberListWidget list({});
        list.resize(900, 800);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QTRY_VERIFY(!list.isLoading());
        // value(0) gives a null pointer when no card is in view, which the next check reports.
        MemberCard *card = list.listView()->visibleCards().value(0);
        QVERIFY(card);
        // The card is 500 wide although the list has 900, so the name runs out of room however
        // wide the window is.
        QCOMPARE(card->width(), 500);
        auto *label = card->findChild<ElidedLabel *>(QStringLiteral("memberName"));
        QVERIFY(label->isElided());
        QVERIFY(label->shownText().endsWith(QStringLiteral("…")));
        QVERIFY(label->fontMetrics().horizontalAdvance(label->shownText()) <= label->width());
        QCOMPARE(label->toolTip(), name);
        // The button keeps its place and its whole label.
        QPushButton *select = card->selectButton();
        // QRect::right() is the last column inside the rectangle, so a button that directly
        // follows the label passes.
        QVERIFY(select->geometry().left() >= label->geometry().right());
        QCOMPARE(select->width(), select->sizeHint().width());
        QCOMPARE(card->picture()->accessibleName(), name);
    }

    // Spinners animate only while on screen: the cards' picture spinners in a scroll area stop when scrolled away
    // and go on when scrolled back.
    void spinnersAnimateOnlyOnScreen()
    {
        QScrollArea area;
        auto *column = new QWidget;
        auto *layout = new QVBoxLayout(column);
        auto *top = new Spinner(Qt::white, 36);
        layout->addWidget(top);
        // The gap is ten times the height of the area, so the two spinners cannot be on screen
        // together.
        layout->addSpacing(3000);
        auto *bottom = new Spinner(Qt::white, 36);
        layout->addWidget(bottom);
        // The area takes ownership of the column and with it both spinners. The layout has to be
        // filled before this call, or the column would have no size to scroll.
        area.setWidget(column);
        area.resize(300, 300);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QTRY_VERIFY(!bottom->isAnimating());
        QVERIFY(top->isAnimating());

        area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
        // Scrolling may take effect on a spinner some turns of the event loop later, so these
        // checks wait.
        QTRY_VERIFY(bottom->isAnimating());
        QTRY_VERIFY(!top->isAnimating());
        area.verticalScrollBar()->setValue(0);
        QTRY_VERIFY(top->isAnimating());

        // Hide events are delivered inside hide(), so a spinner has to stop by the time the call
        // returns; no waiting here.
        top->hide();
        QVERIFY(!top->isAnimating());
        area.hide();
        QVERIFY(!bottom->isAnimating());
    }

    void tokenStoreFailureIsPrinted()
    {
        // Set before the list is built, because the list begins loading without being shown. The
        // capture also has to exist by then to catch the message.
        m_store->loadFailure = FakeTokenStoreState::Failure::Error;
        const DiagnosticsCapture console;

        MemberListWidget list({});
        QTRY_VERIFY(!list.isLoading());
        QCOMPARE(console.lines(), QStringList{QStringLiteral("Error fetching data: fake credential store failed")});
        QVERIFY(list.findChildren<MemberCard *>().isEmpty());
        // Without a token the roster request is not sent at all.
        QCOMPARE(m_server->requestCount(), 0);
    }

private:
    std::unique_ptr<FakeServer> m_server;
    // Declared after the server, so it is destroyed before it even if cleanup() did not run.
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::shared_ptr<FakeTokenStoreState> m_store;
};

// Supplies main() with a QApplication. The moc file is included below because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_MAIN(TestMemberList)
#include "test_member_list.moc"
