#pragma once

#include "ui/file_dialog.h"
#include "widgets/page_actions.h"
#include "widgets/profile_widget.h"

#include <QCoroTask>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class WorkspaceFrame;

// The manager's workspace: side menu, one of three pages, and each page's own profile panel. The panels'
// inputs live as long as the screen; a page exists only while it is selected.
class ManagerScreen final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageCount = 3;
    static constexpr int kLogoutIndex = 3;

    explicit ManagerScreen(FileDialogs fileDialogs = FileDialogs::native(), QWidget *parent = nullptr);
    ~ManagerScreen() override;

    int selectedIndex() const { return m_selectedIndex; }
    const ProfileInputs &panelInputs(int index) const { return m_panelInputs.at(index); }
    WorkspaceFrame *frame() const { return m_frame; }

    // Fetches the signed-in manager into the member-list page's panel.
    QCoro::Task<> loadManagerInfo();
    // Fetches a member into the upload page's panel (the upload form calls this).
    QCoro::Task<> loadUploadFromMemberPreview(QString memberId);
    // Shows the member being registered, with the picked picture, in the add-member page's panel.
    void loaAddMemberMemberPreview(MemberModel member, std::optional<QString> pictureFile);

    // The operations as the form pages receive them: the fetches start detached. Calls that come once the
    // screen is gone are ignored.
    UploadPreviewAction uploadPreviewAction();
    ManagerInfoAction managerInfoAction();
    AddMemberPreviewAction addMemberPreviewAction();

    void onMenuTap(int index);

private:
    void showPage();
    void showPanel(int index);

    FileDialogs m_fileDialogs;
    WorkspaceFrame *m_frame;
    int m_selectedIndex = 0;
    std::array<std::function<QWidget *()>, kPageCount> m_pageFactories;
    std::array<ProfileInputs, kPageCount> m_panelInputs;
};
