/*
 * Builds a table from radical code points to ideographs, then walks the character maps in the
 * bytes of a PDF and overwrites the targets found in that table. The table takes Unicode's own
 * decompositions first and adds what the given fonts show by sharing glyphs. Each stretch from
 * begincmap to endcmap is searched for its two kinds of section, and one SectionPatcher edits them
 * in place. A replacement is as long as what it replaces, so the offsets held during the walk, and
 * those in the PDF's cross-reference table, stay right. The maps must lie in the file as plain
 * text, since the search is for their keywords.
 */
#include "pdf_text_map.h"

#include <QRawFont>
#include <QString>

#include <cctype>
#include <optional>
#include <utility>

namespace logic {

namespace {

// The Kangxi radicals and the CJK radicals supplement.
constexpr char16_t kRadicalsFirst = 0x2E80;
constexpr char16_t kRadicalsLast = 0x2FDF;

// Both ranges fit in one UTF-16 unit, so such an ideograph can be written as four hexadecimal
// digits.
bool isIdeograph(char32_t c)
{
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF);
}

std::optional<int> hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return std::nullopt;
}

// One <...> of a map: where its digits start and how many there are.
struct HexToken {
    qsizetype digits = 0;
    qsizetype length = 0;
};

// Reads the code points of a CMap section: "<src> <dst>" pairs (bfchar) or "<first> <last> <dst>" and
// "<first> <last> [<dst> ...]" entries (bfrange). Every single-code-unit target that has an alias is rewritten.
class SectionPatcher {
public:
    // Both arguments are kept by reference and have to outlive the patcher.
    SectionPatcher(QByteArray &pdf, const QHash<char16_t, char16_t> &aliases) : m_pdf(pdf), m_aliases(aliases) {}

    // Sets the whole state anew, so one patcher serves many sections. Reading stops at the first
    // thing that is not a <...> token, and the count so far is the answer.
    int patch(qsizetype from, qsizetype to, bool ranges)
    {
        m_at = from;
        m_end = to;
        m_changed = 0;
        while (true) {
            const std::optional<HexToken> first = nextHex();
            if (!first)
                return m_changed;
            if (!ranges) {
                // In a bfchar pair the first token is the glyph's code and is only stepped over;
                // the second is the target.
                if (const std::optional<HexToken> target = nextHex())
                    rewrite(*target);
                continue;
            }
            // For example, <0003> <0003> <2F47> names one glyph and is patched. <0003> <0005>
            // <2F47> also sends 0004 to 2F48, so a new start would shift the other targets with
            // it.
            const std::optional<HexToken> last = nextHex();
            if (!last)
                return m_changed;
            skipSpace();
            if (m_at < m_end && m_pdf.at(m_at) == '[') {
                // In the bracketed form each glyph has a target of its own, so each can be
                // rewritten alone.
                ++m_at;
                while (true) {
                    skipSpace();
                    if (m_at >= m_end || m_pdf.at(m_at) == ']')
                        break;
                    const std::optional<HexToken> target = nextHex();
                    if (!target)
                        return m_changed;
                    rewrite(*target);
                }
                // Steps over the bracket. At the end of the section this leaves m_at one past
                // m_end, which the bounds tests still treat as the end.
                ++m_at;
            } else if (const std::optional<HexToken> target = nextHex()) {
                // A run of several glyphs to consecutive code points cannot be rewritten in place.
                if (value(*first) == value(*last))
                    rewrite(*target);
            }
        }
    }

private:
    void skipSpace()
    {
        while (m_at < m_end && std::isspace(static_cast<unsigned char>(m_pdf.at(m_at))))
            ++m_at;
    }

    std::optional<HexToken> nextHex()
    {
        skipSpace();
        if (m_at >= m_end || m_pdf.at(m_at) != '<')
            return std::nullopt;
        const qsizetype close = m_pdf.indexOf('>', m_at);
        if (close < 0 || close >= m_end)
            return std::nullopt;
        // The token leaves out the brackets: "<2F47>" at offset 10 gives digits 11, length 4, and
        // reading goes on at 16.
        HexToken token{m_at + 1, close - m_at - 1};
        m_at = close + 1;
        return token;
    }

    std::optional<uint> value(const HexToken &token) const
    {
        uint v = 0;
        for (qsizetype i = 0; i < token.length; ++i) {
            const std::optional<int> digit = hexValue(m_pdf.at(token.digits + i));
            if (!digit)
                return std::nullopt;
            v = v * 16 + static_cast<uint>(*digit);
        }
        return v;
    }

