#include "workspace_frame.h"

#include "app_bar.h"
#include "click_away_focus.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <optional>

namespace {

enum Column { MenuColumn, PageColumn, PanelColumn };
constexpr int kStretch[] = {2, 9, 3};

} // namespace

WorkspaceFrame::WorkspaceFrame(QWidget *parent) : QWidget(parent), m_row(new QHBoxLayout)
{
    setObjectName(QStringLiteral("workspaceFrame"));
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    // The columns ignore what their widgets would like to be wide, so the row is shared exactly 2 : 9 : 3; a
    // widget narrower than its column's share is clipped rather than pushing its neighbours aside.
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    for (int column = 0; column < 3; ++column) {
        auto *holder = new QWidget(this);
        holder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto *holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->setSpacing(0);
        m_columns[column] = holder;
        m_row->addWidget(holder, kStretch[column]);
    }
    m_columns[MenuColumn]->setObjectName(QStringLiteral("menuColumn"));
    m_columns[PageColumn]->setObjectName(QStringLiteral("pageColumn"));
    m_columns[PanelColumn]->setObjectName(QStringLiteral("panelColumn"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeAppBar(this));
    layout->addLayout(m_row, 1);

    // A press beside the field being edited leaves it, wherever in the frame it lands.
    ClickAwayFocus::install();
}

void WorkspaceFrame::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A keyboard user lands on the menu when the workspace opens, and back on the control they left (the
    // "選擇" of a member) when the workspace above closes.
    QWidget *focus = QApplication::focusWidget();
    if (focus && isAncestorOf(focus))
        return;
    QWidget *left = focusWidget();
    if (left && left != this && isAncestorOf(left) && left->isVisibleTo(this))
        left->setFocus(Qt::OtherFocusReason);
    else if (m_menu)
        m_menu->setFocus(Qt::OtherFocusReason);
}

void WorkspaceFrame::setMenu(QWidget *menu)
{
    replace(m_menu, menu, MenuColumn);
}

void WorkspaceFrame::setPage(QWidget *page)
{
    replace(m_page, page, PageColumn);
}

void WorkspaceFrame::setPanel(QWidget *panel)
{
    replace(m_panel, panel, PanelColumn);
}

void WorkspaceFrame::replace(QPointer<QWidget> &slot, QWidget *widget, int column)
{
    if (slot == widget)
        return;
    // A keyboard user who pressed a menu entry stays on it: when the widget replaced held the focus, the
    // widget of the same name in its successor (the same entry of the new menu) takes it over.
    std::optional<QString> focusedName;
    QWidget *focus = QApplication::focusWidget();
    if (slot && focus && (focus == slot || slot->isAncestorOf(focus))) {
        focusedName = focus->objectName();
        focus->clearFocus(); // else hiding the old widget hands the focus to whatever control comes next
    }
    if (QWidget *old = slot) {
        // The old widget may be the one whose signal or event led here (a menu entry's tap switching the
        // page and rebuilding the menu), so it leaves the frame now and is deleted once control is back in
        // the event loop.
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    slot = widget;
    if (widget) {
        m_columns[column]->layout()->addWidget(widget);
        widget->show();
        if (focusedName) {
            QWidget *heir = focusedName->isEmpty() ? nullptr : widget->findChild<QWidget *>(*focusedName);
            if (!heir && widget->focusPolicy() != Qt::NoFocus)
                heir = widget;
            if (heir)
                heir->setFocus(Qt::OtherFocusReason);
        }
    }
}
