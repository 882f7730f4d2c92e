#pragma once

#include <QObject>

// A press anywhere in a workspace outside the text field being edited takes the keyboard focus from that field,
// also where nothing would take it (the bar, the profile panel, the menu's background): the field is left, so
// whatever a form does when a field is left runs. The focus goes to the workspace frame, which draws no outline
// and keeps the screen's shortcuts working.
class ClickAwayFocus final : public QObject {
    Q_OBJECT
public:
    // Watches the application's presses from now on; safe to call again.
    static void install();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
};
