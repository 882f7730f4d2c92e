/*
 * Checks the arithmetic that turns brightness, contrast, zoom and pan settings into grey levels
 * and drawing rectangles. Most tests are pairs: a _data slot fills a table of inputs and expected
 * results, and the slot of the same base name runs once per row. The geometry tests pass a
 * PlaneZoom through zoomedAt or panned and then through imageRect, and judge the rectangle that
 * results. Two helpers support them: one maps a square point back to an image fraction, the other
 * states the rule on covering or centring. Tests share no state, so they may run in any order.
 */
#include "logic/slice_display.h"

#include <QTest>

#include <cmath>

using namespace logic;

// QFETCH carries values through QVariant, so both types must be declared as metatypes, at global
// scope and before the addColumn calls that use them.
Q_DECLARE_METATYPE(logic::GreyAdjust)
Q_DECLARE_METATYPE(logic::PlaneZoom)

namespace {

// The focus is in fractions of the image, so the default of 0.5, 0.5 is its centre whatever its
// size.
PlaneZoom view(double zoom, QPointF focus = {0.5, 0.5})
{
    return {zoom, focus};
}

// The image point (fractions of the image) drawn at a square point.
QPointF imagePointAt(QPointF at, const QRectF &drawn)
{
    // Inverse of the drawing step; the rectangle must not have zero width or height. With x from 0
    // to 400, a cursor at 100 gives 0.25.
    return {(at.x() - drawn.x()) / drawn.width(), (at.y() - drawn.y()) / drawn.height()};
}

// Along each axis the image covers the square where it is larger, and is centred where it is not.
bool bounded(const QRectF &drawn, QSizeF square)
{
    // A length equal to the side counts as centred, which then means a start of 0. The 1e-9 slack
    // absorbs floating-point rounding.
    const auto axis = [](double start, double length, double side) {
        if (length <= side + 1e-9)
            return std::abs(start + length / 2 - side / 2) < 1e-9;
        // No gap may show at either end. A start of -200 with length 800 in a side of 400 passes,
        // since the image runs from -200 to 600.
        return start <= 1e-9 && start + length >= side - 1e-9;
    };
    return axis(drawn.x(), drawn.width(), square.width()) && axis(drawn.y(), drawn.height(), square.height());
}

} // namespace

// Several slots bear the name of the function they test and hide it inside the class, so those
// calls need the logic:: prefix.
class TestSliceDisplay final : public QObject {
    Q_OBJECT
private slots:
    // Grey levels through brightness and contrast: mid grey is the pivot of contrast, the ends clamp.
    void greyTable_data()
    {
        QTest::addColumn<GreyAdjust>("adjust");
        QTest::addColumn<QList<int>>("levels");
        QTest::addColumn<QList<int>>("expected");

        const QList<int> levels{0, 10, 64, 100, 128, 150, 192, 250, 255};
        QTest::newRow("neutral") << GreyAdjust{} << levels << levels;
        // A brightness of 20 is 20% of 255, so 51 is added: 192 becomes 243, while 250 would
        // become 301 and is held at 255.
        QTest::newRow("brighter by 20: +51, white clamps")
            << GreyAdjust{20, 0} << levels << QList<int>{51, 61, 115, 151, 179, 201, 243, 255, 255};
        QTest::newRow("darker by 20: -51, black clamps")
            << GreyAdjust{-20, 0} << levels << QList<int>{0, 0, 13, 49, 77, 99, 141, 199, 204};
        QTest::newRow("brightness 100: all white") << GreyAdjust{100, 0} << QList<int>{0, 128} << QList<int>{255, 255};
        QTest::newRow("brightness -100: all black") << GreyAdjust{-100, 0} << QList<int>{128, 255} << QList<int>{0, 0};
        // Distances from 128 double: 100 lies 28 below and lands on 72, and 192 would reach 256,
        // so it is held at 255.
        QTest::newRow("contrast 25: twice the distance from 128")
            << GreyAdjust{0, 25} << levels << QList<int>{0, 0, 0, 72, 128, 172, 255, 255, 255};
        // Halves round to the nearest level: 255 lies 127 above 128, and 128 + 63.5 gives 192.
        QTest::newRow("contrast -25: half the distance")
            << GreyAdjust{0, -25} << levels << QList<int>{64, 69, 96, 114, 128, 139, 160, 189, 192};
        // The gain doubles with every 25 points, so -100 is four halvings: 0 goes to 128 - 8 =
        // 120, and 255 to 128 + 7.94, rounded to 136.
        QTest::newRow("contrast -100: a sixteenth")
            << GreyAdjust{0, -100} << QList<int>{0, 255} << QList<int>{120, 136};
        // The order shows in the numbers: 100 is stretched to 72 and then shifted to 123. Shifting
        // first would give 151 and then 174.
        QTest::newRow("both: contrast first, then the shift")
            << GreyAdjust{20, 25} << QList<int>{100, 128} << QList<int>{123, 179};
        QTest::newRow("beyond the limits: as at the limits")
            << GreyAdjust{150, -400} << QList<int>{0, 255} << QList<int>{255, 255};
    }
    void greyTable()
    {
        QFETCH(GreyAdjust, adjust);
        QFETCH(QList<int>, levels);
        QFETCH(QList<int>, expected);
        const GreyTable table = logic::greyTable(adjust);
        QList<int> got;
        for (int level : levels)
            got << table[std::size_t(level)];
        QCOMPARE(got, expected);
    }

