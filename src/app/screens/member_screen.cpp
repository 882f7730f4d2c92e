#include "member_screen.h"

#include "api/api_service.h"
#include "navigator.h"
#include "runtime/async.h"
#include "ui/workspace_frame.h"
#include "widgets/side_menu_widget.h"

#include <QVBoxLayout>

namespace {

// Pages that are still to come: an empty area with a name tests can find. Each already takes what its page
// will take: the member's id.
QWidget *emptyPage(const QString &name)
{
    auto *page = new QWidget;
    page->setObjectName(name);
    return page;
}

QWidget *reportsPage(const QString &)
{
    return emptyPage(QStringLiteral("reportsPage"));
}

QWidget *recordsPage(const QString &)
{
    return emptyPage(QStringLiteral("recordsPage"));
}

} // namespace

MemberScreen::MemberScreen(QString memberId, QWidget *parent)
    : QWidget(parent)
    , m_memberId(std::move(memberId))
    , m_frame(new WorkspaceFrame(this))
{
    setObjectName(QStringLiteral("memberScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);

    m_pageFactories = {
        [memberId = m_memberId] { return reportsPage(memberId); },
        [memberId = m_memberId] { return recordsPage(memberId); },
    };
    m_panelInputs.role = QStringLiteral("member");

    showPage();
    m_frame->setPanel(new ProfileWidget(m_panelInputs));
    async::startDetached(loadMemberInfo());
}

QCoro::Task<> MemberScreen::loadMemberInfo()
{
    const LifeGuard alive(this);
    MemberModel member = co_await ApiService::getMemberInfo(m_memberId);
    if (!alive)
        co_return;
    m_panelInputs.member = std::move(member);
    m_frame->setPanel(new ProfileWidget(m_panelInputs));
}

void MemberScreen::onMenuTap(int index)
{
    if (index == kLogoutIndex) {
        // Only leaves: a manager who opened this member stays signed in, and so does the member.
        if (Navigator *navigator = Navigator::of(this))
            navigator->pop();
        return;
    }
    if (index == kGuideIndex || index < 0 || index >= kPageCount || index == m_selectedIndex)
        return;
    m_selectedIndex = index;
    showPage();
}

void MemberScreen::showPage()
{
    m_frame->setMenu(new SideMenuWidget(
        QStringLiteral("member"), [this](int index) { onMenuTap(index); }, m_selectedIndex));
    m_frame->setPage(m_pageFactories.at(m_selectedIndex)());
}
