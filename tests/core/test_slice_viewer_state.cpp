/*
 * Checks the texts, index arithmetic and state behind a viewer that steps through brain slices in
 * three planes. The free functions are tested with tables of rows, while SliceViewerState and
 * OpenViewers are driven through sequences of calls whose order matters, such as asking for images
 * before and after install. The sliceSet helper builds image lists in which the colour of an image
 * encodes its list and position, so a test can prove which one came back. Each test makes its own
 * objects, so nothing carries over between tests or rows.
 */
#include "logic/slice_viewer_state.h"

#include <QTest>

using namespace logic;

// Needed for the table columns of these types, whose values travel in a QVariant.
Q_DECLARE_METATYPE(logic::PlaneMove)
Q_DECLARE_METATYPE(RecordModel)

namespace {

// All seven arguments are strings, so the compiler won't notice two that are swapped; keep the
// order date, score, ages, risk.
RecordModel record(QString year, QString month, QString day, QString mmse, QString actualAge, QString brainAge,
                   QString risk)
{
    RecordModel r;
    r.year = std::move(year);
    r.month = std::move(month);
    r.day = std::move(day);
    r.mmseScore = std::move(mmse);
    r.actualAge = std::move(actualAge);
    r.brainAge = std::move(brainAge);
    r.riskScore = std::move(risk);
    return r;
}

// A slice set with count images per view, image i of a view filled with the grey value i, so a test can tell
// which one it got; heat-map images are red-tinted.
SliceSet sliceSet(int axial, int coronal, int sagittal, int heatAxial, int heatCoronal, int heatSagittal)
{
    SliceSet set;
    // This order must match SliceSet::viewKeys(), because the same v picks the count and the key:
    // the three plain views first, then their heat-maps.
    const QList<int> counts = {axial, coronal, sagittal, heatAxial, heatCoronal, heatSagittal};
    for (qsizetype v = 0; v < counts.size(); ++v) {
        const QString key = SliceSet::viewKeys().at(v);
        for (int i = 0; i < counts.at(v); ++i) {
            QImage image(1, 1, QImage::Format_RGB32);
            // The number is used as a colour channel, so a view can have at most 256 images here.
            // Plain image 5 is (5, 5, 5) and heat-map image 5 is (255, 5, 5).
            image.fill(v < 3 ? QColor(i, i, i) : QColor(255, i, i));
            // Images are appended in rising order, so an image's position in its list equals the
            // number in its colour.
            set.append(key, key + QStringLiteral("_%1.png").arg(i), image);
        }
    }
    return set;
}

} // namespace

// Qt Test calls the private slots as tests, except that a slot ending in _data only supplies the
// rows for its partner.
class TestSliceViewerState final : public QObject {
    Q_OBJECT
private slots:
    void tileTexts_data()
    {
        QTest::addColumn<RecordModel>("record");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("full record") << record(QStringLiteral("2024"), QStringLiteral("03"), QStringLiteral("15"),
                                               QStringLiteral("27"), QStringLiteral("70"), QStringLiteral("72.4"),
                                               QStringLiteral("MCI(輕度認知障礙)"))
                                     << QStringList{
                                            QStringLiteral("2024年03月15日"), QStringLiteral("認知測驗分數 : 27"),
                                            QStringLiteral("實際年齡 : 70 歲"), QStringLiteral("腦部年齡 : 72.4歲"),
                                            QStringLiteral("失智症評估 : MCI(輕度認知障礙)")};
        // A score of 0 reads as --, the same as a missing value, while the units and date marks
        // stay in place around the dashes.
        QTest::newRow("score 0 and missing values")
            << record(QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("0"),
                      QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("--"))
            << QStringList{QStringLiteral("--年--月--日"), QStringLiteral("認知測驗分數 : --"),
                           QStringLiteral("實際年齡 : -- 歲"), QStringLiteral("腦部年齡 : --歲"),
                           QStringLiteral("失智症評估 : --")};
        // Only the text 0 stands for "not taken"; other texts are shown as they came.
        QTest::newRow("score 0.0 and an empty score")
            << record(QStringLiteral("2023"), QStringLiteral("12"), QStringLiteral("01"), QStringLiteral("0.0"),
                      QString(), QString(), QStringLiteral("Normal"))
            << QStringList{QStringLiteral("2023年12月01日"), QStringLiteral("認知測驗分數 : 0.0"),
                           QStringLiteral("實際年齡 :  歲"), QStringLiteral("腦部年齡 : 歲"),
                           QStringLiteral("失智症評估 : Normal")};
    }
    void tileTexts()
    {
        QFETCH(RecordModel, record);
        QFETCH(QStringList, lines);
        // The whole list is compared, so the order of the lines is tested too: date, score, actual
        // age, brain age, assessment.
        QCOMPARE(recordTileTexts(record).lines(), lines);
    }

