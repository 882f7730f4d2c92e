#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

// The card frame of CustomCard (default style) for painters other than the screen's, such as a report PDF, and
// the two looks a card can be painted in.
namespace cardpaint {

inline constexpr double kFrameInset = 14; // the 2-wide border plus the inner padding of 12

// The colours a card paints with. The screen's are the dark theme's; paper takes dark text and lines on white,
// with colours that still differ when printed in grey.
struct Palette {
    bool forPrint = false;
    QColor frameFill;
    QColor frameBorder; // transparent on screen
    QColor text;        // headings and titles
    QColor dimText;     // messages in place of a chart or a scale
    QColor hint;        // the information icon and the disclaimer
    QColor grid;
    QColor axis;
    QColor axisLabel;
};

const Palette &screenPalette();
const Palette &printPalette();

// Paints the card's box into rect and answers the rectangle its content goes into.
QRectF paintFrame(QPainter &painter, const QRectF &rect, const Palette &palette = screenPalette());

} // namespace cardpaint
