/*
 * Shows a risk text as one highlighted segment on a three-part scale, or a message when there is
 * no text. segmentFor turns the text into a segment index, layoutRisk computes rectangles from a
 * width and a device's font metrics, and paintRisk draws into them. On screen the view keeps the
 * layout of its last resize for painting and for barRect; cardHeight and paintCard compute a fresh
 * one for their own width and device and leave the kept one alone.
 */
#include "risk_score_card.h"

#include "card_painting.h"
#include "cards/custom_card.h"
#include "ui/colors.h"
#include "ui/icons.h"
#include "ui/text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVBoxLayout>

#include <array>
#include <cmath>

namespace {

// One part of the scale. matchingText is compared with the risk text, while label is what gets
// painted, so the wording on the card can change without affecting the match.
struct Segment {
    QString matchingText;
    QString label;
    QColor color;
    QColor printColor; // darker, so that the three still differ from white and from one another in grey
};

// The position in this list is the segment index used throughout, and also the place on the scale
// from left to right. The list is built once, on the first call.
const std::array<Segment, RiskScoreCard::kSegmentCount> &segments()
{
    static const std::array<Segment, RiskScoreCard::kSegmentCount> list{{
        {QStringLiteral("CN(正常認知)"), QStringLiteral("認知正常"), QColor(0x4C, 0xAF, 0x50),
         QColor(0x2E, 0x7D, 0x32)},
        {QStringLiteral("MCI(輕度認知障礙)"), QStringLiteral("輕度認知障礙"), QColor(0xFF, 0xEB, 0x3B),
         QColor(0xF9, 0xA8, 0x25)},
        {QStringLiteral("AD(阿茲海默症)"), QStringLiteral("阿茲海默症"), QColor(0xF4, 0x43, 0x36),
         QColor(0xC6, 0x28, 0x28)},
    }};
    return list;
}

QColor faded(QColor color)
{
    color.setAlpha(0x33); // 20 %
    return color;
}

// A faded segment on paper: the colour at 20 % over white, opaque, so that a printer does not drop it.
QColor tintOnPaper(const QColor &color)
{
    // Integer blend with white, where adding 127 before the division rounds to the nearest value.
    // For a front of 0x2E (46): 46 * 51 + 255 * 204 = 54366, plus 127, divided by 255 gives 213.
    // Results run from 204 for 0 to 255 for 255.
    const auto mix = [](int front) { return (front * 0x33 + 255 * (255 - 0x33) + 127) / 255; };
    return QColor(mix(color.red()), mix(color.green()), mix(color.blue()));
}

constexpr char16_t kInfoOutline = 0xe88f;
constexpr double kActiveOutline = 1.5; // on paper, the segment in full colour is also framed
constexpr QMargins kContentMargins{10, 5, 10, 5};
constexpr double kHeadingIconGap = 10;
constexpr double kIconTextGap = 8;
constexpr double kIconSize = 16;
constexpr double kHeadingGap = 12;
constexpr double kRowMargin = 30;
constexpr double kBarTopGap = 20;
constexpr double kBarHeight = 16;
constexpr double kBarLabelGap = 4;

struct Fonts {
    QFont heading;
    QFont disclaimer;
    QFont message;
    QFont label;
    QFont icon;
};

Fonts fontsFrom(const QFont &base)
{
    return {text::font(base, 20, QFont::Bold), text::font(base, 12, QFont::Normal), text::font(base, 14, QFont::Normal),
            text::font(base, 14, QFont::Bold), icons::font(16)};
}

// Where the content's pieces go for a size, apart from painting so that the card, its tests and the report
// share one answer.
struct RiskLayout {
    QRectF headingRow;
    double headingWidth = 0;
    QRectF iconRect;
    QRectF disclaimerRect;
    QRectF messageRect; // when no risk text is given
    std::array<QRectF, RiskScoreCard::kSegmentCount> bars{};
    std::array<QRectF, RiskScoreCard::kSegmentCount> labels{};
    double height = 0;
};

// Only the width of size is used; the height is a result, which is why callers pass 0 for it. All
// rectangles start from the content's own top left corner. The device decides the font metrics, so
// a layout fits only the device it was measured for.
RiskLayout layoutRisk(const QSizeF &size, const Fonts &fonts, QPaintDevice *device, bool hasRisk)
{
    RiskLayout layout;
    const QFontMetricsF heading(fonts.heading, device);
    const QFontMetricsF disclaimer(fonts.disclaimer, device);
    const QFontMetricsF message(fonts.message, device);
    const QFontMetricsF label(fonts.label, device);

    const double left = kContentMargins.left();
    const double right = size.width() - kContentMargins.right();
    const double disclaimerLine = 12 * 1.4;
    const double rowHeight = std::ceil(std::max({heading.height(), disclaimerLine, kIconSize}));
    layout.headingRow = QRectF(left, kContentMargins.top(), right - left, rowHeight);
    const double middle = layout.headingRow.center().y();
    layout.headingWidth = heading.horizontalAdvance(QStringLiteral("阿茲海默症評估"));
    const double iconLeft = left + layout.headingWidth + kHeadingIconGap;
    layout.iconRect = QRectF(iconLeft, middle - kIconSize / 2, kIconSize, kIconSize);
    const double textLeft = iconLeft + kIconSize + kIconTextGap;
    layout.disclaimerRect =
        QRectF(textLeft, middle - disclaimerLine / 2, std::max(0.0, right - textLeft), disclaimerLine);

    const double top = layout.headingRow.bottom() + kHeadingGap;
    // Without a risk text the bars and labels stay empty rectangles and the height ends below the
    // message.
    if (!hasRisk) {
        layout.messageRect = QRectF(left, top, right - left, std::ceil(message.height()));
        layout.height = layout.messageRect.bottom() + kContentMargins.bottom();
        return layout;
    }
    const double rowLeft = left + kRowMargin;
    // The bars touch one another and share what the margins leave. At width 640 the row runs from
    // 40 to 600, so each bar is 560 / 3 = 186.7 wide and they start at 40, 226.7 and 413.3. A
    // width too small for the margins gives bars of width 0, not negative ones.
    const double third = std::max(0.0, right - kRowMargin - rowLeft) / RiskScoreCard::kSegmentCount;
    const double labelHeight = std::ceil(label.height());
    for (int i = 0; i < RiskScoreCard::kSegmentCount; ++i) {
        layout.bars[i] = QRectF(rowLeft + i * third, top + kBarTopGap, third, kBarHeight);
        layout.labels[i] = QRectF(layout.bars[i].left(), layout.bars[i].bottom() + kBarLabelGap, third, labelHeight);
    }
    layout.height = layout.labels[0].bottom() + kContentMargins.bottom();
    return layout;
}

} // namespace

