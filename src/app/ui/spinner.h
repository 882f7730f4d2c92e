#pragma once

#include <QColor>
#include <QWidget>

class OnScreenTicker;

// A circular progress indicator: a rotating arc, animated only while it is on screen. Screen readers hear it
// as "載入中" unless its owner names it otherwise.
class Spinner final : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QColor color, int diameter, QWidget *parent = nullptr);

    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    OnScreenTicker *m_ticker;
    int m_angle = 0;
};
