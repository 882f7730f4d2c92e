/*
 * Builds a card of slice planes for one record, fills it from a download, and turns moves, holds
 * and toggles into slice changes. User input arrives as signals from the plane viewers and changes
 * m_state; showPlane then reads m_state back, so a small plane and its enlarged copy show the same
 * slice. The constructor builds the widgets before it starts loadSlices, whose progress reports
 * write to them. A single timer serves the auto-step of the whole card. Once closeCard has set
 * m_closed, late slices, progress reports and new holds are ignored.
 */
#include "brain_viewer_card.h"

#include "api/api_service.h"
#include "cards/custom_card.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "ui/close_button.h"
#include "ui/colors.h"
#include "ui/icons.h"
#include "ui/text.h"
#include "widgets/enlarged_plane_view.h"
#include "widgets/slice_viewer.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kCardWidth = 800;
constexpr int kCardPadding = 20;
// Has to equal kBorderWidth in custom_card.cpp, which is added to the padding there; nothing ties
// the two constants together.
constexpr int kCardBorder = 2;   // the card frame's border, inside its width
constexpr int kPlaneMinGap = 12; // between planes when a narrow window takes their spare room
constexpr int kAutoStepMs = 20;
constexpr int kCloseSide = 40;         // the close button's box, balanced by a space as wide at the left end
constexpr char16_t kLinkIcon = 0xe157; // Material "link"
const QColor kFaintWhite(255, 255, 255, 110);
const QColor kDimWhite(255, 255, 255, 179);

} // namespace

BrainViewerCard::BrainViewerCard(QString memberId, RecordModel record, int recordIndex, CloseAction onClose,
                                 QWidget *parent)
    : QWidget(parent)
    , m_memberId(std::move(memberId))
    , m_record(std::move(record))
    , m_recordIndex(recordIndex)
    , m_onClose(std::move(onClose))
{
    setObjectName(QStringLiteral("brainViewerCard"));
    m_autoStepTimer.setInterval(kAutoStepMs);
    // Reads the plane and the direction at each tick, so a new hold redirects the timer without
    // another connection.
    connect(&m_autoStepTimer, &QTimer::timeout, this, [this] { updateSlice(m_autoStepPlane, m_autoStepMove); });

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(buildHeader());

    auto *switchRow = new QHBoxLayout;
    switchRow->setSpacing(6);
    m_switch = new QCheckBox(content);
    m_switch->setObjectName(QStringLiteral("heatMapSwitch"));
    m_switch->setAccessibleName(QStringLiteral("顯示關鍵腦區"));
    m_switch->setCursor(Qt::PointingHandCursor);
    QLabel *switchLabel =
        text::label(QStringLiteral("顯示關鍵腦區"), text::font(font(), 14, QFont::Normal), kDimWhite, content);
    switchLabel->setBuddy(m_switch);
    connect(m_switch, &QCheckBox::toggled, this, [this](bool on) {
        m_state.setShowHeatMap(on);
        if (m_enlarged) {
            // The large view's switch is connected back to m_switch, so its signals are blocked
            // while it is only being brought in line.
            const QSignalBlocker quiet(m_enlarged->heatMapSwitch());
            m_enlarged->heatMapSwitch()->setChecked(on);
        }
        showPlanes();
    });
    switchRow->addWidget(m_switch);
    switchRow->addWidget(switchLabel);
    switchRow->addStretch();
    column->addLayout(switchRow);

    auto *planes = new QHBoxLayout;
    planes->setSpacing(0);
    for (const QString &planeKey : logic::planeKeys()) {
        auto *viewer = new SliceViewer(planeKey, content);
        connectPlane(viewer);
        // Wired here and not in connectPlane, because the large view's plane goes through
        // connectPlane too and gets no enlarging of its own.
        connect(viewer, &SliceViewer::enlargeRequested, this, [this, planeKey] { enlargePlane(planeKey); });
        planes->addStretch();
        planes->addWidget(viewer);
        m_viewers.append(viewer);
    }
    planes->addStretch();
    column->addLayout(planes);

    CustomCardStyle style;
    style.width = kCardWidth;
    style.innerPadding = QMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new CustomCard(content, style));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);

    showPlanes();
    async::startDetached(loadSlices());
}

