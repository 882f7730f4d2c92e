#include "press_hold_button.h"

#include <QGuiApplication>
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
