/*
 * Draws a ringed round picture through a cached pixmap. setImage only stores the image and
 * requests a repaint; paintEvent calls drawCircle when the image, pixel size or ratio has changed,
 * and otherwise copies the cached result. The spinner is a child widget, so loading never touches
 * the cache.
 */
#include "avatar_circle.h"

#include "spinner.h"

#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kRingWidth = 2;

// The part of an image of imageSize that covers target's shape: the centred crop with target's aspect ratio.
QRectF coverSource(const QSize &imageSize, const QSizeF &target)
{
    // The larger scale fills both directions. A 400x200 image on a 100x100 target gives 0.5, so
    // the crop is 200x200 starting at (100, 0).
    const qreal scale = qMax(target.width() / imageSize.width(), target.height() / imageSize.height());
    const QSizeF used(target.width() / scale, target.height() / scale);
    return QRectF(QPointF((imageSize.width() - used.width()) / 2, (imageSize.height() - used.height()) / 2), used);
}

} // namespace

AvatarCircle::AvatarCircle(int diameter, QColor ringColor, int gap, QWidget *parent)
    : QWidget(parent)
    , m_ringColor(std::move(ringColor))
    , m_gap(gap)
    , m_spinner(new Spinner(Qt::white, qMax(12, diameter / 6), this))
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TranslucentBackground);
    m_spinner->move((diameter - m_spinner->width()) / 2, (diameter - m_spinner->height()) / 2);
    m_spinner->hide();
}

void AvatarCircle::setImage(const QImage &image)
{
    m_image = image;
    update();
}

void AvatarCircle::setLoading(bool loading)
{
    m_spinner->setVisible(loading);
}

bool AvatarCircle::isLoading() const
{
    // isVisible() would be false whenever a parent is hidden; this reports only what setLoading
    // chose.
    return !m_spinner->isHidden();
}

void AvatarCircle::paintEvent(QPaintEvent *)
{
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (m_drawnImageKey != m_image.cacheKey() || m_drawn.size() != pixels || m_drawn.devicePixelRatio() != ratio) {
        m_drawn = QPixmap(pixels);
        // Set before painting so that drawCircle works in widget coordinates: at ratio 1.5, a
        // diameter of 100 is 150 pixels.
        m_drawn.setDevicePixelRatio(ratio);
        m_drawn.fill(Qt::transparent);
        QPainter painter(&m_drawn);
        drawCircle(painter);
        m_drawnImageKey = m_image.cacheKey();
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_drawn);
}

void AvatarCircle::drawCircle(QPainter &painter) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // The pen is centred on its path: inset by half its width so the ring ends at the widget's edge.
    const QRectF outer(rect());
    const qreal half = kRingWidth / 2.0;
    painter.setPen(QPen(m_ringColor, kRingWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(outer.adjusted(half, half, -half, -half));

    const qreal inset = kRingWidth + m_gap;
    const QRectF inner = outer.adjusted(inset, inset, -inset, -inset);
    // An empty circle would also give coverSource a zero scale to divide by. With diameter 100 and
    // gap 4, the inset is 6 and the picture is 88 wide.
    if (m_image.isNull() || inner.isEmpty())
        return;
    QPainterPath clip;
    clip.addEllipse(inner);
    painter.setClipPath(clip);
    painter.drawImage(inner, m_image, coverSource(m_image.size(), inner.size()));
}
