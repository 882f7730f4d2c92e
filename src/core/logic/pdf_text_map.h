#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

#include <QRawFont>

// Makes the text of a PDF written by QPdfWriter read back as the characters that were drawn.
//
// The writer tells a reader which character each glyph stands for (a ToUnicode map) by asking the font which
// code points give that glyph and taking the lowest. CJK fonts draw the Kangxi radicals and some CJK radical
// supplements with the very glyphs of the ideographs they come from, so 日 (U+65E5) is written down as ⽇
// (U+2F47): it looks the same, but a search for the ideograph in the file finds nothing.
namespace logic {

// Which radical code points stand for which ideographs: the radicals' compatibility decompositions, plus every
// radical that one of fonts draws with an ideograph's glyph.
QHash<char16_t, char16_t> radicalAliases(const QList<QRawFont> &fonts = {});

// Rewrites, in place and at the same length, the targets of the ToUnicode maps in pdf that are keys of aliases,
// and answers how many it rewrote. The maps are left unchanged where a target is a run of consecutive code
// points (a radical run only comes from drawing ten or more radicals in a row).
int restoreCodePoints(QByteArray &pdf, const QHash<char16_t, char16_t> &aliases);

} // namespace logic