    // Grey images level by level, colour images channel by channel with their alpha, null ones untouched.
    void applyGreyTable()
    {
        const GreyTable table = logic::greyTable({0, 25});
        QImage grey(4, 1, QImage::Format_Grayscale8);
        const uchar levels[] = {0, 100, 128, 192};
        for (int x = 0; x < 4; ++x)
            grey.scanLine(0)[x] = levels[x];
        const QImage greyOut = logic::applyGreyTable(grey, table);
        // Grey input comes out as RGB32, so the pixels below are compared as colours with three
        // equal channels.
        QCOMPARE(greyOut.format(), QImage::Format_RGB32);
        QList<QRgb> pixels;
        for (int x = 0; x < 4; ++x)
            pixels << greyOut.pixel(x, 0);
        QCOMPARE(pixels, (QList<QRgb>{qRgb(0, 0, 0), qRgb(72, 72, 72), qRgb(128, 128, 128), qRgb(255, 255, 255)}));
        QCOMPARE(grey.constScanLine(0)[1], uchar(100)); // the source is left as it was

        QImage colour(1, 1, QImage::Format_ARGB32);
        // Three different channel values reveal a swapped channel. The alpha of 77 must bypass the
        // table, which would turn it into 26.
        colour.setPixel(0, 0, qRgba(100, 128, 150, 77));
        QCOMPARE(logic::applyGreyTable(colour, table).pixel(0, 0), qRgba(72, 128, 172, 77));
        QVERIFY(logic::applyGreyTable(QImage(), table).isNull());
    }

    void draggedAdjust_data()
    {
        QTest::addColumn<GreyAdjust>("start");
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<GreyAdjust>("expected");
        // One pixel of drag is one unit. Screen y grows downwards, so a delta of -20 raises
        // contrast by 20.
        QTest::newRow("right and up: brighter, more contrast") << GreyAdjust{} << QPoint(30, -20) << GreyAdjust{30, 20};
        QTest::newRow("left and down from where it was")
            << GreyAdjust{10, 10} << QPoint(-15, 25) << GreyAdjust{-5, -15};
        // 90 + 30 is held at 100, and -95 - 10 at -100.
        QTest::newRow("held at the limits") << GreyAdjust{90, -95} << QPoint(30, 10) << GreyAdjust{100, -100};
        QTest::newRow("no movement") << GreyAdjust{7, -3} << QPoint() << GreyAdjust{7, -3};
    }
    void draggedAdjust()
    {
        QFETCH(GreyAdjust, start);
        QFETCH(QPoint, delta);
        QFETCH(GreyAdjust, expected);
        QCOMPARE(logic::draggedAdjust(start, delta), expected);
    }

    void texts()
    {
        // The minus is the typographic sign, not the ASCII hyphen, and a full-width space parts
        // the two values. Zero carries no sign.
        QCOMPARE(greyAdjustText({20, -15}), QStringLiteral("亮度 +20　對比 −15"));
        QCOMPARE(greyAdjustText({}), QStringLiteral("亮度 0　對比 0"));
        QCOMPARE(zoomText(view(2)), QStringLiteral("放大 2.0 倍"));
    }

