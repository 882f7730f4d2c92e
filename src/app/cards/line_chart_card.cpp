/*
 * Draws two age series over shared axes, with legends, highlights and a tooltip, on screen and
 * through another device's painter alike. layoutChartCard works out where things go for a width
 * and a device; LineChartView keeps the screen's result in m_layout, which painting and hit
 * testing both read. Mouse events update m_hovered and ask for a repaint only when the hits
 * change. LineChartCard wraps the view in a CustomCard, and its cardHeight and paintCard run the
 * same layout and painting for another device, without the hover state. When there is no chart, a
 * message takes its place.
 */
#include "line_chart_card.h"

#include "cards/card_painting.h"
#include "cards/custom_card.h"
#include "ui/colors.h"
#include "ui/text.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>
#include <tuple>

using logic::ChartSeries;
using logic::HitSpot;

namespace {

constexpr QMargins kContentMargins{15, 10, 15, 10};
// On paper the line samples stand in these gaps: 20 long with 4 of space after them, so 24 of the
// 30 are used.
constexpr double kLegendGap = 30;
constexpr double kChartGap = 20;
constexpr double kLineWidth = 1.5;
constexpr double kDotRadius = 4;
constexpr double kHighlightRadius = 6;
constexpr double kTooltipMargin = 16; // between the highest highlighted point and its tooltip
const QColor kTooltipFill(0x37, 0x47, 0x4F);
constexpr double kLegendSample = 20; // on paper, a piece of each line before its legend, in the gap

const QString &title()
{
    static const QString text = QStringLiteral("腦齡變化趨勢");
    return text;
}
const QString &actualLegend()
{
    static const QString text = QStringLiteral("● 實際年齡");
    return text;
}
const QString &brainLegend()
{
    static const QString text = QStringLiteral("● 腦部年齡");
    return text;
}
const QString &tooFewMessage()
{
    static const QString text = QStringLiteral("影像紀錄小於 2 次，無法繪製趨勢圖。");
    return text;
}

QColor seriesColor(ChartSeries series, const cardpaint::Palette &palette = cardpaint::screenPalette())
{
    if (palette.forPrint)
        return series == ChartSeries::Actual ? LineChartCard::kActualPrintColor : LineChartCard::kBrainPrintColor;
    return series == ChartSeries::Actual ? LineChartCard::kActualColor : LineChartCard::kBrainColor;
}

// On paper the two lines differ by their stroke as well, so that they stay apart when printed in grey.
QPen seriesPen(ChartSeries series, const cardpaint::Palette &palette)
{
    QPen pen(seriesColor(series, palette), kLineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (palette.forPrint && series == ChartSeries::Brain) {
        pen.setWidthF(kLineWidth + 0.5);
        // Dash lengths are in units of the pen width, here 2: dashes of 8 and gaps of 5. Flat caps
        // keep them so; round caps would lengthen each dash by 1 at both ends and leave gaps of 3.
        pen.setDashPattern({4, 2.5});
        pen.setCapStyle(Qt::FlatCap);
    }
    return pen;
}

struct ChartFonts {
    QFont title;
    QFont legend;
    QFont message;
    QFont axis;
    QFont tooltip;
};

ChartFonts fontsFrom(const QFont &base)
{
    return {text::font(base, 20, QFont::Medium), text::font(base, 12, QFont::Medium),
            text::font(base, 14, QFont::Normal), text::font(base, 10, QFont::Normal),
            text::font(base, 13, QFont::Medium)};
}

// Where the card's content goes at one width: computed when the size (or, for a report, the painter) changes,
// and read by painting and hit testing alike.
struct ChartCardLayout {
    QRectF titleRect;
    QRectF actualLegendRect;
    QRectF brainLegendRect;
    QRectF messageRect; // without a chart
    std::optional<logic::ChartGeometry> geometry;
    double height = 0;
};

// Sets either geometry or messageRect, not both, and the height that goes with it. The metrics
// come from the device to be painted on, as the same font can measure differently on screen and on
// paper.
ChartCardLayout layoutChartCard(double width, const ChartFonts &fonts, QPaintDevice *device,
                                const std::optional<logic::TrendChart> &chart)
{
    ChartCardLayout layout;
    const QFontMetricsF titleMetrics(fonts.title, device);
    const QFontMetricsF legendMetrics(fonts.legend, device);
    const double left = kContentMargins.left();
    const double innerWidth = std::max(0.0, width - kContentMargins.left() - kContentMargins.right());
    const double rowHeight = std::ceil(std::max(titleMetrics.height(), legendMetrics.height()));
    const double top = kContentMargins.top();
    layout.titleRect = QRectF(left, top, titleMetrics.horizontalAdvance(title()) + 1, rowHeight);
    layout.actualLegendRect = QRectF(layout.titleRect.right() + kLegendGap, top,
                                     legendMetrics.horizontalAdvance(actualLegend()) + 1, rowHeight);
    layout.brainLegendRect = QRectF(layout.actualLegendRect.right() + kLegendGap, top,
                                    legendMetrics.horizontalAdvance(brainLegend()) + 1, rowHeight);

    const double below = top + rowHeight + kChartGap;
    if (chart) {
        // Whole pixels, so that the one-pixel grid and border land on pixel rows.
        const QRectF area(left, below, std::floor(innerWidth), std::round(std::floor(innerWidth) * 3 / 8));
        // For a width of 800 the area is 770 wide, and 770 * 3 / 8 = 288.75 is rounded to a height
        // of 289.
        layout.geometry = logic::chartGeometry(*chart, area);
        layout.height = area.bottom() + kContentMargins.bottom();
    } else {
        layout.messageRect = QRectF(left, below, innerWidth, std::ceil(QFontMetricsF(fonts.message, device).height()));
        layout.height = layout.messageRect.bottom() + kContentMargins.bottom();
    }
    return layout;
}

// The centre of a one-pixel line through v: half a pixel off the grid, which covers exactly one pixel row at a
// device pixel ratio of 1 and exactly two at a ratio of 2.
double crisp(double v)
{
    // For example, 120.0 and 120.8 both give 120.5, so a line of width 1 covers the span from 120
    // to 121.
    return std::floor(v) + 0.5;
}

} // namespace

// The widget that holds the chart, its layout and the hover state. Layouts start at (0, 0), so a
// caller painting elsewhere, as paintCard does, has to translate the painter first.
class LineChartView final : public QWidget {
public:
    // Both lists have the same type, so the compiler does not catch a swap: the brain points come
    // first. The layout is worked out here as well, so that geometry() has an answer before the
    // first resize.
    LineChartView(QList<ChartPointModel> brainPoints, QList<ChartPointModel> actualPoints, QWidget *parent)
        : QWidget(parent)
        , m_chart(logic::trendChart(brainPoints, actualPoints))
    {
        setObjectName(QStringLiteral("lineChartView"));
        // Without tracking, move events would come only while a button is held.
        setMouseTracking(true);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setAccessibleName(title());
        if (!m_chart)
            setAccessibleDescription(tooFewMessage());
        m_layout = layoutFor(width(), nullptr);
    }

