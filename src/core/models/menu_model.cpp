#include "menu_model.h"

#include "models/role.h"

// The core does not see the icon font, so the Material code points are spelled out here; the app's icons.h
// names the same values and a test checks the two agree.
namespace {
constexpr char16_t kPerson = 0xe7fd;
constexpr char16_t kHistory = 0xe889;
constexpr char16_t kRunCircle = 0xef6f;
constexpr char16_t kLogout = 0xe9ba;
constexpr char16_t kManageAccounts = 0xf02e;
constexpr char16_t kUploadFile = 0xe9fc;
constexpr char16_t kPersonAddAlt1 = 0xef65;
} // namespace

namespace SideMenuData {

const QList<MenuModel> &memberMenu()
{
    static const QList<MenuModel> menu{
        {kPerson, QStringLiteral("腦部分析")},
        {kHistory, QStringLiteral("影像紀錄")},
        {kRunCircle, QStringLiteral("健康指南")},
        {kLogout, QStringLiteral("登出")},
    };
    return menu;
}

const QList<MenuModel> &managerMenu()
{
    static const QList<MenuModel> menu{
        {kManageAccounts, QStringLiteral("成員管理")},
        {kUploadFile, QStringLiteral("上傳影像")},
        {kPersonAddAlt1, QStringLiteral("新增成員")},
        {kLogout, QStringLiteral("登出")},
    };
    return menu;
}

const QList<MenuModel> &forRole(const QString &role)
{
    return isManager(role) ? managerMenu() : memberMenu();
}

} // namespace SideMenuData
