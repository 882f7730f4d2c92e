#pragma once

#include <QFont>
#include <QString>

class QColor;
class QLabel;
class QWidget;

// Labels for text that comes from the server or the user: always plain text, so a name such as "<b>x" or
// "<img src=...>" shows as typed instead of being read as markup.
namespace text {

QFont font(const QFont &base, int pixelSize, QFont::Weight weight);
QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent);

// One detail row: the label at the left edge (dim grey), the value at the right edge (white). Object names
// "infoRow", "infoLabel", "infoValue".
QWidget *infoRow(const QString &label, const QString &value, const QFont &font, QWidget *parent);

// A birth or scan date shown as year/month/day, the parts as they stand.
QString slashDate(const QString &year, const QString &month, const QString &day);

} // namespace text
