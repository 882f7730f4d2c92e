#pragma once

#include "cards/card_painting.h"

#include <QRectF>
#include <QString>
#include <QWidget>

#include <optional>

class QPaintDevice;
class QPainter;
class RiskScoreView;

// The AI's Alzheimer's-disease assessment of the latest assessed record on a three-part scale (normal
// cognition, mild impairment, Alzheimer's disease): the category whose text matches exactly in full colour, the
// others faded; without a risk text, a message instead of the scale. Painted by one routine that also draws the
// card into a report PDF.
class RiskScoreCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSegmentCount = 3;

    explicit RiskScoreCard(std::optional<QString> riskScore, QWidget *parent = nullptr);

    const std::optional<QString> &riskScore() const { return m_riskScore; }
    // The segment in full colour, 0 to 2 left to right; -1 when none matches or no risk text was given.
    int activeSegment() const;
    // The message shown in place of the scale; empty when the scale shows.
    QString message() const;
    // Where segment's bar is painted, in this card's coordinates; empty when no scale shows.
    QRectF barRect(int segment) const;

    // The card, frame and content, as it looks at a given width, painted with any painter: for a report on paper.
    int cardHeight(int width, QPaintDevice *device = nullptr) const;
    void paintCard(QPainter &painter, const QRectF &rect,
                   const cardpaint::Palette &palette = cardpaint::screenPalette()) const;

private:
    std::optional<QString> m_riskScore;
    RiskScoreView *m_view;
};
