/*
 * Loads the bundled icon font on first need and hands out fonts and one-character strings to draw
 * its glyphs with. The family name is cached after a successful load.
 */
#include "icons.h"

#include <QFontDatabase>
#include <QStringList>

namespace icons {
namespace {
QString &family()
{
    static QString name;
    return name;
}
} // namespace

void loadFont()
{
    if (!family().isEmpty())
        return;
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    // After a failed load the name stays empty, so the next call tries again.
    if (!families.isEmpty())
        family() = families.first();
}

QFont font(int pixelSize)
{
    loadFont();
    QFont f(family());
    f.setPixelSize(pixelSize);
    return f;
}

QString glyph(char16_t codePoint)
{
    return QString(QChar(codePoint));
}

} // namespace icons
