#pragma once

#include "models/chart_point_model.h"
#include "models/record_model.h"

#include <QList>
#include <QString>

#include <optional>

namespace logic {

// The two series of the trend chart, each sorted by date, earliest first.
struct ChartPointSeries {
    QList<ChartPointModel> actual;
    QList<ChartPointModel> brain;
};

// Turns records into chart points. A record gives a point to a series when its date reads as a calendar day
// (eight digits, YYYYMMDD) and that series' age reads as a finite decimal number, white space around it allowed;
// anything else ("--", no date, text) only loses that point.
ChartPointSeries extractChartPoints(const QList<RecordModel> &records);

// The risk text of the last record, in list order, that has one (anything but "--"); nothing when none has.
std::optional<QString> latestRisk(const QList<RecordModel> &records);

} // namespace logic
