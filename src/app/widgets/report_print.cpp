/*
 * Renders a member's report as an A4 PDF: heading lines, the risk card, the chart card and a table
 * of records. writePdf sets up the page and lets paintReport draw into a memory buffer, then
 * corrects the finished bytes and writes them to the device in one go. paintReport fits the
 * heading and cards on the first page, scaling them if needed, and hands the remaining space to
 * TablePainter, which adds pages as the rows require. A failure at any of these steps comes back
 * as false.
 */
#include "report_print.h"

#include "cards/card_painting.h"
#include "cards/line_chart_card.h"
#include "cards/risk_score_card.h"
#include "logic/pdf_text_map.h"
#include "ui/text.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QIODevice>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRawFont>

#include <array>
#include <cmath>

namespace reportprint {

namespace {

constexpr int kResolution = 96; // one PDF unit per logical pixel, so the cards keep their screen proportions
constexpr double kMarginMm = 15;
constexpr double kHeaderGap = 16;
constexpr double kCardGap = 18;
constexpr double kTableGap = 24;
constexpr double kCellPadding = 8;
// The share of the page's width each column takes: date, score, actual age, brain age, assessment.
constexpr std::array<double, 5> kColumnShares{0.19, 0.13, 0.15, 0.15, 0.38};

const QColor kHeadingFill(0xEE, 0xEE, 0xEE);
const QColor kRuleColor(0xBD, 0xBD, 0xBD);

struct Fonts {
    QFont title;
    QFont line;
    QFont section;
    QFont cell;
    QFont cellHeading;
};

// The values fill Fonts by position, so their order has to stay that of its fields: title, line,
// section, cell, cellHeading.
Fonts fontsFrom(const QFont &base)
{
    return {text::font(base, 22, QFont::Bold), text::font(base, 13, QFont::Normal), text::font(base, 16, QFont::Bold),
            text::font(base, 12, QFont::Normal), text::font(base, 12, QFont::Bold)};
}

// paintReport derives the header's height from the number of lines returned here, so a line added
// or removed needs no other change to the layout.
QStringList detailLines(const Content &content)
{
    const MemberModel &member = content.member;
    return {
        QStringLiteral("姓名：") + member.name,
        QStringLiteral("身分證字號：") + content.memberId,
        QStringLiteral("出生日期：") + text::slashDate(member.birthYear, member.birthMonth, member.birthDay),
        QStringLiteral("性別：") + member.sex,
        QStringLiteral("匯出日期：") + content.exportDate.toString(QStringLiteral("yyyy/MM/dd")),
    };
}

// Draws the table's rows from top, one page after another; a new page repeats the heading row.
class TablePainter {
public:
    // The writer, painter and fonts are held by reference and have to outlive this object. A row
    // is as high as the cell font plus 6 units above and 6 below, rounded up; measuring against
    // the writer gives the metrics of the PDF's resolution, not the screen's.
    TablePainter(QPdfWriter &writer, QPainter &painter, const Fonts &fonts, double width, double pageHeight)
        : m_writer(writer)
        , m_painter(painter)
        , m_fonts(fonts)
        , m_width(width)
        , m_pageHeight(pageHeight)
        , m_rowHeight(std::ceil(QFontMetricsF(fonts.cell, &writer).height() + 2 * 6))
    {
    }

