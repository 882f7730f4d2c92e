#pragma once

#include "ui/colors.h"

#include <QColor>
#include <QFrame>
#include <QMargins>

#include <optional>

class QPainter;

// The rounded panel in which pages draw their cards. The 2-pixel border is always drawn (transparent by
// default), so a card keeps its size when its border colour changes.
struct CustomCardStyle {
    QColor backgroundColor = colors::cardFill;
    QColor borderColor = Qt::transparent;
    QMargins innerPadding{12, 12, 12, 12};
    std::optional<int> width; // none: as wide as the content needs, within its place
};

class CustomCard final : public QFrame {
    Q_OBJECT
public:
    // Takes ownership of child.
    explicit CustomCard(QWidget *child, CustomCardStyle style = {}, QWidget *parent = nullptr);

    const CustomCardStyle &style() const { return m_style; }
    QWidget *child() const { return m_child; }

    // Repaints with another border colour; the size stays, as the border is always there.
    void setBorderColor(const QColor &color);

    // The asked width when one is given, else what the content and its inner space need.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static void drawFrame(QPainter &painter, const QRectF &outer, const CustomCardStyle &style);

    CustomCardStyle m_style;
    QWidget *m_child;
};
