#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

// A loading indicator: a row of dots rising and falling one after another like a wave. It is size x size and
// animates only while visible.
class DotWave final : public QWidget {
    Q_OBJECT
public:
    explicit DotWave(QColor color, int size, QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    bool isAnimating() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    QTimer m_timer;
    QElapsedTimer m_clock;
};
