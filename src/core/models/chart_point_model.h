#pragma once

#include <QDateTime>

// One point of the brain-age trend chart: a record's scan date (at local midnight) and an age in years, the
// actual age or the brain age depending on the series it belongs to.
struct ChartPointModel {
    QDateTime date;
    double value = 0;

    friend bool operator==(const ChartPointModel &, const ChartPointModel &) = default;
};
