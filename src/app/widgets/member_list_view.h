#pragma once

#include "models/member_model.h"
#include "widgets/page_actions.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>

class MemberCard;
class MemberPictures;

// The scrolling column of member cards. Cards exist only for the rows in view (plus the one holding the
// keyboard focus); a card scrolled away is handed to a row coming into view, so a roster of thousands costs
// what a screenful costs. Every row is one card high with a gap of 10 under it; the cards sit at the top
// centre, 500 wide where the place allows.
//
// To the keyboard the column is one stop: Tab into it lands on the first member in view (Shift+Tab: the last),
// and from there Tab and Shift+Tab walk the "選擇" buttons row by row through the whole roster, scrolling as
// they go, and leave it after the last member (before the first).
class MemberListView final : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kGap = 10;

    MemberListView(OpenMemberAction openMember, MemberPictures *pictures, QWidget *parent = nullptr);

    // Shows members, from the top.
    void setMembers(QList<MemberModel> members);

    int rowCount() const { return static_cast<int>(m_members.size()); }
    int rowPitch() const { return m_cardHeight + kGap; }
    // The card showing row, when that row has one (it is in view or holds the focus).
    MemberCard *cardForRow(int row) const { return m_rowCards.value(row); }
    QList<MemberCard *> visibleCards() const;
    // Scrolls as little as needed to show row whole.
    void ensureRowVisible(int row);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void focusInEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateScrollBars();
    void layoutRows();
    MemberCard *takeCard(int row);
    int focusedRow() const;
    int firstWholeRow() const;
    int lastWholeRow() const;
    void focusRow(int row, Qt::FocusReason reason);
    void refreshPicture(const QString &id);

    QList<MemberModel> m_members;
    OpenMemberAction m_openMember;
    MemberPictures *m_pictures;
    int m_cardHeight = 0;
    int m_cardMinimumWidth = 0;
    QHash<int, MemberCard *> m_rowCards;
    QList<MemberCard *> m_spare;
};
