#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QWidget>

class OnScreenTicker;

// A loading indicator: a row of dots rising and falling one after another like a wave. It is size x size and
// animates only while it is on screen.
class DotWave final : public QWidget {
    Q_OBJECT
public:
    explicit DotWave(QColor color, int size, QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QColor m_color;
    OnScreenTicker *m_ticker;
    QElapsedTimer m_clock;
};
