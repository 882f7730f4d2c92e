/*
 * Checks, table by table, how records turn into the actual-age and brain-age chart series and
 * which risk text counts as the latest. Each data row is written as short texts, which `records`
 * turns into `RecordModel` objects for the function under test. The resulting points go through
 * `describe`, so a series is compared as a list of strings. QTest runs each `_data` slot before
 * the slot of the same name, which fetches the columns by name and type.
 */
#include "logic/chart_points.h"

#include <QTest>

namespace {

// One record as the server would send it: date "YYYYMMDD" (or "--" for none), ages and risk as texts.
struct Row {
    QString date;
    QString actualAge;
    QString brainAge;
    // The default lets the chart rows list three texts and leave the risk out.
    QString riskScore = QStringLiteral("--");
};

QList<RecordModel> records(const QList<Row> &rows)
{
    QList<RecordModel> list;
    for (const Row &row : rows) {
        RecordModel record;
        // The date is cut by position and not checked, so a malformed one reaches the tested code
        // as it is: "2024a101" becomes "2024", "a1" and "01". With "--" the three fields keep the
        // defaults of `RecordModel`.
        if (row.date != QStringLiteral("--")) {
            record.year = row.date.left(4);
            record.month = row.date.mid(4, 2);
            record.day = row.date.mid(6, 2);
        }
        record.actualAge = row.actualAge;
        record.brainAge = row.brainAge;
        record.riskScore = row.riskScore;
        list.append(record);
    }
    return list;
}

// "2024-01-10 70" per point: one comparison shows the whole series.
QStringList describe(const QList<ChartPointModel> &points)
{
    QStringList lines;
    // A point off midnight adds a line of its own, so the list no longer matches the expected one.
    for (const ChartPointModel &point : points) {
        // Every point sits at local midnight.
        if (point.date.time() != QTime(0, 0))
            lines << QStringLiteral("not at midnight: ") + point.date.toString(Qt::ISODate);
        // `QString::number` writes no trailing zeros: 70.0 shows as "70", 72.5 as "72.5".
        lines << point.date.date().toString(Qt::ISODate) + QLatin1Char(' ') + QString::number(point.value);
    }
    return lines;
}

QString s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

// QTest needs the metatype to carry the rows in a data column. The macro specialises a Qt
// template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Row>)

class TestChartPoints final : public QObject {
    Q_OBJECT
private slots:
    void extractChartPoints_data()
    {
        QTest::addColumn<QList<Row>>("rows");
        QTest::addColumn<QStringList>("actual");
        QTest::addColumn<QStringList>("brain");

        QTest::newRow("no records") << QList<Row>{} << QStringList{} << QStringList{};
        // The newer record comes first here, so the expected order appears only if the points are
        // sorted.
        QTest::newRow("sorted by date, a missing brain age loses only that point")
            << QList<Row>{{s("20240110"), s("70"), s("72.5")}, {s("20230105"), s("69"), s("--")}}
            << QStringList{s("2023-01-05 69"), s("2024-01-10 70")} << QStringList{s("2024-01-10 72.5")};
        QTest::newRow("no date gives no points")
            << QList<Row>{{s("--"), s("70"), s("72")}} << QStringList{} << QStringList{};
        QTest::newRow("spaces around a number") << QList<Row>{{s("20240110"), s(" 70 "), s("  67.5\t")}}
                                                << QStringList{s("2024-01-10 70")} << QStringList{s("2024-01-10 67.5")};
        QTest::newRow("text that is no number")
            << QList<Row>{{s("20240110"), s("seventy"), s("")}, {s("20240111"), s("7O"), s("nan")}} << QStringList{}
            << QStringList{};
        QTest::newRow("exponent and sign read as numbers")
            << QList<Row>{{s("20240110"), s("6.5e1"), s("+66")}} << QStringList{s("2024-01-10 65")}
            << QStringList{s("2024-01-10 66")};
        // In turn: month 13 with day 32, a letter in the month, and 29 February in a year that is
        // not a leap year.
        QTest::newRow("dates that are no calendar day") << QList<Row>{{s("20241332"), s("70"), s("70")},
                                                                      {s("2024a101"), s("70"), s("70")},
                                                                      {s("20230229"), s("70"), s("70")}}
                                                        << QStringList{} << QStringList{};
        QTest::newRow("leap day") << QList<Row>{{s("20240229"), s("70"), s("--")}} << QStringList{s("2024-02-29 70")}
                                  << QStringList{};
    }
    void extractChartPoints()
    {
        QFETCH(QList<Row>, rows);
        QFETCH(QStringList, actual);
        QFETCH(QStringList, brain);

        const logic::ChartPointSeries series = logic::extractChartPoints(records(rows));
        QCOMPARE(describe(series.actual), actual);
        QCOMPARE(describe(series.brain), brain);
    }

    void latestRisk_data()
    {
        QTest::addColumn<QStringList>("risks");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("none") << QStringList{} << QString();
        QTest::newRow("all missing") << QStringList{s("--"), s("--")} << QString();
        QTest::newRow("last one with a risk wins")
            << QStringList{s("MCI(輕度認知障礙)"), s("--"), s("CN(正常認知)"), s("--")} << s("CN(正常認知)");
        QTest::newRow("any other text counts") << QStringList{s("AD(阿茲海默症)"), s("Normal")} << s("Normal");
    }
    void latestRisk()
    {
        QFETCH(QStringList, risks);
        QFETCH(QString, expected);
        QList<Row> rows;
        // All rows share one date, so only their place in the list can decide which risk is last.
        for (const QString &risk : risks)
            rows.append({s("20240101"), s("70"), s("70"), risk});
        // No result is turned into an empty string, which is how the table writes "none".
        QCOMPARE(logic::latestRisk(records(rows)).value_or(QString()), expected);
    }
};

QTEST_GUILESS_MAIN(TestChartPoints)
#include "test_chart_points.moc"
