/*
 * Covers a host widget with one SliceViewer under a title row and a switch row, and keeps the
 * slice square as large as the remaining space allows. A resize of the host arrives through the
 * event filter, which changes this widget's geometry; that leads to resizeEvent() and on to
 * fitSquare(). The close button and Escape only emit closeRequested(), so hiding or deleting the
 * view is left to whoever receives the signal.
 */
#include "enlarged_plane_view.h"

#include "ui/close_button.h"
#include "ui/colors.h"
#include "ui/icons.h"
#include "ui/text.h"
#include "widgets/slice_viewer.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kMargin = 24;
constexpr int kSpacing = 12;
constexpr int kCloseSide = 40;
const QColor kDimWhite(255, 255, 255, 179);

} // namespace

EnlargedPlaneView::EnlargedPlaneView(const QString &planeKey, const QString &title, QWidget *host)
    : QWidget(host)
    , m_host(host)
    , m_header(new QWidget(this))
    , m_switchRow(new QWidget(this))
    , m_viewer(new SliceViewer(planeKey, this))
{
    setObjectName(QStringLiteral("enlargedPlane"));
    m_viewer->square()->setZoomable(true); // its zoom and pan live and go with this view
    // This promises Qt that every exposed pixel gets painted, which paintEvent() keeps by filling
    // the whole event rectangle; without that fill, stale pixels would show.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);

    auto *headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    // An empty strip as wide as the close button balances it, so the heading is centred on the
    // view and not on the space left of the button.
    headerRow->addSpacing(kCloseSide);
    QLabel *heading = text::label(title, text::font(font(), 16, QFont::Normal), Qt::white, m_header);
    heading->setObjectName(QStringLiteral("enlargedTitle"));
    heading->setAlignment(Qt::AlignCenter);
    headerRow->addWidget(heading, 1);
    m_close = makeCloseButton(m_header, kCloseSide);
    m_close->setObjectName(QStringLiteral("enlargedCloseButton"));
    connect(m_close, &QPushButton::clicked, this, &EnlargedPlaneView::closeRequested);
    headerRow->addWidget(m_close, 0, Qt::AlignTop);

    auto *switchRow = new QHBoxLayout(m_switchRow);
    switchRow->setContentsMargins(0, 0, 0, 0);
    switchRow->setSpacing(6);
    m_switch = new QCheckBox(m_switchRow);
    m_switch->setObjectName(QStringLiteral("enlargedHeatMapSwitch"));
    m_switch->setAccessibleName(QStringLiteral("顯示關鍵腦區"));
    m_switch->setCursor(Qt::PointingHandCursor);
    QLabel *switchLabel =
        text::label(QStringLiteral("顯示關鍵腦區"), text::font(font(), 14, QFont::Normal), kDimWhite, m_switchRow);
    switchLabel->setBuddy(m_switch);
    switchRow->addStretch();
    switchRow->addWidget(m_switch);
    switchRow->addWidget(switchLabel);
    switchRow->addStretch();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin / 2, kMargin, kMargin / 2);
    column->setSpacing(kSpacing);
    column->addWidget(m_header);
    column->addWidget(m_switchRow);
    column->addWidget(m_viewer, 1, Qt::AlignHCenter | Qt::AlignTop);

    // A child outside any layout does not follow its parent's size, so the host's resize events
    // have to be watched.
    host->installEventFilter(this);
    setGeometry(host->rect());
    raise();
    show();
    // The resize event of a widget not yet visible is held back until it is shown, so the square
    // is fitted here without relying on it.
    fitSquare();
    m_viewer->square()->setFocus(Qt::OtherFocusReason);
}

bool EnlargedPlaneView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        setGeometry(m_host->rect());
    return QWidget::eventFilter(watched, event);
}

void EnlargedPlaneView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Accepting the key keeps Escape from travelling on to the host, where it could act a
        // second time.
        event->accept();
        emit closeRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void EnlargedPlaneView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitSquare();
}

void EnlargedPlaneView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), colors::cardFill);
}

// Subtracting the square's height from the viewer's hint leaves the part around the square. With a
// header of 40, a switch of 20 and 60 around the square, chrome is 40 + 20 + 60 + 24 + 24 = 168,
// so a 1000 by 800 view gives min(952, 632) = 632. The final kMargin is the top and bottom halves
// together. In a very small window kMinSide wins, even if the square then does not fit.
void EnlargedPlaneView::fitSquare()
{
    // The square takes what the header, the switch, the plane's title and its controls leave.
    const int chrome = m_header->sizeHint().height() + m_switchRow->sizeHint().height() +
                       (m_viewer->sizeHint().height() - m_viewer->square()->height()) + 2 * kSpacing + kMargin;
    const int side = std::min(width() - 2 * kMargin, height() - chrome);
    m_viewer->setSquareSide(std::max(side, SliceSquare::kMinSide));
}
