#pragma once

#include <QLabel>
#include <QTimer>

// A label that reports a press held for kLongPressMs; a plain click does nothing.
class LongPressLabel final : public QLabel {
    Q_OBJECT
public:
    static constexpr int kLongPressMs = 500;

    explicit LongPressLabel(QWidget *parent = nullptr);

signals:
    void longPressed();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QTimer m_timer;
};
