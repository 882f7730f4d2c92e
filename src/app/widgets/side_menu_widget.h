#pragma once

#include "models/menu_model.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class QScrollArea;

// One entry of the side menu: a rounded row that paints the accent behind itself when highlighted. A button
// to the keyboard (Enter or Space presses it) and to screen readers, named by its title alone.
class SideMenuEntry final : public QAbstractButton {
    Q_OBJECT
public:
    SideMenuEntry(const QString &title, bool highlighted, QWidget *parent = nullptr);

    bool isHighlighted() const { return m_highlighted; }

signals:
    // Up (-1) or Down (+1) pressed on the entry.
    void stepRequested(int step);

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void nextCheckState() override {} // the highlight moves only when the screen rebuilds the menu

private:
    bool m_highlighted;
};

// The workspace's side menu: four entries of the role's menu, the selectedIndex one highlighted. A tap, or
// Enter or Space on the focused entry, calls onTap with the entry's index; the menu changes nothing by itself
// (the screen builds it anew). Tab reaches the menu at its highlighted entry; Up and Down move between entries.
class SideMenuWidget final : public QWidget {
    Q_OBJECT
public:
    SideMenuWidget(QString role, std::function<void(int)> onTap, int selectedIndex, QWidget *parent = nullptr);

    int selectedIndex() const { return m_selectedIndex; }
    // The entry widget of index (for tests and screenshots); objectName "menuEntry<index>".
    QWidget *entry(int index) const;

private:
    QWidget *buildMenuEntry(const QList<MenuModel> &menu, int index);
    void step(int from, int by);

    std::function<void(int)> m_onTap;
    int m_selectedIndex;
    QList<QWidget *> m_entries;
    QScrollArea *m_scroll = nullptr;
};
