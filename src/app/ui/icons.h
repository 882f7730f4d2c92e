#pragma once

#include <QChar>
#include <QFont>
#include <QString>

// Material Design icons, drawn from the icon font compiled into the application.
namespace icons {

// Code points of the icons the client uses.
inline constexpr char16_t arrowBack = 0xe5c4;
inline constexpr char16_t person = 0xe7fd;
inline constexpr char16_t history = 0xe889;
inline constexpr char16_t runCircle = 0xef6f;
inline constexpr char16_t logout = 0xe9ba;
inline constexpr char16_t manageAccounts = 0xf02e;
inline constexpr char16_t uploadFile = 0xe9fc;
inline constexpr char16_t personAddAlt1 = 0xef65;

void loadFont(); // once at start-up; safe to call again
QFont font(int pixelSize);
QString glyph(char16_t codePoint);

} // namespace icons