    bool paint(double top, const QList<RecordModel> &records)
    {
        double y = top;
        const double sectionHeight = QFontMetricsF(m_fonts.section, &m_writer).height() * 1.4;
        // Keeps the section title, the heading row and one further row together, so that a title
        // or heading is never left alone at the foot of a page.
        if (y + sectionHeight + 2 * m_rowHeight > m_pageHeight) {
            if (!m_writer.newPage())
                return false;
            y = 0;
        }
        m_painter.setFont(m_fonts.section);
        m_painter.setPen(cardpaint::printPalette().text);
        m_painter.drawText(QRectF(0, y, m_width, sectionHeight), Qt::AlignLeft | Qt::AlignVCenter,
                           QStringLiteral("影像紀錄"));
        y += sectionHeight;
        y = paintRow(y, tableHeadings(), true);
        // The line for an empty list needs no page check of its own: the test above has reserved
        // room for two rows, the heading and this one.
        if (records.isEmpty()) {
            m_painter.setFont(m_fonts.cell);
            m_painter.setPen(cardpaint::printPalette().dimText);
            m_painter.drawText(QRectF(kCellPadding, y, m_width, m_rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                               QStringLiteral("尚無影像紀錄"));
            return true;
        }
        for (const RecordModel &record : records) {
            // A row that ends exactly at the page's edge still fits. With a page 1000 high and
            // rows of 30, a row at 970 is drawn there, while one at 971 goes to the next page
            // below a repeated heading.
            if (y + m_rowHeight > m_pageHeight) {
                if (!m_writer.newPage())
                    return false;
                y = paintRow(0, tableHeadings(), true);
            }
            y = paintRow(y, tableRow(record), false);
        }
        return true;
    }

private:
    // Returns the y at which the next row starts, so calls can be chained. Font and pen are set
    // anew for each row, which lets a heading row come between two data rows without anything to
    // restore.
    double paintRow(double y, const QStringList &cells, bool heading)
    {
        const QRectF row(0, y, m_width, m_rowHeight);
        if (heading)
            m_painter.fillRect(row, kHeadingFill);
        m_painter.setFont(heading ? m_fonts.cellHeading : m_fonts.cell);
        m_painter.setPen(cardpaint::printPalette().text);
        double x = 0;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            // The shares add up to 1.00, so five cells fill the width: at 680 units the date
            // column takes 129.2 and leaves 113.2 for text after the padding. A row with more
            // cells than there are shares would make at() throw.
            const double width = m_width * kColumnShares.at(static_cast<std::size_t>(i));
            const QRectF cell(x + kCellPadding, y, width - 2 * kCellPadding, m_rowHeight);
            const QString shown =
                m_painter.fontMetrics().elidedText(cells.at(i), Qt::ElideRight, static_cast<int>(cell.width()));
            m_painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter, shown);
            x += width;
        }
        // The text pen is replaced only after the cells are drawn. The rule lies on the row's
        // bottom edge, thicker under a heading.
        m_painter.setPen(QPen(kRuleColor, heading ? 1.5 : 0.75));
        m_painter.drawLine(QPointF(0, row.bottom()), QPointF(m_width, row.bottom()));
        return row.bottom();
    }

