#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

class QWidget;

// Drives an animation of one widget, and only while that widget is actually on screen: shown, inside its
// parents' visible part (not scrolled away or clipped off) and in an exposed window. Each tick checks this;
// a widget found off screen parks its timer, and the next paint of the widget (it came back into view) starts
// it again. So a thousand spinners in a scrolled list cost nothing but the few in view.
class OnScreenTicker final : public QObject {
    Q_OBJECT
public:
    OnScreenTicker(QWidget *widget, int intervalMs, std::function<void()> onTick);

    bool isRunning() const { return m_timer.isActive(); }

    // Whether widget can be seen at all: visible, not clipped away entirely, in an exposed window.
    static bool isOnScreen(const QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void tick();

    QWidget *m_widget;
    QTimer m_timer;
    std::function<void()> m_onTick;
};
