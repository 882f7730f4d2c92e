#include "custom_card.h"

#include <QPainter>
#include <QPainterPath>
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
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    // The fill runs under the border, as the border is drawn over the box's edge.
    const QRectF outer(rect());
    QPainterPath box;
    box.addRoundedRect(outer, kRadius, kRadius);
    painter.fillPath(box, m_style.backgroundColor);

    const QRectF inner = outer.adjusted(kBorderWidth, kBorderWidth, -kBorderWidth, -kBorderWidth);
    QPainterPath hole;
    hole.addRoundedRect(inner, kRadius - kBorderWidth, kRadius - kBorderWidth);
    painter.fillPath(box.subtracted(hole), m_style.borderColor);
}