    QPdfWriter &m_writer;
    QPainter &m_painter;
    const Fonts &m_fonts;
    double m_width;
    double m_pageHeight;
    double m_rowHeight;
};

// Which radicals stand for which ideographs in the fonts the report draws with. Scanning a CJK font's ideographs
// takes a noticeable moment, so it is done once per family.
const QHash<char16_t, char16_t> &aliasesFor(const QFont &base)
{
    // The result is a reference into this cache, and inserting another family may move the
    // entries. Use it at once, as writePdf does, and don't keep it across another call.
    static QHash<QString, QHash<char16_t, char16_t>> cache;
    const QString family = base.family();
    if (const auto known = cache.constFind(family); known != cache.constEnd())
        return *known;
    QList<QRawFont> fonts;
    QStringList faces;
    for (const QFont::Weight weight : {QFont::Normal, QFont::Medium, QFont::Bold}) {
        QRawFont font = QRawFont::fromFont(text::font(base, 12, weight), QFontDatabase::TraditionalChinese);
        const QString face = font.familyName() + QLatin1Char('/') + font.styleName();
        if (!faces.contains(face)) { // a family without a medium face draws it with another one
            faces.append(face);
            fonts.append(font);
        }
    }
    return *cache.insert(family, logic::radicalAliases(fonts));
}

bool paintReport(QPdfWriter &writer, const Content &content, const RiskScoreCard &riskCard,
                 const LineChartCard &chartCard, const QFont &baseFont)
{
    QPainter painter;
    if (!painter.begin(&writer))
        return false;
    // Only the size of the printable area is taken, with the origin at 0,0, because the painter's
    // own origin already lies inside the margins.
    const QRectF page(QPointF(0, 0), writer.pageLayout().paintRectPixels(kResolution).size());
    const Fonts fonts = fontsFrom(baseFont);
    const double titleHeight = QFontMetricsF(fonts.title, &writer).height();
    const double lineHeight = QFontMetricsF(fonts.line, &writer).height() * 1.3;
    const QStringList lines = detailLines(content);
    // Has to add up the same parts that the drawing code below steps through, or the scale would
    // be worked out for the wrong height.
    const double headerHeight = titleHeight + lines.size() * lineHeight + kHeaderGap;

    // Laid out at the page's width; the heading and the cards are scaled down only if they would not fit on the
    // first page. The table takes the rest and goes on over as many pages as it needs.
    const int width = static_cast<int>(page.width());
    const int riskHeight = riskCard.cardHeight(width, &writer);
    const int chartHeight = chartCard.cardHeight(width, &writer);
    const double total = headerHeight + riskHeight + kCardGap + chartHeight;
    // One factor serves both directions, so proportions are kept and a reduced block is also
    // narrower than the page. With a total of 1250 on a page 1000 high the scale is 0.8, and a
    // width of 680 is drawn as 544.
    const double scale = total > page.height() ? page.height() / total : 1.0;

    painter.setRenderHint(QPainter::TextAntialiasing);
    // The scale applies only up to the matching restore, so the table is drawn at full size.
    painter.save();
    painter.scale(scale, scale);
    const cardpaint::Palette &palette = cardpaint::printPalette();
    painter.setPen(palette.text);
    painter.setFont(fonts.title);
    painter.drawText(QRectF(0, 0, width, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("腦部分析報告"));
    painter.setFont(fonts.line);
    double y = titleHeight;
    for (const QString &line : lines) {
        painter.drawText(QRectF(0, y, width, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
    y += kHeaderGap;
    riskCard.paintCard(painter, QRectF(0, y, width, riskHeight), palette);
    y += riskHeight + kCardGap;
    chartCard.paintCard(painter, QRectF(0, y, width, chartHeight), palette);
    y += chartHeight;
    painter.restore();

    TablePainter table(writer, painter, fonts, width, page.height());
    // y was counted in unscaled units and has to be converted to page units first. For a total of
    // 1250 at scale 0.8 the block ends at 1000, the gap makes it 1024, and on a page 1000 high the
    // table therefore opens on a new page.
    if (!table.paint(y * scale + kTableGap, content.records))
        return false;
    return painter.end();
}

} // namespace

// Headings, tableRow and kColumnShares are matched by position only, so a column has to be added,
// removed or moved in all three.
QStringList tableHeadings()
{
    return {QStringLiteral("拍攝日期"), QStringLiteral("MMSE"), QStringLiteral("實際年齡"), QStringLiteral("腦部年齡"),
            QStringLiteral("阿茲海默症評估")};
}

QStringList tableRow(const RecordModel &record)
{
    return {text::slashDate(record.year, record.month, record.day), record.mmseScore, record.actualAge, record.brainAge,
            record.riskScore};
}

// If painting fails, nothing has been written to the device. The device has to be open for writing
// already.
bool writePdf(QIODevice &device, const Content &content, const RiskScoreCard &riskCard, const LineChartCard &chartCard,
              const QFont &baseFont)
{
    // Unshaped where the script allows: a shaped Latin run may come out as glyphs that no character maps to,
    // and a reader could not find the id card number in the file.
    QFont base = baseFont;
    base.setStyleStrategy(QFont::PreferNoShaping);

    // The PDF is collected in memory because restoreCodePoints works on the whole finished
    // document. The inner scope ends the writer and closes the buffer before the bytes are used.
    QByteArray pdf;
    {
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setResolution(kResolution);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm),
                                         QPageLayout::Millimeter));
        writer.setTitle(QStringLiteral("腦部分析報告"));
        writer.setCreator(QStringLiteral("Mirandolen"));
        if (!paintReport(writer, content, riskCard, chartCard, base))
            return false;
    }
    logic::restoreCodePoints(pdf, aliasesFor(base));
    // write() may return -1 or fewer bytes than asked for; both count as failure.
    return device.write(pdf) == pdf.size();
}

} // namespace reportprint
