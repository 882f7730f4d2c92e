/*
 * Builds a member's workspace and swaps its parts inside one frame. Construction shows the first
 * page and a profile panel that has only the role, then starts the member fetch, which replaces
 * the panel when it completes. Menu taps go through onMenuTap, which pops the screen or changes
 * the selected index and has showPage build that page anew.
 */
#include "member_screen.h"

#include "api/api_service.h"
#include "navigator.h"
#include "runtime/async.h"
#include "ui/workspace_frame.h"
#include "widgets/records_widget.h"
#include "widgets/reports_widget.h"
#include "widgets/side_menu_widget.h"

#include <QVBoxLayout>

namespace {

QWidget *reportsPage(const QString &memberId, const FileDialogs &fileDialogs)
{
    return new ReportsWidget(memberId, fileDialogs);
}

QWidget *recordsPage(const QString &memberId)
{
    return new RecordsWidget(memberId);
}

} // namespace

MemberScreen::MemberScreen(QString memberId, FileDialogs fileDialogs, QWidget *parent)
    : QWidget(parent)
    , m_memberId(std::move(memberId))
    , m_fileDialogs(std::move(fileDialogs))
    , m_frame(new WorkspaceFrame(this))
{
    setObjectName(QStringLiteral("memberScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);

    // Position is the menu index: 0 builds reports, 1 builds records. This must be filled before
    // showPage, which calls the selected entry.
    m_pageFactories = {
        [this] { return reportsPage(m_memberId, m_fileDialogs); },
        [memberId = m_memberId] { return recordsPage(memberId); },
    };
    m_panelInputs.role = QStringLiteral("member");

    showPage();
    m_frame->setPanel(new ProfileWidget(m_panelInputs));
    async::startDetached(loadMemberInfo());
}

QCoro::Task<> MemberScreen::loadMemberInfo()
{
    // The screen can be destroyed during the fetch, so the guard is checked before any member is
    // touched again.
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
    // Only 0 and 1 get past this; tapping the open page's entry does not rebuild it.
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
