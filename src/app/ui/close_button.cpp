/*
 * Makes a flat round button that shows an icon glyph; connecting its click is left to the caller.
 */
#include "close_button.h"

#include "colors.h"
#include "icons.h"

#include <QPushButton>

namespace {
constexpr char16_t kCloseIcon = 0xe5cd; // Material "close"
}

QPushButton *makeCloseButton(QWidget *parent, int side)
{
    auto *button = new QPushButton(icons::glyph(kCloseIcon), parent);
    button->setAccessibleName(QStringLiteral("關閉"));
    button->setFont(icons::font(24));
    button->setFixedSize(side, side);
    button->setCursor(Qt::PointingHandCursor);
    // Half the side as radius makes the square a circle, 20px for a side of 40. The transparent
    // border holds the place of the focus border, so focusing shifts nothing.
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: white;"
                                         " border: 1px solid transparent; border-radius: %1px; }"
                                         "QPushButton:hover { background: rgba(255, 255, 255, 30); }"
                                         "QPushButton:focus { border: 1px solid %2; }")
                              .arg(side / 2)
                              .arg(colors::css(colors::accent)));
    return button;
}
