#pragma once

#include "ui/file_dialog.h"
#include "widgets/profile_widget.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>

class WorkspaceFrame;

// A member's workspace, opened by the member or by a manager from the member list: side menu, the reports or
// the records page, and the member's profile panel.
class MemberScreen final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageCount = 2;
    static constexpr int kGuideIndex = 2;
    static constexpr int kLogoutIndex = 3;

    explicit MemberScreen(QString memberId, FileDialogs fileDialogs = FileDialogs::native(), QWidget *parent = nullptr);

    QString memberId() const { return m_memberId; }
    int selectedIndex() const { return m_selectedIndex; }
    const ProfileInputs &panelInputs() const { return m_panelInputs; }
    WorkspaceFrame *frame() const { return m_frame; }

    QCoro::Task<> loadMemberInfo();
    void onMenuTap(int index);

private:
    void showPage();

    QString m_memberId;
    FileDialogs m_fileDialogs;
    WorkspaceFrame *m_frame;
    int m_selectedIndex = 0;
    std::array<std::function<QWidget *()>, kPageCount> m_pageFactories;
    ProfileInputs m_panelInputs;
};