    const std::optional<logic::TrendChart> &chart() const { return m_chart; }
    const ChartCardLayout &currentLayout() const { return m_layout; }

    ChartCardLayout layoutFor(double width, QPaintDevice *device) const
    {
        // QFontMetricsF takes a non-const device; the cast only lets the view's own metrics be
        // read from const methods.
        return layoutChartCard(width, fontsFrom(font()), device ? device : const_cast<LineChartView *>(this), m_chart);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        return static_cast<int>(std::ceil(layoutFor(width, nullptr).height));
    }
    QSize sizeHint() const override { return QSize(800, heightForWidth(800)); }
    QSize minimumSizeHint() const override { return QSize(240, heightForWidth(240)); }

    QList<LineChartCard::TooltipLine> tooltipLines() const
    {
        QList<LineChartCard::TooltipLine> lines;
        // m_chart can be used unchecked here: m_hovered gets its entries only from a geometry, and
        // a geometry exists only with a chart.
        for (const HitSpot &hit : m_hovered)
            lines.append(
                {logic::tooltipLine(hit.series, m_chart->spots(hit.series).at(hit.index).y), seriesColor(hit.series)});
        return lines;
    }

    // The layout must come from layoutFor with this painter's device. hovered must be m_hovered or
    // empty, because paintHighlight takes the tooltip's text from m_hovered. The drawing order is
    // the stacking order: grid, axes, labels, lines with dots, then the highlight.
    void paintChartCard(QPainter &painter, const ChartCardLayout &layout, const QRectF &bounds,
                        const QList<HitSpot> &hovered, const cardpaint::Palette &palette) const
    {
        const ChartFonts fonts = fontsFrom(font());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(fonts.title);
        painter.setPen(palette.text);
        painter.drawText(layout.titleRect, Qt::AlignLeft | Qt::AlignVCenter, title());
        painter.setFont(fonts.legend);
        for (const auto &[series, rect, legend] :
             {std::tuple{ChartSeries::Actual, layout.actualLegendRect, actualLegend()},
              std::tuple{ChartSeries::Brain, layout.brainLegendRect, brainLegend()}}) {
            if (palette.forPrint) {
                painter.setPen(seriesPen(series, palette));
                const double y = rect.center().y();
                painter.drawLine(QPointF(rect.left() - kLegendSample - 4, y), QPointF(rect.left() - 4, y));
            }
            painter.setPen(seriesColor(series, palette));
            painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, legend);
        }

