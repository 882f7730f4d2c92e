/*
 * Shows one image slice in a black square that takes mouse, wheel and keyboard input, and frames
 * it with a title, an index and two step buttons. An image enters through showSlice and setImage,
 * is turned by updateDrawn into the picture kept in m_drawn, and is painted from there. Slice
 * steps and grey values are only requested by signal: the owner answers with showSlice or
 * setGreyAdjust, and nothing changes until it does. Zoom and pan belong to the square itself and
 * pass through setZoom. One drag state links press, move and release, so a single button owns the
 * gesture from start to end.
 */
#include "slice_viewer.h"

#include "ui/colors.h"
#include "ui/icons.h"
#include "ui/press_hold_button.h"
#include "ui/spinner.h"
#include "ui/text.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSpinnerDiameter = 36;
constexpr int kIndexBoxWidth = 60;
constexpr int kButtonSide = 40;
constexpr char16_t kRemoveIcon = 0xe15b; // Material "remove"
constexpr char16_t kAddIcon = 0xe145;    // Material "add"
const QColor kButtonFill(0x42, 0x42, 0x42);
constexpr int kReadoutMs = 1500;        // how long a readout stays after a key changed the values
constexpr double kKeyPanFraction = 0.1; // of the square's side, per key press

// The square's keys, for its tooltip.
QString keysHint(bool zoomable)
{
    // These lines restate what the key, wheel and mouse handlers below do, so a key changed there
    // has to be changed here as well.
    QStringList lines{
        QStringLiteral("滾輪或 ↑ ↓ ← →：上一張／下一張"),
        QStringLiteral("PageUp／PageDown：跳 10 張；Home／End：第一張／最後一張"),
    };
    if (!zoomable)
        lines << QStringLiteral("Enter 或雙擊：放大此切面");
    lines << QStringLiteral("右鍵拖曳：左右調亮度，上下調對比")
          << QStringLiteral("Shift + ← →：亮度；Shift + ↑ ↓：對比；R：重設亮度與對比");
    if (zoomable) {
        lines << QStringLiteral("Ctrl + 滾輪、Ctrl + ＋／－：縮放（1 至 8 倍）；Ctrl + 0：重設縮放")
              << QStringLiteral("中鍵拖曳、空白鍵 + 左鍵拖曳、Ctrl + ↑ ↓ ← →：平移");
    }
    lines << QStringLiteral("右鍵點一下、選單鍵或 Shift + F10：選單");
    if (zoomable)
        lines << QStringLiteral("Esc：關閉");
    return lines.join(QLatin1Char('\n'));
}

} // namespace

SliceSquare::SliceSquare(QWidget *parent)
    : QWidget(parent)
    , m_spinner(new Spinner(Qt::white, kSpinnerDiameter, this))
    , m_progress(text::label(QString(), text::font(font(), 13, QFont::Normal), Qt::white, this))
    , m_readout(text::label(QString(), text::font(font(), 12, QFont::Normal), Qt::white, this))
{
    setObjectName(QStringLiteral("sliceSquare"));
    setFocusPolicy(Qt::StrongFocus);
    // The menu opens on the release of a right click that did not move (mouseReleaseEvent), on every platform:
    // no context-menu event of the platform (on the press on some, on the release on others) comes between the
    // right button's press, moves and release. The menu key and Shift+F10 open it in keyPressEvent.
    setContextMenuPolicy(Qt::PreventContextMenu);
    m_progress->setObjectName(QStringLiteral("sliceProgress"));
    m_progress->setAlignment(Qt::AlignCenter);
    m_progress->hide();
    m_readout->setObjectName(QStringLiteral("sliceReadout"));
    m_readout->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(0, 0, 0, 170); border-radius: 4px; padding: 2px 6px; }"));
    // Lets a press or drag that starts over the readout reach the square underneath.
    m_readout->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_readout->hide();
    m_readoutTimer.setSingleShot(true);
    m_readoutTimer.setInterval(kReadoutMs);
    // A key press in the middle of a grey drag restarts this timer through showReadout; the check
    // keeps the readout up until endDrag starts the timer again.
    connect(&m_readoutTimer, &QTimer::timeout, this, [this] {
        if (m_drag != Drag::Adjusting)
            m_readout->hide();
    });
    // Needs the spinner and the progress label to exist, since it places both.
    setSide(kSide);
    updateHints();
}

