#pragma once

#include "models/member_model.h"
#include "widgets/page_actions.h"

#include <QList>
#include <QWidget>

class AvatarCircle;
class ElidedLabel;
class MemberPictures;
class QPushButton;

// One member of the roster: picture, name with the "選擇" button, and four detail rows. "選擇" hands the member's
// id to openMember. The picture comes from the page's MemberPictures, which fetches it when the card is in view.
//
// The list builds cards only for the rows in view and hands a card that scrolled away to a row that comes into
// view (showMember), so a card shows whichever position it was last given.
class MemberCard final : public QWidget {
    Q_OBJECT
public:
    MemberCard(QList<MemberModel> members, int index, OpenMemberAction openMember, MemberPictures *pictures,
               QWidget *parent = nullptr);

    int index() const { return m_index; }
    const MemberModel &member() const { return m_members.at(m_index); }
    AvatarCircle *picture() const { return m_picture; }
    QPushButton *selectButton() const { return m_select; }

    // Shows the member at index of the same list.
    void showMember(int index);
    // Takes the member's picture from the page's pictures as it now stands.
    void refreshPicture();

private:
    QWidget *buildInfoRow(const QString &label, const QString &value);

    QList<MemberModel> m_members;
    int m_index;
    OpenMemberAction m_openMember;
    MemberPictures *m_pictures;
    AvatarCircle *m_picture;
    ElidedLabel *m_name = nullptr;
    QPushButton *m_select = nullptr;
    QList<ElidedLabel *> m_values;
};
