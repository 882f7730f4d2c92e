#pragma once

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstdint>

// How a viewer draws a plain slice: its grey levels through the viewer's brightness and contrast, and where the
// image lies in its square when the plane is zoomed and panned. Plain values and functions; the viewer's widgets
// hold the values and draw with them.
namespace logic {

// ---- Brightness and contrast ---------------------------------------------------------------------------------

// A viewer's brightness and contrast, each from -100 to 100, 0 leaving the slice as the server drew it.
// Brightness b adds 2.55 * b grey levels (100: everything white); contrast c multiplies the distance from mid grey
// (128) by 2^(c / 25), so every 25 doubles or halves it.
struct GreyAdjust {
    static constexpr int kLimit = 100;
    static constexpr int kKeyStep = 5; // one key press

    int brightness = 0;
    int contrast = 0;

    bool isNeutral() const { return brightness == 0 && contrast == 0; }
    friend bool operator==(const GreyAdjust &, const GreyAdjust &) = default;
};

// Both values within -100 .. 100.
GreyAdjust clamped(GreyAdjust adjust);

// The grey level each of the 256 levels becomes, rounded to the nearest and held within 0 .. 255.
using GreyTable = std::array<std::uint8_t, 256>;
GreyTable greyTable(const GreyAdjust &adjust);

// The image with every grey level looked up in table: an 8-bit grey image level by level (into 32-bit pixels,
// ready to draw), a colour one channel by channel (its alpha kept). A null image stays null.
QImage applyGreyTable(const QImage &image, const GreyTable &table);

// What a right-button drag by delta (device-independent pixels, from where it was pressed) makes of the values
// it started from: one step per pixel, rightwards brighter, upwards more contrast.
GreyAdjust draggedAdjust(const GreyAdjust &start, QPoint delta);

// The readout while dragging, and the words of the square's accessible description: "亮度 +20　對比 −15".
QString greyAdjustText(const GreyAdjust &adjust);

// ---- Zoom and pan --------------------------------------------------------------------------------------------

// A plane's zoom and pan: zoom 1 shows the whole image fitted into its square (as the square always did), up to 8
// times that; focus is the image point drawn at the square's centre, as fractions of the image's width and height
// (0.5, 0.5: its centre). Independent of the square's size, so a window resized keeps the same view.
struct PlaneZoom {
    static constexpr double kMin = 1.0;
    static constexpr double kMax = 8.0;

    double zoom = kMin;
    QPointF focus{0.5, 0.5};

    bool isReset() const { return zoom == kMin && focus == QPointF(0.5, 0.5); }
    friend bool operator==(const PlaneZoom &, const PlaneZoom &) = default;
};

// The zoom within 1 .. 8 and the focus bounded so that the image covers the square along every axis where it is
// larger than the square, and is centred along an axis where it is not: no pan shows space beside the image.
PlaneZoom clamped(PlaneZoom view, QSizeF imageSize, QSizeF square);

// Where the image is drawn in a square of this size (the view clamped first).
QRectF imageRect(const PlaneZoom &view, QSizeF imageSize, QSizeF square);

// The view zoomed to newZoom (clamped) with the image point under cursor (square coordinates) staying there, as
// far as the bounds allow.
PlaneZoom zoomedAt(const PlaneZoom &view, double newZoom, QPointF cursor, QSizeF imageSize, QSizeF square);

// The view with the image moved by delta (square pixels: the image follows the pointer), bounded.
PlaneZoom panned(const PlaneZoom &view, QPointF delta, QSizeF imageSize, QSizeF square);

// The zoom factor of a wheel turn by angleDelta (eighths of a degree, 120 per notch): each notch times sqrt(2), so
// six notches go from 1 to 8; towards the screen (positive) zooms in.
double wheelZoomFactor(int angleDelta);

// Whether an image drawn into target (device pixels) is magnified beyond its own size along either axis: then
// it is drawn with sharp pixels, never blurred.
bool isMagnified(QSizeF imageSize, QSizeF target);

// The accessible words for a zoom: "放大 2.0 倍".
QString zoomText(const PlaneZoom &view);

} // namespace logic
