#include "click_away_focus.h"

#include "workspace_frame.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

namespace {

bool editsText(const QWidget *widget)
{
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget) ||
           qobject_cast<const QTextEdit *>(widget) || qobject_cast<const QPlainTextEdit *>(widget);
}

WorkspaceFrame *frameOf(QWidget *widget)
{
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *frame = qobject_cast<WorkspaceFrame *>(w))
            return frame;
    }
    return nullptr;
}

} // namespace

void ClickAwayFocus::install()
{
    static QPointer<QObject> installed; // goes with the application that owns it
    if (installed || !qApp)
        return;
    installed = new ClickAwayFocus(qApp);
    qApp->installEventFilter(installed);
}

bool ClickAwayFocus::eventFilter(QObject *watched, QEvent *event)
{
    // Only presses from the user: by the time the application's filters see one, Qt has already given the focus
    // to whatever takes it on a click, so a field that still has it was pressed beside, not replaced.
    if (event->type() != QEvent::MouseButtonPress || !event->spontaneous() || !watched->isWidgetType())
        return false;
    auto *pressed = static_cast<QWidget *>(watched);
    QWidget *focus = QApplication::focusWidget();
    if (!focus || !editsText(focus) || focus == pressed || focus->isAncestorOf(pressed))
        return false;
    // A popup (the field's own context menu) or another window does not take the field's focus inside its window.
    if (QApplication::activePopupWidget() || pressed->window() != focus->window())
        return false;
    WorkspaceFrame *frame = frameOf(focus);
    if (frame && frame->isAncestorOf(pressed))
        frame->setFocus(Qt::MouseFocusReason);
    return false;
}
