#pragma once

#include <QColor>

namespace colors {

inline const QColor accent{0x88, 0xB2, 0xAC};   // selected menu entry, main buttons, member rings
inline const QColor cardFill{0x21, 0x22, 0x2D}; // card frame default fill, sign-in screen
inline const QColor menuFill{0x17, 0x18, 0x20}; // side menu, darker than the cards
inline const QColor errorRed{0xE5, 0x48, 0x4D};
inline const QColor hintGrey{0x9E, 0x9E, 0x9E};
inline const QColor snackbarFill{0x33, 0x33, 0x33};
inline const QColor lockedFieldFill{0x37, 0x38, 0x4A}; // a field that does not accept input

// Backgrounds of the forms' messages, by meaning.
inline const QColor messageSuccess{0x4C, 0xAF, 0x50};    // green: the step succeeded
inline const QColor messageWarning{0xFF, 0x98, 0x00};    // orange: a warning about the data
inline const QColor messageBadInput{0xFF, 0x52, 0x52};   // red accent: missing or invalid input
inline const QColor messageServerFail{0xF4, 0x43, 0x36}; // red: the server step failed

inline QString css(const QColor &color)
{
    return color.name(QColor::HexArgb);
}

} // namespace colors