    void viewerHeader()
    {
        const RecordModel dated = record(QStringLiteral("2024"), QStringLiteral("03"), QStringLiteral("15"),
                                         QStringLiteral("0"), QStringLiteral("65"), QStringLiteral("67.2"), {});
        QCOMPARE(scanDate(dated), QStringLiteral("2024年03月15日"));
        QCOMPARE(viewerAgesLine(dated), QStringLiteral("實際年齡 / 腦部年齡: 65 / 67.2 歲"));
        // A record nobody filled in must still give complete lines with -- in every place, not
        // blanks.
        QCOMPARE(scanDate(RecordModel{}), QStringLiteral("--年--月--日"));
        QCOMPARE(viewerAgesLine(RecordModel{}), QStringLiteral("實際年齡 / 腦部年齡: -- / -- 歲"));
    }

    // The page's stack: opened in the order 0, 2, 1, shown newest first; a second open and a close of a
    // position not open change nothing; closing the middle leaves the others in their order.
    void openViewersStack()
    {
        OpenViewers viewers;
        QVERIFY(viewers.open(0));
        QVERIFY(viewers.open(2));
        // The refused open must also leave 0 where it was: the orders below would differ if it had
        // moved to the newest place.
        QVERIFY(!viewers.open(0));
        QVERIFY(viewers.open(1));
        QCOMPARE(viewers.openingOrder(), (QList<int>{0, 2, 1}));
        QCOMPARE(viewers.shownOrder(), (QList<int>{1, 2, 0}));

        // Positions are values, not places in the stack: 5 was never opened, and close(2) removes
        // viewer 2, which here sits between 1 and 0.
        QVERIFY(!viewers.close(5));
        QVERIFY(viewers.close(2));
        QCOMPARE(viewers.shownOrder(), (QList<int>{1, 0}));
        QVERIFY(!viewers.contains(2));
        QVERIFY(viewers.open(2)); // open again: now the newest
        QCOMPARE(viewers.shownOrder(), (QList<int>{2, 1, 0}));
    }