    void rewrite(const HexToken &token)
    {
        // Four digits are a single UTF-16 unit. Longer targets, such as surrogate pairs or several
        // characters for one glyph, stay as they are, and the cast below loses nothing.
        if (token.length != 4)
            return;
        const std::optional<uint> code = value(token);
        if (!code)
            return;
        const auto alias = m_aliases.constFind(static_cast<char16_t>(*code));
        if (alias == m_aliases.constEnd())
            return;
        // The padding keeps the length at four for small values too; 0x65E5 becomes "65E5".
        const QByteArray digits = QByteArray::number(*alias, 16).toUpper().rightJustified(4, '0');
        m_pdf.replace(token.digits, 4, digits);
        ++m_changed;
    }

    QByteArray &m_pdf;
    const QHash<char16_t, char16_t> &m_aliases;
    qsizetype m_at = 0;
    qsizetype m_end = 0;
    int m_changed = 0;
};

} // namespace

QHash<char16_t, char16_t> radicalAliases(const QList<QRawFont> &fonts)
{
    QHash<char16_t, char16_t> aliases;
    for (char16_t radical = kRadicalsFirst; radical <= kRadicalsLast; ++radical) {
        // These entries go in first, and the font pass skips radicals already present, so a
        // decomposition wins over a shared glyph. U+2F47, for one, decomposes to U+65E5.
        const QString decomposed = QString(QChar(radical)).normalized(QString::NormalizationForm_KC);
        if (decomposed.size() == 1 && isIdeograph(decomposed.at(0).unicode()))
            aliases.insert(radical, decomposed.at(0).unicode());
    }
    for (const QRawFont &font : fonts) {
        if (!font.isValid())
            continue;
        // Which ideograph each glyph draws; the first one wins, as it is the one most text uses.
        QHash<quint32, char16_t> ideographOfGlyph;
        // The main block comes before the extension block, so its ideograph wins when both share a
        // glyph.
        for (const auto &[first, last] : {std::pair<char16_t, char16_t>{0x4E00, 0x9FFF}, {0x3400, 0x4DBF}}) {
            QString block;
            block.reserve(last - first + 1);
            for (char32_t c = first; c <= last; ++c)
                block.append(QChar(static_cast<char16_t>(c)));
            const QList<quint32> glyphs = font.glyphIndexesForString(block);
            // Glyph 0 stands for a character the font lacks. Without this test all missing
            // characters would seem to share one glyph, and radicals would be tied to unrelated
            // ideographs.
            for (qsizetype i = 0; i < glyphs.size(); ++i)
                if (glyphs.at(i) != 0 && !ideographOfGlyph.contains(glyphs.at(i)))
                    ideographOfGlyph.insert(glyphs.at(i), block.at(i).unicode());
        }
        QString radicals;
        for (char16_t radical = kRadicalsFirst; radical <= kRadicalsLast; ++radical)
            radicals.append(QChar(radical));
        const QList<quint32> glyphs = font.glyphIndexesForString(radicals);
        for (qsizetype i = 0; i < glyphs.size(); ++i) {
            const auto ideograph = ideographOfGlyph.constFind(glyphs.at(i));
            if (glyphs.at(i) != 0 && ideograph != ideographOfGlyph.constEnd() &&
                !aliases.contains(radicals.at(i).unicode()))
                aliases.insert(radicals.at(i).unicode(), *ideograph);
        }
    }
    return aliases;
}

int restoreCodePoints(QByteArray &pdf, const QHash<char16_t, char16_t> &aliases)
{
    SectionPatcher patcher(pdf, aliases);
    int changed = 0;
    qsizetype at = 0;
    while (true) {
        const qsizetype map = pdf.indexOf("begincmap", at);
        if (map < 0)
            break;
        // A map without its end stops the whole walk; the changes already made stay and are
        // counted.
        const qsizetype mapEnd = pdf.indexOf("endcmap", map);
        if (mapEnd < 0)
            break;
        // A map may hold both kinds of section in any order, so each pass starts again from the
        // beginning of the map.
        for (const bool ranges : {false, true}) {
            const QByteArray open = ranges ? "beginbfrange" : "beginbfchar";
            const QByteArray close = ranges ? "endbfrange" : "endbfchar";
            qsizetype section = pdf.indexOf(open, map);
            while (section >= 0 && section < mapEnd) {
                const qsizetype sectionEnd = pdf.indexOf(close, section);
                // A section not closed inside this map is left alone, and only the search for its
                // kind ends.
                if (sectionEnd < 0 || sectionEnd > mapEnd)
                    break;
                changed += patcher.patch(section + open.size(), sectionEnd, ranges);
                section = pdf.indexOf(open, sectionEnd);
            }
        }
        at = mapEnd;
    }
    return changed;
}

} // namespace logic
