/*
 * Draws a three-quarter arc that an on-screen ticker turns by 8 degrees every 16 ms, so a full
 * turn takes 45 ticks, about 0.7 s.
 */
#include "spinner.h"

#include "on_screen_ticker.h"

#include <QPainter>

Spinner::Spinner(QColor color, int diameter, QWidget *parent)
    : QWidget(parent)
    , m_color(std::move(color))
    , m_ticker(new OnScreenTicker(this, 16, [this] {
        m_angle = (m_angle + 8) % 360;
        update();
    }))
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("載入中"));
}

bool Spinner::isAnimating() const
{
    return m_ticker->isRunning();
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int stroke = qMax(2, width() / 10);
    QPen pen(m_color, stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // drawArc() takes sixteenths of a degree and counts counter-clockwise; the negated start makes
    // the arc turn clockwise.
    painter.drawArc(box, -m_angle * 16, 270 * 16);
}
