/*
 * Holds the screen and paper colours of a card and paints its rounded box with them, handing back
 * the rectangle left for the content.
 */
#include "card_painting.h"

#include "ui/colors.h"

#include <QPainter>
#include <QPainterPath>

namespace cardpaint {

const Palette &screenPalette()
{
    // Built on the first call and kept, so the returned reference stays valid. The values go in by
    // position and must follow the field order of Palette.
    static const Palette palette{
        false,
        colors::cardFill,
        Qt::transparent,
        Qt::white,
        QColor(255, 255, 255, 0xB3),
        colors::hintGrey,
        QColor(0x9E, 0x9E, 0x9E, 0x33),
        QColor(0x9E, 0x9E, 0x9E),
        QColor(0xBD, 0xBD, 0xBD),
    };
    return palette;
}

const Palette &printPalette()
{
    static const Palette palette{
        true,
        Qt::white,
        QColor(0xBD, 0xBD, 0xBD),
        QColor(0x21, 0x21, 0x21),
        QColor(0x61, 0x61, 0x61),
        QColor(0x61, 0x61, 0x61),
        QColor(0xE0, 0xE0, 0xE0),
        QColor(0x61, 0x61, 0x61),
        QColor(0x42, 0x42, 0x42),
    };
    return palette;
}

QRectF paintFrame(QPainter &painter, const QRectF &rect, const Palette &palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(rect, 8, 8);
    painter.fillPath(box, palette.frameFill);
    if (palette.frameBorder.alpha() > 0) {
        QPainterPath outline;
        // Half a pixel inwards, so that the 1-wide stroke lies wholly inside rect instead of
        // straddling its edge.
        outline.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.strokePath(outline, QPen(palette.frameBorder, 1));
    }
    painter.restore();
    return rect.adjusted(kFrameInset, kFrameInset, -kFrameInset, -kFrameInset);
}

} // namespace cardpaint
