#include "dot_wave.h"

#include "on_screen_ticker.h"

#include <QPainter>

#include <cmath>
#include <numbers>

namespace {
constexpr int kDots = 3;
constexpr double kPeriodMs = 900;
// Each dot follows the one before it by this share of the period.
constexpr double kLag = 0.18;
} // namespace

DotWave::DotWave(QColor color, int size, QWidget *parent)
    : QWidget(parent)
    , m_color(std::move(color))
    , m_ticker(new OnScreenTicker(this, 16, [this] { update(); }))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("載入中"));
}

bool DotWave::isAnimating() const
{
    return m_ticker->isRunning();
}

void DotWave::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);

    const double size = width();
    const double radius = size / 10.0;
    const double travel = size / 2.0 - 2.0 * radius; // how far a dot moves up or down from the middle
    const double phase = m_clock.isValid() ? static_cast<double>(m_clock.elapsed()) / kPeriodMs : 0.0;
    for (int i = 0; i < kDots; ++i) {
        const double x = size * (i + 1) / (kDots + 1);
        // A dot rises for the first half of its period and rests in the middle for the second.
        const double own = std::fmod(phase - i * kLag, 1.0);
        const double t = own < 0 ? own + 1.0 : own;
        const double lift = t < 0.5 ? std::sin(t * 2.0 * std::numbers::pi) : 0.0;
        painter.drawEllipse(QPointF(x, size / 2.0 - lift * travel), radius, radius);
    }
}

void DotWave::showEvent(QShowEvent *event)
{
    m_clock.start(); // each showing starts the wave from the first dot
    QWidget::showEvent(event);
}
