#include "form_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace formLayout {

void labelAndField(QWidget *row, QLabel *label, QWidget *field)
{
    label->setBuddy(field); // screen readers name the field by its label
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
    layout->addStretch();
    layout->addWidget(field);
}

void cardAtTopCentre(QWidget *page, QWidget *card, const char *namePrefix)
{
    const QString prefix = QString::fromLatin1(namePrefix);
    auto *column = new QWidget;
    column->setObjectName(prefix + QStringLiteral("Column"));
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->addWidget(card, 0, Qt::AlignHCenter | Qt::AlignTop);
    columnLayout->addStretch();

    auto *scroll = new QScrollArea(page);
    scroll->setObjectName(prefix + QStringLiteral("Scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The page takes the focus (a click beside the fields takes it from them, and the forms act when a field loses
    // it; the keys scroll it): screen readers name it by the card's title.
    for (const QLabel *label : card->findChildren<QLabel *>()) {
        if (label->objectName().endsWith(QStringLiteral("Title"))) {
            scroll->setAccessibleName(label->text());
            break;
        }
    }
    scroll->setWidget(column);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
}

} // namespace formLayout