void SliceSquare::setSide(int side)
{
    side = std::max(side, kMinSide);
    if (side == width() && side == height())
        return;
    setFixedSize(side, side);
    // At a side of 200 the 36-pixel spinner starts at 82 and ends at 118, and the progress text
    // begins 8 pixels below it, at 126.
    m_spinner->move((side - kSpinnerDiameter) / 2, (side - kSpinnerDiameter) / 2);
    m_progress->setGeometry(0, (side + kSpinnerDiameter) / 2 + 8, side, 20);
}

// The text is stored even while an image hides it, so setImage can show the label again once the
// image is taken away.
void SliceSquare::setProgressText(const QString &text)
{
    m_progress->setText(text);
    m_progress->setVisible(!text.isEmpty() && !m_image);
}

void SliceSquare::setImage(std::optional<QImage> image, bool adjustable)
{
    const bool wasShown = m_image.has_value();
    // Clearing a square that is already empty changes nothing, not even m_adjustable. Clearing one
    // that showed an image goes on and brings the spinner back.
    if (!image && !wasShown)
        return;
    m_image = std::move(image);
    m_adjustable = adjustable;
    m_spinner->setVisible(!m_image);
    m_progress->setVisible(!m_image && !m_progress->text().isEmpty());
    updateDrawn();
}

// The owner's answer to greyAdjustRequested. Clamping comes before the comparison, so a request
// beyond a limit that is already reached costs no new table and no redraw.
void SliceSquare::setGreyAdjust(const logic::GreyAdjust &adjust)
{
    const logic::GreyAdjust values = logic::clamped(adjust);
    if (values == m_adjust)
        return;
    m_adjust = values;
    m_table = logic::greyTable(m_adjust);
    if (m_drag == Drag::Adjusting)
        showReadout(logic::greyAdjustText(m_adjust), true);
    updateDrawn();
    updateHints();
}

// Derives m_drawn from the image, the adjustable flag and the table, so it must run after a change
// to any of them. An image that is not adjustable is drawn as received, whatever the grey values
// are.
void SliceSquare::updateDrawn()
{
    // Once per image and per change of the values, not per paint: a step costs one pass over 40,000 pixels. A
    // grey slice always goes through the table (the identity while the values are neutral), which writes the
    // 32-bit pixels the painter draws without converting them.
    if (!m_image || m_image->isNull())
        m_drawn = QImage();
    else if (m_adjustable && (!m_adjust.isNeutral() || m_image->format() == QImage::Format_Grayscale8))
        m_drawn = logic::applyGreyTable(*m_image, m_table);
    else
        m_drawn = *m_image;
    update();
}

void SliceSquare::setZoomable(bool zoomable)
{
    m_zoomable = zoomable;
    // Assigned directly rather than through setZoom, which returns early when the square is not
    // zoomable and would flash the zoom readout.
    m_zoom = {};
    m_spaceHeld = false;
    updateHints();
    update();
}

// Wheel, keys, drags, the menu and resizing all change the view through here, so m_zoom is bounded
// in this one place. Callers may pass values out of range.
void SliceSquare::setZoom(const logic::PlaneZoom &zoom)
{
    if (!m_zoomable)
        return;
    // Without an image the square's own size stands in, so the bounds are still computed from a
    // real area.
    const QSizeF imageSize = m_drawn.isNull() ? QSizeF(size()) : QSizeF(m_drawn.size());
    const logic::PlaneZoom bounded = logic::clamped(zoom, imageSize, QSizeF(size()));
    if (bounded == m_zoom)
        return;
    // Compared before m_zoom is overwritten. A pan leaves the factor alone and so shows no
    // readout.
    const bool zoomChanged = bounded.zoom != m_zoom.zoom;
    m_zoom = bounded;
    if (zoomChanged)
        showReadout(logic::zoomText(m_zoom), false);
    updateHints();
    update();
}

QRectF SliceSquare::imageRect() const
{
    if (m_drawn.isNull())
        return {};
    return logic::imageRect(m_zoom, QSizeF(m_drawn.size()), QSizeF(size()));
}

