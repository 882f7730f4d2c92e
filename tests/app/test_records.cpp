#include "fake_server.h"
#include "test_support.h"

#include "cards/brain_viewer_card.h"
#include "cards/custom_card.h"
#include "cards/select_record_card.h"
#include "my_app.h"
#include "runtime/platform.h"
#include "screens/member_screen.h"
#include "ui/colors.h"
#include "ui/press_hold_button.h"
#include "ui/spinner.h"
#include "ui/workspace_frame.h"
#include "widgets/records_widget.h"
#include "widgets/slice_viewer.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace testsupport;

namespace {

// Three records: a full one, one with a score of 0 and no date, one with a score of "--".
const QByteArray kRecords = R"json([
  {"date":"20240315","brain_age":72.4,"actual_age":70,"MMSE_score":"27","risk_score":"MCI(輕度認知障礙)"},
  {"date":null,"brain_age":67.0,"actual_age":66,"MMSE_score":0,"risk_score":"Normal"},
  {"date":"20230102","brain_age":80,"actual_age":79,"risk_score":""}
])json";

// One axial slice per record, grey as its record number, so a viewer shows whose slices it holds.
QByteArray sliceAnswer(int recordNumber)
{
    QImage image(2, 2, QImage::Format_Grayscale8);
    image.fill(QColor(recordNumber, recordNumber, recordNumber));
    return R"({"axial":[")" + pngOf(image).toBase64() + R"("]})";
}

// count axial and four coronal slices, axial image i grey i.
QByteArray sliceAnswerOf(int count)
{
    QStringList axial;
    for (int i = 0; i < count; ++i) {
        QImage image(2, 2, QImage::Format_Grayscale8);
        image.fill(QColor(i, i, i));
        axial << QString::fromLatin1(pngOf(image).toBase64());
    }
    QImage grey(2, 2, QImage::Format_Grayscale8);
    grey.fill(Qt::gray);
    const QString coronal = QString::fromLatin1(pngOf(grey).toBase64());
    return QStringLiteral(R"({"axial":["%1"],"coronal":["%2","%2","%2","%2"]})")
        .arg(axial.join(QStringLiteral("\",\"")), coronal)
        .toUtf8();
}

QStringList tileLines(const CustomCard *tile)
{
    QStringList lines;
    for (const QLabel *label : tile->findChildren<QLabel *>())
        lines << label->text();
    return lines;
}

QList<int> stacked(const RecordsWidget &page)
{
    QList<int> positions;
    for (const BrainViewerCard *card : page.viewers())
        positions << card->recordIndex();
    return positions;
}

// The open viewers from top to bottom as laid out on screen.
QList<int> stackedOnScreen(const RecordsWidget &page)
{
    QList<BrainViewerCard *> cards = page.findChildren<BrainViewerCard *>();
    std::sort(cards.begin(), cards.end(), [](const QWidget *a, const QWidget *b) { return a->y() < b->y(); });
    QList<int> positions;
    for (const BrainViewerCard *card : cards)
        positions << card->recordIndex();
    return positions;
}

} // namespace

class TestRecords final : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::unique_ptr<QTemporaryDir> m_temp;

    std::unique_ptr<RecordsWidget> openPage()
    {
        auto page = std::make_unique<RecordsWidget>(QStringLiteral("M01"));
        page->resize(1000, 900);
        page->show();
        if (!QTest::qWaitForWindowExposed(page.get()))
            qWarning("the page was not exposed");
        return page;
    }

    static void pickAndChoose(RecordsWidget &page, int position)
    {
        SelectRecordCard *picker = page.picker();
        QTest::mouseClick(picker->tiles().at(position), Qt::LeftButton);
        QTest::mouseClick(picker->selectButton(), Qt::LeftButton);
        QApplication::processEvents(); // lays the stack out
    }

