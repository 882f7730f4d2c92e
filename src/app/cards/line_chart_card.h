#pragma once

#include "cards/card_painting.h"
#include "logic/trend_chart.h"
#include "models/chart_point_model.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class QPaintDevice;
class QPainter;
class LineChartView;

// The brain-age trend: actual age and brain age over the member's records as two lines, with the year on the
// bottom axis and the age on the left, and a tooltip for the points under the pointer. With fewer than two
// brain ages there is no trend, and a message shows instead of the chart. The chart's values come from
// logic/trend_chart; this card lays them out once per size and paints them, on screen or into a report PDF.
class LineChartCard final : public QWidget {
    Q_OBJECT
public:
    static inline const QColor kActualColor{0x69, 0xF0, 0xAE}; // green accent
    static inline const QColor kBrainColor{0xFF, 0x98, 0x00};  // orange
    // On paper: the same hues, dark enough for white; the brain-age line is also dashed.
    static inline const QColor kActualPrintColor{0x2E, 0x7D, 0x32};
    static inline const QColor kBrainPrintColor{0xE6, 0x51, 0x00};

    struct TooltipLine {
        QString text;
        QColor color;
    };

    LineChartCard(QList<ChartPointModel> brainPoints, QList<ChartPointModel> actualPoints, QWidget *parent = nullptr);

    // The chart's values; nothing when the message shows instead.
    const std::optional<logic::TrendChart> &chart() const;
    // The message shown in place of the chart; empty when the chart shows.
    QString message() const;

    // The widget that paints the title row and the chart, and takes the pointer.
    QWidget *chartView() const;
    // Where the chart's pieces are painted now, in chartView() coordinates; nothing without a chart.
    const std::optional<logic::ChartGeometry> &geometry() const;
    // The tooltip for the points under the pointer, one line per point; empty when none is.
    QList<TooltipLine> tooltipLines() const;

    // The card, frame and content, as it looks at a given width, painted with any painter: for a report on paper.
    int cardHeight(int width, QPaintDevice *device = nullptr) const;
    void paintCard(QPainter &painter, const QRectF &rect,
                   const cardpaint::Palette &palette = cardpaint::screenPalette()) const;

private:
    LineChartView *m_view;
};
