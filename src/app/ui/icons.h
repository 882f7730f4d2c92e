#pragma once

#include <QChar>
#include <QFont>
#include <QString>

// Material Design icons, drawn from the icon font compiled into the application.
namespace icons {

// Code points of the icons the client uses.
inline constexpr char16_t arrowBack = 0xe5c4;

void loadFont(); // once at start-up; safe to call again
QFont font(int pixelSize);
QString glyph(char16_t codePoint);

} // namespace icons
