#include "slice_viewer.h"

#include "ui/colors.h"
#include "ui/icons.h"
#include "ui/press_hold_button.h"
#include "ui/spinner.h"
#include "ui/text.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace {

constexpr int kSpinnerDiameter = 36;
constexpr int kIndexBoxWidth = 60;
constexpr int kButtonSide = 40;
constexpr char16_t kRemoveIcon = 0xe15b; // Material "remove"
constexpr char16_t kAddIcon = 0xe145;    // Material "add"
const QColor kButtonFill(0x42, 0x42, 0x42);

} // namespace

SliceSquare::SliceSquare(QWidget *parent)
    : QWidget(parent)
    , m_spinner(new Spinner(Qt::white, kSpinnerDiameter, this))
    , m_progress(text::label(QString(), text::font(font(), 13, QFont::Normal), Qt::white, this))
{
    setObjectName(QStringLiteral("sliceSquare"));
    setFocusPolicy(Qt::StrongFocus);
    m_progress->setObjectName(QStringLiteral("sliceProgress"));
    m_progress->setAlignment(Qt::AlignCenter);
    m_progress->hide();
    setSide(kSide);
}

void SliceSquare::setSide(int side)
{
    side = std::max(side, kMinSide);
    if (side == width() && side == height())
        return;
    setFixedSize(side, side);
    m_spinner->move((side - kSpinnerDiameter) / 2, (side - kSpinnerDiameter) / 2);
    m_progress->setGeometry(0, (side + kSpinnerDiameter) / 2 + 8, side, 20);
}

void SliceSquare::setProgressText(const QString &text)
{
    m_progress->setText(text);
    m_progress->setVisible(!text.isEmpty() && !m_image);
}

void SliceSquare::setImage(std::optional<QImage> image)
{
    const bool wasShown = m_image.has_value();
    if (!image && !wasShown)
        return;
    m_image = std::move(image);
    m_spinner->setVisible(!m_image);
    m_progress->setVisible(!m_image && !m_progress->text().isEmpty());
    update();
}

void SliceSquare::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_image && !m_image->isNull()) {
        // Fitted into the square, its proportions kept, as the server drew it (row 0 at the top).
        QSizeF size = m_image->size();
        size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
        const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, *m_image);
    }
    if (hasFocus()) {
        painter.setPen(QPen(colors::accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

void SliceSquare::wheelEvent(QWheelEvent *event)
{
    // One slice per event, whatever its size. A wheel turned towards the user (scrolling down) steps forward.
    int dy = event->angleDelta().y();
    if (dy == 0)
        dy = event->pixelDelta().y();
    if (dy != 0)
        emit moveRequested(dy < 0 ? logic::PlaneMove::Forward : logic::PlaneMove::Backward);
    event->accept();
}

void SliceSquare::keyPressEvent(QKeyEvent *event)
{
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
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    event->accept();
    emit enlargeRequested();
}

void SliceSquare::focusInEvent(QFocusEvent *event)
{
    update();
    QWidget::focusInEvent(event);
}

void SliceSquare::focusOutEvent(QFocusEvent *event)
{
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
    connect(m_square, &SliceSquare::moveRequested, this, &SliceViewer::moveRequested);
    connect(m_square, &SliceSquare::enlargeRequested, this, &SliceViewer::enlargeRequested);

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
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid transparent;"
                                         " border-radius: %2px; }"
                                         "QPushButton:pressed { background: %3; }"
                                         "QPushButton:focus { border: 1px solid %4; }")
                              .arg(colors::css(kButtonFill))
                              .arg(kButtonSide / 2)
                              .arg(colors::css(kButtonFill.lighter(140)), colors::css(colors::accent)));
    const logic::PlaneMove step = forward ? logic::PlaneMove::Forward : logic::PlaneMove::Backward;
    connect(button, &PressHoldButton::tapped, this, [this, step] { emit moveRequested(step); });
    connect(button, &PressHoldButton::holdStarted, this, [this, forward] { emit autoStepStarted(forward); });
    connect(button, &PressHoldButton::holdEnded, this, &SliceViewer::autoStepStopped);
    return button;
}

void SliceViewer::showSlice(std::optional<QImage> image, int index, int count)
{
    m_square->setImage(std::move(image));
    m_index->setText(QString::number(index));
    m_index->setToolTip(logic::sliceIndexHint(index, count));
}
