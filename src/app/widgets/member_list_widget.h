#pragma once

#include "models/member_model.h"
#include "widgets/page_actions.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>

class MemberListView;
class MemberPictures;
class QStackedLayout;

// The manager's landing page: a spinner while the roster loads, then one card per member. A card's "選擇"
// goes to openMember with the member's id. Cards are built only for the members in view, and their pictures
// are fetched as they come into view and kept while the page lives.
class MemberListWidget final : public QWidget {
    Q_OBJECT
public:
    explicit MemberListWidget(OpenMemberAction openMember, QWidget *parent = nullptr);

    bool isLoading() const { return m_isLoading; }
    const QList<MemberModel> &members() const { return m_members; }
    // The column of cards, empty and hidden while loading.
    MemberListView *listView() const { return m_view; }
    MemberPictures *pictures() const { return m_pictures; }

signals:
    // The roster's answer has been read; the list is built next (for measurements).
    void answered();

private:
    QCoro::Task<> fetchData();
    void redraw();

    OpenMemberAction m_openMember;
    QList<MemberModel> m_members;
    bool m_isLoading = true;
    QStackedLayout *m_stack;
    MemberPictures *m_pictures;
    MemberListView *m_view;
};
