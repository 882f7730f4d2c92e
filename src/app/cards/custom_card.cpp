#include "custom_card.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QVBoxLayout>

namespace {
constexpr int kBorderWidth = 2;
constexpr qreal kRadius = 8;
} // namespace

CustomCard::CustomCard(QWidget *child, CustomCardStyle style, QWidget *parent)
    : QFrame(parent)
    , m_style(std::move(style))
    , m_child(child)
{
    setObjectName(QStringLiteral("customCard"));
    setFrameShape(QFrame::NoFrame);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(m_style.innerPadding + QMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth));
    layout->setSpacing(0);
    layout->addWidget(m_child);

    // Never wider than asked (or than the content needs), narrower where the place is narrower; the height
    // follows the content.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    if (m_style.width)
        setMaximumWidth(*m_style.width);
}

void CustomCard::setBorderColor(const QColor &color)
{
    if (m_style.borderColor == color)
        return;
    m_style.borderColor = color;
    update();
}

QSize CustomCard::sizeHint() const
{
    QSize hint = QFrame::sizeHint();
    if (m_style.width)
        hint.setWidth(*m_style.width);
    return hint;
}

void CustomCard::paintEvent(QPaintEvent *)
{
    // Cards of one size and colours look alike, so the frame is drawn once into a shared picture: a roster
    // scrolled a page at a time repaints every card it shows, and the rounded border's path is the dearest part.
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (qint64(pixels.width()) * pixels.height() * 4 > qint64(QPixmapCache::cacheLimit()) * 1024 / 8) {
        QPainter painter(this); // a page-sized card: drawn each time rather than crowd the cache
        drawFrame(painter, QRectF(rect()), m_style);
        return;
    }
    const QString key = QStringLiteral("customCard:%1x%2@%3:%4:%5")
                            .arg(width())
                            .arg(height())
                            .arg(ratio)
                            .arg(m_style.backgroundColor.rgba(), 0, 16)
                            .arg(m_style.borderColor.rgba(), 0, 16);
    QPixmap frame;
    if (!QPixmapCache::find(key, &frame)) {
        frame = QPixmap(pixels);
        frame.setDevicePixelRatio(ratio);
        frame.fill(Qt::transparent);
        QPainter painter(&frame);
        drawFrame(painter, QRectF(rect()), m_style);
        painter.end();
        QPixmapCache::insert(key, frame);
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, frame);
}

void CustomCard::drawFrame(QPainter &painter, const QRectF &outer, const CustomCardStyle &style)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    // The fill runs under the border, as the border is drawn over the box's edge.
    QPainterPath box;
    box.addRoundedRect(outer, kRadius, kRadius);
    painter.fillPath(box, style.backgroundColor);

    const QRectF inner = outer.adjusted(kBorderWidth, kBorderWidth, -kBorderWidth, -kBorderWidth);
    QPainterPath hole;
    hole.addRoundedRect(inner, kRadius - kBorderWidth, kRadius - kBorderWidth);
    painter.fillPath(box.subtracted(hole), style.borderColor);
}
