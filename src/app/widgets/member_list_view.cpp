#include "member_list_view.h"

#include "cards/member_card.h"
#include "widgets/member_pictures.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>

namespace {
constexpr int kCardWidth = 500;
constexpr int kScrollStep = 20;
} // namespace

MemberListView::MemberListView(OpenMemberAction openMember, MemberPictures *pictures, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_openMember(std::move(openMember))
    , m_pictures(pictures)
{
    setObjectName(QStringLiteral("memberList"));
    setAccessibleName(QStringLiteral("成員列表"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus); // a tab stop once there are members
    // As a scroll area's: no fill, and no background role of its own, which would turn the cards' labels from
    // WindowText to Text.
    viewport()->setAutoFillBackground(false);
    viewport()->setBackgroundRole(QPalette::NoRole);
    verticalScrollBar()->setSingleStep(kScrollStep);
    horizontalScrollBar()->setSingleStep(kScrollStep);
    connect(m_pictures, &MemberPictures::pictureReady, this, &MemberListView::refreshPicture);
}

void MemberListView::setMembers(QList<MemberModel> members)
{
    qDeleteAll(m_rowCards);
    m_rowCards.clear();
    qDeleteAll(m_spare);
    m_spare.clear();
    m_members = std::move(members);
    if (!m_members.isEmpty()) {
        // Every card is as high as any other: one card measures the rows.
        MemberCard *card = takeCard(0);
        m_cardHeight = card->sizeHint().height();
        m_cardMinimumWidth = card->minimumSizeHint().width();
        card->hide();
        m_spare.append(card);
    }
    setFocusPolicy(m_members.isEmpty() ? Qt::NoFocus : Qt::TabFocus);
    verticalScrollBar()->setValue(0);
    updateScrollBars();
    layoutRows();
}

QList<MemberCard *> MemberListView::visibleCards() const
{
    QList<MemberCard *> cards;
    const QRect view = viewport()->rect();
    for (MemberCard *card : m_rowCards)
        if (card->isVisible() && card->geometry().intersects(view))
            cards.append(card);
    std::sort(cards.begin(), cards.end(), [](MemberCard *a, MemberCard *b) { return a->index() < b->index(); });
    return cards;
}

void MemberListView::ensureRowVisible(int row)
{
    QScrollBar *bar = verticalScrollBar();
    const int top = row * rowPitch();
    const int bottom = top + m_cardHeight;
    if (top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + viewport()->height())
        bar->setValue(bottom - viewport()->height());
}

void MemberListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
    layoutRows();
}

void MemberListView::scrollContentsBy(int, int)
{
    layoutRows();
}

void MemberListView::updateScrollBars()
{
    const QSize view = viewport()->size();
    QScrollBar *vertical = verticalScrollBar();
    vertical->setRange(0, qMax(0, rowCount() * rowPitch() - view.height()));
    vertical->setPageStep(view.height());
    QScrollBar *horizontal = horizontalScrollBar();
    horizontal->setRange(0, rowCount() > 0 ? qMax(0, m_cardMinimumWidth - view.width()) : 0);
    horizontal->setPageStep(view.width());
}

void MemberListView::layoutRows()
{
    const QSize view = viewport()->size();
    const int top = verticalScrollBar()->value();
    const int pitch = rowPitch();
    int first = 0;
    int last = -1;
    if (rowCount() > 0 && view.height() > 0) {
        first = qBound(0, top / pitch, rowCount() - 1);
        last = qBound(0, (top + view.height() - 1) / pitch, rowCount() - 1);
    }

    // The row with the keyboard focus keeps its card, in view or not, so the focus never jumps to another member.
    // A card whose row left the view goes straight to a row that came into view, staying shown: hiding and showing
    // a card costs more than all else a scroll step does. Only the cards left over are hidden.
    const int focused = focusedRow();
    QList<MemberCard *> freed;
    for (auto it = m_rowCards.begin(); it != m_rowCards.end();) {
        if ((it.key() < first || it.key() > last) && it.key() != focused) {
            freed.append(it.value());
            it = m_rowCards.erase(it);
        } else {
            ++it;
        }
    }

    const int width = qMax(m_cardMinimumWidth, qMin(kCardWidth, view.width()));
    const int left = width <= view.width() ? (view.width() - width) / 2 : -horizontalScrollBar()->value();
    QStringList wanted;
    for (int row = first; row <= last; ++row) {
        if (!m_rowCards.contains(row)) {
            if (!freed.isEmpty()) {
                MemberCard *card = freed.takeLast();
                card->showMember(row);
                m_rowCards.insert(row, card);
            } else {
                m_rowCards.insert(row, takeCard(row));
            }
        }
        wanted.append(m_members.at(row).id);
    }
    for (MemberCard *card : std::as_const(freed)) {
        card->hide();
        m_spare.append(card);
    }
    for (auto it = m_rowCards.cbegin(); it != m_rowCards.cend(); ++it) {
        it.value()->setGeometry(left, it.key() * pitch - top, width, m_cardHeight);
        if (it.value()->isHidden())
            it.value()->show();
    }
    m_pictures->setWanted(wanted);
}

MemberCard *MemberListView::takeCard(int row)
{
    if (!m_spare.isEmpty()) {
        MemberCard *card = m_spare.takeLast();
        card->showMember(row);
        return card;
    }
    auto *card = new MemberCard(m_members, row, m_openMember, m_pictures, viewport());
    // Tab reaches the buttons through the column (focusNextPrevChild), in the order of the rows, never through
    // the focus chain, which holds the recycled cards in no particular order.
    card->selectButton()->setFocusPolicy(Qt::ClickFocus);
    card->selectButton()->installEventFilter(this);
    return card;
}

int MemberListView::focusedRow() const
{
    for (QWidget *widget = QApplication::focusWidget(); widget && widget != this; widget = widget->parentWidget()) {
        if (auto *card = qobject_cast<MemberCard *>(widget))
            return m_rowCards.value(card->index()) == card ? card->index() : -1;
    }
    return -1;
}

int MemberListView::firstWholeRow() const
{
    const int pitch = rowPitch();
    const int row = (verticalScrollBar()->value() + pitch - 1) / pitch;
    return qBound(0, row, rowCount() - 1);
}

int MemberListView::lastWholeRow() const
{
    const int bottom = verticalScrollBar()->value() + viewport()->height();
    const int row = (bottom - m_cardHeight) / rowPitch();
    return qBound(firstWholeRow(), row, rowCount() - 1);
}

void MemberListView::focusRow(int row, Qt::FocusReason reason)
{
    ensureRowVisible(row);
    layoutRows();
    if (MemberCard *card = m_rowCards.value(row))
        card->selectButton()->setFocus(reason);
}

void MemberListView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    if (rowCount() == 0)
        return;
    const Qt::FocusReason reason =
        event->reason() == Qt::BacktabFocusReason ? Qt::BacktabFocusReason : Qt::TabFocusReason;
    focusRow(reason == Qt::BacktabFocusReason ? lastWholeRow() : firstWholeRow(), reason);
}

