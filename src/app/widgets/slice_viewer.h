#pragma once

#include "logic/slice_display.h"
#include "logic/slice_viewer_state.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>

class PressHoldButton;
class QLabel;
class QMenu;
class Spinner;

// The black square in which one plane's slice is drawn, fitted and centred; a progress indicator while there is
// no image to show, plain black for an image that could not be decoded. It takes the keyboard focus when
// clicked (drawn as a thin accent outline) and turns wheel events and keys into moves of the plane.
//
// A plain slice is drawn through the viewer's brightness and contrast, which the square only shows: a right drag
// or a key asks for new values (greyAdjustRequested) and the card hands them to all its squares. A right click
// without movement opens the square's menu on release, whatever the platform's timing of context-menu events.
// A zoomable square (the enlarged plane's) also holds its own zoom and pan: Ctrl + wheel around the cursor,
// middle drag or Space + left drag, Ctrl + keys. Pixels stay sharp where the image is drawn larger than its own
// size, and are smoothed where it is drawn smaller.
class SliceSquare final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 230;    // at normal window widths
    static constexpr int kMinSide = 120; // the smallest a narrow window makes it

    explicit SliceSquare(QWidget *parent = nullptr);

    // The square's side, kSide unless the card has less room.
    void setSide(int side);
    int side() const { return width(); }

    // None: the progress indicator. adjustable: a plain slice, drawn through the brightness and contrast (a
    // heat-map is a coloured picture and is drawn as it is).
    void setImage(std::optional<QImage> image, bool adjustable = true);
    // The image as given, and as drawn (through the brightness and contrast where they apply).
    const std::optional<QImage> &image() const { return m_image; }
    const QImage &drawnImage() const { return m_drawn; }

    const logic::GreyAdjust &greyAdjust() const { return m_adjust; }
    void setGreyAdjust(const logic::GreyAdjust &adjust);

    // Only the enlarged plane zooms and pans; a square that stops being zoomable shows the whole image again.
    void setZoomable(bool zoomable);
    bool isZoomable() const { return m_zoomable; }
    const logic::PlaneZoom &zoom() const { return m_zoom; }
    // Kept bounded to the image in the square's present size.
    void setZoom(const logic::PlaneZoom &zoom);
    // Where the image is drawn now, in the square's coordinates.
    QRectF imageRect() const;

    // The small readout of the values while they change; the menu while it is open.
    QLabel *readout() const { return m_readout; }
    QMenu *menu() const;
    Spinner *spinner() const { return m_spinner; }
    // The text under the progress indicator ("下載 42%"); empty hides it.
    void setProgressText(const QString &text);
    QLabel *progressLabel() const { return m_progress; }

signals:
    void moveRequested(logic::PlaneMove move);
    // A double-click, or Enter while it has the keyboard: the plane is wanted large.
    void enlargeRequested();
    // The user asks for these brightness and contrast values (a right drag, a key, the menu's reset).
    void greyAdjustRequested(const logic::GreyAdjust &adjust);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    enum class Drag {
        None,
        RightPressed, // not moved yet: a click, which opens the menu on release
        Adjusting,    // a right drag: brightness and contrast
        Panning,      // a middle drag, or a left one with Space held
    };

    bool handleAdjustKey(const QKeyEvent *event);
    bool handleZoomKey(const QKeyEvent *event);
    void zoomAround(double factor, QPointF at);
    void endDrag();
    void openMenu(QPoint globalPos);
    void updateDrawn();
    void updateHints();
    void showReadout(const QString &text, bool whileDragging);

    std::optional<QImage> m_image;
    bool m_adjustable = true;
    QImage m_drawn;
    logic::GreyAdjust m_adjust;
    logic::GreyTable m_table = logic::greyTable({});
    bool m_zoomable = false;
    logic::PlaneZoom m_zoom;

    Drag m_drag = Drag::None;
    Qt::MouseButton m_dragButton = Qt::NoButton;
    QPoint m_pressPos;
    QPointF m_lastPos;
    logic::GreyAdjust m_dragStart;
    bool m_spaceHeld = false;

    Spinner *m_spinner;
    QLabel *m_progress;
    QLabel *m_readout;
    QTimer m_readoutTimer;
    QPointer<QMenu> m_menu;
};

// One plane of a viewer card: its key as the title, the slice square, and the minus / index / plus controls. It
// keeps nothing of the card's state: the card hands it what to show and hears what the user asks for.
class SliceViewer final : public QWidget {
    Q_OBJECT
public:
    explicit SliceViewer(QString planeKey, QWidget *parent = nullptr);

    // The image at the plane's position (none: the progress indicator), the position and the plane's count;
    // adjustable: a plain slice (see SliceSquare::setImage).
    void showSlice(std::optional<QImage> image, int index, int count, bool adjustable = true);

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
    void greyAdjustRequested(const logic::GreyAdjust &adjust);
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
