/*
 * Checks the trend chart logic from text records down to pixels, without a window. The fixtures
 * turn records into point lists, the chart built from them holds day offsets, value ranges and
 * labels, and the geometry places that chart in a rectangle for hit testing. Table-driven slots
 * take the smaller rules one by one: day counting, rounding to multiples of five, label spacing,
 * nearest-tick lookup and tooltip rounding. The slots share no state, so they can run alone or in
 * any order.
 */
#include "logic/chart_points.h"
#include "logic/trend_chart.h"

#include <QTest>

using logic::ChartSeries;
using logic::HitSpot;

namespace {

QString s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// startOfDay() gives local midnight, so the instant behind a point depends on TZ while its
// calendar date does not.
ChartPointModel point(int year, int month, int day, double value)
{
    return {QDate(year, month, day).startOfDay(), value};
}

// Drops the anchors so that wording and order can be compared alone; geometryAndHitTesting checks
// positions.
QStringList texts(const QList<logic::AxisLabel> &labels)
{
    QStringList values;
    for (const logic::AxisLabel &label : labels)
        values << label.text;
    return values;
}

// The records of the worked example, read the way the reports page reads them.
QList<RecordModel> workedExampleRecords()
{
    // The fields are text, so the parsing in extractChartPoints is covered too. Both records carry
    // both ages, which gives each series two dots on the same two dates.
    RecordModel first;
    first.year = s("2019");
    first.month = s("05");
    first.day = s("10");
    first.actualAge = s("65");
    first.brainAge = s("67.2");
    RecordModel second;
    second.year = s("2024");
    second.month = s("03");
    second.day = s("02");
    second.actualAge = s("70");
    second.brainAge = s("73.9");
    return {first, second};
}

logic::TrendChart workedExample()
{
    // Brain goes first and actual second; both are point lists, so swapping them would still
    // compile. value() throws if no chart comes back, and two brain points are just enough to get
    // one.
    const logic::ChartPointSeries series = logic::extractChartPoints(workedExampleRecords());
    return logic::trendChart(series.brain, series.actual).value();
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name without the suffix, which
// then runs once per row. Rename the two together.
class TestTrendChart final : public QObject {
    Q_OBJECT
private slots:
    // CTest runs this executable under TZ=Asia/Taipei, Europe/Berlin and America/New_York: the figures must not
    // move with a daylight-saving change between 1 January and 10 May.
    void workedExampleInThisTimeZone()
    {
        // Without zone data the process could run at a fixed offset, and the figures would pass
        // without crossing a clock change. Taipei had no change in 2019, so it is left out, and an
        // unset TZ skips the check too.
        const QByteArray zone = qgetenv("TZ");
        if (zone == "Europe/Berlin" || zone == "America/New_York")
            QVERIFY2(QDate(2019, 1, 1).startOfDay().offsetFromUtc() != QDate(2019, 5, 10).startOfDay().offsetFromUtc(),
                     "the zone's daylight saving is not in effect: is tzdata installed?");

        const logic::TrendChart chart = workedExample();
        QCOMPARE(chart.start, QDate(2019, 1, 1));
        QCOMPARE(chart.end, QDate(2025, 1, 1));
        // The axis ends on 1 January after the last year: six years with two leap days, 6 × 365 +
        // 2 = 2192 days.
        QCOMPARE(chart.maxX, 2192.0);
        // Spots hold whole days since the start. 10 May 2019 is 31 + 28 + 31 + 30 + 9 = 129; 2
        // March 2024 is 1826 days to that New Year plus 31 + 29 + 1 = 1887.
        QCOMPARE(chart.actualSpots, (QList<logic::ChartSpot>{{129, 65}, {1887, 70}}));
        QCOMPARE(chart.brainSpots, (QList<logic::ChartSpot>{{129, 67.2}, {1887, 73.9}}));
        QCOMPARE(chart.y, (logic::ValueRange{65, 75}));
        QCOMPARE(chart.leftLabels, (QList<double>{65, 70, 75}));
        QCOMPARE(chart.gridLines, QList<double>{70});
        QCOMPARE(chart.yearSpan, 6);
        QCOMPARE(chart.labelStep, 1);
        // One tick per 1 January. The gap from 365 to 731 is 366 because 2020 is a leap year, and
        // the axis end at 2192 gets no tick.
        QCOMPARE(chart.ticks, (QList<int>{0, 365, 731, 1096, 1461, 1826}));
        QStringList tickLabels;
        for (const int tick : chart.ticks)
            tickLabels << chart.bottomLabel(tick);
        QCOMPARE(tickLabels, (QStringList{s("2019"), s("2020"), s("2021"), s("2022"), s("2023"), s("2024")}));

        const logic::ChartGeometry geometry = logic::chartGeometry(chart, QRectF(0, 0, 832, 312));
        QCOMPARE(texts(geometry.bottomLabels), tickLabels);
        QCOMPARE(texts(geometry.leftLabels), (QStringList{s("65"), s("70"), s("75")}));
    }

    void dateToOffset_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<int>("offset");
        QTest::newRow("start") << QDate(2019, 1, 1) << 0;
        // Dividing elapsed hours by 24 would fail here: with one hour skipped in spring, 129 days
        // last 3095 hours, which truncates to 128.
        QTest::newRow("after the spring change") << QDate(2019, 5, 10) << 129;
        QTest::newRow("after the autumn change") << QDate(2019, 11, 5) << 308;
        QTest::newRow("a leap year later") << QDate(2021, 1, 1) << 731;
    }
    void dateToOffset()
    {
        QFETCH(QDate, date);
        QFETCH(int, offset);
        QCOMPARE(logic::dateToOffset(QDate(2019, 1, 1), date), offset);
    }

    void yRange_data()
    {
        QTest::addColumn<double>("lowest");
        QTest::addColumn<double>("highest");
        QTest::addColumn<double>("min");
        QTest::addColumn<double>("max");
        QTest::addColumn<QList<double>>("grid");
        QTest::addColumn<QList<double>>("labels");
        QTest::newRow("61.4 to 68.9") << 61.4 << 68.9 << 60.0 << 70.0 << QList<double>{65} << QList<double>{60, 65, 70};
        QTest::newRow("a lowest value of exactly 60")
            << 60.0 << 68.9 << 60.0 << 70.0 << QList<double>{65} << QList<double>{60, 65, 70};
        QTest::newRow("one band, no grid line")
            << 66.0 << 69.0 << 65.0 << 70.0 << QList<double>{} << QList<double>{65, 70};
        // Rounding 70 down and up gives 70 both times, a range of no height to scale by, so each
        // end moves by 5. The next row needs no widening, since 67.2 already rounds to 65 and 70.
        QTest::newRow("all on one multiple of 5 widens")
            << 70.0 << 70.0 << 65.0 << 75.0 << QList<double>{70} << QList<double>{65, 70, 75};
        QTest::newRow("all equal between multiples")
            << 67.2 << 67.2 << 65.0 << 70.0 << QList<double>{} << QList<double>{65, 70};
        // The lower end rounds towards minus infinity. Truncating -2.5 would give 0 and leave the
        // lowest value outside the range.
        QTest::newRow("negative values") << -2.5 << 3.0 << -5.0 << 5.0 << QList<double>{0} << QList<double>{-5, 0, 5};
    }
    void yRange()
    {
        QFETCH(double, lowest);
        QFETCH(double, highest);
        QFETCH(double, min);
        QFETCH(double, max);
        QFETCH(QList<double>, grid);
        QFETCH(QList<double>, labels);
        const logic::ValueRange range = logic::yRange(lowest, highest);
        QCOMPARE(range, (logic::ValueRange{min, max}));
        // The flag decides whether the ends of the range count: grid lines leave them out, labels
        // include them.
        QCOMPARE(logic::multiplesOfFive(range, false), grid);
        QCOMPARE(logic::multiplesOfFive(range, true), labels);
    }

    // The bottom axis under different year spans, from the label requests to the labels shown.
    void bottomLabels_data()
    {
        QTest::addColumn<int>("firstYear");
        QTest::addColumn<int>("lastYear");
        QTest::addColumn<int>("step");
        QTest::addColumn<QStringList>("shown");

        const auto years = [](int from, int to, int step) {
            QStringList list;
            for (int year = from; year <= to; year += step)
                list << QString::number(year);
            return list;
        };
        QTest::newRow("one calendar year") << 2024 << 2024 << 1 << QStringList{s("2024")};
        // The rows sit on both sides of each limit: a step of 1 serves 20 years and 21 needs 2; a
        // step of 2 serves 40 and 41 needs 3.
        QTest::newRow("span 20: every year") << 2000 << 2019 << 1 << years(2000, 2019, 1);
        QTest::newRow("span 21: every second year") << 2000 << 2020 << 2 << years(2000, 2020, 2);
        QTest::newRow("span 40: every second year") << 1981 << 2020 << 2 << years(1981, 2020, 2);
        QTest::newRow("span 41: every third year") << 2000 << 2040 << 3 << years(2000, 2040, 3);
    }
    void bottomLabels()
    {
        QFETCH(int, firstYear);
        QFETCH(int, lastYear);
        QFETCH(int, step);
        QFETCH(QStringList, shown);
        const logic::TrendChart chart =
            logic::trendChart({point(firstYear, 3, 1, 60), point(lastYear, 11, 30, 70)}, {}).value();
        QCOMPARE(chart.yearSpan, lastYear - firstYear + 1);
        QCOMPARE(chart.labelStep, step);
        // Labels are requested at both ends of the axis, but maxX is 1 January of the following
        // year, far from the last tick, so no label for that year is expected.
        QCOMPARE(chart.bottomLabelRequests.first(), 0.0);
        QCOMPARE(chart.bottomLabelRequests.last(), chart.maxX);
        QCOMPARE(texts(logic::chartGeometry(chart, QRectF(0, 0, 800, 300)).bottomLabels), shown);
    }

    void findNearestKey_data()
    {
        QTest::addColumn<QList<int>>("ticks");
        QTest::addColumn<double>("x");
        QTest::addColumn<int>("expected"); // -1: nothing
        const QList<int> yearly{0, 365, 731};
        QTest::newRow("on a tick") << yearly << 365.0 << 365;
        // The limit of 10 is inclusive on both sides of a tick: 375 - 365 and 731 - 721 both still
        // match.
        QTest::newRow("exactly 10 days after") << yearly << 375.0 << 365;
        QTest::newRow("exactly 10 days before") << yearly << 721.0 << 731;
        QTest::newRow("11 days away") << yearly << 376.0 << -1;
        QTest::newRow("before the first tick") << yearly << -10.0 << 0;
        QTest::newRow("tie: the earlier tick") << QList<int>{0, 20} << 10.0 << 0;
        QTest::newRow("no ticks") << QList<int>{} << 0.0 << -1;
    }
    void findNearestKey()
    {
        QFETCH(QList<int>, ticks);
        QFETCH(double, x);
        QFETCH(int, expected);
        // 0 is a real tick, so a missing result is mapped to -1, which no row uses as a tick.
        QCOMPARE(logic::findNearestKey(x, ticks, 10).value_or(-1), expected);
    }

    void tooltipLine_data()
    {
        QTest::addColumn<bool>("brain");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("line");
        QTest::newRow("actual, half up") << false << 64.5 << s("實際年齡 : 65 歲");
        QTest::newRow("brain, half up") << true << 67.5 << s("腦部年齡 : 68 歲");
        QTest::newRow("below the half") << true << 67.49 << s("腦部年齡 : 67 歲");
        // Halves round away from zero; floor(value + 0.5) would give -64 here.
        QTest::newRow("negative half away from zero") << false << -64.5 << s("實際年齡 : -65 歲");
        QTest::newRow("minus a half") << false << -0.5 << s("實際年齡 : -1 歲");
        QTest::newRow("no minus zero") << false << -0.4 << s("實際年齡 : 0 歲");
    }
    void tooltipLine()
    {
        QFETCH(bool, brain);
        QFETCH(double, value);
        QFETCH(QString, line);
        QCOMPARE(logic::tooltipLine(brain ? ChartSeries::Brain : ChartSeries::Actual, value), line);
    }

    void seriesShapeTheChart_data()
    {
        QTest::addColumn<QList<ChartPointModel>>("brain");
        QTest::addColumn<QList<ChartPointModel>>("actual");
        QTest::addColumn<bool>("drawn");
        QTest::addColumn<double>("maxX");
        QTest::addColumn<double>("yMin");
        QTest::addColumn<double>("yMax");

        // Fewer than two brain points give no chart, however many actual ages there are. The zeros
        // only fill columns that are not read for such rows.
        QTest::newRow("no brain points") << QList<ChartPointModel>{}
                                         << QList<ChartPointModel>{point(2020, 1, 1, 60), point(2021, 1, 1, 61)}
                                         << false << 0.0 << 0.0 << 0.0;
        QTest::newRow("one brain point") << QList<ChartPointModel>{point(2020, 1, 1, 60)}
                                         << QList<ChartPointModel>{point(2020, 1, 1, 60), point(2021, 1, 1, 61)}
                                         << false << 0.0 << 0.0 << 0.0;
        QTest::newRow("brain only: ranges from brain ages")
            << QList<ChartPointModel>{point(2023, 2, 1, 71), point(2023, 9, 1, 74)} << QList<ChartPointModel>{} << true
            << 365.0 << 70.0 << 75.0;
        QTest::newRow("one leap year") << QList<ChartPointModel>{point(2024, 2, 1, 71), point(2024, 9, 1, 74)}
                                       << QList<ChartPointModel>{} << true << 366.0 << 70.0 << 75.0;
        // The axis runs from 2021 to the end of 2024, 3 × 365 + 366 = 1461 days, and the actual
        // ages 58 and 76 push the range out to 55 and 80.
        QTest::newRow("actual ages widen the ranges")
            << QList<ChartPointModel>{point(2023, 2, 1, 71), point(2023, 9, 1, 74)}
            << QList<ChartPointModel>{point(2021, 6, 1, 58), point(2024, 6, 1, 76)} << true << 1461.0 << 55.0 << 80.0;
    }
    void seriesShapeTheChart()
    {
        QFETCH(QList<ChartPointModel>, brain);
        QFETCH(QList<ChartPointModel>, actual);
        QFETCH(bool, drawn);
        QFETCH(double, maxX);
        QFETCH(double, yMin);
        QFETCH(double, yMax);
        const std::optional<logic::TrendChart> chart = logic::trendChart(brain, actual);
        QCOMPARE(chart.has_value(), drawn);
        if (!drawn)
            return;
        QCOMPARE(chart->maxX, maxX);
        QCOMPARE(chart->y, (logic::ValueRange{yMin, yMax}));
        QCOMPARE(chart->actualSpots.size(), actual.size());
        QCOMPARE(chart->brainSpots.size(), brain.size());
    }

    // Painting and hit testing read the same geometry: the dots land where the scales say, and a pointer finds
    // them within 10 pixels horizontally.
    void geometryAndHitTesting()
    {
        const logic::TrendChart chart = workedExample();
        const logic::ChartGeometry geometry = logic::chartGeometry(chart, QRectF(10, 20, 832, 312));
        // The plot gives up 32 pixels on the left and 40 at the bottom, and keeps the rectangle's
        // own origin: 10 + 32 = 42.
        QCOMPARE(geometry.plot, QRectF(42, 20, 800, 272));
        const double x0 = 42 + 129.0 / 2192 * 800;
        QCOMPARE(geometry.actualDots, (QList<QPointF>{{x0, 292}, {42 + 1887.0 / 2192 * 800, 20 + 272 * 0.5}}));
        // Pixel y grows downwards from 20 to 292, so heights are subtracted from the bottom: (67.2
        // - 65) / 10 = 0.22 of 272.
        QCOMPARE(geometry.brainDots.first(), QPointF(x0, 292 - 272 * 0.22));
        QCOMPARE(geometry.gridYs, QList<double>{156});
        QCOMPARE(geometry.leftLabels.first().anchor, QPointF(34, 292));
        QCOMPARE(geometry.bottomLabels.first().anchor, QPointF(42, 300));

        const QList<HitSpot> both{{ChartSeries::Actual, 0}, {ChartSeries::Brain, 0}};
        QCOMPARE(logic::spotsNear(geometry, {x0 + 10, 100}), both);
        // 300 is below the plot, which ends at 292, but inside the chart, which ends at 332.
        // Vertical distance to the dot does not count.
        QCOMPARE(logic::spotsNear(geometry, {x0 - 10, 300}), both);
        QCOMPARE(logic::spotsNear(geometry, {x0 + 10.5, 100}), QList<HitSpot>{});
        QCOMPARE(logic::spotsNear(geometry, {x0, 10}), QList<HitSpot>{}); // above the chart
    }

    void nearestDotOfASeriesWins()
    {
        // Two brain points 3 days apart lie closer than 10 pixels: only the nearer one is highlighted.
        const logic::TrendChart chart = logic::trendChart({point(2020, 6, 1, 60), point(2020, 6, 4, 62)}, {}).value();
        const logic::ChartGeometry geometry = logic::chartGeometry(chart, QRectF(0, 0, 832, 312));
        // The dots are 3 / 366 × 800, about 6.6 pixels apart. One pixel off the middle leaves both
        // within reach, at about 2.3 and 4.3, so nearness alone decides.
        const double between = (geometry.brainDots.at(0).x() + geometry.brainDots.at(1).x()) / 2;
        QCOMPARE(logic::spotsNear(geometry, {between + 1, 50}), (QList<HitSpot>{{ChartSeries::Brain, 1}}));
        QCOMPARE(logic::spotsNear(geometry, {between - 1, 50}), (QList<HitSpot>{{ChartSeries::Brain, 0}}));
    }
};

QTEST_GUILESS_MAIN(TestTrendChart)
#include "test_trend_chart.moc"
