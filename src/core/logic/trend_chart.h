#pragma once

#include "models/chart_point_model.h"

#include <QDate>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

// The brain-age trend chart as values: its scales, ticks and labels (TrendChart), and where each piece lands in a
// given rectangle (ChartGeometry). The card only paints these and asks them what the pointer is over.
namespace logic {

enum class ChartSeries { Actual, Brain }; // in drawing order: the actual-age line first

// x in days after the chart's start, y an age in years.
struct ChartSpot {
    double x = 0;
    double y = 0;
    friend bool operator==(const ChartSpot &, const ChartSpot &) = default;
};

struct ValueRange {
    double min = 0;
    double max = 0;
    friend bool operator==(const ValueRange &, const ValueRange &) = default;
};

// Whole calendar days from start to date. Counted on the calendar, not as elapsed time over 24 hours: a date
// after a daylight-saving change is as many days away in every time zone.
int dateToOffset(const QDate &start, const QDate &date);

// The series as spots: x its day offset from start, y its value, in the series' order.
QList<ChartSpot> toSpots(const QList<ChartPointModel> &points, const QDate &start);

// The day offsets of 1 January of every year from start's year while that day lies before end.
QList<int> generateYearlyTicks(const QDate &start, const QDate &end);

// The tick nearest to x, when it lies at most threshold away; on equal distance the earlier tick wins.
std::optional<int> findNearestKey(double x, const QList<int> &ticks, double threshold);

// From the lowest value rounded down to a multiple of 5 to the highest rounded up to one. When both land on the
// same multiple (every value equal to it), the range is widened by 5 on each side so that it keeps a height.
ValueRange yRange(double lowest, double highest);

// Every multiple of 5 from range.min to range.max; the ends included or not.
QList<double> multiplesOfFive(const ValueRange &range, bool withEnds);

int yearSpan(const QDate &start, const QDate &end);

// Years between bottom labels: 1 up to a span of 20, 2 up to 40, 3 beyond.
int labelStep(int yearSpan);

// Where bottom labels are asked for: 0, every labelStep x 365.25 days inside the range, and the right end.
QList<double> bottomLabelRequests(double maxX, int labelStep);

// Half away from zero: 64.5 -> 65, -64.5 -> -65.
qint64 roundHalfAwayFromZero(double value);

// "實際年齡 : 65 歲" / "腦部年齡 : 68 歲".
QString tooltipLine(ChartSeries series, double value);

struct TrendChart {
    QDate start; // 1 January of the earliest point's year
    QDate end;   // 1 January of the year after the latest point's year
    double maxX = 0;
    ValueRange y;
    int yearSpan = 0;
    int labelStep = 1;
    QList<ChartSpot> actualSpots;
    QList<ChartSpot> brainSpots;
    QList<int> ticks;
    QList<double> gridLines;  // values of the horizontal grid lines
    QList<double> leftLabels; // values labelled on the left axis
    QList<double> bottomLabelRequests;

    const QList<ChartSpot> &spots(ChartSeries series) const
    {
        return series == ChartSeries::Actual ? actualSpots : brainSpots;
    }
    // The year under a bottom label request, or the empty text when no tick is within 10 days of x.
    QString bottomLabel(double x) const;
};

// The chart of the two series; nothing when fewer than two brain-age points are given (no trend to show).
std::optional<TrendChart> trendChart(const QList<ChartPointModel> &brainPoints,
                                     const QList<ChartPointModel> &actualPoints);

struct AxisLabel {
    QPointF anchor; // left labels: the right end of the text's line, vertically centred; bottom: top centre
    QString text;
};

struct HitSpot {
    ChartSeries series = ChartSeries::Actual;
    qsizetype index = 0;
    friend bool operator==(const HitSpot &, const HitSpot &) = default;
};

// Where the chart's pieces land inside a rectangle: computed once per size or data change and shared by painting
// and hit testing.
struct ChartGeometry {
    static constexpr double kLeftBand = 32;   // room for the value labels
    static constexpr double kBottomBand = 40; // room for the year labels
    static constexpr double kLabelGap = 8;    // between an axis and its labels
    static constexpr double kHitDistance = 10;

    QRectF area; // the whole chart, label bands included
    QRectF plot; // where the lines run
    QList<QPointF> actualDots;
    QList<QPointF> brainDots;
    QList<double> gridYs;
    QList<AxisLabel> leftLabels;
    QList<AxisLabel> bottomLabels; // empty answers left out

    const QList<QPointF> &dots(ChartSeries series) const
    {
        return series == ChartSeries::Actual ? actualDots : brainDots;
    }
    QPointF toPixel(const TrendChart &chart, const ChartSpot &spot) const;
};

ChartGeometry chartGeometry(const TrendChart &chart, const QRectF &area);

// The points to highlight for a pointer at x: per series the dot horizontally nearest to x when it is at most
// ChartGeometry::kHitDistance away, the actual-age series first. Nothing when x is outside the area.
QList<HitSpot> spotsNear(const ChartGeometry &geometry, const QPointF &pointer);

} // namespace logic
