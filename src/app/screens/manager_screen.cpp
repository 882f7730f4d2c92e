#include "manager_screen.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "navigator.h"
#include "runtime/async.h"
#include "ui/workspace_frame.h"
#include "widgets/member_list_widget.h"
#include "widgets/side_menu_widget.h"

#include <QVBoxLayout>

namespace {

ProfileInputs memberPanel(MemberModel member = MemberModel::placeholder())
{
    ProfileInputs inputs;
    inputs.role = QStringLiteral("member");
    inputs.member = std::move(member);
    return inputs;
}

// Pages that are still to come: an empty area with a name tests can find.
QWidget *emptyPage(const QString &name)
{
    auto *page = new QWidget;
    page->setObjectName(name);
    return page;
}

} // namespace

ManagerScreen::ManagerScreen(QWidget *parent) : QWidget(parent), m_frame(new WorkspaceFrame(this))
{
    setObjectName(QStringLiteral("managerScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);

    m_mainWidgetList = {
        [] { return static_cast<QWidget *>(new MemberListWidget); },
        [] { return emptyPage(QStringLiteral("uploadFormPage")); },
        [] { return emptyPage(QStringLiteral("addMemberPage")); },
    };
    ProfileInputs managerPanel;
    managerPanel.role = QStringLiteral("manager");
    m_profileWidgetList = {managerPanel, memberPanel(), memberPanel()};

    showPage();
    async::startDetached(loadManagerInfo());
}

QCoro::Task<> ManagerScreen::loadManagerInfo()
{
    const LifeGuard alive(this);
    ManagerModel manager = co_await ApiService::getManagerInfo();
    if (!alive)
        co_return;
    ProfileInputs &panel = m_profileWidgetList[0];
    panel.manager = std::move(manager);
    showPanel(0);
}

QCoro::Task<> ManagerScreen::loadUploadFromMemberPreview(QString memberId)
{
    const LifeGuard alive(this);
    MemberModel member = co_await ApiService::getMemberInfo(memberId);
    if (!alive)
        co_return;
    m_profileWidgetList[1] = memberPanel(std::move(member)); // whichever answer arrives last is shown
    showPanel(1);
}

void ManagerScreen::loaAddMemberMemberPreview(MemberModel member, std::optional<QString> pictureFile)
{
    ProfileInputs panel = memberPanel(std::move(member));
    panel.useLocalImage = true;
    panel.localImageFile = std::move(pictureFile);
    m_profileWidgetList[2] = std::move(panel);
    showPanel(2);
}

void ManagerScreen::onMenuTap(int index)
{
    if (index == kLogoutIndex) {
        async::startDetached(AuthService::logout()); // not awaited: the sign-in screen shows at once
        if (Navigator *navigator = Navigator::of(this))
            navigator->pop();
        return;
    }
    if (index < 0 || index >= kPageCount || index == m_selectedIndex)
        return; // the page on screen is kept as it is
    m_selectedIndex = index;
    showPage();
}

void ManagerScreen::showPage()
{
    m_frame->setMenu(new SideMenuWidget(
        QStringLiteral("manager"), [this](int index) { onMenuTap(index); }, m_selectedIndex));
    // A fresh page each time: the page that is left is discarded with its state.
    m_frame->setPage(m_mainWidgetList.at(m_selectedIndex)());
    m_frame->setPanel(new ProfileWidget(m_profileWidgetList.at(m_selectedIndex)));
}

void ManagerScreen::showPanel(int index)
{
    if (index == m_selectedIndex)
        m_frame->setPanel(new ProfileWidget(m_profileWidgetList.at(index)));
}