// The content inside the card frame: everything painted by paintRisk, for the screen and for paper alike.
class RiskScoreView final : public QWidget {
public:
    RiskScoreView(std::optional<QString> riskScore, int activeSegment, QWidget *parent)
        : QWidget(parent)
        , m_riskScore(std::move(riskScore))
        , m_activeSegment(activeSegment)
    {
        setObjectName(QStringLiteral("riskScoreView"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(QStringLiteral("阿茲海默症評估"));
        setAccessibleDescription(m_riskScore.value_or(QStringLiteral("未參與過認知測驗，無法提供 AI 評估結果。")));
    }

    // The 640 is only a preferred width. The height comes from line heights and fixed gaps, not
    // from the width, so it holds for any width and suits the fixed vertical policy.
    QSize sizeHint() const override
    {
        return QSize(640, static_cast<int>(std::ceil(layoutFor(QSizeF(640, 0), nullptr).height)));
    }
    QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

    // A null device means this widget, hence the screen's metrics. The const_cast is there only
    // because the device parameter is not const; the widget is just measured.
    RiskLayout layoutFor(const QSizeF &size, QPaintDevice *device) const
    {
        return layoutRisk(size, fontsFrom(font()), device ? device : const_cast<RiskScoreView *>(this),
                          m_riskScore.has_value());
    }
    const RiskLayout &currentLayout() const { return m_layout; }

    // The layout must come from layoutFor on the same view, measured for the painter's device, or
    // texts may not fit their rectangles.
    void paintRisk(QPainter &painter, const RiskLayout &layout, const cardpaint::Palette &palette) const
    {
        const Fonts fonts = fontsFrom(font());
        painter.setFont(fonts.heading);
        painter.setPen(palette.text);
        painter.drawText(QRectF(layout.headingRow.left(), layout.headingRow.top(), layout.headingWidth + 1,
                                layout.headingRow.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("阿茲海默症評估"));
        painter.setFont(fonts.icon);
        painter.setPen(palette.hint);
        painter.drawText(layout.iconRect, Qt::AlignCenter, icons::glyph(kInfoOutline));
        painter.setFont(fonts.disclaimer);
        const QString disclaimer = QStringLiteral("AI 僅供輔助判斷，請依專業醫師臨床評估為準。");
        // Shortened with the painter's own metrics, so that the cut is right on paper as well as
        // on screen.
        painter.drawText(layout.disclaimerRect, Qt::AlignLeft | Qt::AlignVCenter,
                         painter.fontMetrics().elidedText(disclaimer, Qt::ElideRight,
                                                          static_cast<int>(layout.disclaimerRect.width())));

        if (!m_riskScore) {
            painter.setFont(fonts.message);
            painter.setPen(palette.dimText);
            painter.drawText(layout.messageRect, Qt::AlignCenter,
                             QStringLiteral("未參與過認知測驗，無法提供 AI 評估結果。"));
            return;
        }
        painter.setFont(fonts.label);
        for (int i = 0; i < RiskScoreCard::kSegmentCount; ++i) {
            const Segment &segment = segments().at(i);
            // An active segment of -1 equals no index, so a risk text that matches nothing shows
            // all three segments faded.
            const bool active = i == m_activeSegment;
            if (!palette.forPrint) {
                const QColor color = active ? segment.color : faded(segment.color);
                painter.fillRect(layout.bars.at(i), color);
                painter.setPen(color);
                painter.drawText(layout.labels.at(i), Qt::AlignHCenter | Qt::AlignTop, segment.label);
                continue;
            }
            // On paper the category must read without colour: a dark framed bar and a dark label against pale
            // bars with grey labels.
            painter.fillRect(layout.bars.at(i), active ? segment.printColor : tintOnPaper(segment.printColor));
            if (active) {
                painter.save();
                painter.setPen(QPen(palette.text, kActiveOutline));
                painter.setBrush(Qt::NoBrush);
                // The pen is centred on the outline, so moving it in by half its width, 0.75,
                // keeps the frame inside the bar and off its neighbours.
                const double inset = kActiveOutline / 2;
                painter.drawRect(layout.bars.at(i).adjusted(inset, inset, -inset, -inset));
                painter.restore();
            }
            painter.setPen(active ? palette.text : palette.hint);
            painter.drawText(layout.labels.at(i), Qt::AlignHCenter | Qt::AlignTop, segment.label);
        }
    }

protected:
    void resizeEvent(QResizeEvent *) override { m_layout = layoutFor(size(), nullptr); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        paintRisk(painter, m_layout, cardpaint::screenPalette());
    }

private:
    std::optional<QString> m_riskScore;
    int m_activeSegment;
    // Its initialiser calls layoutFor, which reads m_riskScore, so this member must stay declared
    // after it.
    RiskLayout m_layout = layoutFor(size(), nullptr);
};

namespace {

// The match is exact: the full "MCI(輕度認知障礙)" gives 1, while "MCI" alone gives -1, the same as no
// text at all.
int segmentFor(const std::optional<QString> &riskScore)
{
    if (!riskScore)
        return -1;
    for (int i = 0; i < RiskScoreCard::kSegmentCount; ++i)
        if (*riskScore == segments().at(i).matchingText)
            return i;
    return -1;
}

} // namespace

// The view is built from m_riskScore, not from the parameter, which has been moved from by then.
// This relies on m_riskScore being declared before m_view.
RiskScoreCard::RiskScoreCard(std::optional<QString> riskScore, QWidget *parent)
    : QWidget(parent)
    , m_riskScore(std::move(riskScore))
    , m_view(new RiskScoreView(m_riskScore, segmentFor(m_riskScore), nullptr))
{
    setObjectName(QStringLiteral("riskScoreCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *card = new CustomCard(m_view);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed); // the scale spans the page
    layout->addWidget(card);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

int RiskScoreCard::activeSegment() const
{
    return segmentFor(m_riskScore);
}

QString RiskScoreCard::message() const
{
    return m_riskScore ? QString() : QStringLiteral("未參與過認知測驗，無法提供 AI 評估結果。");
}

QRectF RiskScoreCard::barRect(int segment) const
{
    if (!m_riskScore || segment < 0 || segment >= kSegmentCount)
        return {};
    // The kept layout is in the view's coordinates, and mapTo needs the view to be a descendant of
    // this card, which the constructor arranges.
    return m_view->currentLayout().bars.at(segment).translated(m_view->mapTo(this, QPoint(0, 0)));
}

int RiskScoreCard::cardHeight(int width, QPaintDevice *device) const
{
    // The frame takes its inset on both sides: it is subtracted from the width before the layout
    // and added to the height after it. Pass the device that paintCard will paint on, so that both
    // measure alike.
    const double inner = cardpaint::kFrameInset * 2;
    return static_cast<int>(std::ceil(m_view->layoutFor(QSizeF(width - inner, 0), device).height + inner));
}

void RiskScoreCard::paintCard(QPainter &painter, const QRectF &rect, const cardpaint::Palette &palette) const
{
    const QRectF content = cardpaint::paintFrame(painter, rect, palette);
    // Measured anew for the painter's device, since the kept layout belongs to the screen. The
    // translation then moves the layout's origin to the content's corner within the frame.
    const RiskLayout layout = m_view->layoutFor(content.size(), painter.device());
    painter.save();
    painter.translate(content.topLeft());
    m_view->paintRisk(painter, layout, palette);
    painter.restore();
}