    // Where a 200 x 100 image lies in a 400 x 400 square: fitted at zoom 1, bounded when panned.
    void imageRect_data()
    {
        QTest::addColumn<PlaneZoom>("zoom");
        QTest::addColumn<QRectF>("expected");
        // The fitting scale is the smaller of 400/200 and 400/100, so 2. The image becomes 400 x
        // 200, with 100 left above and below.
        QTest::newRow("whole, centred") << view(1) << QRectF(0, 100, 400, 200);
        QTest::newRow("2x, centre") << view(2) << QRectF(-200, 0, 800, 400);
        // The focus is brought to the square's centre: 0.25 of 1600 is 400, so x = 200 - 400 =
        // -200, and y = 200 - 0.5 * 800 = -200.
        QTest::newRow("4x, left half") << view(4, {0.25, 0.5}) << QRectF(-200, -200, 1600, 800);
        QTest::newRow("2x, focus at the top left corner: bounded")
            << view(2, {0, 0}) << QRectF(0, 0, 800, 400); // the height only fills the square: centred
        // Centring the corner would put x at -1400 and y at -600, leaving gaps; the bounds pull
        // them back to 400 - 1600 and 400 - 800.
        QTest::newRow("4x, focus at the bottom right corner: bounded")
            << view(4, {1, 1}) << QRectF(-1200, -400, 1600, 800);
        QTest::newRow("1x, any focus: centred") << view(1, {0.1, 0.9}) << QRectF(0, 100, 400, 200);
        QTest::newRow("beyond 8x: 8x") << view(20) << QRectF(-1400, -600, 3200, 1600);
        QTest::newRow("below 1x: 1x") << view(0.5) << QRectF(0, 100, 400, 200);
    }
    void imageRect()
    {
        QFETCH(PlaneZoom, zoom);
        QFETCH(QRectF, expected);
        const QRectF drawn = logic::imageRect(zoom, QSizeF(200, 100), QSizeF(400, 400));
        QCOMPARE(drawn, expected);
        QVERIFY(bounded(drawn, QSizeF(400, 400)));
    }

    // Zooming around the cursor keeps the image point under it where the bounds allow, and always stays bounded.
    void zoomedAt_data()
    {
        QTest::addColumn<QSizeF>("image");
        QTest::addColumn<PlaneZoom>("start");
        QTest::addColumn<QPointF>("cursor");
        QTest::addColumn<double>("newZoom");
        QTest::addColumn<bool>("pointStays");

        const QSizeF square(100, 100), wide(200, 100);
        // The cursor is over fraction 0.25, 0.75. At 800 pixels that needs a start of -100, -300,
        // which is within the bounds of -400 to 0.
        QTest::newRow("1x -> 2x off centre") << square << view(1) << QPointF(100, 300) << 2.0 << true;
        QTest::newRow("2x -> 8x near a corner") << square << view(2, {0.3, 0.6}) << QPointF(380, 20) << 8.0 << true;
        QTest::newRow("8x -> 3x") << square << view(8, {0.7, 0.2}) << QPointF(250, 120) << 3.0 << true;
        QTest::newRow("1x -> 2x at the corner") << square << view(1) << QPointF(0, 0) << 2.0 << true;
        QTest::newRow("wide image, both axes larger than the square")
            << wide << view(3, {0.4, 0.5}) << QPointF(120, 200) << 5.0 << true;
        // At 1x the image starts at y = 100, so the cursor is over fraction 0.05. At 2x the height
        // just fills the square and y must be 0, which puts that point at 20 instead of 110.
        QTest::newRow("wide image at its top edge: held by the bounds")
            << wide << view(1) << QPointF(200, 110) << 2.0 << false;
        QTest::newRow("back to 1x: centred") << square << view(4, {0.2, 0.8}) << QPointF(50, 50) << 1.0 << false;
    }
    void zoomedAt()
    {
        QFETCH(QSizeF, image);
        QFETCH(PlaneZoom, start);
        QFETCH(QPointF, cursor);
        QFETCH(double, newZoom);
        QFETCH(bool, pointStays);
        const QSizeF square(400, 400);
        const QPointF before = imagePointAt(cursor, logic::imageRect(start, image, square));
        const PlaneZoom zoomed = logic::zoomedAt(start, newZoom, cursor, image, square);
        QCOMPARE(zoomed.zoom, newZoom);
        const QRectF drawn = logic::imageRect(zoomed, image, square);
        QVERIFY(bounded(drawn, square));
        const QPointF after = imagePointAt(cursor, drawn);
        // Rows marked false still check the zoom and the bounds; there the bounds win over keeping
        // the point.
        if (pointStays) {
            QVERIFY2(
                std::abs(after.x() - before.x()) < 1e-9 && std::abs(after.y() - before.y()) < 1e-9,
                qPrintable(
                    QStringLiteral("%1,%2 -> %3,%4").arg(before.x()).arg(before.y()).arg(after.x()).arg(after.y())));
        }
    }

