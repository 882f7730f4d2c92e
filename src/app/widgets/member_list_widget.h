#pragma once

#include "models/member_model.h"
#include "widgets/page_actions.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>

class QStackedLayout;

// The manager's landing page: a spinner while the roster loads, then one card per member. A card's "選擇"
// goes to openMember with the member's id.
class MemberListWidget final : public QWidget {
    Q_OBJECT
public:
    explicit MemberListWidget(OpenMemberAction openMember, QWidget *parent = nullptr);

    bool isLoading() const { return m_isLoading; }
    const QList<MemberModel> &members() const { return m_members; }

private:
    QCoro::Task<> fetchData();
    void redraw();

    OpenMemberAction m_openMember;
    QList<MemberModel> m_members;
    bool m_isLoading = true;
    QStackedLayout *m_stack;
};