bool MemberListView::focusNextPrevChild(bool next)
{
    const int row = focusedRow();
    if (row < 0)
        return QAbstractScrollArea::focusNextPrevChild(next);
    const int target = row + (next ? 1 : -1);
    if (target >= 0 && target < rowCount()) {
        focusRow(target, next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    // Past the first or the last member: on to the control before or after the column in the focus chain.
    for (QWidget *widget = this;;) {
        widget = next ? widget->nextInFocusChain() : widget->previousInFocusChain();
        if (!widget || widget == this)
            break;
        if (isAncestorOf(widget) || !(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisible() ||
            !widget->isEnabled() || widget->focusProxy())
            continue;
        widget->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return false;
}

bool MemberListView::eventFilter(QObject *watched, QEvent *event)
{
    // A button that takes the focus (a click, a step of Tab) is shown whole.
    if (event->type() == QEvent::FocusIn) {
        for (QWidget *widget = static_cast<QWidget *>(watched); widget; widget = widget->parentWidget()) {
            if (auto *card = qobject_cast<MemberCard *>(widget)) {
                if (m_rowCards.value(card->index()) == card)
                    ensureRowVisible(card->index());
                break;
            }
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

void MemberListView::refreshPicture(const QString &id)
{
    for (MemberCard *card : std::as_const(m_rowCards))
        if (card->member().id == id)
            card->refreshPicture();
}
