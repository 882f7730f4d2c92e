/*
 * Runs a repeating timer for one widget and calls the callback only on ticks that find the widget
 * on screen. An event filter starts the timer when the widget is shown or painted and stops it
 * when it is hidden. Scrolling out of view sends no hide event, so tick() checks for that itself.
 */
#include "on_screen_ticker.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

OnScreenTicker::OnScreenTicker(QWidget *widget, int intervalMs, std::function<void()> onTick)
    : QObject(widget)
    , m_widget(widget)
    , m_onTick(std::move(onTick))
{
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &OnScreenTicker::tick);
    widget->installEventFilter(this);
}

bool OnScreenTicker::isOnScreen(const QWidget *widget)
{
    if (!widget->isVisible())
        return false;
    // Only the top-level widget is asked for its native window; the handle is null until that
    // window has been created.
    const QWindow *window = widget->window()->windowHandle();
    if (!window || !window->isExposed())
        return false;
    return !widget->visibleRegion().isEmpty();
}

bool OnScreenTicker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_widget) {
        switch (event->type()) {
        case QEvent::Show:
            m_timer.start(); // the first tick tells whether it is in view
            break;
        case QEvent::Hide:
            m_timer.stop();
            break;
        case QEvent::Paint:
            // Painted means at least partly in view again.
            if (!m_timer.isActive() && m_widget->isVisible())
                m_timer.start();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void OnScreenTicker::tick()
{
    if (!isOnScreen(m_widget)) {
        m_timer.stop();
        return;
    }
    m_onTick();
}
