/*
 * Builds the bar with its back button, both owned through the screen passed in. The stretch after
 * the button keeps it at the left edge.
 */
#include "app_bar.h"

#include "icons.h"
#include "navigator.h"

#include <QHBoxLayout>
#include <QToolButton>

QWidget *makeAppBar(QWidget *screen)
{
    auto *bar = new QWidget(screen);
    bar->setObjectName(QStringLiteral("appBar"));
    bar->setFixedHeight(56);
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(4, 0, 4, 0);

    auto *back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("backButton"));
    back->setToolTip(QStringLiteral("返回"));
    back->setAccessibleName(QStringLiteral("返回")); // its text is an icon glyph, noise when read out
    back->setFont(icons::font(24));
    back->setText(icons::glyph(icons::arrowBack));
    back->setAutoRaise(true);
    back->setFixedSize(48, 48);
    back->setCursor(Qt::PointingHandCursor);
    // The navigator is looked up at click time, and without one the click does nothing. Having the
    // screen as context ends the connection when it is destroyed.
    QObject::connect(back, &QToolButton::clicked, screen, [screen] {
        if (Navigator *navigator = Navigator::of(screen))
            navigator->pop();
    });
    layout->addWidget(back);
    layout->addStretch();
    return bar;
}
