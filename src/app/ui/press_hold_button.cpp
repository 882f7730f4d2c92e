#include "press_hold_button.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>

PressHoldButton::PressHoldButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    m_holdDelay.setSingleShot(true);
    m_holdDelay.setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    connect(&m_holdDelay, &QTimer::timeout, this, [this] {
        m_held = true;
        m_pressWasHeld = true;
        emit holdStarted();
    });
    // Before the hold is recognised, leaving the button releases it and coming back presses it afresh, as with
    // any push button: the delay starts again.
    connect(this, &QPushButton::pressed, this, [this] {
        m_pressWasHeld = false;
        m_holdDelay.start();
    });
    connect(this, &QPushButton::released, this, &PressHoldButton::endHold);
    // Qt sends clicked after released: the release that ends a hold is not a tap as well.
    connect(this, &QPushButton::clicked, this, [this] {
        if (!m_pressWasHeld)
            emit tapped();
    });
}

void PressHoldButton::mouseMoveEvent(QMouseEvent *event)
{
    // A running hold stays pressed wherever the pointer goes.
    if (m_held) {
        event->accept();
        return;
    }
    QPushButton::mouseMoveEvent(event);
}

void PressHoldButton::mouseReleaseEvent(QMouseEvent *event)
{
    const bool wasHeld = m_held;
    QPushButton::mouseReleaseEvent(event); // on the button: released, then clicked (no tap after a hold)
    if (event->button() != Qt::LeftButton)
        return;
    if (wasHeld) {
        // Let go beside the button, the toolkit sends no released: the hold ends here all the same.
        endHold();
        setDown(false);
    }
    event->accept(); // the press was this button's, wherever it ends
}

void PressHoldButton::hideEvent(QHideEvent *event)
{
    // A hidden button hears no release: whatever holds it ends here.
    endHold();
    QPushButton::hideEvent(event);
}

void PressHoldButton::endHold()
{
    m_holdDelay.stop();
    if (m_held) {
        m_held = false;
        emit holdEnded();
    }
}
