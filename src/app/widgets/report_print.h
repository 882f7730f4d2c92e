#pragma once

#include "models/member_model.h"
#include "models/record_model.h"

#include <QDate>
#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

class LineChartCard;
class QIODevice;
class RiskScoreCard;

// The member's report on A4 paper: a heading with the member's details and the date of the export, the risk
// card and the trend chart in the light print look, and a table of every record, continued on further pages
// when it does not fit. The text of the file reads back as the characters drawn, so a reader finds the
// ideographs, the id card number and the dates in it.
namespace reportprint {

struct Content {
    MemberModel member;
    QString memberId;
    QList<RecordModel> records;
    QDate exportDate;
};

// The table's column headings and one record's cells, in column order.
QStringList tableHeadings();
QStringList tableRow(const RecordModel &record);

// Writes the PDF into device, opened for writing; false when it could not be written.
bool writePdf(QIODevice &device, const Content &content, const RiskScoreCard &riskCard, const LineChartCard &chartCard,
              const QFont &baseFont);

} // namespace reportprint
