#include "member_screen.h"

#include "api/api_service.h"
#include "navigator.h"
#include "runtime/async.h"
#include "ui/workspace_frame.h"
#include "widgets/side_menu_widget.h"

#include <QVBoxLayout>

namespace {
QWidget *emptyPage(const QString &name)
{
    auto *page = new QWidget;
    page->setObjectName(name);
    return page;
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

    m_mainWidgetList = {
        [] { return emptyPage(QStringLiteral("reportsPage")); },
        [] { return emptyPage(QStringLiteral("recordsPage")); },
    };
    m_profileWidget.role = QStringLiteral("member");

    showPage();
    m_frame->setPanel(new ProfileWidget(m_profileWidget));
    async::startDetached(loadMemberInfo());
}

QCoro::Task<> MemberScreen::loadMemberInfo()
{
    const LifeGuard alive(this);
    MemberModel member = co_await ApiService::getMemberInfo(m_memberId);
    if (!alive)
        co_return;
    m_profileWidget.member = std::move(member);
    m_frame->setPanel(new ProfileWidget(m_profileWidget));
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
    m_frame->setPage(m_mainWidgetList.at(m_selectedIndex)());
}
