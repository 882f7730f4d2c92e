/*
 * Builds plain-text labels, fonts and label-value rows, and provides a label that ends in an
 * ellipsis when its text is too wide. ElidedLabel leaves the full text in QLabel and works out the
 * cut version in shownText(), which both the painting and the tooltip use. Setting the text,
 * resizing and changing the font each refresh the tooltip.
 */
#include "text.h"

#include "colors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::setFullText(const QString &text)
{
    // Calling setText() alone would leave the tooltip of the previous text in place.
    setText(text);
    updateToolTip();
}

QString ElidedLabel::shownText() const
{
    const int width = contentsRect().width();
    // The cut is kept until the width or the text changes. The font is not compared, so
    // changeEvent() has to invalidate the cached width.
    if (width != m_elidedWidth || text() != m_elidedFrom) {
        m_elidedFrom = text();
        m_elidedWidth = width;
        m_elided = fontMetrics().elidedText(m_elidedFrom, Qt::ElideRight, width);
    }
    return m_elided;
}

bool ElidedLabel::isElided() const
{
    return shownText() != text();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Any width down to the ellipsis and a character: the text gives way instead of its neighbours.
    const QSize hint = QLabel::minimumSizeHint();
    const QMargins margins = contentsMargins();
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("W…")) + margins.left() + margins.right();
    // The smaller value wins: with least at 30, a hint of 200 becomes 30, while a short text with
    // a hint of 20 keeps its 20.
    return {qMin(hint.width(), least), hint.height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Draws the cut text in place of QLabel's own painting, which would use the full one.
    // visualAlignment() mirrors left and right in right-to-left layouts.
    style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shownText(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateToolTip();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_elidedWidth = -1;
        updateToolTip();
    }
}

void ElidedLabel::updateToolTip()
{
    // An empty tooltip shows nothing, so only a text that was cut offers its full form.
    setToolTip(isElided() ? text() : QString());
}

namespace text {

QFont font(const QFont &base, int pixelSize, QFont::Weight weight)
{
    QFont result = base;
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    QPalette palette = label->palette();
    // palette() gave a copy, so the colour takes effect only once the copy is set back.
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

ElidedLabel *elidedLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new ElidedLabel(parent);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setFullText(text);
    return label;
}

QWidget *infoRow(const QString &labelText, const QString &value, const QFont &font, QWidget *parent)
{
    auto *row = new QWidget(parent);
    row->setObjectName(QStringLiteral("infoRow"));
    QLabel *left = label(labelText, font, colors::hintGrey, row);
    left->setObjectName(QStringLiteral("infoLabel"));
    // The value can shrink to its small minimum width while the left label asks for its full text,
    // so a narrow row cuts the value first.
    ElidedLabel *right = elidedLabel(value, font, Qt::white, row);
    right->setObjectName(QStringLiteral("infoValue"));
    right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(left);
    layout->addStretch();
    layout->addWidget(right);
    return row;
}

// Joins the parts as given, without padding: "2024", "3" and "5" give "2024/3/5".
QString slashDate(const QString &year, const QString &month, const QString &day)
{
    return year + QLatin1Char('/') + month + QLatin1Char('/') + day;
}

} // namespace text
