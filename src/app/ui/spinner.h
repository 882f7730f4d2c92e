#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// A circular progress indicator: a rotating arc, animated only while visible.
class Spinner final : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QColor color, int diameter, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    QTimer m_timer;
    int m_angle = 0;
};
