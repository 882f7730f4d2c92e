#pragma once

#include <QPointer>
#include <QWidget>

class QHBoxLayout;

// The frame both workspaces share: the app bar (back arrow) over three columns - side menu, page, panel - in
// the proportions 2 : 9 : 3. The frame keeps no state of its own; the screen puts widgets into the slots, and
// a widget put into a slot replaces (and deletes) the one before it. The keyboard focus starts on the menu and
// survives a slot's replacement (the same-named control of the new widget takes it).
class WorkspaceFrame final : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceFrame(QWidget *parent = nullptr);

    void setMenu(QWidget *menu);
    void setPage(QWidget *page);
    void setPanel(QWidget *panel);

    QWidget *menu() const { return m_menu; }
    QWidget *page() const { return m_page; }
    QWidget *panel() const { return m_panel; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void replace(QPointer<QWidget> &slot, QWidget *widget, int column);

    QHBoxLayout *m_row;
    QWidget *m_columns[3];
    QPointer<QWidget> m_menu;
    QPointer<QWidget> m_page;
    QPointer<QWidget> m_panel;
};