private slots:
    void initTestCase() { MyApp::configure(*qApp); }

    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        installFakeTokenStore(QStringLiteral("member-token"));
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
        platform::setTemporaryDirectoryLookup([path = m_temp->path()] { return path; });
        for (int number = 1; number <= 3; ++number)
            m_server->on("GET", "/ai/slice/all/M01/" + QByteArray::number(number), Answer::json(sliceAnswer(number)));
    }
    void cleanup()
    {
        platform::setTemporaryDirectoryLookup({});
        m_temp.reset();
        m_baseUrl.reset();
        m_server.reset();
    }

    void tilesShowTheRecords()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords).withDelay(200));
        auto page = openPage();
        SelectRecordCard *picker = page->picker();
        QCOMPARE(picker->findChild<QLabel *>(QStringLiteral("recordsTitle"))->text(), QStringLiteral("選擇紀錄"));
        QVERIFY(picker->isLoading());
        QVERIFY(picker->findChild<Spinner *>()->isVisible());
        QCOMPARE(picker->selectButton()->text(), QStringLiteral("選擇"));
        QCOMPARE(picker->selectButton()->width(), 200);

        QTRY_VERIFY(!picker->isLoading());
        QCOMPARE(m_server->requestsTo("/member/RecordsList").size(), 1);
        QCOMPARE(m_server->requestsTo("/member/RecordsList").first().rawQuery, QByteArray("member_id=M01"));
        const QList<CustomCard *> tiles = picker->tiles();
        QCOMPARE(tiles.size(), 3);
        QCOMPARE(tileLines(tiles.at(0)),
                 (QStringList{QStringLiteral("2024年03月15日"), QStringLiteral("認知測驗分數 : 27"),
                              QStringLiteral("實際年齡 : 70 歲"), QStringLiteral("腦部年齡 : 72.4歲"),
                              QStringLiteral("失智症評估 : MCI(輕度認知障礙)")}));
        QCOMPARE(tileLines(tiles.at(1)),
                 (QStringList{QStringLiteral("--年--月--日"), QStringLiteral("認知測驗分數 : --"),
                              QStringLiteral("實際年齡 : 66 歲"), QStringLiteral("腦部年齡 : 67.0歲"),
                              QStringLiteral("失智症評估 : Normal")}));
        QCOMPARE(tileLines(tiles.at(2)).at(1), QStringLiteral("認知測驗分數 : --"));
        QCOMPARE(tileLines(tiles.at(2)).at(4), QStringLiteral("失智症評估 : --"));

        // Three columns, gaps of 10, tiles 1.7 times as wide as high.
        QApplication::processEvents();
        const QRect first = tiles.at(0)->geometry();
        const QRect second = tiles.at(1)->geometry();
        const QRect third = tiles.at(2)->geometry();
        QCOMPARE(second.y(), first.y());
        QCOMPARE(third.y(), first.y());
        QCOMPARE(second.x() - first.right() - 1, 10);
        QCOMPARE(third.x() - second.right() - 1, 10);
        QVERIFY2(qAbs(first.width() - 1.7 * first.height()) <= 2.0,
                 qPrintable(QStringLiteral("%1 x %2").arg(first.width()).arg(first.height())));
        QVERIFY(!picker->findChild<Spinner *>() || !picker->findChild<Spinner *>()->isVisible());
    }

    void fourthTileStartsTheSecondRow()
    {
        m_server->on("POST", "/member/RecordsList",
                     Answer::json(R"([{"date":"20240101"},{"date":"20240102"},{"date":"20240103"},)"
                                  R"({"date":"20240104"}])"));
        auto page = openPage();
        QTRY_COMPARE(page->picker()->tiles().size(), 4);
        QApplication::processEvents();
        const QRect first = page->picker()->tiles().at(0)->geometry();
        const QRect fourth = page->picker()->tiles().at(3)->geometry();
        QCOMPARE(fourth.x(), first.x());
        QCOMPARE(fourth.y() - first.bottom() - 1, 10);
    }

    // Picking outlines one tile; "選擇" opens nothing before a pick and at most one viewer per record.
    void pickingAndChoosing()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        auto page = openPage();
        SelectRecordCard *picker = page->picker();
        QTRY_COMPARE(picker->tiles().size(), 3);

        QTest::mouseClick(picker->selectButton(), Qt::LeftButton);
        QVERIFY(page->viewers().isEmpty());

        QTest::mouseClick(picker->tiles().at(2), Qt::LeftButton);
        QCOMPARE(picker->selectedIndex(), 2);
        QCOMPARE(picker->tiles().at(2)->style().borderColor, QColor(Qt::white));
        QCOMPARE(picker->tiles().at(0)->style().borderColor, QColor(Qt::transparent));
        // A tap on a tile's text picks it as well; tapping the picked tile keeps it picked.
        QTest::mouseClick(picker->tiles().at(1)->findChild<QLabel *>(QStringLiteral("tileRisk")), Qt::LeftButton);
        QCOMPARE(picker->selectedIndex(), 1);
        QTest::mouseClick(picker->tiles().at(2), Qt::LeftButton);
        QTest::mouseClick(picker->tiles().at(2), Qt::LeftButton);
        QCOMPARE(picker->selectedIndex(), 2);
        QCOMPARE(picker->tiles().at(1)->style().borderColor, QColor(Qt::transparent));

        QTest::mouseClick(picker->selectButton(), Qt::LeftButton);
        QTest::mouseClick(picker->selectButton(), Qt::LeftButton);
        QCOMPARE(stacked(*page), QList<int>{2});
        QCOMPARE(picker->selectedIndex(), 2); // "選擇" keeps the pick
        BrainViewerCard *viewer = page->viewers().first();
        QTRY_VERIFY(viewer->state().isLoaded());
        QCOMPARE(m_server->requestsTo("/ai/slice/all/M01/3").size(), 1); // position 2 is record number 3
        QCOMPARE(viewer->viewer(QStringLiteral("axial"))->square()->image()->pixelColor(0, 0).red(), 3);
    }

    // The grid is one tab stop: arrows, Home and End pick without wrapping, Enter opens the picked record, and the
    // picked tile is outlined in the accent colour while the keyboard is there.
    void pickingByKeyboard()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        auto page = openPage();
        SelectRecordCard *picker = page->picker();
        QTRY_COMPARE(picker->tiles().size(), 3);
        QWidget *grid = picker->findChild<QWidget *>(QStringLiteral("recordGrid"));
        QVERIFY(grid);
        grid->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(grid->hasFocus());

        const struct {
            Qt::Key key;
            int picked;
        } steps[] = {{Qt::Key_Left, 0}, {Qt::Key_Left, 0},  {Qt::Key_Right, 1}, {Qt::Key_Down, 1},
                     {Qt::Key_End, 2},  {Qt::Key_Right, 2}, {Qt::Key_Home, 0},  {Qt::Key_Right, 1}};
        for (const auto &step : steps) {
            QTest::keyClick(grid, step.key);
            QCOMPARE(picker->selectedIndex(), step.picked);
        }
        QCOMPARE(picker->tiles().at(1)->style().borderColor, colors::accent);
        QCOMPARE(picker->tiles().at(0)->style().borderColor, QColor(Qt::transparent));
        QTest::keyClick(grid, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), picker->selectButton()); // the grid comes before "選擇"
        QCOMPARE(picker->tiles().at(1)->style().borderColor, QColor(Qt::white));

        grid->setFocus(Qt::BacktabFocusReason);
        QTest::keyClick(grid, Qt::Key_Return);
        QCOMPARE(stacked(*page), QList<int>{1});
    }

    void noRecords_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::newRow("empty list") << Answer::json("[]");
        QTest::newRow("refused") << Answer::json("{}", 500);
    }
    void noRecords()
    {
        QFETCH(Answer, answer);
        m_server->on("POST", "/member/RecordsList", answer);
        auto page = openPage();
        QTRY_VERIFY(!page->picker()->isLoading());
        QVERIFY(page->picker()->tiles().isEmpty());
        QTest::mouseClick(page->picker()->selectButton(), Qt::LeftButton);
        QVERIFY(page->viewers().isEmpty());
        QVERIFY(page->picker()->selectButton()->isVisible());
    }

    // Newest first under the picker; closing the middle of three leaves the others with their own state.
    void stackingAndClosing()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        auto page = openPage();
        QTRY_COMPARE(page->picker()->tiles().size(), 3);

        // Each opened once the one before has loaded (see twoViewersLoadingAtOnce).
        pickAndChoose(*page, 0);
        QTRY_VERIFY(page->viewers().first()->state().isLoaded());
        pickAndChoose(*page, 2);
        QCOMPARE(stacked(*page), (QList<int>{2, 0}));
        QTRY_VERIFY(page->viewers().first()->state().isLoaded());
        pickAndChoose(*page, 1);
        QCOMPARE(stacked(*page), (QList<int>{1, 2, 0}));
        QTRY_COMPARE(stackedOnScreen(*page), (QList<int>{1, 2, 0}));
        const QList<BrainViewerCard *> cards = page->viewers();
        QTRY_VERIFY(cards.first()->state().isLoaded());

        // Under the picker with gaps of 18.
        const auto top = [&page](QWidget *w) { return w->mapTo(page.get(), QPoint()).y(); };
        QCOMPARE(top(cards.at(0)) - (top(page->picker()) + page->picker()->height()), 18);
        QCOMPARE(top(cards.at(1)) - (top(cards.at(0)) + cards.at(0)->height()), 18);

        // The middle one (record 3) is closed; the others keep their switch and slices.
        cards.at(0)->heatMapSwitch()->click();
        cards.at(1)->closeButton()->click();
        QCOMPARE(stacked(*page), (QList<int>{1, 0}));
        QTRY_COMPARE(page->findChildren<BrainViewerCard *>().size(), 2);
        QCOMPARE(page->viewers().at(0), cards.at(0));
        QCOMPARE(page->viewers().at(1), cards.at(2));
        QVERIFY(cards.at(0)->state().showHeatMap());
        QCOMPARE(cards.at(2)->viewer(QStringLiteral("axial"))->square()->image()->pixelColor(0, 0).red(), 1);
        QTRY_COMPARE(stackedOnScreen(*page), (QList<int>{1, 0}));

        // Opened again: a new viewer on top, which downloads again.
        pickAndChoose(*page, 2);
        QCOMPARE(stacked(*page), (QList<int>{2, 1, 0}));
        QTRY_VERIFY(page->viewers().first()->state().isLoaded());
        QCOMPARE(m_server->requestsTo("/ai/slice/all/M01/3").size(), 2);
        QCOMPARE(m_server->requestsTo("/member/RecordsList").size(), 1); // the records are fetched once
    }

    // The viewer in the member workspace at the smallest window and a common one: no sideways scrolling, the
    // squares shrink where three of 230 do not fit and keep 230 where they do.
    void viewerFitsThePage_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<bool>("fullSize");
        QTest::newRow("1024 x 640") << QSize(1024, 640) << false;
        QTest::newRow("1600 x 900") << QSize(1600, 900) << true;
    }
    void viewerFitsThePage()
    {
        QFETCH(QSize, window);
        QFETCH(bool, fullSize);
        m_server->on("POST", "/member/Info", Answer::json(R"({"id":"M01","name":"王小明","record_count":3})"));
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        m_server->on("GET", "/ai/slice/all/M01/1", Answer::json(sliceAnswerOf(40)));
        MemberScreen screen(QStringLiteral("M01"));
        screen.resize(window);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        screen.onMenuTap(1);
        auto *page = qobject_cast<RecordsWidget *>(screen.frame()->page());
        QVERIFY(page);
        QTRY_COMPARE(page->picker()->tiles().size(), 3);
        pickAndChoose(*page, 0);
        BrainViewerCard *card = page->viewers().first();
        QTRY_VERIFY(card->state().isLoaded());
        QApplication::processEvents();

        auto *scroll = page->findChild<QScrollArea *>(QStringLiteral("recordsScroll"));
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());
        QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
        const int side = card->viewer(QStringLiteral("axial"))->square()->width();
        for (const QString &plane : {QStringLiteral("axial"), QStringLiteral("coronal"), QStringLiteral("sagittal")})
            QCOMPARE(card->viewer(plane)->square()->size(), QSize(side, side));
        if (fullSize) {
            QCOMPARE(side, 230);
        } else {
            QVERIFY2(side < 230 && side >= 150, qPrintable(QString::number(side)));
        }
        // The card, the sagittal plus and the close button lie within the page's width.
        const auto right = [scroll](QWidget *w) { return w->mapTo(scroll->viewport(), QPoint(w->width(), 0)).x(); };
        QVERIFY(right(card) <= scroll->viewport()->width());
        QVERIFY(right(card->viewer(QStringLiteral("sagittal"))->plusButton()) <= scroll->viewport()->width());
        QVERIFY(right(card->closeButton()) <= scroll->viewport()->width());
        QVERIFY(card->viewer(QStringLiteral("sagittal"))->plusButton()->mapTo(scroll->viewport(), QPoint()).x() > 0);
    }

    // Two viewers, each linked or not, of records with equal or different numbers of axial slices: a step in one
    // moves the same plane of the other when both are linked, to the same index or the same fraction of the way.
    void linkedStepping_data()
    {
        QTest::addColumn<int>("countA"); // record 1, opened first
        QTest::addColumn<int>("countB"); // record 2
        QTest::addColumn<bool>("linkA");
        QTest::addColumn<bool>("linkB");
        QTest::addColumn<int>("followedB"); // B's axial after three steps forward on A (from its middle)
        QTest::addColumn<int>("followedA"); // A's axial after then one step back on B

        QTest::newRow("equal counts") << 40 << 40 << true << true << 23 << 22;
        QTest::newRow("different counts") << 40 << 20 << true << true << 11 << 21;
        QTest::newRow("more slices in the other") << 20 << 61 << true << true << 41 << 13;
        QTest::newRow("the other not linked") << 40 << 40 << true << false << 20 << 23;
        QTest::newRow("the mover not linked") << 40 << 40 << false << true << 20 << 23;
        QTest::newRow("neither linked") << 40 << 20 << false << false << 10 << 23;
    }
    void linkedStepping()
    {
        QFETCH(int, countA);
        QFETCH(int, countB);
        QFETCH(bool, linkA);
        QFETCH(bool, linkB);
        QFETCH(int, followedB);
        QFETCH(int, followedA);
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        m_server->on("GET", "/ai/slice/all/M01/1", Answer::json(sliceAnswerOf(countA)));
        m_server->on("GET", "/ai/slice/all/M01/2", Answer::json(sliceAnswerOf(countB)));
        auto page = openPage();
        QTRY_COMPARE(page->picker()->tiles().size(), 3);
        pickAndChoose(*page, 0);
        BrainViewerCard *a = page->viewers().first();
        QVERIFY(a->linkToggle()->isHidden()); // alone on the page: nothing to link with
        QTRY_VERIFY(a->state().isLoaded());
        pickAndChoose(*page, 1);
        BrainViewerCard *b = page->viewers().first();
        QTRY_VERIFY(b->state().isLoaded());
        QVERIFY(a->linkToggle()->isVisible());
        QVERIFY(b->linkToggle()->isVisible());
        if (linkA)
            QTest::mouseClick(a->linkToggle(), Qt::LeftButton);
        if (linkB)
            QTest::mouseClick(b->linkToggle(), Qt::LeftButton);
        QCOMPARE(a->state().isLinked(), linkA);

        const QString axial = QStringLiteral("axial");
        const int startA = a->state().index(axial);
        for (int i = 0; i < 3; ++i)
            a->viewer(axial)->plusButton()->click();
        QCOMPARE(a->state().index(axial), startA + 3);
        QCOMPARE(b->state().index(axial), followedB);
        QCOMPARE(b->viewer(axial)->indexLabel()->text(), QString::number(followedB));
        QCOMPARE(b->viewer(axial)->square()->image()->pixelColor(0, 0).red(), followedB);
        QCOMPARE(b->state().index(QStringLiteral("coronal")), 2); // only the moved plane follows

        QTest::mouseClick(b->viewer(axial)->square(), Qt::LeftButton);
        QTest::keyClick(b->viewer(axial)->square(), Qt::Key_Up);
        QCOMPARE(a->state().index(axial), followedA);

        // One viewer left: no link on offer, and it moves alone.
        a->closeButton()->click();
        QTRY_COMPARE(page->findChildren<BrainViewerCard *>().size(), 1);
        QVERIFY(b->linkToggle()->isHidden());
        QVERIFY(!b->state().isLinked());
    }

    // Three viewers whose slices are prepared at the same time: each preparation waits on the thread pool for its
    // images, which once took every thread of a two-core machine and waited forever.
    void threeViewersLoadingAtOnce()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        auto page = openPage();
        QTRY_COMPARE(page->picker()->tiles().size(), 3);
        pickAndChoose(*page, 0);
        pickAndChoose(*page, 1);
        pickAndChoose(*page, 2);
        for (BrainViewerCard *card : page->viewers())
            QTRY_VERIFY(card->state().isLoaded());
    }

    // The page discarded before the list answers: the answer is dropped.
    void lateAnswerIsDropped()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords).withDelay(200));
        const DiagnosticsCapture console;
        auto page = openPage();
        QVERIFY(m_server->waitForRequests(1));
        page.reset();
        QTest::qWait(400);
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.joined()));
    }

    // The page discarded with viewers loading and one auto-stepping.
    void discardedWithOpenViewers()
    {
        m_server->on("POST", "/member/RecordsList", Answer::json(kRecords));
        m_server->on("GET", "/ai/slice/all/M01/1", Answer::json(sliceAnswer(1)).withDelay(300));
        auto page = openPage();
        QTRY_COMPARE(page->picker()->tiles().size(), 3);
        pickAndChoose(*page, 2);
        BrainViewerCard *loaded = page->viewers().at(0);
        QTRY_VERIFY(loaded->state().isLoaded());
        pickAndChoose(*page, 0);
        QVERIFY(m_server->waitForRequests(3)); // the list and both downloads
        QTest::mousePress(loaded->viewer(QStringLiteral("axial"))->plusButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(loaded->isAutoStepping(), 5000);
        page.reset();
        QTest::qWait(500);
    }
};

QTEST_MAIN(TestRecords)
#include "test_records.moc"