BrainViewerCard::~BrainViewerCard()
{
    delete m_enlarged; // it lives in the window, which outlives the card
    // The planes outlive this part of the card, and a held button that is hidden on the way down reports the
    // end of its hold: it must find no card to call.
    for (SliceViewer *viewer : std::as_const(m_viewers))
        disconnect(viewer, nullptr, this, nullptr);
}

// Gives the small planes and the large one the same controls. This card is the context object of
// each connection, also of the lambdas, which is what lets the destructor drop them with one
// disconnect call per viewer.
void BrainViewerCard::connectPlane(SliceViewer *viewer)
{
    const QString planeKey = viewer->planeKey();
    connect(viewer, &SliceViewer::moveRequested, this,
            [this, planeKey](logic::PlaneMove move) { updateSlice(planeKey, move); });
    connect(viewer, &SliceViewer::autoStepStarted, this,
            [this, planeKey](bool forward) { startAutoStep(planeKey, forward); });
    connect(viewer, &SliceViewer::autoStepStopped, this, &BrainViewerCard::stopAutoStep);
    connect(viewer, &SliceViewer::greyAdjustRequested, this, &BrainViewerCard::setGreyAdjust);
}

// Clamps once and hands the result to the squares, including the one that asked, so a request
// beyond the range ends at the same limit in each. The stored value also sets up a large plane
// opened later.
void BrainViewerCard::setGreyAdjust(const logic::GreyAdjust &adjust)
{
    m_greyAdjust = logic::clamped(adjust);
    for (SliceViewer *viewer : std::as_const(m_viewers))
        viewer->square()->setGreyAdjust(m_greyAdjust);
    if (m_enlarged)
        m_enlarged->viewer()->square()->setGreyAdjust(m_greyAdjust);
}

QWidget *BrainViewerCard::buildHeader()
{
    auto *header = new QWidget;
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);

    // The link toggle stands in the space that balances the close button; it keeps that space while hidden.
    m_link = new QPushButton(icons::glyph(kLinkIcon), header);
    m_link->setObjectName(QStringLiteral("linkToggle"));
    m_link->setAccessibleName(QStringLiteral("連動切片"));
    m_link->setToolTip(QStringLiteral("連動切片：與其他已連動的檢視一起移動"));
    m_link->setCheckable(true);
    m_link->setFont(icons::font(20));
    // The style sheet below rounds the corners by half this side, 20 of 40, which turns the
    // checked background into a full disc.
    m_link->setFixedSize(kCloseSide, kCloseSide);
    m_link->setCursor(Qt::PointingHandCursor);
    // On: a filled accent disc with a dark glyph, plain at a glance beside the faint glyph of off.
    m_link->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1;"
                       " border: 1px solid transparent; border-radius: %2px; }"
                       "QPushButton:hover { background: rgba(255, 255, 255, 30); }"
                       "QPushButton:focus { border: 1px solid %3; }"
                       "QPushButton:checked { color: %4; background: %3; }"
                       "QPushButton:checked:hover { background: %5; }"
                       "QPushButton:checked:focus { border: 1px solid white; }")
            .arg(colors::css(kFaintWhite))
            .arg(kCloseSide / 2)
            .arg(colors::css(colors::accent), colors::css(colors::cardFill), colors::css(colors::accent.lighter(115))));
    QSizePolicy keepSpace = m_link->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);
    m_link->setSizePolicy(keepSpace);
    m_link->hide();
    connect(m_link, &QPushButton::toggled, this, [this](bool on) { m_state.setLinked(on); });
    row->addWidget(m_link, 0, Qt::AlignTop);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    QLabel *date = text::label(logic::scanDate(m_record), text::font(font(), 16, QFont::Normal), Qt::white, header);
    date->setObjectName(QStringLiteral("viewerDate"));
    date->setAlignment(Qt::AlignCenter);
    QLabel *ages =
        text::label(logic::viewerAgesLine(m_record), text::font(font(), 14, QFont::Normal), Qt::white, header);
    ages->setObjectName(QStringLiteral("viewerAges"));
    ages->setAlignment(Qt::AlignCenter);
    lines->addWidget(date);
    lines->addWidget(ages);
    row->addLayout(lines, 1);

    m_close = makeCloseButton(header, kCloseSide);
    m_close->setObjectName(QStringLiteral("closeButton"));
    connect(m_close, &QPushButton::clicked, this, &BrainViewerCard::closeCard);
    row->addWidget(m_close, 0, Qt::AlignTop);
    return header;
}

