#pragma once

#include "models/chart_point_model.h"
#include "models/member_model.h"
#include "models/record_model.h"
#include "ui/file_dialog.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class LineChartCard;
class QAction;
class QStackedLayout;
class QToolButton;
class RiskScoreCard;

// The member workspace's reports page: a spinner while the member's records load, then the risk card of the
// latest assessed record above the brain-age trend chart. The report can be exported as a PDF for print (light
// look, with a table of every record) from the page's context menu, its shortcut or the small button above the
// cards.
class ReportsWidget final : public QWidget {
    Q_OBJECT
public:
    explicit ReportsWidget(QString memberId, FileDialogs fileDialogs = FileDialogs::native(),
                           QWidget *parent = nullptr);

    bool isLoading() const { return m_isLoading; }
    const QList<ChartPointModel> &brainPoints() const { return m_brainPoints; }
    const QList<ChartPointModel> &actualPoints() const { return m_actualPoints; }
    const std::optional<QString> &latestRisk() const { return m_latestRisk; }
    // The cards shown; null while loading.
    RiskScoreCard *riskCard() const { return m_riskCard; }
    LineChartCard *chartCard() const { return m_chartCard; }

    const QList<RecordModel> &records() const { return m_records; }

    // "匯出報告 (PDF)…" in the page's context menu, with its shortcut Ctrl+P; enabled once the report has loaded.
    QAction *exportAction() const { return m_exportAction; }
    // The button above the cards that triggers exportAction; null while loading.
    QToolButton *exportButton() const { return m_exportButton; }
    // Asks for a file name and writes the report there: the member's details and the date of the export, both
    // cards as vectors in the print look, and the table of records, on A4 pages. A cancelled dialog writes
    // nothing.
    QCoro::Task<> exportReport();

private:
    QCoro::Task<> loadPoints();
    void showReport();
    QWidget *buildToolRow();
    bool writePdf(const QString &path, const MemberModel &member) const;

    QString m_memberId;
    FileDialogs m_fileDialogs;
    bool m_isLoading = true;
    QList<ChartPointModel> m_brainPoints;
    QList<ChartPointModel> m_actualPoints;
    std::optional<QString> m_latestRisk;
    QList<RecordModel> m_records;
    QStackedLayout *m_stack;
    QAction *m_exportAction;
    RiskScoreCard *m_riskCard = nullptr;
    LineChartCard *m_chartCard = nullptr;
    QToolButton *m_exportButton = nullptr;
};
