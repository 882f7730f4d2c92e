#pragma once

#include <QRectF>

class QPainter;

// The card frame of CustomCard (default style) for painters other than the screen's, such as a report PDF.
namespace cardpaint {

inline constexpr double kFrameInset = 14; // the 2-wide border plus the inner padding of 12

// Paints the card's box into rect and answers the rectangle its content goes into.
QRectF paintFrame(QPainter &painter, const QRectF &rect);

} // namespace cardpaint
