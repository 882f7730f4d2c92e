#include "records_widget.h"

#include "api/api_service.h"
#include "cards/brain_viewer_card.h"
#include "cards/select_record_card.h"
#include "runtime/async.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
constexpr int kGap = 18;
} // namespace

RecordsWidget::RecordsWidget(QString memberId, QWidget *parent)
    : QWidget(parent)
    , m_memberId(std::move(memberId))
    , m_picker(new SelectRecordCard([this](int position) { buildBrainViewer(position); }))
    , m_viewerColumn(new QVBoxLayout)
{
    setObjectName(QStringLiteral("recordsPage"));

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("recordsColumn"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Centred between stretches rather than by alignment, so that the picker's height is that of its tiles at the
    // width it gets.
    auto *pickerRow = new QHBoxLayout;
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->addStretch();
    pickerRow->addWidget(m_picker);
    pickerRow->addStretch();
    column->addLayout(pickerRow);
    column->addSpacing(kGap);
    m_viewerColumn->setContentsMargins(0, 0, 0, 0);
    m_viewerColumn->setSpacing(0);
    column->addLayout(m_viewerColumn);
    column->addStretch();

    // The page scrolls as a whole; the viewers keep their full height.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("recordsScroll"));
    scroll->setAccessibleName(QStringLiteral("影像紀錄")); // the page's entry in the menu
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    // The viewers fit the page's width: where three squares of 230 do not fit, they shrink.
    m_scroll = scroll;
    scroll->viewport()->installEventFilter(this);

    async::startDetached(loadRecordList());
}

QCoro::Task<> RecordsWidget::loadRecordList()
{
    const LifeGuard alive(this);
    const QString memberId = m_memberId;
    QList<RecordModel> records = co_await ApiService::getMemberRecordList(memberId);
    if (!alive)
        co_return; // the page was discarded: the answer is dropped
    m_records = records;
    m_picker->setRecords(records);
}

QList<BrainViewerCard *> RecordsWidget::viewers() const
{
    QList<BrainViewerCard *> shown;
    for (int position : m_openViewers.shownOrder())
        shown.append(m_viewerCards.value(position));
    return shown;
}

void RecordsWidget::buildBrainViewer(int position)
{
    if (!m_records || position < 0 || position >= m_records->size() || !m_openViewers.open(position))
        return;
    auto *card = new BrainViewerCard(m_memberId, m_records->at(position), position,
                                     [this](int closed) { popBrainViewer(closed); });
    connect(card, &BrainViewerCard::linkedPlaneMoved, this,
            [this, card](const QString &planeKey, int index, int count) {
                for (BrainViewerCard *other : std::as_const(m_viewerCards)) {
                    if (other != card)
                        other->followPlane(planeKey, index, count);
                }
            });
    m_viewerCards.insert(position, card);
    stackViewers();
}

void RecordsWidget::popBrainViewer(int position)
{
    if (!m_openViewers.close(position))
        return;
    BrainViewerCard *card = m_viewerCards.take(position);
    m_viewerColumn->removeWidget(card);
    card->hide();
    card->deleteLater(); // it may be inside its own close button's click
    stackViewers();
}

bool RecordsWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        for (BrainViewerCard *card : std::as_const(m_viewerCards))
            card->fitToWidth(m_scroll->viewport()->width());
    }
    return QWidget::eventFilter(watched, event);
}

void RecordsWidget::stackViewers()
{
    // The cards keep their state: only their places in the column change.
    while (QLayoutItem *item = m_viewerColumn->takeAt(0))
        delete item;
    // Viewers move in step only with others: the link is offered while two or more are open.
    const bool offerLink = m_viewerCards.size() >= 2;
    for (BrainViewerCard *card : viewers()) {
        card->setLinkOffered(offerLink);
        card->fitToWidth(m_scroll->viewport()->width());
        m_viewerColumn->addWidget(card, 0, Qt::AlignHCenter);
        m_viewerColumn->addSpacing(kGap);
    }
}