SliceViewer *BrainViewerCard::viewer(const QString &planeKey) const
{
    for (SliceViewer *viewer : m_viewers) {
        if (viewer->planeKey() == planeKey)
            return viewer;
    }
    return nullptr;
}

// A coroutine that may outlive the card: the member id and the record number are copied into
// locals before the wait, and alive is asked before a member is touched after it. With the card
// gone, the short circuit in !alive || m_closed keeps m_closed from being read. Record index 0
// loads record number 1.
QCoro::Task<> BrainViewerCard::loadSlices()
{
    const LifeGuard alive(this);
    const QString memberId = m_memberId;
    const int recordNumber = m_recordIndex + 1;
    try {
        // A weak pointer instead of this, as a progress report may still arrive after the card is
        // destroyed.
        const QPointer<BrainViewerCard> card(this);
        const auto onProgress = [card](const ApiService::SliceProgress &progress) {
            if (card && !card->m_closed)
                card->showProgress(
                    logic::sliceProgressText(progress.stage == ApiService::SliceProgress::Stage::Preparation,
                                             progress.percent, progress.received));
        };
        SliceSet slices = co_await ApiService::fetchAndUnzipSlices(memberId, recordNumber, onProgress);
        if (!alive || m_closed)
            co_return; // the card was closed meanwhile: the slices are dropped
        m_state.install(std::move(slices));
        showPlanes();
    } catch (const std::exception &error) {
        // The card keeps its progress indicators. A card discarded meanwhile drops the failure as any answer.
        if (alive) {
            diagnostics::printLine(QStringLiteral("❌ 載入切片失敗: ") + QString::fromUtf8(error.what()));
            showProgress(QString()); // the spinners stay, without a figure that no longer moves
        }
    }
}

// Serves a requested move and a tick of the auto-step alike. When the state reports no move,
// nothing is repainted or announced.
void BrainViewerCard::updateSlice(const QString &planeKey, logic::PlaneMove move)
{
    if (!m_state.move(planeKey, move))
        return;
    showPlane(planeKey);
    // The count travels with the index, because a linked card may hold a different number of
    // slices for the same plane.
    if (m_state.isLinked())
        emit linkedPlaneMoved(planeKey, m_state.index(planeKey), m_state.count(planeKey));
}

// Repaints without emitting linkedPlaneMoved: linked cards that announced the moves they follow
// could keep setting each other off.
void BrainViewerCard::followPlane(const QString &planeKey, int sourceIndex, int sourceCount)
{
    if (m_state.isLinked() && m_state.follow(planeKey, sourceIndex, sourceCount))
        showPlane(planeKey);
}

// Unchecking runs the toggled handler, which clears the link in m_state, so the card is not left
// linked behind a hidden toggle.
void BrainViewerCard::setLinkOffered(bool offered)
{
    if (!offered)
        m_link->setChecked(false); // alone on the page: nothing to move with
    m_link->setVisible(offered);
}

EnlargedPlaneView *BrainViewerCard::enlargedView() const
{
    return m_enlarged.data();
}

void BrainViewerCard::enlargePlane(const QString &planeKey)
{
    if (m_closed || !viewer(planeKey))
        return;
    closeEnlargedPlane();
    m_enlarged =
        new EnlargedPlaneView(planeKey, planeKey + QStringLiteral(" · ") + logic::scanDate(m_record), window());
    // Set before the connections below, so bringing the new switch in line does not call back into
    // m_switch.
    m_enlarged->heatMapSwitch()->setChecked(m_state.showHeatMap());
    connect(m_enlarged->heatMapSwitch(), &QCheckBox::toggled, m_switch, &QCheckBox::setChecked);
    connect(m_enlarged, &EnlargedPlaneView::closeRequested, this, &BrainViewerCard::closeEnlargedPlane);
    connectPlane(m_enlarged->viewer());
    m_enlarged->viewer()->square()->setGreyAdjust(m_greyAdjust);
    showPlane(planeKey);
    // showProgress only reaches a view that is open when a report arrives, so the current text is
    // taken over from the small plane.
    m_enlarged->viewer()->square()->setProgressText(viewer(planeKey)->square()->progressLabel()->text());
}

