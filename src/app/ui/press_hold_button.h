#pragma once

#include <QPushButton>
#include <QTimer>

// A button that tells a short press from a held one. A press released before the toolkit's press-and-hold delay
// is a tap; a press held past it starts a hold, which ends on release, and that release is no tap. Once a hold
// runs, the pointer may leave the button and come back: the hold goes on until the button is let go, wherever
// that happens.
class PressHoldButton final : public QPushButton {
    Q_OBJECT
public:
    explicit PressHoldButton(const QString &text, QWidget *parent = nullptr);

    bool isHeld() const { return m_held; }

signals:
    void tapped();
    void holdStarted();
    void holdEnded();

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void endHold();

    QTimer m_holdDelay;
    bool m_held = false;         // a hold runs now
    bool m_pressWasHeld = false; // the current or last press became a hold
};
