#pragma once

#include "logic/upload_form.h"

#include <QPushButton>

class DotWave;

// One step of a pipeline as an outlined button: grey and still while locked or done (the label then followed by
// "☑"), white and pressable while ready, grey with a white dot wave in place of its label while its step runs.
class StepButton final : public QPushButton {
    Q_OBJECT
public:
    explicit StepButton(QString label, QWidget *parent = nullptr);

    void setLook(logic::StepLook look);
    logic::StepLook look() const { return m_look; }
    QString label() const { return m_label; }
    DotWave *wave() const { return m_wave; }

private:
    QString m_label;
    logic::StepLook m_look = logic::StepLook::Locked;
    DotWave *m_wave;
};
