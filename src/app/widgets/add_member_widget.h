#pragma once

#include "ui/file_dialog.h"
#include "widgets/page_actions.h"

#include <QWidget>

class AddMemberCard;

// The manager's "新增成員" page: the add-member form at the top centre, scrolling when the window is low.
class AddMemberWidget final : public QWidget {
    Q_OBJECT
public:
    AddMemberWidget(ManagerInfoAction loadManagerInfo, AddMemberPreviewAction loaAddMemberMemberPreview,
                    FileDialogs fileDialogs, QWidget *parent = nullptr);

    AddMemberCard *card() const { return m_card; }

private:
    AddMemberCard *m_card;
};
