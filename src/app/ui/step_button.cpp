#include "step_button.h"

#include "ui/colors.h"
#include "ui/dot_wave.h"

#include <QHBoxLayout>

namespace {
constexpr int kWaveSize = 20;
constexpr int kHeight = 40;
} // namespace

StepButton::StepButton(QString label, QWidget *parent)
    : QPushButton(parent)
    , m_label(std::move(label))
    , m_wave(new DotWave(Qt::white, kWaveSize, this))
{
    setMinimumHeight(kHeight);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_wave, 0, Qt::AlignCenter);
    m_look = logic::StepLook::Ready; // differs from the look set next, so that it is applied
    setLook(logic::StepLook::Locked);
}

void StepButton::setLook(logic::StepLook look)
{
    if (look == m_look)
        return;
    m_look = look;
    const bool ready = look == logic::StepLook::Ready;
    setText(logic::stepText(m_label, look));
    // Heard as seen: "☑" once done; while the dots run there is no text, so the name says the step is under way.
    setAccessibleName(look == logic::StepLook::Loading ? m_label + QStringLiteral("中")
                                                       : logic::stepText(m_label, look));
    setEnabled(ready);
    setCursor(ready ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_wave->setVisible(look == logic::StepLook::Loading);
    // One rule for every state: a button that does not respond is drawn grey, not in the style's disabled look.
    const QString color = colors::css(ready ? QColor(Qt::white) : colors::hintGrey);
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                 " border-radius: 8px; padding: 0 8px; font-size: 16px; }"
                                 "QPushButton:focus { border: 2px solid %1; }")
                      .arg(color));
}
