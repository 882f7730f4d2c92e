#pragma once

#include "logic/slice_viewer_state.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <optional>

class PressHoldButton;
class QLabel;
class Spinner;

// The black square in which one plane's slice is drawn, fitted and centred; a progress indicator while there is
// no image to show, plain black for an image that could not be decoded. It takes the keyboard focus when
// clicked (drawn as a thin accent outline) and turns wheel events and keys into moves of the plane.
class SliceSquare final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 230;    // at normal window widths
    static constexpr int kMinSide = 120; // the smallest a narrow window makes it

    explicit SliceSquare(QWidget *parent = nullptr);

    // The square's side, kSide unless the card has less room.
    void setSide(int side);
    int side() const { return width(); }

    // None: the progress indicator.
    void setImage(std::optional<QImage> image);
    const std::optional<QImage> &image() const { return m_image; }
    Spinner *spinner() const { return m_spinner; }
    // The text under the progress indicator ("下載 42%"); empty hides it.
    void setProgressText(const QString &text);
    QLabel *progressLabel() const { return m_progress; }

signals:
    void moveRequested(logic::PlaneMove move);
    // A double-click, or Enter while it has the keyboard: the plane is wanted large.
    void enlargeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    std::optional<QImage> m_image;
    Spinner *m_spinner;
    QLabel *m_progress;
};

// One plane of a viewer card: its key as the title, the slice square, and the minus / index / plus controls. It
// keeps nothing of the card's state: the card hands it what to show and hears what the user asks for.
class SliceViewer final : public QWidget {
    Q_OBJECT
public:
    explicit SliceViewer(QString planeKey, QWidget *parent = nullptr);

    // The image at the plane's position (none: the progress indicator), the position and the plane's count.
    void showSlice(std::optional<QImage> image, int index, int count);

    // The side of the slice square.
    void setSquareSide(int side);

    const QString &planeKey() const { return m_planeKey; }
    SliceSquare *square() const { return m_square; }
    QLabel *indexLabel() const { return m_index; }
    PressHoldButton *minusButton() const { return m_minus; }
    PressHoldButton *plusButton() const { return m_plus; }

signals:
    void moveRequested(logic::PlaneMove move);
    void enlargeRequested();
    void autoStepStarted(bool forward);
    void autoStepStopped();

private:
    PressHoldButton *stepButton(char16_t icon, const QString &accessibleName, bool forward);

    QString m_planeKey;
    SliceSquare *m_square;
    QLabel *m_index;
    PressHoldButton *m_minus;
    PressHoldButton *m_plus;
};