    // Zoomed in by the wheel's steps and out again by as many: exactly the whole image again.
    void zoomInAndOutReturnsToWhole()
    {
        const QSizeF image(182, 218), square(700, 700);
        PlaneZoom zoom;
        // Five steps of the square root of 2 give about 5.66, below the limit of 8, so no step is
        // cut short and five steps out can undo them.
        for (int i = 0; i < 5; ++i)
            zoom = logic::zoomedAt(zoom, zoom.zoom * wheelZoomFactor(120), QPointF(300, 200), image, square);
        QVERIFY(zoom.zoom > 5);
        for (int i = 0; i < 5; ++i)
            zoom = logic::zoomedAt(zoom, zoom.zoom * wheelZoomFactor(-120), QPointF(600, 650), image, square);
        // Repeated multiplication by an irrational factor need not land on exactly 1.0, yet the
        // zoom must count as reset, even with another cursor on the way out.
        QVERIFY(zoom.isReset());
        QCOMPARE(logic::imageRect(zoom, image, square), logic::imageRect({}, image, square));
    }

    void panned_data()
    {
        QTest::addColumn<PlaneZoom>("start");
        QTest::addColumn<QPointF>("delta");
        QTest::addColumn<QRectF>("expected");
        // A 100 x 100 image in a 400 x 400 square.
        QTest::newRow("2x: follows the pointer") << view(2) << QPointF(50, -30) << QRectF(-150, -230, 800, 800);
        // The unbounded result would be 300, -1100; the start must stay between 400 - 800 = -400
        // and 0.
        QTest::newRow("2x: stops at the image's edge") << view(2) << QPointF(500, -900) << QRectF(0, -400, 800, 800);
        QTest::newRow("1x: nothing to pan") << view(1) << QPointF(80, 80) << QRectF(0, 0, 400, 400);
    }
    void panned()
    {
        QFETCH(PlaneZoom, start);
        QFETCH(QPointF, delta);
        QFETCH(QRectF, expected);
        const QSizeF image(100, 100), square(400, 400);
        QCOMPARE(logic::imageRect(logic::panned(start, delta, image, square), image, square), expected);
    }

    void wheelAndMagnification()
    {
        QCOMPARE(wheelZoomFactor(0), 1.0);
        QCOMPARE(wheelZoomFactor(120), std::sqrt(2.0));
        QCOMPARE(wheelZoomFactor(-240), 0.5);
        // The factor is 2 to the power delta/240, so six steps of 120 lead from 1x to the 8x
        // limit. QCOMPARE compares doubles with a relative tolerance.
        QCOMPARE(std::pow(wheelZoomFactor(120), 6), 8.0);
        // Sharp pixels only where the slice is drawn larger than its own size.
        QVERIFY(isMagnified(QSizeF(182, 218), QSizeF(192, 230)));
        QVERIFY(!isMagnified(QSizeF(182, 218), QSizeF(182, 218)));
        QVERIFY(!isMagnified(QSizeF(182, 218), QSizeF(91, 109)));
    }
};

// The guiless main makes a QCoreApplication, which is enough since QImage needs no display. The
// moc include must follow the class, as Q_OBJECT is used in a source file.
QTEST_GUILESS_MAIN(TestSliceDisplay)
#include "test_slice_display.moc"
