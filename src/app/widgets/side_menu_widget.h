#pragma once

#include "models/menu_model.h"

#include <QWidget>

#include <functional>

// The workspace's side menu: four entries of the role's menu, the selectedIndex one highlighted. A tap calls
// onTap with the entry's index; the menu changes nothing by itself (the screen builds it anew).
class SideMenuWidget final : public QWidget {
    Q_OBJECT
public:
    SideMenuWidget(QString role, std::function<void(int)> onTap, int selectedIndex, QWidget *parent = nullptr);

    int selectedIndex() const { return m_selectedIndex; }
    // The entry widget of index (for tests and screenshots); objectName "menuEntry<index>".
    QWidget *entry(int index) const;

private:
    QWidget *buildMenuEntry(const QList<MenuModel> &menu, int index);

    std::function<void(int)> m_onTap;
    int m_selectedIndex;
    QList<QWidget *> m_entries;
};
