/*
 * Loads one member's records in the background, shows them as a risk card above a trend chart, and
 * exports the same data as a PDF. The constructor puts a spinner on the stack and starts
 * loadPoints, which fills the point lists, the risk and the records, then calls showReport to
 * replace the spinner and enable the export. Menu, shortcut and button share one action that runs
 * exportReport, which asks for a path, fetches the member and hands over to writePdf. Both
 * coroutines test a guard after waiting, because the widget may be gone by then.
 */
#include "reports_widget.h"

#include "api/api_service.h"
#include "cards/line_chart_card.h"
#include "cards/risk_score_card.h"
#include "logic/chart_points.h"
#include "report_print.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "ui/colors.h"
#include "ui/icons.h"
#include "ui/snackbar.h"
#include "ui/spinner.h"

#include <QAction>
#include <QDate>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QSaveFile>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kCardGap = 18;
constexpr int kToolGap = 6;
constexpr int kToolButtonSide = 32;
constexpr char16_t kPictureAsPdf = 0xe415;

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
    // Live while the page is shown: the workspace keeps only the page on screen.
    m_exportAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    m_exportAction->setShortcutContext(Qt::WindowShortcut);
    m_exportAction->setShortcutVisibleInContextMenu(true);
    connect(m_exportAction, &QAction::triggered, this, [this] { async::startDetached(exportReport()); });
    // Adding the action to the widget is what makes its shortcut live and, with
    // ActionsContextMenu, what puts it into the context menu.
    addAction(m_exportAction);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    // Started last, because loadPoints ends in showReport, which needs the stack and the action to
    // exist.
    async::startDetached(loadPoints());
}

QCoro::Task<> ReportsWidget::loadPoints()
{
    const LifeGuard alive(this);
    // A local copy lives in the coroutine's frame, so the id stays valid for the request even if
    // the widget is destroyed meanwhile.
    const QString memberId = m_memberId;
    try {
        const QList<RecordModel> records = co_await ApiService::getMemberRecordList(memberId);
        if (!alive)
            co_return; // the page was left: drop the answer
        logic::ChartPointSeries series = logic::extractChartPoints(records);
        m_brainPoints = std::move(series.brain);
        m_actualPoints = std::move(series.actual);
        m_latestRisk = logic::latestRisk(records);
        m_records = records;
    } catch (const std::exception &error) {
        // A request can also fail after the page is gone, so the guard comes before the code below
        // touches members again.
        if (!alive)
            co_return;
        diagnostics::printLine(QStringLiteral("❌ 載入報告資料失敗：") + QString::fromUtf8(error.what()));
    }
    // Reached after a failure too: the lists and the risk then keep their empty defaults, and the
    // page shows cards without data instead of spinning on.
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
    layout->addWidget(buildToolRow());
    layout->addSpacing(kToolGap);
    // Created without a parent; addWidget below hands both cards to the column, which the scroll
    // area owns. writePdf later draws from these same pointers.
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
    // The spinner page has to leave first: a QStackedLayout makes a widget current when it is
    // added to an empty stack, whereas one added behind the spinner would stay hidden.
    // removeWidget does not delete, hence deleteLater.
    while (m_stack->count() > 0) {
        QWidget *old = m_stack->widget(0);
        m_stack->removeWidget(old);
        old->deleteLater();
    }
    m_stack->addWidget(scroll);
    m_exportAction->setEnabled(true);
}

QWidget *ReportsWidget::buildToolRow()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch();
    m_exportButton = new QToolButton(row);
    m_exportButton->setObjectName(QStringLiteral("exportReportButton"));
    m_exportButton->setText(icons::glyph(kPictureAsPdf));
    m_exportButton->setFont(icons::font(20));
    m_exportButton->setFixedSize(kToolButtonSide, kToolButtonSide);
    m_exportButton->setCursor(Qt::PointingHandCursor);
    m_exportButton->setFocusPolicy(Qt::StrongFocus);
    m_exportButton->setAccessibleName(QStringLiteral("匯出報告 (PDF)"));
    m_exportButton->setToolTip(QStringLiteral("匯出報告 (PDF)  ") +
                               m_exportAction->shortcut().toString(QKeySequence::NativeText));
    m_exportButton->setStyleSheet(QStringLiteral("QToolButton { background: transparent; color: %1;"
                                                 " border: 1px solid transparent; border-radius: %2px; }"
                                                 "QToolButton:hover { background: rgba(255, 255, 255, 30);"
                                                 " color: %3; }"
                                                 "QToolButton:focus { border: 1px solid %3; }")
                                      .arg(colors::css(colors::hintGrey))
                                      .arg(kToolButtonSide / 2)
                                      .arg(colors::css(colors::accent)));
    connect(m_exportButton, &QToolButton::clicked, m_exportAction, &QAction::trigger);
    layout->addWidget(m_exportButton);
    return row;
}

QCoro::Task<> ReportsWidget::exportReport()
{
    const LifeGuard alive(this);
    // exportReport is public and can be called without the action, so it checks for itself: until
    // showReport has run, both card pointers are null.
    if (m_isLoading)
        co_return;
    // For member M01 on 5 March 2024 this gives 腦部分析報告_M01_20240305.pdf.
    const QString suggested = QStringLiteral("腦部分析報告_%1_%2.pdf")
                                  .arg(m_memberId, QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    std::optional<QString> chosen = m_fileDialogs.saveFile(this, suggested, QStringLiteral("PDF (*.pdf)"));
    if (!alive || !chosen || chosen->isEmpty())
        co_return;
    QString path = *chosen;
    // The name report becomes report.pdf and report.v2 becomes report.v2.pdf, while report.PDF
    // stays as it is.
    if (QFileInfo(path).suffix().compare(QStringLiteral("pdf"), Qt::CaseInsensitive) != 0)
        path += QStringLiteral(".pdf");

    const QString memberId = m_memberId;
    const MemberModel member = co_await ApiService::getMemberInfo(memberId);
    if (!alive)
        co_return;
    if (writePdf(path, member)) {
        SnackbarQueue::show(this, QStringLiteral("報告已匯出：") + QFileInfo(path).fileName());
    } else {
        diagnostics::printLine(QStringLiteral("❌ 匯出報告失敗：") + path);
        SnackbarQueue::show(this, QStringLiteral("報告匯出失敗，無法寫入：") + path);
    }
}

bool ReportsWidget::writePdf(const QString &path, const MemberModel &member) const
{
    // Written beside the target and renamed at the end: a failed export leaves no half-written file.
    QSaveFile file(path);
    // Returning before commit() lets the QSaveFile destructor discard the temporary file, so an
    // existing report at this path stays untouched; commit() itself returns false if an earlier
    // write failed.
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const reportprint::Content content{member, m_memberId, m_records, QDate::currentDate()};
    if (!reportprint::writePdf(file, content, *m_riskCard, *m_chartCard, font()))
        return false;
    return file.commit();
}