    void middleSlices_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("middle");
        // The middle is count / 2 in whole numbers: an even count takes the later of its two
        // middle slices, 40 giving 20, and an empty list gives 0.
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("one") << 1 << 0;
        QTest::newRow("two") << 2 << 1;
        QTest::newRow("three") << 3 << 1;
        QTest::newRow("40") << 40 << 20;
        QTest::newRow("41") << 41 << 20;
    }
    void middleSlices()
    {
        QFETCH(int, count);
        QFETCH(int, middle);
        QCOMPARE(middleSlice(count), middle);
    }

    void moves_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("count");
        QTest::addColumn<PlaneMove>("move");
        QTest::addColumn<int>("moved");

        QTest::newRow("forward") << 20 << 40 << PlaneMove::Forward << 21;
        QTest::newRow("forward at the last") << 39 << 40 << PlaneMove::Forward << 39;
        QTest::newRow("backward") << 20 << 40 << PlaneMove::Backward << 19;
        QTest::newRow("backward at the first") << 0 << 40 << PlaneMove::Backward << 0;
        QTest::newRow("single slice forward") << 0 << 1 << PlaneMove::Forward << 0;
        // With no slices the last index would be -1; the result must stay 0 in both directions.
        QTest::newRow("no slices forward") << 0 << 0 << PlaneMove::Forward << 0;
        QTest::newRow("no slices backward") << 0 << 0 << PlaneMove::Backward << 0;
        // A page is ten slices. A page that would overshoot goes to the end instead of being
        // refused: 35 + 10 is held at 39, and 4 - 10 at 0.
        QTest::newRow("page forward") << 20 << 40 << PlaneMove::PageForward << 30;
        QTest::newRow("page forward stops at the last") << 35 << 40 << PlaneMove::PageForward << 39;
        QTest::newRow("page backward") << 20 << 40 << PlaneMove::PageBackward << 10;
        QTest::newRow("page backward stops at the first") << 4 << 40 << PlaneMove::PageBackward << 0;
        QTest::newRow("no slices page forward") << 0 << 0 << PlaneMove::PageForward << 0;
        QTest::newRow("first") << 20 << 40 << PlaneMove::First << 0;
        QTest::newRow("last") << 20 << 40 << PlaneMove::Last << 39;
        // Here count - 1 is -1, so the lower bound of 0 has to win.
        QTest::newRow("no slices last") << 0 << 0 << PlaneMove::Last << 0;
    }
    void moves()
    {
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(PlaneMove, move);
        QFETCH(int, moved);
        QCOMPARE(movedIndex(index, count, move), moved);
    }

    // Where a linked viewer's plane goes when another viewer's same plane moved.
    void linkedIndexes_data()
    {
        QTest::addColumn<int>("sourceIndex");
        QTest::addColumn<int>("sourceCount");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("expected");

        QTest::newRow("equal counts: the same index") << 91 << 182 << 182 << 91;
        QTest::newRow("equal counts: the first") << 0 << 182 << 182 << 0;
        QTest::newRow("equal counts: the last") << 181 << 182 << 182 << 181;
        QTest::newRow("fewer slices: the first") << 0 << 182 << 91 << 0;
        // Positions scale by last index, not by count, so that ends meet ends: 181 * 90 / 181 =
        // 90.
        QTest::newRow("fewer slices: the last") << 181 << 182 << 91 << 90;
        // 91 * 90 / 181 is about 45.25, which rounds to 45.
        QTest::newRow("fewer slices: halfway, rounded") << 91 << 182 << 91 << 45;
        // 10 of the last index 30 is a third, and a third of 60 is 20.
        QTest::newRow("more slices: a third") << 10 << 31 << 61 << 20;
        QTest::newRow("more slices: the last") << 30 << 31 << 61 << 60;
        QTest::newRow("rounds to the nearest") << 1 << 3 << 4 << 2; // 1.5 goes up
        // A single source slice has a last index of 0, which can't be divided by. It says nothing
        // about position, so the follower goes to its middle, 40 / 2.
        QTest::newRow("one slice to follow: the middle") << 0 << 1 << 40 << 20;
        QTest::newRow("onto one slice") << 30 << 40 << 1 << 0;
        QTest::newRow("onto none") << 30 << 40 << 0 << 0;
        // The source index is first held at 39, its last, and that maps to the follower's last,
        // 79.
        QTest::newRow("beyond the source's end: its last") << 50 << 40 << 80 << 79;
    }
    void linkedIndexes()
    {
        QFETCH(int, sourceIndex);
        QFETCH(int, sourceCount);
        QFETCH(int, count);
        QFETCH(int, expected);
        QCOMPARE(linkedIndex(sourceIndex, sourceCount, count), expected);
    }

    // Following moves one plane of a loaded viewer, and nothing before its slices are in or from an empty plane.
    void following()
    {
        SliceViewerState state;
        QVERIFY(!state.isLinked());
        // Before install there is nothing to move: follow reports false and the index stays 0.
        QVERIFY(!state.follow(QStringLiteral("axial"), 5, 40));
        QCOMPARE(state.index(QStringLiteral("axial")), 0);

        state.install(sliceSet(40, 20, 1, 0, 0, 0));
        // Install put axial at its middle, 20, so going to 5 is a real change. The return value
        // tells whether the index changed, which is why the repeat below gives false.
        QVERIFY(state.follow(QStringLiteral("axial"), 5, 40));
        QCOMPARE(state.index(QStringLiteral("axial")), 5);
        QVERIFY(!state.follow(QStringLiteral("axial"), 5, 40)); // already there
        // The last of 40 maps to the last of 20, which is 19.
        QVERIFY(state.follow(QStringLiteral("coronal"), 39, 40));
        QCOMPARE(state.index(QStringLiteral("coronal")), 19);
        QCOMPARE(state.index(QStringLiteral("axial")), 5); // the other planes stay
        // A source count of 0 gives no position to follow, so the call is refused.
        QVERIFY(!state.follow(QStringLiteral("axial"), 0, 0));
        // Sagittal has one slice, so the target is index 0, where it already is.
        QVERIFY(!state.follow(QStringLiteral("sagittal"), 3, 40));
        // Heat-map keys are lists of images, not planes, so they can't be moved on their own.
        QVERIFY(!state.follow(QStringLiteral("gradCAM_axial"), 3, 40));
        // The grey value 19 proves that the image follows the index.
        QCOMPARE(state.shownImage(QStringLiteral("coronal"))->pixelColor(0, 0).red(), 19);
    }

    void stateBeforeAndAfterLoading()
    {
        SliceViewerState state;
        QVERIFY(!state.isLoaded());
        // Until the slices are in, each plane must answer harmlessly: index 0, no movement, no
        // image.
        for (const QString &plane : planeKeys()) {
            QCOMPARE(state.index(plane), 0);
            QVERIFY(!state.move(plane, PlaneMove::Forward));
            QVERIFY(!state.shownImage(plane));
        }
        state.setShowHeatMap(true); // the switch works before the slices are in

        state.install(sliceSet(40, 41, 1, 40, 41, 1));
        QVERIFY(state.isLoaded());
        QCOMPARE(planeKeys(),
                 (QStringList{QStringLiteral("axial"), QStringLiteral("coronal"), QStringLiteral("sagittal")}));
        // Install places each plane at its own middle: 40 / 2 and 41 / 2 both give 20, and 1 / 2
        // gives 0.
        QCOMPARE(state.index(QStringLiteral("axial")), 20);
        QCOMPARE(state.index(QStringLiteral("coronal")), 20);
        QCOMPARE(state.index(QStringLiteral("sagittal")), 0);
        QCOMPARE(state.count(QStringLiteral("coronal")), 41);
        // Install resets the positions but must keep the heat-map switch set earlier.
        QVERIFY(state.showHeatMap());

        // Moving one plane leaves the others.
        QVERIFY(state.move(QStringLiteral("axial"), PlaneMove::Forward));
        QCOMPARE(state.index(QStringLiteral("axial")), 21);
        QCOMPARE(state.index(QStringLiteral("coronal")), 20);
        // A move that changes nothing reports false; a plane with one slice has nowhere to go.
        QVERIFY(!state.move(QStringLiteral("sagittal"), PlaneMove::Forward));
        QVERIFY(!state.move(QStringLiteral("gradCAM_axial"), PlaneMove::Forward));
    }

    // Which list a plane draws from, and the progress indicator (none) where that list is absent or too short.
    void shownImages_data()
    {
        QTest::addColumn<int>("heatMapCount");
        QTest::addColumn<bool>("heatMap");
        QTest::addColumn<int>("steps");    // forward from the middle, 20
        QTest::addColumn<int>("expected"); // -1: none; else the image's number; heat-maps are tinted red

        QTest::newRow("plain at the middle") << 40 << false << 0 << 20;
        QTest::newRow("heat-map at the same position") << 40 << true << 5 << 25;
        QTest::newRow("plain again at that position") << 40 << false << 5 << 25;
        QTest::newRow("heat-map list shorter: within it") << 22 << true << 1 << 21;
        // Two steps from 20 reach index 22, one past the last heat-map, 21. The result must be no
        // image, not the nearest one.
        QTest::newRow("heat-map list shorter: at its end") << 22 << true << 2 << -1;
        // Same position and lists as the row above, with the switch off: the plain list has 40
        // images, so 22 is there.
        QTest::newRow("heat-map list shorter: plain shows") << 22 << false << 2 << 22;
        QTest::newRow("no heat-maps") << 0 << true << 0 << -1;
    }
    void shownImages()
    {
        QFETCH(int, heatMapCount);
        QFETCH(bool, heatMap);
        QFETCH(int, steps);
        QFETCH(int, expected);

        SliceViewerState state;
        // The plain list sets the positions: axial starts at 20 even when there are fewer
        // heat-maps or none.
        state.install(sliceSet(40, 0, 0, heatMapCount, 0, 0));
        state.setShowHeatMap(heatMap);
        // Every step must report a change, which holds while 20 + steps stays below 40.
        for (int i = 0; i < steps; ++i)
            QVERIFY(state.move(QStringLiteral("axial"), PlaneMove::Forward));
        const std::optional<QImage> image = state.shownImage(QStringLiteral("axial"));
        if (expected < 0) {
            QVERIFY(!image);
        } else {
            QVERIFY(image);
            const QColor pixel = image->pixelColor(0, 0);
            // The whole colour is compared, so a plain image with the right number in place of a
            // heat-map would fail.
            QCOMPARE(pixel, heatMap ? QColor(255, expected, expected) : QColor(expected, expected, expected));
        }
        // The planes without any slice show nothing either way.
        QVERIFY(!state.shownImage(QStringLiteral("coronal")));
    }

    void shownNullImageIsAnImage()
    {
        SliceSet set;
        // Appended without an image, the entry still takes its place in the list, so the axial
        // plane has a count of 1.
        set.append(QStringLiteral("axial"), QStringLiteral("axial_0.png")); // failed to decode
        SliceViewerState state;
        state.install(set);
        const std::optional<QImage> image = state.shownImage(QStringLiteral("axial"));
        // An empty optional means there is no entry to show; a null image inside it means there is
        // an entry whose picture is missing. Callers can tell the two apart.
        QVERIFY(image);
        QVERIFY(image->isNull());
    }

    // The hint over the index box counts as the box does, from 0, and names the total.
    void indexHints()
    {
        QCOMPARE(sliceIndexHint(20, 40), QStringLiteral("20（0–39，共 40 張）"));
        QCOMPARE(sliceIndexHint(39, 40), QStringLiteral("39（0–39，共 40 張）"));
        QCOMPARE(sliceIndexHint(0, 1), QStringLiteral("0（0–0，共 1 張）"));
        // Without slices the range is left out, as its upper end would be -1.
        QCOMPARE(sliceIndexHint(0, 0), QStringLiteral("0（共 0 張）"));
    }

    void progressTexts_data()
    {
        QTest::addColumn<bool>("preparing");
        QTest::addColumn<int>("percent");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<QString>("text");
        QTest::newRow("download") << false << 42 << qint64(0) << QStringLiteral("下載 42%");
        // A percentage of -1 means unknown, so the bytes received are shown instead: 3670016 /
        // 1048576 = 3.5 MB.
        QTest::newRow("download, length unknown") << false << -1 << qint64(3670016) << QStringLiteral("下載 3.5 MB");
        QTest::newRow("preparation") << true << 0 << qint64(0) << QStringLiteral("解碼 0%");
        // The upper bound is applied to the text: 120 is shown as 100%.
        QTest::newRow("never above 100") << true << 120 << qint64(0) << QStringLiteral("解碼 100%");
    }
    void progressTexts()
    {
        QFETCH(bool, preparing);
        QFETCH(int, percent);
        QFETCH(qint64, received);
        QFETCH(QString, text);
        QCOMPARE(sliceProgressText(preparing, percent, received), text);
    }
};

// No GUI application is started; images and colours work without one. The moc include stays last
// because it needs the full class definition.
QTEST_GUILESS_MAIN(TestSliceViewerState)
#include "test_slice_viewer_state.moc"