        if (!layout.geometry) {
            painter.setFont(fonts.message);
            painter.setPen(palette.dimText);
            painter.drawText(layout.messageRect, Qt::AlignCenter, tooFewMessage());
            return;
        }
        const logic::ChartGeometry &geometry = *layout.geometry;
        const QRectF plot = geometry.plot;

        painter.setPen(QPen(palette.grid, 1));
        for (const double y : geometry.gridYs)
            painter.drawLine(QPointF(plot.left(), crisp(y)), QPointF(plot.right(), crisp(y)));
        painter.setPen(QPen(palette.axis, 1));
        painter.drawLine(QPointF(crisp(plot.left()), plot.top()), QPointF(crisp(plot.left()), crisp(plot.bottom())));
        painter.drawLine(QPointF(crisp(plot.left()), crisp(plot.bottom())),
                         QPointF(plot.right(), crisp(plot.bottom())));

        painter.setFont(fonts.axis);
        painter.setPen(palette.axisLabel);
        const double axisLine = QFontMetricsF(fonts.axis, painter.device()).height();
        // A left label's box ends at its anchor and is centred on it in height. The bottom labels
        // get a box 80 wide, so an anchor at x = 200 spans 160 to 240.
        for (const logic::AxisLabel &label : geometry.leftLabels)
            painter.drawText(QRectF(geometry.area.left(), label.anchor.y() - axisLine / 2,
                                    label.anchor.x() - geometry.area.left(), axisLine),
                             Qt::AlignRight | Qt::AlignVCenter, label.text);
        for (const logic::AxisLabel &label : geometry.bottomLabels)
            painter.drawText(QRectF(label.anchor.x() - 40, label.anchor.y(), 80, axisLine),
                             Qt::AlignHCenter | Qt::AlignTop, label.text);

        // The brain series comes second and covers the actual one where they meet.
        for (const ChartSeries series : {ChartSeries::Actual, ChartSeries::Brain}) {
            const QList<QPointF> &dots = geometry.dots(series);
            const QColor color = seriesColor(series, palette);
            painter.setPen(seriesPen(series, palette));
            painter.setBrush(Qt::NoBrush);
            painter.drawPolyline(dots.constData(), static_cast<int>(dots.size()));
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            for (const QPointF &dot : dots)
                painter.drawEllipse(dot, kDotRadius, kDotRadius);
        }
        if (!hovered.isEmpty())
            paintHighlight(painter, geometry, bounds, hovered, fonts.tooltip);
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        m_layout = layoutFor(width(), nullptr);
        // The dots have moved under a pointer that may not have, so the old hits are dropped until
        // the next mouse event.
        m_hovered.clear();
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintChartCard(painter, m_layout, rect(), m_hovered, cardpaint::screenPalette());
    }
    void mouseMoveEvent(QMouseEvent *event) override { hover(event->position()); }
    void mousePressEvent(QMouseEvent *event) override { hover(event->position()); }
    void leaveEvent(QEvent *) override { hover(QPointF(-1, -1)); }

private:
    void hover(const QPointF &position)
    {
        QList<HitSpot> hits;
        if (m_layout.geometry)
            hits = logic::spotsNear(*m_layout.geometry, position);
        // Moves arrive in quick succession; an unchanged set of hits costs no repaint.
        if (hits == m_hovered)
            return;
        m_hovered = hits;
        update();
    }