void SliceSquare::updateHints()
{
    setToolTip(keysHint(m_zoomable));
    QString description = logic::greyAdjustText(m_adjust);
    if (m_zoomable)
        description += QStringLiteral("　") + logic::zoomText(m_zoom);
    // Set only when the wording differs, so a call that changes neither text gives assistive
    // technology nothing new to announce.
    if (description != accessibleDescription())
        setAccessibleDescription(description);
}

// Resizes the label to its text each time. During a drag the countdown is stopped and endDrag
// starts it; otherwise each call restarts the full 1500 ms, so repeated key presses keep the
// readout up.
void SliceSquare::showReadout(const QString &text, bool whileDragging)
{
    m_readout->setText(text);
    m_readout->adjustSize();
    m_readout->move(6, 6);
    m_readout->raise();
    m_readout->show();
    if (whileDragging)
        m_readoutTimer.stop();
    else
        m_readoutTimer.start();
}

void SliceSquare::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!m_drawn.isNull()) {
        // Fitted into the square, its proportions kept, as the server drew it (row 0 at the top); zoomed and
        // panned in the enlarged plane. Sharp pixels where the slice is drawn larger than its own size.
        const QRectF target = imageRect();
        // The target is scaled to device pixels before the comparison: on a display with ratio 2,
        // a 200-pixel slice in a 150-pixel target covers 300 device pixels and therefore counts as
        // enlarged.
        painter.setRenderHint(QPainter::SmoothPixmapTransform,
                              !logic::isMagnified(QSizeF(m_drawn.size()), target.size() * devicePixelRatioF()));
        painter.drawImage(target, m_drawn);
    }
    if (hasFocus()) {
        // The 2-pixel pen is centred on its path, so insetting the frame by 1 keeps the whole
        // stroke inside the widget.
        painter.setPen(QPen(colors::accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

void SliceSquare::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    setZoom(m_zoom); // the same view, bounded anew for the new size
}

void SliceSquare::mousePressEvent(QMouseEvent *event)
{
    if (m_drag != Drag::None) { // a second button during a drag: the drag goes on
        event->accept();
        return;
    }
    const Qt::MouseButton button = event->button();
    if (button == Qt::RightButton) {
        // Not a drag yet: mouseMoveEvent turns this into Adjusting once the pointer has gone far
        // enough, and a release before that counts as a click and opens the menu.
        m_drag = Drag::RightPressed;
        m_dragStart = m_adjust;
    } else if (m_zoomable && (button == Qt::MiddleButton || (button == Qt::LeftButton && m_spaceHeld))) {
        m_drag = Drag::Panning;
        setCursor(Qt::ClosedHandCursor);
    } else {
        QWidget::mousePressEvent(event);
        return;
    }
    m_dragButton = button;
    // Grey dragging measures from the press position, panning from the last position, so both are
    // recorded here.
    m_pressPos = event->position().toPoint();
    m_lastPos = event->position();
    event->accept();
}

void SliceSquare::mouseMoveEvent(QMouseEvent *event)
{
    switch (m_drag) {
    case Drag::None:
        QWidget::mouseMoveEvent(event);
        return;
    case Drag::RightPressed:
        if ((event->position().toPoint() - m_pressPos).manhattanLength() < QApplication::startDragDistance())
            break;
        m_drag = Drag::Adjusting;
        showReadout(logic::greyAdjustText(m_adjust), true);
        [[fallthrough]];
    case Drag::Adjusting: {
        // Computed from the values at the press and the whole distance since, not step by step.
        // Rounding cannot add up, and returning the pointer to the press point returns the
        // starting values.
        const logic::GreyAdjust values = logic::draggedAdjust(m_dragStart, event->position().toPoint() - m_pressPos);
        // Only a request; m_adjust and the readout follow when the owner calls setGreyAdjust.
        if (values != m_adjust)
            emit greyAdjustRequested(values);
        break;
    }
    case Drag::Panning:
        setZoom(logic::panned(m_zoom, event->position() - m_lastPos, QSizeF(m_drawn.size()), QSizeF(size())));
        // Moves on even when setZoom stopped at an edge, so dragging back pans at once instead of
        // first making up the overshoot.
        m_lastPos = event->position();
        break;
    }
    event->accept();
}

void SliceSquare::mouseReleaseEvent(QMouseEvent *event)
{
    // Only the button that began the drag can end it; releasing another one in the meantime leaves
    // the drag running.
    if (m_drag == Drag::None || event->button() != m_dragButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Read before endDrag, which resets m_drag to None.
    const bool click = m_drag == Drag::RightPressed;
    endDrag();
    event->accept();
    if (click)
        openMenu(event->globalPosition().toPoint());
}

// Closes whichever gesture is running and must leave m_drag at None, or mousePressEvent would
// swallow every later press.
void SliceSquare::endDrag()
{
    if (m_drag == Drag::Adjusting)
        m_readoutTimer.start(); // the readout stays a moment after the release
    if (m_drag == Drag::Panning)
        unsetCursor();
    m_drag = Drag::None;
    m_dragButton = Qt::NoButton;
}

QMenu *SliceSquare::menu() const
{
    return m_menu.data();
}

void SliceSquare::openMenu(QPoint globalPos)
{
    // One menu at a time. The menu deletes itself on closing, and this check relies on m_menu
    // reading null after that.
    if (m_menu)
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("sliceMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto addAction = [menu](const QString &text, const QKeySequence &keys, bool enabled) {
        QAction *action = menu->addAction(text);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WidgetShortcut); // shown in the menu; the square itself handles the keys
        action->setEnabled(enabled);
        return action;
    };
    QAction *resetGrey = addAction(QStringLiteral("重設亮度與對比"), QKeySequence(Qt::Key_R), !m_adjust.isNeutral());
    resetGrey->setObjectName(QStringLiteral("resetGreyAction"));
    // The grey reset is a request to the owner, like any other grey change, while the zoom reset
    // below acts on the square directly.
    connect(resetGrey, &QAction::triggered, this, [this] { emit greyAdjustRequested({}); });
    if (m_zoomable) {
        QAction *resetZoom =
            addAction(QStringLiteral("重設縮放"), QKeySequence(Qt::CTRL | Qt::Key_0), !m_zoom.isReset());
        resetZoom->setObjectName(QStringLiteral("resetZoomAction"));
        connect(resetZoom, &QAction::triggered, this, [this] { setZoom({}); });
    } else {
        QAction *enlarge = addAction(QStringLiteral("放大此切面"), QKeySequence(Qt::Key_Return), true);
        enlarge->setObjectName(QStringLiteral("enlargeAction"));
        connect(enlarge, &QAction::triggered, this, &SliceSquare::enlargeRequested);
    }
    m_menu = menu;
    menu->popup(globalPos);
}

// Multiplies the current zoom by the factor while holding the image point under the given
// position; setZoom limits the result. Does nothing without an image, as there is no point to
// hold.
void SliceSquare::zoomAround(double factor, QPointF at)
{
    if (m_drawn.isNull())
        return;
    setZoom(logic::zoomedAt(m_zoom, m_zoom.zoom * factor, at, QSizeF(m_drawn.size()), QSizeF(size())));
}

void SliceSquare::wheelEvent(QWheelEvent *event)
{
    // Some devices report only a pixel distance, so that is used when the angle is zero.
    int dy = event->angleDelta().y();
    if (dy == 0)
        dy = event->pixelDelta().y();
    // Accepted even when nothing vertical moved, so a scroll area around the square does not
    // scroll along.
    event->accept();
    if (m_zoomable && (event->modifiers() & Qt::ControlModifier)) {
        // Around the image point under the cursor, by as much as the wheel turned.
        if (dy != 0)
            zoomAround(logic::wheelZoomFactor(dy), event->position());
        return;
    }
    // One slice per event, whatever its size. A wheel turned towards the user (scrolling down) steps forward.
    if (dy != 0)
        emit moveRequested(dy < 0 ? logic::PlaneMove::Forward : logic::PlaneMove::Backward);
}

// Returns true when the key was one of the grey keys, which stops keyPressEvent from also treating
// it as a slice step. Plain R resets; Shift with an arrow changes one value by a fixed step.
bool SliceSquare::handleAdjustKey(const QKeyEvent *event)
{
    // Arrow keys on the numeric keypad carry the keypad modifier, which would otherwise make the
    // exact comparisons below fail.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    logic::GreyAdjust values = m_adjust;
    if (modifiers == Qt::NoModifier && event->key() == Qt::Key_R) {
        values = {};
    } else if (modifiers == Qt::ShiftModifier) {
        const int step = logic::GreyAdjust::kKeyStep;
        switch (event->key()) {
        case Qt::Key_Left:
            values.brightness -= step;
            break;
        case Qt::Key_Right:
            values.brightness += step;
            break;
        case Qt::Key_Up:
            values.contrast += step;
            break;
        case Qt::Key_Down:
            values.contrast -= step;
            break;
        default:
            return false;
        }
    } else {
        return false;
    }
    // Clamped before it is shown, so the readout gives the value that will apply. At a limit no
    // signal is sent, but the readout still appears and the key still counts as handled.
    values = logic::clamped(values);
    showReadout(logic::greyAdjustText(values), false);
    if (values != m_adjust)
        emit greyAdjustRequested(values);
    return true;
}

bool SliceSquare::handleZoomKey(const QKeyEvent *event)
{
    // Ctrl with Alt is left out because Windows reports AltGr that way. Shift is allowed, since
    // many keyboard layouts need it to type a plus.
    if (!m_zoomable || !(event->modifiers() & Qt::ControlModifier) || (event->modifiers() & Qt::AltModifier))
        return false;
    // A square 400 pixels wide pans by 40 pixels per key press.
    const double pan = kKeyPanFraction * width();
    const QPointF centre = QRectF(rect()).center();
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        // 120 is one notch of an ordinary mouse wheel in Qt's units, so a key press zooms exactly
        // as much as a notch does.
        zoomAround(logic::wheelZoomFactor(120), centre);
        return true;
    case Qt::Key_Minus:
        zoomAround(logic::wheelZoomFactor(-120), centre);
        return true;
    case Qt::Key_0:
        setZoom({});
        return true;
    // The arrows move the view: the image goes the other way.
    case Qt::Key_Left:
        setZoom(logic::panned(m_zoom, QPointF(pan, 0), QSizeF(m_drawn.size()), QSizeF(size())));
        return true;
    case Qt::Key_Right:
        setZoom(logic::panned(m_zoom, QPointF(-pan, 0), QSizeF(m_drawn.size()), QSizeF(size())));
        return true;
    case Qt::Key_Up:
        setZoom(logic::panned(m_zoom, QPointF(0, pan), QSizeF(m_drawn.size()), QSizeF(size())));
        return true;
    case Qt::Key_Down:
        setZoom(logic::panned(m_zoom, QPointF(0, -pan), QSizeF(m_drawn.size()), QSizeF(size())));
        return true;
    default:
        return false;
    }
}

void SliceSquare::keyReleaseEvent(QKeyEvent *event)
{
    // While a key is held, auto-repeat produces release events as well; reacting to those would
    // end panning with Space still down.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        m_spaceHeld = false;
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void SliceSquare::keyPressEvent(QKeyEvent *event)
{
    // The grey and zoom keys come first because they use modifiers, and the check further down
    // passes every remaining modified key to the base class.
    if (handleAdjustKey(event) || handleZoomKey(event)) {
        event->accept();
        return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
        event->accept();
        openMenu(mapToGlobal(rect().center()));
        return;
    }
    // Stands before the modifier check, so Space is noted even with a modifier held. In a square
    // that is not zoomable it falls through to the base class.
    if (event->key() == Qt::Key_Space && m_zoomable) {
        m_spaceHeld = true; // a left drag pans while it is held
        event->accept();
        return;
    }
    if (modifiers != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    // The way the wheel goes: down (and right) steps forward, up (and left) back; the page keys by ten.
    switch (event->key()) {
    case Qt::Key_Down:
    case Qt::Key_Right:
        emit moveRequested(logic::PlaneMove::Forward);
        break;
    case Qt::Key_Up:
    case Qt::Key_Left:
        emit moveRequested(logic::PlaneMove::Backward);
        break;
    case Qt::Key_PageDown:
        emit moveRequested(logic::PlaneMove::PageForward);
        break;
    case Qt::Key_PageUp:
        emit moveRequested(logic::PlaneMove::PageBackward);
        break;
    case Qt::Key_Home:
        emit moveRequested(logic::PlaneMove::First);
        break;
    case Qt::Key_End:
        emit moveRequested(logic::PlaneMove::Last);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit enlargeRequested();
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void SliceSquare::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        // For other buttons the base class calls mousePressEvent, so the second of two quick right
        // presses still starts a click or a drag.
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    event->accept();
    emit enlargeRequested();
}

void SliceSquare::focusInEvent(QFocusEvent *event)
{
    // Repaints because paintEvent draws the accent frame only while the square has focus.
    update();
    QWidget::focusInEvent(event);
}

void SliceSquare::focusOutEvent(QFocusEvent *event)
{
    m_spaceHeld = false; // its release goes elsewhere now
    update();
    QWidget::focusOutEvent(event);
}

SliceViewer::SliceViewer(QString planeKey, QWidget *parent)
    : QWidget(parent)
    , m_planeKey(std::move(planeKey))
    , m_square(new SliceSquare(this))
{
    setObjectName(QStringLiteral("sliceViewer"));
    m_square->setAccessibleName(m_planeKey);
    // The square's requests are passed on unchanged, so the owner connects to the viewer alone and
    // gets wheel, key and button steps from the same signal.
    connect(m_square, &SliceSquare::moveRequested, this, &SliceViewer::moveRequested);
    connect(m_square, &SliceSquare::enlargeRequested, this, &SliceViewer::enlargeRequested);
    connect(m_square, &SliceSquare::greyAdjustRequested, this, &SliceViewer::greyAdjustRequested);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    QLabel *title = text::label(m_planeKey, text::font(font(), 18, QFont::Bold), Qt::white, this);
    title->setObjectName(QStringLiteral("planeTitle"));
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(m_square, 0, Qt::AlignHCenter);

    m_minus = stepButton(kRemoveIcon, QStringLiteral("上一張"), false);
    m_index = text::label(QStringLiteral("0"), text::font(font(), 18, QFont::Normal), Qt::white, this);
    m_index->setObjectName(QStringLiteral("sliceIndex"));
    // A fixed width keeps the two buttons in place as the number gains or loses digits.
    m_index->setFixedWidth(kIndexBoxWidth);
    m_index->setAlignment(Qt::AlignCenter);
    m_index->setToolTip(logic::sliceIndexHint(0, 0));
    m_plus = stepButton(kAddIcon, QStringLiteral("下一張"), true);
    auto *controls = new QHBoxLayout;
    controls->setSpacing(0);
    controls->addStretch();
    controls->addWidget(m_minus);
    controls->addWidget(m_index);
    controls->addWidget(m_plus);
    controls->addStretch();
    column->addLayout(controls);
}

void SliceViewer::setSquareSide(int side)
{
    m_square->setSide(side);
}

PressHoldButton *SliceViewer::stepButton(char16_t icon, const QString &accessibleName, bool forward)
{
    auto *button = new PressHoldButton(icons::glyph(icon), this);
    button->setObjectName(forward ? QStringLiteral("plusButton") : QStringLiteral("minusButton"));
    button->setAccessibleName(accessibleName);
    button->setFont(icons::font(24));
    button->setFixedSize(kButtonSide, kButtonSide);
    button->setCursor(Qt::PointingHandCursor);
    // The border is there but transparent until focus, so gaining focus does not shift the icon. A
    // radius of half the 40-pixel side makes the button round.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid transparent;"
                                         " border-radius: %2px; }"
                                         "QPushButton:pressed { background: %3; }"
                                         "QPushButton:focus { border: 1px solid %4; }")
                              .arg(colors::css(kButtonFill))
                              .arg(kButtonSide / 2)
                              .arg(colors::css(kButtonFill.lighter(140)), colors::css(colors::accent)));
    const logic::PlaneMove step = forward ? logic::PlaneMove::Forward : logic::PlaneMove::Backward;
    // A tap asks for one step. A hold only reports its start and end, and the repeated stepping in
    // between is left to whoever receives autoStepStarted and autoStepStopped.
    connect(button, &PressHoldButton::tapped, this, [this, step] { emit moveRequested(step); });
    connect(button, &PressHoldButton::holdStarted, this, [this, forward] { emit autoStepStarted(forward); });
    connect(button, &PressHoldButton::holdEnded, this, &SliceViewer::autoStepStopped);
    return button;
}

// The index and its hint change even when no image is given, so the number can already show the
// requested slice while the spinner is up.
void SliceViewer::showSlice(std::optional<QImage> image, int index, int count, bool adjustable)
{
    m_square->setImage(std::move(image), adjustable);
    m_index->setText(QString::number(index));
    m_index->setToolTip(logic::sliceIndexHint(index, count));
}
