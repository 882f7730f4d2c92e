#pragma once

#include <QList>
#include <QString>

// One side-menu entry: a Material icon (by code point in the icon font) and its label.
struct MenuModel {
    char16_t icon = 0;
    QString title;
};

// The two fixed four-entry menus; an entry's index is its position from 0.
namespace SideMenuData {
const QList<MenuModel> &memberMenu();
const QList<MenuModel> &managerMenu();
// "manager" selects the manager's menu; any other role the member's.
const QList<MenuModel> &forRole(const QString &role);
} // namespace SideMenuData