    // hovered must not be empty, as its first entry starts the search for the highest dot, from
    // which the tooltip is placed.
    void paintHighlight(QPainter &painter, const logic::ChartGeometry &geometry, const QRectF &bounds,
                        const QList<HitSpot> &hovered, const QFont &font) const
    {
        QPointF highest = geometry.dots(hovered.first().series).at(hovered.first().index);
        for (const HitSpot &hit : hovered) {
            const QPointF dot = geometry.dots(hit.series).at(hit.index);
            const QColor color = seriesColor(hit.series);
            painter.setPen(QPen(color, 2));
            painter.drawLine(dot, QPointF(dot.x(), geometry.plot.bottom()));
            painter.setPen(QPen(Qt::white, 1.5));
            painter.setBrush(color);
            painter.drawEllipse(dot, kHighlightRadius, kHighlightRadius);
            // y grows downwards, so the smaller value is the higher dot.
            if (dot.y() < highest.y())
                highest = dot;
        }

        const QList<LineChartCard::TooltipLine> lines = tooltipLines();
        const QFontMetricsF metrics(font, painter.device());
        double textWidth = 0;
        for (const LineChartCard::TooltipLine &line : lines)
            textWidth = std::max(textWidth, metrics.horizontalAdvance(line.text));
        const QSizeF padding(16, 8);
        const QSizeF box(textWidth + 2 * padding.width(), lines.size() * metrics.height() + 2 * padding.height());
        // Centred above the highest dot. With two lines of height 16 the box is 2 * 16 + 2 * 8 =
        // 48 high: a dot at y = 100 puts its top at 100 - 16 - 48 = 36. A dot at y = 50 would put
        // it at -14, above bounds that start at 0, so the box goes below the dot, to 66.
        QRectF tooltip(QPointF(highest.x() - box.width() / 2, highest.y() - kTooltipMargin - box.height()), box);
        if (tooltip.top() < bounds.top())
            tooltip.moveTop(highest.y() + kTooltipMargin);
        // For a box wider than the bounds, the right-hand limit would fall left of bounds.left().
        // The max keeps it from doing so, as std::clamp needs a lower limit that is not above the
        // upper one, and the box then starts at the left edge.
        tooltip.moveLeft(
            std::clamp(tooltip.left(), bounds.left(), std::max(bounds.left(), bounds.right() - box.width())));

        painter.setPen(Qt::NoPen);
        painter.setBrush(kTooltipFill);
        painter.drawRoundedRect(tooltip, 4, 4);
        painter.setFont(font);
        double y = tooltip.top() + padding.height();
        for (const LineChartCard::TooltipLine &line : lines) {
            painter.setPen(line.color);
            painter.drawText(QRectF(tooltip.left(), y, tooltip.width(), metrics.height()),
                             Qt::AlignHCenter | Qt::AlignVCenter, line.text);
            y += metrics.height();
        }
    }

    // Empty when there is too little to draw; set in the constructor and not changed afterwards.
    std::optional<logic::TrendChart> m_chart;
    ChartCardLayout m_layout;
    // An entry's index is used for the chart's spots and the geometry's dots alike, so those two
    // lists must keep the same order.
    QList<HitSpot> m_hovered;
};

LineChartCard::LineChartCard(QList<ChartPointModel> brainPoints, QList<ChartPointModel> actualPoints, QWidget *parent)
    : QWidget(parent)
    , m_view(new LineChartView(std::move(brainPoints), std::move(actualPoints), nullptr))
{
    setObjectName(QStringLiteral("lineChartCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *card = new CustomCard(m_view);
    // The chart takes the card's full width, and the card the page's.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    // Replaces the Maximum policy that CustomCard gives itself, which would keep the card from
    // growing past its size hint.
    card->setSizePolicy(policy);
    layout->addWidget(card);
    setSizePolicy(policy);
}

const std::optional<logic::TrendChart> &LineChartCard::chart() const
{
    return m_view->chart();
}

QString LineChartCard::message() const
{
    return chart() ? QString() : tooFewMessage();
}

QWidget *LineChartCard::chartView() const
{
    return m_view;
}

// Refers into the view's current layout, so a resize changes what the caller sees through it.
const std::optional<logic::ChartGeometry> &LineChartCard::geometry() const
{
    return m_view->currentLayout().geometry;
}

QList<LineChartCard::TooltipLine> LineChartCard::tooltipLines() const
{
    return m_view->tooltipLines();
}

// Runs the layout that paintCard runs, so a rectangle of this height fits when width and device
// are the same. A width of 800 leaves 800 - 28 = 772 for the content.
int LineChartCard::cardHeight(int width, QPaintDevice *device) const
{
    const double inset = cardpaint::kFrameInset * 2;
    return static_cast<int>(std::ceil(m_view->layoutFor(width - inset, device).height + inset));
}

void LineChartCard::paintCard(QPainter &painter, const QRectF &rect, const cardpaint::Palette &palette) const
{
    const QRectF content = cardpaint::paintFrame(painter, rect, palette);
    // Laid out afresh for this painter's device, as m_layout holds the screen's measures at the
    // widget's width.
    const ChartCardLayout layout = m_view->layoutFor(content.width(), painter.device());
    painter.save();
    painter.translate(content.topLeft());
    m_view->paintChartCard(painter, layout, QRectF(QPointF(0, 0), content.size()), {}, palette);
    painter.restore();
}
