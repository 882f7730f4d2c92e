/*
 * Reads each record's date first and lets the actual and the brain age share it, so a record adds
 * up to two points. The series can differ in length and must not be paired by index. The risk text
 * ignores dates and goes by list order alone.
 */
#include "chart_points.h"

#include <algorithm>
#include <cmath>

namespace logic {

namespace {

std::optional<QDateTime> readDate(const RecordModel &record)
{
    // Only the joined length counts: "2024", "1", "05" makes seven characters and gives no date.
    const QString joined = record.year + record.month + record.day;
    if (joined.size() != 8 ||
        !std::all_of(joined.cbegin(), joined.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    // Eight digits can still be no day: 20230230 is refused by the validity test.
    const QDate day = QDate::fromString(joined, QStringLiteral("yyyyMMdd"));
    if (!day.isValid())
        return std::nullopt;
    return day.startOfDay();
}

std::optional<double> readAge(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    // A NaN or an infinity would leave the chart without a range: such an age gives no point.
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

void sortByDate(QList<ChartPointModel> &points)
{
    // Stable, so points of the same day keep the order of their records.
    std::stable_sort(points.begin(), points.end(),
                     [](const ChartPointModel &a, const ChartPointModel &b) { return a.date < b.date; });
}

} // namespace

ChartPointSeries extractChartPoints(const QList<RecordModel> &records)
{
    ChartPointSeries series;
    for (const RecordModel &record : records) {
        const std::optional<QDateTime> date = readDate(record);
        if (!date)
            continue;
        if (const std::optional<double> actual = readAge(record.actualAge))
            series.actual.append({*date, *actual});
        if (const std::optional<double> brain = readAge(record.brainAge))
            series.brain.append({*date, *brain});
    }
    sortByDate(series.actual);
    sortByDate(series.brain);
    return series;
}

std::optional<QString> latestRisk(const QList<RecordModel> &records)
{
    // No early exit: each later risk replaces the one before.
    std::optional<QString> risk;
    for (const RecordModel &record : records)
        if (record.riskScore != QStringLiteral("--"))
            risk = record.riskScore;
    return risk;
}

} // namespace logic
