#include "add_member_widget.h"

#include "cards/add_member_card.h"

#include <QScrollArea>
#include <QVBoxLayout>

AddMemberWidget::AddMemberWidget(ManagerInfoAction loadManagerInfo, AddMemberPreviewAction loaAddMemberMemberPreview,
                                 FileDialogs fileDialogs, QWidget *parent)
    : QWidget(parent)
    , m_card(
          new AddMemberCard(std::move(loadManagerInfo), std::move(loaAddMemberMemberPreview), std::move(fileDialogs)))
{
    setObjectName(QStringLiteral("addMemberPage"));
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("addMemberColumn"));
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->addWidget(m_card, 0, Qt::AlignHCenter | Qt::AlignTop);
    columnLayout->addStretch();

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("addMemberScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(column);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
}
