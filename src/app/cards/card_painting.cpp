#include "card_painting.h"

#include "ui/colors.h"

#include <QPainter>
#include <QPainterPath>

namespace cardpaint {

QRectF paintFrame(QPainter &painter, const QRectF &rect)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(rect, 8, 8);
    painter.fillPath(box, colors::cardFill);
    painter.restore();
    return rect.adjusted(kFrameInset, kFrameInset, -kFrameInset, -kFrameInset);
}

} // namespace cardpaint
