#include "slice_display.h"

#include <algorithm>
#include <cmath>

namespace logic {

namespace {

constexpr double kMidGrey = 128.0;
constexpr double kContrastDoubling = 25.0; // contrast steps that double the distance from mid grey

QString signedNumber(int value)
{
    // A real minus sign: a hyphen reads as a dash beside Chinese text.
    if (value < 0)
        return QStringLiteral("−%1").arg(-value);
    return value > 0 ? QStringLiteral("+%1").arg(value) : QStringLiteral("0");
}

// Along one axis: where the image's fitted-and-zoomed length puts the focus fraction so that the square holds no
// space beside the image (or the image centred when it is shorter than the square).
double boundedFocus(double focus, double drawnLength, double squareLength)
{
    if (drawnLength <= squareLength || drawnLength <= 0)
        return 0.5;
    const double half = squareLength / 2 / drawnLength;
    return std::clamp(focus, half, 1 - half);
}

QSizeF drawnSize(double zoom, QSizeF imageSize, QSizeF square)
{
    QSizeF fitted = imageSize;
    fitted.scale(square, Qt::KeepAspectRatio);
    return fitted * zoom;
}

} // namespace

GreyAdjust clamped(GreyAdjust adjust)
{
    adjust.brightness = std::clamp(adjust.brightness, -GreyAdjust::kLimit, GreyAdjust::kLimit);
    adjust.contrast = std::clamp(adjust.contrast, -GreyAdjust::kLimit, GreyAdjust::kLimit);
    return adjust;
}

GreyTable greyTable(const GreyAdjust &adjust)
{
    const GreyAdjust values = clamped(adjust);
    const double gain = std::exp2(values.contrast / kContrastDoubling);
    const double offset = 255.0 * values.brightness / GreyAdjust::kLimit;
    GreyTable table{};
    for (int level = 0; level < 256; ++level) {
        const double out = (level - kMidGrey) * gain + kMidGrey + offset;
        table[std::size_t(level)] = std::uint8_t(std::clamp(std::lround(out), 0L, 255L));
    }
    return table;
}

QImage applyGreyTable(const QImage &image, const GreyTable &table)
{
    if (image.isNull())
        return image;
    if (image.format() == QImage::Format_Grayscale8) {
        // Written as 32-bit pixels, which the painter draws as they are: a grey image would be converted on every
        // paint, by Qt's thread pool once it is large enough, which waits for a core on a busy machine.
        QImage out(image.size(), QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            const uchar *from = image.constScanLine(y);
            auto *to = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const int level = table[from[x]];
                to[x] = qRgb(level, level, level);
            }
        }
        return out;
    }
    QImage out = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb pixel = line[x];
            line[x] = qRgba(table[std::size_t(qRed(pixel))], table[std::size_t(qGreen(pixel))],
                            table[std::size_t(qBlue(pixel))], qAlpha(pixel));
        }
    }
    return out;
}

GreyAdjust draggedAdjust(const GreyAdjust &start, QPoint delta)
{
    return clamped({start.brightness + delta.x(), start.contrast - delta.y()});
}

QString greyAdjustText(const GreyAdjust &adjust)
{
    return QStringLiteral("亮度 %1　對比 %2").arg(signedNumber(adjust.brightness), signedNumber(adjust.contrast));
}

PlaneZoom clamped(PlaneZoom view, QSizeF imageSize, QSizeF square)
{
    view.zoom = std::isfinite(view.zoom) ? std::clamp(view.zoom, PlaneZoom::kMin, PlaneZoom::kMax) : PlaneZoom::kMin;
    const QSizeF drawn = drawnSize(view.zoom, imageSize, square);
    view.focus = QPointF(boundedFocus(view.focus.x(), drawn.width(), square.width()),
                         boundedFocus(view.focus.y(), drawn.height(), square.height()));
    return view;
}

QRectF imageRect(const PlaneZoom &view, QSizeF imageSize, QSizeF square)
{
    const PlaneZoom bounded = clamped(view, imageSize, square);
    const QSizeF drawn = drawnSize(bounded.zoom, imageSize, square);
    return {square.width() / 2 - bounded.focus.x() * drawn.width(),
            square.height() / 2 - bounded.focus.y() * drawn.height(), drawn.width(), drawn.height()};
}

PlaneZoom zoomedAt(const PlaneZoom &view, double newZoom, QPointF cursor, QSizeF imageSize, QSizeF square)
{
    const QRectF before = imageRect(view, imageSize, square);
    if (before.isEmpty())
        return clamped(view, imageSize, square);
    // The image point under the cursor, as fractions of the image.
    const QPointF point((cursor.x() - before.x()) / before.width(), (cursor.y() - before.y()) / before.height());
    PlaneZoom zoomed;
    zoomed.zoom = std::clamp(newZoom, PlaneZoom::kMin, PlaneZoom::kMax);
    if (std::abs(zoomed.zoom - PlaneZoom::kMin) < 1e-6) // zoomed back out by factors that do not quite cancel
        zoomed.zoom = PlaneZoom::kMin;
    const QSizeF drawn = drawnSize(zoomed.zoom, imageSize, square);
    // That point stays under the cursor: the image's corner goes to cursor - point * drawn.
    const QPointF corner(cursor.x() - point.x() * drawn.width(), cursor.y() - point.y() * drawn.height());
    zoomed.focus =
        QPointF((square.width() / 2 - corner.x()) / drawn.width(), (square.height() / 2 - corner.y()) / drawn.height());
    return clamped(zoomed, imageSize, square);
}

PlaneZoom panned(const PlaneZoom &view, QPointF delta, QSizeF imageSize, QSizeF square)
{
    PlaneZoom moved = clamped(view, imageSize, square);
    const QSizeF drawn = drawnSize(moved.zoom, imageSize, square);
    if (drawn.isEmpty())
        return moved;
    moved.focus -= QPointF(delta.x() / drawn.width(), delta.y() / drawn.height());
    return clamped(moved, imageSize, square);
}

double wheelZoomFactor(int angleDelta)
{
    return std::exp2(angleDelta / 240.0);
}

bool isMagnified(QSizeF imageSize, QSizeF target)
{
    return target.width() > imageSize.width() || target.height() > imageSize.height();
}

QString zoomText(const PlaneZoom &view)
{
    return QStringLiteral("放大 %1 倍").arg(view.zoom, 0, 'f', 1);
}

} // namespace logic
