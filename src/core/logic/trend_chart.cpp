/*
 * Turns two series of dated ages into a chart description, and that into pixel positions for a
 * rectangle. trendChart fixes the date and value scales first, because spots, ticks, grid lines
 * and labels are all derived from them. chartGeometry then sends those values through toPixel, and
 * spotsNear searches the resulting dots. An x value is a day offset from chart.start until toPixel
 * converts it, so offsets are only comparable within one chart.
 */
#include "trend_chart.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace logic {

namespace {

// Shared by yRange and multiplesOfFive, so the ends of the range are themselves labelled values.
constexpr double kStep = 5;
constexpr double kDaysPerYear = 365.25;
constexpr double kLabelThresholdDays = 10;

} // namespace

int dateToOffset(const QDate &start, const QDate &date)
{
    return static_cast<int>(start.daysTo(date));
}

QList<ChartSpot> toSpots(const QList<ChartPointModel> &points, const QDate &start)
{
    QList<ChartSpot> spots;
    spots.reserve(points.size());
    for (const ChartPointModel &point : points)
        spots.append({static_cast<double>(dateToOffset(start, point.date.date())), point.value});
    return spots;
}

QList<int> generateYearlyTicks(const QDate &start, const QDate &end)
{
    QList<int> ticks;
    // The end day gets no tick. For 2020-01-01 to 2022-01-01 the ticks are 0 and 366, so a label
    // request at the right end (731) finds none near it and stays empty.
    for (QDate day(start.year(), 1, 1); day < end; day = day.addYears(1))
        ticks.append(dateToOffset(start, day));
    return ticks;
}

std::optional<int> findNearestKey(double x, const QList<int> &ticks, double threshold)
{
    if (ticks.isEmpty())
        return std::nullopt;
    int nearest = ticks.first();
    for (const int tick : ticks)
        if (std::abs(tick - x) < std::abs(nearest - x))
            nearest = tick;
    if (std::abs(nearest - x) > threshold)
        return std::nullopt;
    return nearest;
}

ValueRange yRange(double lowest, double highest)
{
    // floor and ceil round outward for negative values too: 62.3 and 71 give 60 to 75, while a
    // lowest value of -2 gives -5.
    ValueRange range{std::floor(lowest / kStep) * kStep, std::ceil(highest / kStep) * kStep};
    // Without this, toPixel would divide by a zero height. Both ends are whole multiples of the
    // step, so the exact comparison is reliable.
    if (range.min == range.max) {
        range.min -= kStep;
        range.max += kStep;
    }
    return range;
}

QList<double> multiplesOfFive(const ValueRange &range, bool withEnds)
{
    QList<double> values;
    // Whole steps add up exactly in a double, so the loop does reach range.max. 60 to 75 yields
    // 60, 65, 70, 75 with the ends and 65, 70 without.
    for (double value = std::ceil(range.min / kStep) * kStep; value <= range.max; value += kStep)
        if (withEnds || (value > range.min && value < range.max))
            values.append(value);
    return values;
}

int yearSpan(const QDate &start, const QDate &end)
{
    return end.year() - start.year();
}

int labelStep(int yearSpan)
{
    if (yearSpan <= 20)
        return 1;
    if (yearSpan <= 40)
        return 2;
    return 3;
}

QList<double> bottomLabelRequests(double maxX, int labelStep)
{
    // An average year drifts from the real 1 January by a fraction of a day or so, which the
    // threshold in bottomLabel absorbs. From 2021-01-01 the third yearly request is 1095.75 and
    // the 2024 tick is 1095.
    const double interval = labelStep * kDaysPerYear;
    QList<double> requests{0};
    // The strict comparison keeps the right end from being requested twice: with maxX 1461, 4 x
    // 365.25 equals it and is left to the append below.
    for (int i = 1; i * interval < maxX; ++i)
        requests.append(i * interval);
    if (maxX > 0)
        requests.append(maxX);
    return requests;
}

qint64 roundHalfAwayFromZero(double value)
{
    return std::llround(value);
}

QString tooltipLine(ChartSeries series, double value)
{
    const QString name = series == ChartSeries::Actual ? QStringLiteral("實際年齡") : QStringLiteral("腦部年齡");
    return name + QStringLiteral(" : ") + QString::number(roundHalfAwayFromZero(value)) + QStringLiteral(" 歲");
}

QString TrendChart::bottomLabel(double x) const
{
    // The year comes from the tick and not from x, which may still lie in the previous December.
    // From 2020-01-01, x = 365.25 falls on 31 December 2020 but matches tick 366 and reads 2021.
    const std::optional<int> tick = findNearestKey(x, ticks, kLabelThresholdDays);
    return tick ? QString::number(start.addDays(*tick).year()) : QString();
}

