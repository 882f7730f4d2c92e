#include "manager_screen.h"

#include "api/api_service.h"
#include "api/auth_service.h"
#include "navigator.h"
#include "runtime/async.h"
#include "ui/workspace_frame.h"
#include "widgets/add_member_widget.h"
#include "widgets/member_list_widget.h"
#include "widgets/side_menu_widget.h"
#include "widgets/upload_form_widget.h"

#include <QPointer>
#include <QVBoxLayout>

namespace {

ProfileInputs memberPanel(MemberModel member = MemberModel::placeholder())
{
    ProfileInputs inputs;
    inputs.role = QStringLiteral("member");
    inputs.member = std::move(member);
    return inputs;
}

QWidget *uploadFormPage(const UploadPreviewAction &preview, const FileDialogs &fileDialogs)
{
    return new UploadFormWidget(preview, fileDialogs);
}

QWidget *addMemberPage(const ManagerInfoAction &loadManagerInfo, const AddMemberPreviewAction &preview,
                       const FileDialogs &fileDialogs)
{
    return new AddMemberWidget(loadManagerInfo, preview, fileDialogs);
}

} // namespace

ManagerScreen::ManagerScreen(FileDialogs fileDialogs, QWidget *parent)
    : QWidget(parent)
    , m_fileDialogs(std::move(fileDialogs))
    , m_frame(new WorkspaceFrame(this))
{
    setObjectName(QStringLiteral("managerScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);

    // The list lives inside this screen, so its callable may hold the screen directly.
    const OpenMemberAction openMember = [this](const QString &memberId) {
        if (Navigator *navigator = Navigator::of(this))
            navigator->push(QStringLiteral("/memberScreen"), memberId);
    };
    m_pageFactories = {
        [openMember] { return static_cast<QWidget *>(new MemberListWidget(openMember)); },
        [this] { return uploadFormPage(uploadPreviewAction(), m_fileDialogs); },
        [this] { return addMemberPage(managerInfoAction(), addMemberPreviewAction(), m_fileDialogs); },
    };
    ProfileInputs managerPanel;
    managerPanel.role = QStringLiteral("manager");
    m_panelInputs = {managerPanel, memberPanel(), memberPanel()};

    showPage();
    async::startDetached(loadManagerInfo());
}

ManagerScreen::~ManagerScreen()
{
    // A page may call back into this screen while it is discarded: the upload form asks for the preview of the
    // empty id, also when the whole workspace closes. Discard it now, while every member here is still whole;
    // left to the base class it would call into a half-destroyed screen. The fetch it starts sees the screen
    // gone when its answer arrives and drops it.
    delete m_frame->page();
}

QCoro::Task<> ManagerScreen::loadManagerInfo()
{
    const LifeGuard alive(this);
    ManagerModel manager = co_await ApiService::getManagerInfo();
    if (!alive)
        co_return;
    ProfileInputs &panel = m_panelInputs[0];
    panel.manager = std::move(manager);
    showPanel(0);
}

QCoro::Task<> ManagerScreen::loadUploadFromMemberPreview(QString memberId)
{
    const LifeGuard alive(this);
    MemberModel member = co_await ApiService::getMemberInfo(memberId);
    if (!alive)
        co_return;
    m_panelInputs[1] = memberPanel(std::move(member)); // whichever answer arrives last is shown
    showPanel(1);
}

void ManagerScreen::loaAddMemberMemberPreview(MemberModel member, std::optional<QString> pictureFile)
{
    ProfileInputs panel = memberPanel(std::move(member));
    panel.useLocalImage = true;
    panel.localImageFile = std::move(pictureFile);
    m_panelInputs[2] = std::move(panel);
    showPanel(2);
}

UploadPreviewAction ManagerScreen::uploadPreviewAction()
{
    return [screen = QPointer<ManagerScreen>(this)](QString memberId) {
        if (screen)
            async::startDetached(screen->loadUploadFromMemberPreview(std::move(memberId)));
    };
}

ManagerInfoAction ManagerScreen::managerInfoAction()
{
    return [screen = QPointer<ManagerScreen>(this)] {
        if (screen)
            async::startDetached(screen->loadManagerInfo());
    };
}

AddMemberPreviewAction ManagerScreen::addMemberPreviewAction()
{
    return [screen = QPointer<ManagerScreen>(this)](MemberModel member, std::optional<QString> pictureFile) {
        if (screen)
            screen->loaAddMemberMemberPreview(std::move(member), std::move(pictureFile));
    };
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
    m_frame->setPage(m_pageFactories.at(m_selectedIndex)());
    m_frame->setPanel(new ProfileWidget(m_panelInputs.at(m_selectedIndex)));
}

void ManagerScreen::showPanel(int index)
{
    if (index == m_selectedIndex)
        m_frame->setPanel(new ProfileWidget(m_panelInputs.at(index)));
}
