#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QWidget>

class QPainter;
class Spinner;

// A round picture: a ring of width 2 in ringColor, a gap, then the image clipped to a circle over a
// transparent background. Without an image only the ring shows; while loading, a small white spinner shows.
class AvatarCircle final : public QWidget {
    Q_OBJECT
public:
    AvatarCircle(int diameter, QColor ringColor, int gap, QWidget *parent = nullptr);

    void setImage(const QImage &image); // a null image empties the circle
    void setLoading(bool loading);

    QImage image() const { return m_image; }
    bool isLoading() const;
    QColor ringColor() const { return m_ringColor; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void drawCircle(QPainter &painter) const;

    QColor m_ringColor;
    int m_gap;
    QImage m_image;
    Spinner *m_spinner;
    // What the last paint drew, and for which image and pixel ratio: the antialiased ring and the clipped,
    // smoothed picture are dear to draw and rarely change, while a scrolled list repaints them every step.
    QPixmap m_drawn;
    qint64 m_drawnImageKey = -1;
};