std::optional<TrendChart> trendChart(const QList<ChartPointModel> &brainPoints,
                                     const QList<ChartPointModel> &actualPoints)
{
    // Also guarantees that first() below has an element. The actual-age series may be empty.
    if (brainPoints.size() < 2)
        return std::nullopt;

    QDate earliest = brainPoints.first().date.date();
    QDate latest = earliest;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    // Both series feed the same limits, so no spot of either gets a negative offset or a value
    // outside chart.y.
    for (const QList<ChartPointModel> *series : {&brainPoints, &actualPoints})
        for (const ChartPointModel &point : *series) {
            earliest = std::min(earliest, point.date.date());
            latest = std::max(latest, point.date.date());
            lowest = std::min(lowest, point.value);
            highest = std::max(highest, point.value);
        }

    TrendChart chart;
    // The scale covers whole years: points from 2021-03-10 to 2023-06-01 give 2021-01-01 to
    // 2024-01-01, a maxX of 1095 and a span of 3. The end is at least a year after the start, so
    // toPixel never divides by a zero maxX here.
    chart.start = QDate(earliest.year(), 1, 1);
    chart.end = QDate(latest.year() + 1, 1, 1);
    chart.maxX = dateToOffset(chart.start, chart.end);
    chart.y = yRange(lowest, highest);
    chart.yearSpan = yearSpan(chart.start, chart.end);
    chart.labelStep = labelStep(chart.yearSpan);
    chart.actualSpots = toSpots(actualPoints, chart.start);
    chart.brainSpots = toSpots(brainPoints, chart.start);
    chart.ticks = generateYearlyTicks(chart.start, chart.end);
    chart.gridLines = multiplesOfFive(chart.y, false);
    chart.leftLabels = multiplesOfFive(chart.y, true);
    chart.bottomLabelRequests = bottomLabelRequests(chart.maxX, chart.labelStep);
    return chart;
}

QPointF ChartGeometry::toPixel(const TrendChart &chart, const ChartSpot &spot) const
{
    const double x = plot.left() + spot.x / chart.maxX * plot.width();
    // Pixel y grows downwards, hence the subtraction from the bottom. With a range of 60 to 70 and
    // a plot 200 high, 65 lands 100 above the bottom.
    const double y = plot.bottom() - (spot.y - chart.y.min) / (chart.y.max - chart.y.min) * plot.height();
    return {x, y};
}

ChartGeometry chartGeometry(const TrendChart &chart, const QRectF &area)
{
    ChartGeometry geometry;
    geometry.area = area;
    // Must be set before the first toPixel call, which reads plot. An area of 400 x 300 leaves a
    // plot of 368 x 260.
    geometry.plot = area.adjusted(ChartGeometry::kLeftBand, 0, 0, -ChartGeometry::kBottomBand);
    for (const ChartSeries series : {ChartSeries::Actual, ChartSeries::Brain}) {
        // Dots are appended in spot order, so a HitSpot index is valid for chart.spots(series) as
        // well.
        QList<QPointF> &dots = series == ChartSeries::Actual ? geometry.actualDots : geometry.brainDots;
        for (const ChartSpot &spot : chart.spots(series))
            dots.append(geometry.toPixel(chart, spot));
    }
    for (const double value : chart.gridLines)
        geometry.gridYs.append(geometry.toPixel(chart, {0, value}).y());
    for (const double value : chart.leftLabels)
        geometry.leftLabels.append(
            {QPointF(geometry.plot.left() - ChartGeometry::kLabelGap, geometry.toPixel(chart, {0, value}).y()),
             QString::number(roundHalfAwayFromZero(value))});
    for (const double x : chart.bottomLabelRequests) {
        const QString label = chart.bottomLabel(x);
        if (!label.isEmpty())
            geometry.bottomLabels.append({QPointF(geometry.toPixel(chart, {x, chart.y.min}).x(),
                                                  geometry.plot.bottom() + ChartGeometry::kLabelGap),
                                          label});
    }
    return geometry;
}

QList<HitSpot> spotsNear(const ChartGeometry &geometry, const QPointF &pointer)
{
    QList<HitSpot> hits;
    // Tests the whole area and not just the plot, so a pointer over the label bands can still hit
    // a dot.
    if (!geometry.area.contains(pointer))
        return hits;
    for (const ChartSeries series : {ChartSeries::Actual, ChartSeries::Brain}) {
        const QList<QPointF> &dots = geometry.dots(series);
        std::optional<qsizetype> nearest;
        for (qsizetype i = 0; i < dots.size(); ++i) {
            const double distance = std::abs(dots.at(i).x() - pointer.x());
            // Only x counts, and the strict comparison keeps the earlier dot on a tie. With dots
            // at x 100 and 108, a pointer at 105 is 5 and 3 away and picks the second.
            if (distance <= ChartGeometry::kHitDistance &&
                (!nearest || distance < std::abs(dots.at(*nearest).x() - pointer.x())))
                nearest = i;
        }
        if (nearest)
            hits.append({series, *nearest});
    }
    return hits;
}

} // namespace logic