// Reads the plane key and the focus before hiding, since hiding a widget takes the focus from it.
// Focus that was inside the large view goes back to the small square of the same plane, so the
// keyboard carries on where it was.
void BrainViewerCard::closeEnlargedPlane()
{
    if (!m_enlarged)
        return;
    const QString planeKey = m_enlarged->viewer()->planeKey();
    const bool hadFocus = m_enlarged->isAncestorOf(QApplication::focusWidget());
    stopAutoStep(); // a held button of the large plane hears no release once it is gone
    EnlargedPlaneView *enlarged = m_enlarged;
    // Cleared before hide(), so a call that comes back here while the view goes down returns at
    // the check above.
    m_enlarged = nullptr;
    enlarged->hide();
    enlarged->deleteLater(); // it may be inside its own close button's click
    if (hadFocus && !m_closed)
        viewer(planeKey)->square()->setFocus(Qt::OtherFocusReason);
}

// Only stores what to step and starts the timer: the first step follows one interval of 20 ms
// later, and a second of holding makes at most about 50 steps.
void BrainViewerCard::startAutoStep(const QString &planeKey, bool forward)
{
    if (m_closed)
        return;
    m_autoStepPlane = planeKey;
    m_autoStepMove = forward ? logic::PlaneMove::Forward : logic::PlaneMove::Backward;
    m_autoStepTimer.start(); // restarts the one timer when another auto-step was running
}

void BrainViewerCard::stopAutoStep()
{
    m_autoStepTimer.stop();
}

// m_closed is set before the callback, so whatever that sets off already finds a closed card. The
// callback may be empty, and calling an empty std::function would throw.
void BrainViewerCard::closeCard()
{
    closeEnlargedPlane();
    stopAutoStep();
    m_closed = true;
    if (m_onClose)
        m_onClose(m_recordIndex);
}

// Left and right together: 2 * (20 + 2) = 44.
int BrainViewerCard::contentInset()
{
    return 2 * (kCardPadding + kCardBorder);
}

// Takes the inset and two gaps of 12 from the width and divides the rest by three. At 800 that is
// (800 - 44 - 24) / 3 = 244, which is then limited to kSide; at 600 it is 532 / 3, cut to 177
// before the clamp.
int BrainViewerCard::squareSideFor(int cardWidth)
{
    const int side = (cardWidth - contentInset() - 2 * kPlaneMinGap) / 3;
    return std::clamp(side, SliceSquare::kMinSide, SliceSquare::kSide);
}

void BrainViewerCard::fitToWidth(int available)
{
    const int side = squareSideFor(std::min(available, kCardWidth));
    for (SliceViewer *viewer : std::as_const(m_viewers))
        viewer->setSquareSide(side);
}

void BrainViewerCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitToWidth(width());
}

void BrainViewerCard::hideEvent(QHideEvent *event)
{
    // A hidden card hears no release of a held button. Taken off the page, it takes its large plane along.
    stopAutoStep();
    // A spontaneous hide comes from the window system, as when the window is minimised; the large
    // plane then stays open for the return.
    if (!event->spontaneous())
        closeEnlargedPlane();
    QWidget::hideEvent(event);
}

// Repaints a plane in both places it can be shown. Code that changes a plane's state has to end
// here, or the small and the large copy drift apart.
void BrainViewerCard::showPlane(const QString &planeKey)
{
    showPlane(viewer(planeKey));
    if (m_enlarged && m_enlarged->viewer()->planeKey() == planeKey)
        showPlane(m_enlarged->viewer());
}

void BrainViewerCard::showPlane(SliceViewer *viewer)
{
    if (!viewer)
        return;
    const QString &planeKey = viewer->planeKey();
    // Brightness and contrast apply to the plain slices; a heat-map is shown as it is.
    viewer->showSlice(m_state.shownImage(planeKey), m_state.index(planeKey), m_state.count(planeKey),
                      !m_state.showHeatMap());
}

// Writes to the viewers and stores nothing, which is why enlargePlane has to read the text back
// from a label.
void BrainViewerCard::showProgress(const QString &text)
{
    for (SliceViewer *viewer : m_viewers)
        viewer->square()->setProgressText(text);
    if (m_enlarged)
        m_enlarged->viewer()->square()->setProgressText(text);
}

void BrainViewerCard::showPlanes()
{
    for (const QString &planeKey : logic::planeKeys())
        showPlane(planeKey);
}
