#pragma once

#include "models/chart_point_model.h"
#include "ui/file_dialog.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class LineChartCard;
class QAction;
class QStackedLayout;
class RiskScoreCard;

// The member workspace's reports page: a spinner while the member's records load, then the risk card of the
// latest assessed record above the brain-age trend chart. Its context menu exports both into a one-page PDF.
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

    // "匯出報告 (PDF)…" in the page's context menu; enabled once the report has loaded.
    QAction *exportAction() const { return m_exportAction; }
    // Asks for a file name and writes the report there: the member's name and id card number, the date of the
    // export, and both cards as vectors on one A4 page. A cancelled dialog writes nothing.
    QCoro::Task<> exportReport();

private:
    QCoro::Task<> loadPoints();
    void showReport();
    bool writePdf(const QString &path, const QString &memberName) const;

    QString m_memberId;
    FileDialogs m_fileDialogs;
    bool m_isLoading = true;
    QList<ChartPointModel> m_brainPoints;
    QList<ChartPointModel> m_actualPoints;
    std::optional<QString> m_latestRisk;
    QStackedLayout *m_stack;
    QAction *m_exportAction;
    RiskScoreCard *m_riskCard = nullptr;
    LineChartCard *m_chartCard = nullptr;
};
