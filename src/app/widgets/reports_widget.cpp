#include "reports_widget.h"

#include "api/api_service.h"
#include "cards/line_chart_card.h"
#include "cards/risk_score_card.h"
#include "logic/chart_points.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "ui/snackbar.h"
#include "ui/spinner.h"
#include "ui/text.h"

#include <QAction>
#include <QDate>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

constexpr int kCardGap = 18;
constexpr int kPdfResolution = 96; // one PDF unit per logical pixel, so the cards keep their proportions
constexpr double kPdfMarginMm = 15;
constexpr double kPdfHeaderGap = 16;

} // namespace

ReportsWidget::ReportsWidget(QString memberId, FileDialogs fileDialogs, QWidget *parent)
    : QWidget(parent)
    , m_memberId(std::move(memberId))
    , m_fileDialogs(std::move(fileDialogs))
    , m_stack(new QStackedLayout(this))
    , m_exportAction(new QAction(QStringLiteral("匯出報告 (PDF)…"), this))
{
    setObjectName(QStringLiteral("reportsPage"));
    auto *loading = new QWidget(this);
    auto *loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new Spinner(Qt::white, 36, loading), 0, Qt::AlignCenter);
    m_stack->addWidget(loading);

    m_exportAction->setObjectName(QStringLiteral("exportReportAction"));
    m_exportAction->setEnabled(false);
    connect(m_exportAction, &QAction::triggered, this, [this] { async::startDetached(exportReport()); });
    addAction(m_exportAction);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    async::startDetached(loadPoints());
}

QCoro::Task<> ReportsWidget::loadPoints()
{
    const LifeGuard alive(this);
    const QString memberId = m_memberId;
    try {
        const QList<RecordModel> records = co_await ApiService::getMemberRecordList(memberId);
        if (!alive)
            co_return; // the page was left: drop the answer
        logic::ChartPointSeries series = logic::extractChartPoints(records);
        m_brainPoints = std::move(series.brain);
        m_actualPoints = std::move(series.actual);
        m_latestRisk = logic::latestRisk(records);
    } catch (const std::exception &error) {
        if (!alive)
            co_return;
        diagnostics::printLine(QStringLiteral("❌ 載入報告資料失敗：") + QString::fromUtf8(error.what()));
    }
    m_isLoading = false;
    showReport();
}

void ReportsWidget::showReport()
{
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("reportColumn"));
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_riskCard = new RiskScoreCard(m_latestRisk);
    m_chartCard = new LineChartCard(m_brainPoints, m_actualPoints);
    layout->addWidget(m_riskCard);
    layout->addSpacing(kCardGap);
    layout->addWidget(m_chartCard);
    layout->addStretch();

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("reportScroll"));
    scroll->setAccessibleName(QStringLiteral("腦部分析")); // the page's entry in the menu
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(column);
    while (m_stack->count() > 0) {
        QWidget *old = m_stack->widget(0);
        m_stack->removeWidget(old);
        old->deleteLater();
    }
    m_stack->addWidget(scroll);
    m_exportAction->setEnabled(true);
}

QCoro::Task<> ReportsWidget::exportReport()
{
    const LifeGuard alive(this);
    if (m_isLoading)
        co_return;
    const QString suggested = QStringLiteral("腦部分析報告_%1_%2.pdf")
                                  .arg(m_memberId, QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    std::optional<QString> chosen = m_fileDialogs.saveFile(this, suggested, QStringLiteral("PDF (*.pdf)"));
    if (!alive || !chosen || chosen->isEmpty())
        co_return;
    QString path = *chosen;
    if (QFileInfo(path).suffix().compare(QStringLiteral("pdf"), Qt::CaseInsensitive) != 0)
        path += QStringLiteral(".pdf");

    const QString memberId = m_memberId;
    const MemberModel member = co_await ApiService::getMemberInfo(memberId);
    if (!alive)
        co_return;
    if (writePdf(path, member.name)) {
        SnackbarQueue::show(this, QStringLiteral("報告已匯出：") + QFileInfo(path).fileName());
    } else {
        diagnostics::printLine(QStringLiteral("❌ 匯出報告失敗：") + path);
        SnackbarQueue::show(this, QStringLiteral("報告匯出失敗，無法寫入：") + path);
    }
}

bool ReportsWidget::writePdf(const QString &path, const QString &memberName) const
{
    // Written beside the target and renamed at the end: a failed export leaves no half-written file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    {
        QPdfWriter writer(&file);
        writer.setResolution(kPdfResolution);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(kPdfMarginMm, kPdfMarginMm, kPdfMarginMm, kPdfMarginMm),
                                         QPageLayout::Millimeter));
        writer.setTitle(QStringLiteral("腦部分析報告"));
        writer.setCreator(QStringLiteral("Mirandolen"));
        QPainter painter;
        if (!painter.begin(&writer))
            return false;
        const QRectF page(QPointF(0, 0), writer.pageLayout().paintRectPixels(kPdfResolution).size());

        // Unshaped where the script allows: a shaped Latin run may come out as glyphs that no character maps to,
        // and a reader could not find the id card number in the file.
        QFont base = font();
        base.setStyleStrategy(QFont::PreferNoShaping);
        const QFont titleFont = text::font(base, 22, QFont::Bold);
        const QFont lineFont = text::font(base, 13, QFont::Normal);
        const double titleHeight = QFontMetricsF(titleFont, &writer).height();
        const double lineHeight = QFontMetricsF(lineFont, &writer).height() * 1.3;
        const QStringList lines{
            QStringLiteral("姓名：") + memberName,
            QStringLiteral("身分證字號：") + m_memberId,
            QStringLiteral("匯出日期：") + QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd")),
        };
        const double headerHeight = titleHeight + lines.size() * lineHeight + kPdfHeaderGap;

        // Laid out at the page's width; scaled down only if the two cards would not fit on the one page.
        const int width = static_cast<int>(page.width());
        const int riskHeight = m_riskCard->cardHeight(width, &writer);
        const int chartHeight = m_chartCard->cardHeight(width, &writer);
        const double total = headerHeight + riskHeight + kCardGap + chartHeight;
        if (total > page.height())
            painter.scale(page.height() / total, page.height() / total);

        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(Qt::black);
        painter.setFont(titleFont);
        painter.drawText(QRectF(0, 0, width, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("腦部分析報告"));
        painter.setFont(lineFont);
        double y = titleHeight;
        for (const QString &line : lines) {
            painter.drawText(QRectF(0, y, width, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += lineHeight;
        }
        y += kPdfHeaderGap;
        m_riskCard->paintCard(painter, QRectF(0, y, width, riskHeight));
        y += riskHeight + kCardGap;
        m_chartCard->paintCard(painter, QRectF(0, y, width, chartHeight));
        if (!painter.end())
            return false;
    }
    return file.commit();
}
