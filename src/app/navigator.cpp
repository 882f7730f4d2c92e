/*
 * Keeps the screens in stack order, the last index being the one on top, and emits stackChanged
 * only after a push or pop has taken full effect.
 */
#include "navigator.h"

Navigator::Navigator(QWidget *firstScreen, RouteGenerator generator, QWidget *parent)
    : QStackedWidget(parent)
    , m_generator(std::move(generator))
{
    setObjectName(QStringLiteral("navigator"));
    addWidget(firstScreen);
}

Navigator *Navigator::of(const QWidget *widget)
{
    // The search starts at the parent, so a navigator passed in is never its own answer.
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<Navigator *>(w))
            return navigator;
    }
    return nullptr;
}

void Navigator::push(const QString &routeName, const std::optional<QString> &argument)
{
    QWidget *screen = m_generator(routeName, argument);
    addWidget(screen);
    // Adding a screen does not switch to it.
    setCurrentWidget(screen);
    emit stackChanged();
}

void Navigator::pop()
{
    if (count() <= 1)
        return;
    QWidget *screen = widget(count() - 1);
    removeWidget(screen);
    screen->hide();
    // Pop is often called from inside the screen's own click handler: delete once that has returned.
    screen->deleteLater();
    setCurrentIndex(count() - 1);
    emit stackChanged();
}
