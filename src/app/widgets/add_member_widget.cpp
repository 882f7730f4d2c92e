/*
 * Builds the page as a frame around a single AddMemberCard: both actions and the file dialogs are
 * moved into the card, which formLayout then places.
 */
#include "add_member_widget.h"

#include "cards/add_member_card.h"
#include "ui/form_layout.h"

AddMemberWidget::AddMemberWidget(ManagerInfoAction loadManagerInfo, AddMemberPreviewAction loaAddMemberMemberPreview,
                                 FileDialogs fileDialogs, QWidget *parent)
    : QWidget(parent)
    , m_card(
          new AddMemberCard(std::move(loadManagerInfo), std::move(loaAddMemberMemberPreview), std::move(fileDialogs)))
{
    setObjectName(QStringLiteral("addMemberPage"));
    formLayout::cardAtTopCentre(this, m_card, "addMember");
}
