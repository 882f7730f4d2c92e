#include "text.h"

#include "colors.h"

#include <QHBoxLayout>
#include <QLabel>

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
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QWidget *infoRow(const QString &labelText, const QString &value, const QFont &font, QWidget *parent)
{
    auto *row = new QWidget(parent);
    row->setObjectName(QStringLiteral("infoRow"));
    QLabel *left = label(labelText, font, colors::hintGrey, row);
    left->setObjectName(QStringLiteral("infoLabel"));
    QLabel *right = label(value, font, Qt::white, row);
    right->setObjectName(QStringLiteral("infoValue"));
    right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(left);
    layout->addStretch();
    layout->addWidget(right);
    return row;
}

QString slashDate(const QString &year, const QString &month, const QString &day)
{
    return year + QLatin1Char('/') + month + QLatin1Char('/') + day;
}

} // namespace text
