#pragma once

#include "models/member_model.h"
#include "widgets/page_actions.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>

class AvatarCircle;

// One member of the roster: picture, name with the "選擇" button, and four detail rows. "選擇" hands the member's
// id to openMember. The picture is asked for when the card first comes into view.
class MemberCard final : public QWidget {
    Q_OBJECT
public:
    MemberCard(QList<MemberModel> members, int index, OpenMemberAction openMember, QWidget *parent = nullptr);

    const MemberModel &member() const { return m_members.at(m_index); }
    AvatarCircle *picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *buildInfoRow(const QString &label, const QString &value);
    QCoro::Task<> loadPicture();

    QList<MemberModel> m_members;
    int m_index;
    OpenMemberAction m_openMember;
    AvatarCircle *m_picture;
    bool m_pictureRequested = false;
};
