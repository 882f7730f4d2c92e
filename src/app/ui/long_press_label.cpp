/*
 * A left press starts a single-shot timer whose timeout is the longPressed signal. Any button
 * release stops it, so a press let go before 500 ms emits nothing.
 */
#include "long_press_label.h"

#include <QMouseEvent>

LongPressLabel::LongPressLabel(QWidget *parent) : QLabel(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kLongPressMs);
    connect(&m_timer, &QTimer::timeout, this, &LongPressLabel::longPressed);
}

void LongPressLabel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_timer.start();
    QLabel::mousePressEvent(event);
}

void LongPressLabel::mouseReleaseEvent(QMouseEvent *event)
{
    m_timer.stop();
    QLabel::mouseReleaseEvent(event);
}
