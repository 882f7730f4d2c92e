#include "fake_server.h"
#include "test_support.h"

#include "cards/brain_viewer_card.h"
#include "logic/slice_display.h"
#include "my_app.h"
#include "runtime/platform.h"
#include "ui/colors.h"
#include "ui/press_hold_button.h"
#include "ui/spinner.h"
#include "widgets/enlarged_plane_view.h"
#include "widgets/slice_viewer.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <functional>
#include <memory>
#include <optional>

using namespace testsupport;

namespace {

const QString kAxial = QStringLiteral("axial");
const QString kCoronal = QStringLiteral("coronal");
const QString kSagittal = QStringLiteral("sagittal");

// A 2 x 2 PNG: plain slice i is grey i, heat-map i is (255, i, 0), so a test can tell which one is shown.
QByteArray pngBase64(const QColor &colour, bool grey)
{
    QImage image(2, 2, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    image.fill(colour);
    return pngOf(image).toBase64();
}

struct Counts {
    int axial = 0;
    int coronal = 0;
    int sagittal = 0;
    int heatAxial = 0;
    int heatCoronal = 0;
    int heatSagittal = 0;
};

QByteArray sliceAnswer(const Counts &counts)
{
    const QList<QPair<QString, int>> views = {
        {kAxial, counts.axial},
        {kCoronal, counts.coronal},
        {kSagittal, counts.sagittal},
        {QStringLiteral("gradCAM_axial"), counts.heatAxial},
        {QStringLiteral("gradCAM_coronal"), counts.heatCoronal},
        {QStringLiteral("gradCAM_sagittal"), counts.heatSagittal},
    };
    QByteArray json = "{";
    for (const auto &[key, count] : views) {
        if (json.size() > 1)
            json += ',';
        json += '"' + key.toUtf8() + "\":[";
        const bool grey = !key.startsWith(QStringLiteral("gradCAM_"));
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                json += ',';
            json += '"' + pngBase64(grey ? QColor(i, i, i) : QColor(255, i, 0), grey) + '"';
        }
        json += ']';
    }
    return json + '}';
}

RecordModel datedRecord()
{
    RecordModel record;
    record.year = QStringLiteral("2024");
    record.month = QStringLiteral("03");
    record.day = QStringLiteral("15");
    record.actualAge = QStringLiteral("65");
    record.brainAge = QStringLiteral("67.2");
    return record;
}

// What a plane shows: -1 for the progress indicator, else the number its image was drawn with.
int shownNumber(const BrainViewerCard &card, const QString &plane, bool heatMap = false)
{
    const SliceSquare *square = card.viewer(plane)->square();
    if (!square->image())
        return square->spinner()->isVisible() ? -1 : -2;
    if (square->spinner()->isVisible())
        return -3;
    const QColor pixel = square->image()->pixelColor(0, 0);
    return heatMap ? pixel.green() : pixel.red();
}

// What the pointer does to a step button, in turn.
enum Gesture { Press, AwaitHold, Leave, Return, Release };

void wheel(QWidget *target, QPoint angle, Qt::KeyboardModifiers modifiers = {}, std::optional<QPointF> where = {})
{
    const QPointF at = where.value_or(QPointF(target->width() / 2.0, target->height() / 2.0));
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// A press, moves along path and a release of button on widget, through its window as the platform delivers them
// (the window system's context-menu event included). check runs after each step, before the release.
void windowDrag(QWidget *widget, Qt::MouseButton button, QPoint from, const QList<QPoint> &path,
                const std::function<void()> &check = {})
{
    QWindow *window = widget->window()->windowHandle();
    const auto at = [widget](QPoint p) { return widget->mapTo(widget->window(), p); };
    // A view opened a moment ago is laid out once the events have passed.
    if (!QTest::qWaitFor([&] { return widget->window()->childAt(at(from)) == widget; }))
        QFAIL("the widget is not where the pointer goes");
    QTest::mousePress(window, button, {}, at(from));
    if (check)
        check();
    QPoint last = from;
    for (QPoint point : path) {
        QTest::mouseMove(window, at(point));
        last = point;
        if (check)
            check();
    }
    QTest::mouseRelease(window, button, {}, at(last));
}

// The grey level a plane draws at its top left pixel (its image through the brightness and contrast).
int drawnGrey(const SliceSquare *square)
{
    return square->drawnImage().isNull() ? -1 : qGray(square->drawnImage().pixel(0, 0));
}

// Where the image point at fractions (fx, fy) of the image is drawn in the square.
QPointF drawnAt(const SliceSquare *square, double fx, double fy)
{
    const QRectF drawn = square->imageRect();
    return {drawn.x() + fx * drawn.width(), drawn.y() + fy * drawn.height()};
}

} // namespace

class TestSliceViewer final : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeServer> m_server;
    std::unique_ptr<BaseUrlScope> m_baseUrl;
    std::unique_ptr<QTemporaryDir> m_temp;

    // A shown card for record position 0 with the given answer (already scripted), loaded when asked to.
    std::unique_ptr<BrainViewerCard> openCard(QList<int> *closed = nullptr, bool waitForSlices = true)
    {
        auto card = std::make_unique<BrainViewerCard>(QStringLiteral("M01"), datedRecord(), 0, [closed](int index) {
            if (closed)
                closed->append(index);
        });
        card->resize(card->sizeHint()); // a window of its own is not made as wide as it asks on a small screen
        card->show();
        if (!QTest::qWaitForWindowExposed(card.get()))
            qWarning("the card was not exposed");
        if (waitForSlices && !QTest::qWaitFor([&card] { return card->state().isLoaded(); }, 10000))
            qWarning("the slices did not load");
        return card;
    }

    void serve(const Counts &counts, int delayMs = 0)
    {
        m_server->on("GET", "/ai/slice/all/M01/1", Answer::json(sliceAnswer(counts)).withDelay(delayMs));
    }

private slots:
    void initTestCase() { MyApp::configure(*qApp); }

    void init()
    {
        m_server = std::make_unique<FakeServer>();
        m_baseUrl = std::make_unique<BaseUrlScope>(m_server->baseUrl());
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
        platform::setTemporaryDirectoryLookup([path = m_temp->path()] { return path; });
    }
    void cleanup()
    {
        platform::setTemporaryDirectoryLookup({});
        m_temp.reset();
        m_baseUrl.reset();
        m_server.reset();
    }

    void headerAndLoadingState()
    {
        serve({40, 41, 1, 40, 41, 1}, 300);
        const DiagnosticsCapture console;
        auto card = openCard(nullptr, false);
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("viewerDate"))->text(), QStringLiteral("2024年03月15日"));
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("viewerAges"))->text(),
                 QStringLiteral("實際年齡 / 腦部年齡: 65 / 67.2 歲"));
        QStringList titles;
        for (const QLabel *title : card->findChildren<QLabel *>(QStringLiteral("planeTitle")))
            titles << title->text();
        QCOMPARE(titles, (QStringList{kAxial, kCoronal, kSagittal}));
        QCOMPARE(card->viewer(kAxial)->square()->size(), QSize(230, 230));
        // Left to right.
        QVERIFY(card->viewer(kAxial)->mapTo(card.get(), QPoint()).x() <
                card->viewer(kCoronal)->mapTo(card.get(), QPoint()).x());
        QVERIFY(card->viewer(kCoronal)->mapTo(card.get(), QPoint()).x() <
                card->viewer(kSagittal)->mapTo(card.get(), QPoint()).x());

        // While loading: progress indicators, index 0, controls without effect.
        for (const QString &plane : {kAxial, kCoronal, kSagittal}) {
            QCOMPARE(shownNumber(*card, plane), -1);
            QCOMPARE(card->viewer(plane)->indexLabel()->text(), QStringLiteral("0"));
        }
        card->viewer(kAxial)->plusButton()->click();
        QCOMPARE(card->state().index(kAxial), 0);

        // Loaded: the middle slices (40 -> 20, 41 -> 20, 1 -> 0), shown with their number and ordinal.
        QTRY_VERIFY(card->state().isLoaded());
        QCOMPARE(m_server->requestsTo("/ai/slice/all/M01/1").size(), 1); // position 0 is record number 1
        QCOMPARE(shownNumber(*card, kAxial), 20);
        QCOMPARE(shownNumber(*card, kCoronal), 20);
        QCOMPARE(shownNumber(*card, kSagittal), 0);
        QCOMPARE(card->viewer(kCoronal)->indexLabel()->text(), QStringLiteral("20"));
        // The hint counts as the box does, and names the total.
        QCOMPARE(card->viewer(kCoronal)->indexLabel()->toolTip(), QStringLiteral("20（0–40，共 41 張）"));
        QVERIFY(console.lines().isEmpty());
        // The progress under each indicator went up to the end of the decoding and left with the indicators.
        for (const QString &plane : {kAxial, kCoronal, kSagittal}) {
            const QLabel *progress = card->viewer(plane)->square()->progressLabel();
            QCOMPARE(progress->text(), QStringLiteral("解碼 100%"));
            QVERIFY(!progress->isVisible());
        }
    }

    // Buttons and the wheel at both ends of a plane of 40, and on a plane of one slice.
    void boundsForButtonsAndWheel_data()
    {
        QTest::addColumn<QString>("plane");
        QTest::addColumn<int>("start"); // reached with End or Home first
        QTest::addColumn<bool>("forward");
        QTest::addColumn<bool>("useWheel");
        QTest::addColumn<int>("expected");

        QTest::newRow("plus at the last") << kAxial << 39 << true << false << 39;
        QTest::newRow("wheel down at the last") << kAxial << 39 << true << true << 39;
        QTest::newRow("minus at the first") << kAxial << 0 << false << false << 0;
        QTest::newRow("wheel up at the first") << kAxial << 0 << false << true << 0;
        QTest::newRow("plus before the last") << kAxial << 38 << true << false << 39;
        QTest::newRow("wheel down before the last") << kAxial << 38 << true << true << 39;
        QTest::newRow("minus after the first") << kAxial << 1 << false << false << 0;
        QTest::newRow("wheel up after the first") << kAxial << 1 << false << true << 0;
        QTest::newRow("one slice: plus") << kSagittal << 0 << true << false << 0;
        QTest::newRow("one slice: minus") << kSagittal << 0 << false << false << 0;
    }
    void boundsForButtonsAndWheel()
    {
        QFETCH(QString, plane);
        QFETCH(int, start);
        QFETCH(bool, forward);
        QFETCH(bool, useWheel);
        QFETCH(int, expected);
        serve({40, 41, 1, 40, 41, 1});
        auto card = openCard();
        SliceViewer *viewer = card->viewer(plane);

        // Reach the start with the keyboard: a clicked square takes the focus.
        QTest::mouseClick(viewer->square(), Qt::LeftButton);
        QVERIFY(viewer->square()->hasFocus());
        QTest::keyClick(viewer->square(), start >= 20 ? Qt::Key_End : Qt::Key_Home);
        const int steps = start >= 20 ? 39 - start : start;
        for (int i = 0; i < steps; ++i)
            QTest::keyClick(viewer->square(), start >= 20 ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(card->state().index(plane), plane == kSagittal ? 0 : start);

        if (useWheel)
            wheel(viewer->square(), QPoint(0, forward ? -120 : 120));
        else
            QTest::mouseClick(forward ? viewer->plusButton() : viewer->minusButton(), Qt::LeftButton);
        QCOMPARE(card->state().index(plane), expected);
        QCOMPARE(viewer->indexLabel()->text(), QString::number(expected));
        QCOMPARE(shownNumber(*card, plane), expected);
    }

    void wheelStepsOneSlicePerEvent_data()
    {
        QTest::addColumn<QPoint>("angle");
        QTest::addColumn<int>("expected");
        QTest::newRow("one notch down") << QPoint(0, -120) << 21;
        QTest::newRow("five lines down at once") << QPoint(0, -600) << 21;
        QTest::newRow("a fine scroll up") << QPoint(0, 15) << 19;
        QTest::newRow("five lines up at once") << QPoint(0, 600) << 19;
        QTest::newRow("horizontal") << QPoint(-120, 0) << 20;
        QTest::newRow("diagonal: the vertical part counts") << QPoint(120, -120) << 21;
    }
    void wheelStepsOneSlicePerEvent()
    {
        QFETCH(QPoint, angle);
        QFETCH(int, expected);
        serve({40, 0, 0, 0, 0, 0});
        auto card = openCard();
        wheel(card->viewer(kAxial)->square(), angle);
        QCOMPARE(card->state().index(kAxial), expected);
    }

    void keysStepTheFocusedPlane()
    {
        serve({40, 41, 1, 0, 0, 0});
        auto card = openCard();
        SliceSquare *square = card->viewer(kCoronal)->square();
        QTest::mouseClick(square, Qt::LeftButton);
        // Down steps forward, as the wheel turned down does.
        const QList<QPair<Qt::Key, int>> keys = {
            {Qt::Key_Down, 21},     {Qt::Key_Right, 22},    {Qt::Key_Up, 21},     {Qt::Key_Left, 20},
            {Qt::Key_PageDown, 30}, {Qt::Key_PageDown, 40}, {Qt::Key_PageUp, 30}, {Qt::Key_Home, 0},
            {Qt::Key_PageUp, 0},    {Qt::Key_End, 40},
        };
        for (const auto &[key, expected] : keys) {
            QTest::keyClick(square, key);
            QCOMPARE(card->state().index(kCoronal), expected);
        }
        QCOMPARE(card->state().index(kAxial), 20); // the others stay
    }

    // Held from 20 of 40: auto-steps to 39 and stays; the release adds no step; a short press steps once.
    void longPressAutoSteps()
    {
        serve({40, 0, 0, 0, 0, 0});
        auto card = openCard();
        PressHoldButton *plus = card->viewer(kAxial)->plusButton();

        QTest::mousePress(plus, Qt::LeftButton);
        QVERIFY(!card->isAutoStepping());
        QCOMPARE(card->state().index(kAxial), 20); // nothing before the hold is recognised
        QTRY_VERIFY_WITH_TIMEOUT(card->isAutoStepping(),
                                 QGuiApplication::styleHints()->mousePressAndHoldInterval() + 2000);
        QTRY_COMPARE_WITH_TIMEOUT(card->state().index(kAxial), 39, 5000);
        QTest::qWait(100);
        QCOMPARE(card->state().index(kAxial), 39);
        QVERIFY(card->isAutoStepping()); // ticks on without effect until released
        QTest::mouseRelease(plus, Qt::LeftButton);
        QVERIFY(!card->isAutoStepping());
        QCOMPARE(card->state().index(kAxial), 39);

        // Held backwards, then released after a few ticks: no step for the release.
        PressHoldButton *minus = card->viewer(kAxial)->minusButton();
        QTest::mousePress(minus, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(card->state().index(kAxial) < 37, 5000);
        QTest::mouseRelease(minus, Qt::LeftButton);
        const int released = card->state().index(kAxial);
        QTest::qWait(100);
        QCOMPARE(card->state().index(kAxial), released);

        QTest::mouseClick(minus, Qt::LeftButton);
        QCOMPARE(card->state().index(kAxial), released - 1);
    }

    // The pointer on a pressed plus button goes off it and back before the release. Once auto-stepping has begun it
    // runs until the release, wherever that happens, and the release adds no step; a press that leaves the button
    // before it counts as held is called off, as on any button.
    void pressHoldGestures_data()
    {
        QTest::addColumn<QList<int>>("gestures");
        QTest::addColumn<int>("tapSteps"); // the steps the release itself adds

        QTest::newRow("short press") << QList<int>{Press, Release} << 1;
        QTest::newRow("held, released on the button") << QList<int>{Press, AwaitHold, Release} << 0;
        QTest::newRow("held, dragged off, released beside") << QList<int>{Press, AwaitHold, Leave, Release} << 0;
        QTest::newRow("held, dragged off and back, released at once")
            << QList<int>{Press, AwaitHold, Leave, Return, Release} << 0;
        QTest::newRow("short press dragged off, released beside") << QList<int>{Press, Leave, Release} << 0;
    }
    void pressHoldGestures()
    {
        QFETCH(QList<int>, gestures);
        QFETCH(int, tapSteps);
        serve({200, 0, 0, 0, 0, 0});
        auto card = openCard();
        PressHoldButton *plus = card->viewer(kAxial)->plusButton();
        const QPoint beside(-plus->width(), plus->height() / 2);
        QPoint at = plus->rect().center();
        const int holdMs = QGuiApplication::styleHints()->mousePressAndHoldInterval() + 2000;
        for (int gesture : std::as_const(gestures)) {
            switch (gesture) {
            case Press:
                QTest::mousePress(plus, Qt::LeftButton, {}, at);
                break;
            case AwaitHold:
                QTRY_VERIFY_WITH_TIMEOUT(card->isAutoStepping(), holdMs);
                break;
            case Leave:
            case Return: {
                at = gesture == Leave ? beside : plus->rect().center();
                QTest::mouseMove(plus, at);
                if (card->isAutoStepping()) { // still stepping, on the button or off it
                    const int now = card->state().index(kAxial);
                    QTRY_VERIFY_WITH_TIMEOUT(card->state().index(kAxial) > now + 1, 2000);
                }
                break;
            }
            case Release: {
                const int before = card->state().index(kAxial);
                QTest::mouseRelease(plus, Qt::LeftButton, {}, at);
                QCOMPARE(card->state().index(kAxial), before + tapSteps);
                break;
            }
            }
        }
        QVERIFY(!card->isAutoStepping());
        QVERIFY(!plus->isDown());
        const int released = card->state().index(kAxial);
        QTest::qWait(100);
        QCOMPARE(card->state().index(kAxial), released);
        if (!gestures.contains(AwaitHold)) { // nothing held: no hold starts later either
            QTest::qWait(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 100);
            QVERIFY(!card->isAutoStepping());
        }
    }

    // A plane opened large by a double-click or Enter steps as in the card, and Esc or its close button brings the
    // card back with the position where the large plane left it.
    void enlargeAndReturn_data()
    {
        QTest::addColumn<bool>("byEnter");
        QTest::addColumn<bool>("closeByEsc");
        QTest::newRow("double-click, Esc") << false << true;
        QTest::newRow("Enter, close button") << true << false;
    }
    void enlargeAndReturn()
    {
        QFETCH(bool, byEnter);
        QFETCH(bool, closeByEsc);
        serve({40, 40, 40, 40, 40, 40});
        auto card = openCard();
        card->resize(1000, 900);
        SliceSquare *small = card->viewer(kCoronal)->square();
        QTest::mouseClick(small, Qt::LeftButton);
        if (byEnter)
            QTest::keyClick(small, Qt::Key_Return);
        else
            QTest::mouseDClick(small, Qt::LeftButton);
        EnlargedPlaneView *large = card->enlargedView();
        QVERIFY(large);
        QVERIFY(large->isVisible());
        SliceViewer *plane = large->viewer();
        QCOMPARE(plane->planeKey(), kCoronal);
        QVERIFY2(plane->square()->width() > 2 * SliceSquare::kSide,
                 qPrintable(QString::number(plane->square()->width())));
        QCOMPARE(plane->square()->width(), plane->square()->height());
        QVERIFY(plane->square()->hasFocus());
        QCOMPARE(shownNumber(*card, kCoronal), 20);
        QCOMPARE(plane->indexLabel()->text(), QStringLiteral("20"));

        // Buttons, keys, the wheel and the switch, as in the card.
        plane->plusButton()->click();
        QTest::keyClick(plane->square(), Qt::Key_PageDown);
        wheel(plane->square(), QPoint(0, 120));
        QCOMPARE(card->state().index(kCoronal), 30);
        QCOMPARE(plane->indexLabel()->text(), QStringLiteral("30"));
        QCOMPARE(plane->square()->image()->pixelColor(0, 0).red(), 30);
        large->heatMapSwitch()->click();
        QVERIFY(card->heatMapSwitch()->isChecked());
        QCOMPARE(plane->square()->image()->pixelColor(0, 0), QColor(255, 30, 0));
        card->heatMapSwitch()->click(); // and the card's switch shows in the large plane
        QVERIFY(!large->heatMapSwitch()->isChecked());
        QCOMPARE(plane->square()->image()->pixelColor(0, 0).red(), 30);
        QTest::mousePress(plane->plusButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(card->state().index(kCoronal) > 32,
                                 QGuiApplication::styleHints()->mousePressAndHoldInterval() + 3000);
        QTest::mouseRelease(plane->plusButton(), Qt::LeftButton);
        QVERIFY(!card->isAutoStepping());
        const int reached = card->state().index(kCoronal);

        if (closeByEsc)
            QTest::keyClick(plane->square(), Qt::Key_Escape);
        else
            large->closeButton()->click();
        QVERIFY(!card->enlargedView());
        QTRY_VERIFY(card->findChildren<EnlargedPlaneView *>().isEmpty());
        QCOMPARE(card->state().index(kCoronal), reached);
        QCOMPARE(card->viewer(kCoronal)->indexLabel()->text(), QString::number(reached));
        QCOMPARE(shownNumber(*card, kCoronal), reached);
        QCOMPARE(card->state().index(kAxial), 20);
        QVERIFY(small->hasFocus());
    }

    // A right drag sets brightness (across) and contrast (up and down) for the three planes of the card, with a
    // readout while it lasts; the values stay through stepping, the heat-map switch and the large plane, and
    // apply to plain slices only.
    void rightDragAdjustsTheViewer()
    {
        serve({40, 40, 40, 40, 40, 40});
        auto card = openCard();
        SliceSquare *axial = card->viewer(kAxial)->square();
        QCOMPARE(drawnGrey(axial), 20);
        const QPoint centre = axial->rect().center();
        QString readout;
        windowDrag(axial, Qt::RightButton, centre, {centre + QPoint(10, 0), centre + QPoint(30, 0)}, [&] {
            if (axial->readout()->isVisible())
                readout = axial->readout()->text();
            QVERIFY(!axial->menu()); // never a menu during a drag, whatever the platform's menu event did
        });
        QCOMPARE(readout, QStringLiteral("亮度 +30　對比 0"));
        QVERIFY(!axial->menu());
        const logic::GreyAdjust brighter{30, 0};
        QCOMPARE(card->greyAdjust(), brighter);
        const logic::GreyTable table = logic::greyTable(brighter);
        for (const QString &plane : {kAxial, kCoronal, kSagittal}) {
            QCOMPARE(drawnGrey(card->viewer(plane)->square()), int(table[20]));
            QCOMPARE(shownNumber(*card, plane), 20); // the slice itself is untouched
            QCOMPARE(card->viewer(plane)->square()->accessibleDescription(), QStringLiteral("亮度 +30　對比 0"));
        }
        QTRY_VERIFY(!axial->readout()->isVisible()); // gone a moment after the release

        // Up on another plane: contrast, from where the values stood.
        SliceSquare *coronal = card->viewer(kCoronal)->square();
        windowDrag(coronal, Qt::RightButton, centre, {centre - QPoint(0, 25)});
        QCOMPARE(card->greyAdjust(), (logic::GreyAdjust{30, 25}));
        const logic::GreyTable both = logic::greyTable({30, 25});

        // Kept while stepping and across the heat-map switch, which shows its colours as they are.
        card->viewer(kAxial)->plusButton()->click();
        QCOMPARE(drawnGrey(axial), int(both[21]));
        card->heatMapSwitch()->click();
        QCOMPARE(axial->drawnImage().pixelColor(0, 0), QColor(255, 21, 0));
        card->heatMapSwitch()->click();
        QCOMPARE(drawnGrey(axial), int(both[21]));

        // The large plane draws with the same values; a drag there changes the card's, which stay on return.
        QTest::mouseClick(axial, Qt::LeftButton);
        QTest::keyClick(axial, Qt::Key_Return);
        SliceSquare *large = card->enlargedView()->viewer()->square();
        QCOMPARE(drawnGrey(large), int(both[21]));
        windowDrag(large, Qt::RightButton, large->rect().center(), {large->rect().center() - QPoint(20, 0)});
        QCOMPARE(card->greyAdjust(), (logic::GreyAdjust{10, 25}));
        QTest::keyClick(large, Qt::Key_Escape);
        QVERIFY(!card->enlargedView());
        QCOMPARE(drawnGrey(axial), int(logic::greyTable({10, 25})[21]));
    }

    // A right click that does not move opens the menu when released, not when pressed, on every platform; its
    // entry resets the values. The menu key and Shift+F10 open it from the keyboard.
    void rightClickOpensTheMenu_data()
    {
        QTest::addColumn<int>("opening"); // 0: right click, 1: menu key, 2: Shift+F10
        QTest::newRow("right click") << 0;
        QTest::newRow("menu key") << 1;
        QTest::newRow("Shift+F10") << 2;
    }
    void rightClickOpensTheMenu()
    {
        QFETCH(int, opening);
        serve({40, 40, 40, 0, 0, 0});
        auto card = openCard();
        card->setGreyAdjust({-20, 40});
        SliceSquare *square = card->viewer(kSagittal)->square();
        QTest::mouseClick(square, Qt::LeftButton);
        if (opening == 0) {
            windowDrag(square, Qt::RightButton, QPoint(50, 60), {QPoint(51, 60)},
                       [square] { QVERIFY(!square->menu()); });
        } else {
            QTest::keyClick(square, opening == 1 ? Qt::Key_Menu : Qt::Key_F10,
                            opening == 1 ? Qt::NoModifier : Qt::ShiftModifier);
        }
        QMenu *menu = square->menu();
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(card->greyAdjust(), (logic::GreyAdjust{-20, 40})); // the click itself changed nothing
        auto *reset = menu->findChild<QAction *>(QStringLiteral("resetGreyAction"));
        QVERIFY(reset && reset->isEnabled());
        QVERIFY(menu->findChild<QAction *>(QStringLiteral("enlargeAction")));
        QVERIFY(!menu->findChild<QAction *>(QStringLiteral("resetZoomAction"))); // zoom is the large plane's
        reset->trigger();
        menu->close();
        QCOMPARE(card->greyAdjust(), logic::GreyAdjust{});
        QCOMPARE(drawnGrey(card->viewer(kAxial)->square()), 20);
        QTRY_VERIFY(!square->menu());
    }

    // The keys change the values by fives and R resets them; the tooltip names the keys.
    void keysAdjustBrightnessAndContrast()
    {
        serve({40, 0, 0, 0, 0, 0});
        auto card = openCard();
        SliceSquare *square = card->viewer(kAxial)->square();
        QTest::mouseClick(square, Qt::LeftButton);
        const QList<std::tuple<Qt::Key, Qt::KeyboardModifiers, logic::GreyAdjust>> keys = {
            {Qt::Key_Right, Qt::ShiftModifier, {5, 0}},  {Qt::Key_Right, Qt::ShiftModifier, {10, 0}},
            {Qt::Key_Up, Qt::ShiftModifier, {10, 5}},    {Qt::Key_Down, Qt::ShiftModifier, {10, 0}},
            {Qt::Key_Down, Qt::ShiftModifier, {10, -5}}, {Qt::Key_Left, Qt::ShiftModifier, {5, -5}},
            {Qt::Key_R, Qt::NoModifier, {0, 0}},
        };
        for (const auto &[key, modifiers, expected] : keys) {
            QTest::keyClick(square, key, modifiers);
            QCOMPARE(card->greyAdjust(), expected);
        }
        QCOMPARE(card->state().index(kAxial), 20); // Shift+arrows do not step
        QTest::keyClick(square, Qt::Key_Right, Qt::ShiftModifier);
        QVERIFY(square->readout()->isVisible());
        QCOMPARE(square->readout()->text(), QStringLiteral("亮度 +5　對比 0"));
        QCOMPARE(square->accessibleDescription(), QStringLiteral("亮度 +5　對比 0"));
        for (const QString &key : {QStringLiteral("右鍵拖曳"), QStringLiteral("Shift + ← →"), QStringLiteral("R：重設"),
                                   QStringLiteral("Shift + F10"), QStringLiteral("Enter")})
            QVERIFY2(square->toolTip().contains(key), qPrintable(key));
        QVERIFY(!square->toolTip().contains(QStringLiteral("Ctrl + 0"))); // no zoom in the card
    }

    // Linked viewers step together and keep their own brightness and contrast.
    void linkedViewersKeepTheirOwnValues()
    {
        serve({40, 40, 40, 0, 0, 0});
        auto a = openCard();
        auto b = openCard();
        for (BrainViewerCard *card : {a.get(), b.get()}) {
            card->setLinkOffered(true);
            card->linkToggle()->click();
        }
        connect(a.get(), &BrainViewerCard::linkedPlaneMoved, b.get(), &BrainViewerCard::followPlane);
        QTest::mouseClick(a->viewer(kAxial)->square(), Qt::LeftButton);
        QTest::keyClick(a->viewer(kAxial)->square(), Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(a->viewer(kAxial)->square(), Qt::Key_Down);
        QCOMPARE(b->state().index(kAxial), 21);
        QCOMPARE(b->greyAdjust(), logic::GreyAdjust{});
        QCOMPARE(drawnGrey(b->viewer(kAxial)->square()), 21);
        QCOMPARE(drawnGrey(a->viewer(kAxial)->square()), int(logic::greyTable({5, 0})[21]));
    }

    // The large plane zooms around the cursor with Ctrl + wheel (1x to 8x) and pans by a middle drag, Space + left
    // drag and Ctrl + arrows; the plain wheel still steps, and the view stays while stepping and across the
    // heat-map switch; Ctrl+0 and the menu reset it. The card's squares do not zoom.
    void zoomAndPanInTheLargePlane()
    {
        serve({40, 40, 40, 40, 40, 40});
        auto card = openCard();
        card->resize(1000, 900);
        SliceSquare *small = card->viewer(kAxial)->square();
        wheel(small, QPoint(0, 120), Qt::ControlModifier); // in the card: a step, as without Ctrl
        QCOMPARE(card->state().index(kAxial), 19);
        QVERIFY(!small->isZoomable());

        card->enlargePlane(kAxial);
        SliceSquare *square = card->enlargedView()->viewer()->square();
        QVERIFY(square->isZoomable());
        QVERIFY(square->toolTip().contains(QStringLiteral("Ctrl + 0")));
        const QRectF whole = square->imageRect();
        QCOMPARE(whole, QRectF(QPointF(), QSizeF(square->size())));

        // Two notches in around a point left of and above the centre: the image point under it stays there.
        const QPointF cursor(square->width() * 0.3, square->height() * 0.4);
        wheel(square, QPoint(0, 120), Qt::ControlModifier, cursor);
        wheel(square, QPoint(0, 120), Qt::ControlModifier, cursor);
        QCOMPARE(square->zoom().zoom, 2.0);
        QCOMPARE(drawnAt(square, 0.3, 0.4), cursor);
        QCOMPARE(card->state().index(kAxial), 19);
        QCOMPARE(square->accessibleDescription(), QStringLiteral("亮度 0　對比 0　放大 2.0 倍"));

        // A middle drag moves the image with the pointer.
        const QRectF before = square->imageRect();
        const QPoint from = square->rect().center();
        windowDrag(square, Qt::MiddleButton, from, {from + QPoint(15, 10), from + QPoint(40, 30)});
        QCOMPARE(square->imageRect(), before.translated(40, 30));
        QVERIFY(!square->menu());

        // Space + left drag, for a touchpad, the same way; without Space a left drag does not pan.
        QTest::keyPress(square, Qt::Key_Space);
        windowDrag(square, Qt::LeftButton, from, {from - QPoint(40, 30)});
        QTest::keyRelease(square, Qt::Key_Space);
        QCOMPARE(square->imageRect(), before);
        windowDrag(square, Qt::LeftButton, from, {from - QPoint(40, 30)});
        QCOMPARE(square->imageRect(), before);

        // Stepping by the plain wheel and switching the heat-maps keep the view.
        wheel(square, QPoint(0, -120), Qt::NoModifier, cursor);
        QCOMPARE(card->state().index(kAxial), 20);
        card->heatMapSwitch()->click();
        QCOMPARE(square->imageRect(), before);
        QCOMPARE(square->image()->pixelColor(0, 0), QColor(255, 20, 0));

        // Zoom is held within 1x and 8x; Ctrl+- and Ctrl+= step it around the centre, Ctrl+arrows pan.
        for (int i = 0; i < 10; ++i)
            wheel(square, QPoint(0, 120), Qt::ControlModifier, cursor);
        QCOMPARE(square->zoom().zoom, 8.0);
        QTest::keyClick(square, Qt::Key_Minus, Qt::ControlModifier);
        QCOMPARE(square->zoom().zoom, 8.0 / std::sqrt(2.0));
        const QRectF keyed = square->imageRect();
        QTest::keyClick(square, Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(square->imageRect(), keyed.translated(-0.1 * square->width(), 0));
        QCOMPARE(card->state().index(kAxial), 20); // Ctrl+arrows do not step
        QTest::keyClick(square, Qt::Key_0, Qt::ControlModifier);
        QVERIFY(square->zoom().isReset());
        QCOMPARE(square->imageRect(), whole);
        for (int i = 0; i < 10; ++i)
            wheel(square, QPoint(0, -120), Qt::ControlModifier, cursor);
        QCOMPARE(square->zoom().zoom, 1.0);
        QTest::keyClick(square, Qt::Key_Equal, Qt::ControlModifier);
        QCOMPARE(square->zoom().zoom, std::sqrt(2.0));

        // The menu's reset, opened by a right click that did not move.
        windowDrag(square, Qt::RightButton, from, {});
        QVERIFY(square->menu());
        QAction *resetZoom = square->menu()->findChild<QAction *>(QStringLiteral("resetZoomAction"));
        QVERIFY(resetZoom && resetZoom->isEnabled());
        resetZoom->trigger();
        square->menu()->close();
        QVERIFY(square->zoom().isReset());
    }

    // Drawn larger than its own size a slice keeps sharp pixels: a 2 x 2 checkerboard in a 230-pixel square is
    // four flat quarters, with no grey blended in between.
    void magnifiedPixelsStaySharp()
    {
        QImage checker(2, 2, QImage::Format_Grayscale8);
        checker.fill(Qt::black);
        checker.setPixelColor(1, 0, Qt::white);
        checker.setPixelColor(0, 1, Qt::white);
        const QByteArray png = '"' + pngOf(checker).toBase64() + '"';
        m_server->on("GET", "/ai/slice/all/M01/1",
                     Answer::json("{\"axial\":[" + png +
                                  "],\"coronal\":[],\"sagittal\":[],\"gradCAM_axial\":[],"
                                  "\"gradCAM_coronal\":[],\"gradCAM_sagittal\":[]}"));
        auto card = openCard();
        SliceSquare *square = card->viewer(kAxial)->square();
        const QImage drawn = square->grab().toImage();
        const int side = square->width();
        for (int x = 4; x < side - 4; x += 3) {
            const int grey = qGray(drawn.pixel(x, side / 4));
            const bool sharp = grey == 0 || grey == 255;
            QVERIFY2(sharp, qPrintable(QStringLiteral("grey %1 at x %2").arg(grey).arg(x)));
        }
    }

    // The link toggle's on state is a filled accent disc; its name stays the same.
    void linkToggleOnIsFilled()
    {
        serve({4, 4, 4, 0, 0, 0});
        auto card = openCard();
        card->setLinkOffered(true);
        QPushButton *link = card->linkToggle();
        const QPoint inside(link->width() / 2, 5); // in the disc, above the glyph
        const QColor off = link->grab().toImage().pixelColor(inside);
        link->click();
        QVERIFY(link->isChecked());
        const QColor on = link->grab().toImage().pixelColor(inside);
        QCOMPARE(on, colors::accent);
        QVERIFY(off != on);
        QCOMPARE(link->accessibleName(), QStringLiteral("連動切片"));
    }

    // A second auto-step takes over the card's one timer.
    void secondAutoStepReplacesTheFirst()
    {
        serve({40, 40, 0, 0, 0, 0});
        auto card = openCard();
        emit card->viewer(kAxial)->autoStepStarted(true);
        QTRY_VERIFY(card->state().index(kAxial) > 22);
        emit card->viewer(kCoronal)->autoStepStarted(false);
        const int axial = card->state().index(kAxial);
        QTRY_VERIFY(card->state().index(kCoronal) < 17);
        QCOMPARE(card->state().index(kAxial), axial);
        emit card->viewer(kCoronal)->autoStepStopped();
        QVERIFY(!card->isAutoStepping());
    }

    // The switch at 25 of the axial plane, with heat-map lists shorter than the plain ones or none at all.
    void heatMapSwitch()
    {
        serve({40, 40, 2, 30, 0, 2});
        auto card = openCard();
        QCheckBox *heatMaps = card->heatMapSwitch();
        QVERIFY(!heatMaps->isChecked());
        for (int i = 0; i < 5; ++i)
            card->viewer(kAxial)->plusButton()->click();
        QCOMPARE(shownNumber(*card, kAxial), 25);

        heatMaps->click();
        QCOMPARE(shownNumber(*card, kAxial, true), 25);
        QCOMPARE(shownNumber(*card, kCoronal), -1); // no heat-maps at all
        QCOMPARE(shownNumber(*card, kSagittal, true), 1);
        QCOMPARE(card->state().index(kAxial), 25); // positions stay

        // Beyond the end of the shorter heat-map list: the progress indicator, and back into range.
        for (int i = 0; i < 5; ++i)
            card->viewer(kAxial)->plusButton()->click();
        QCOMPARE(card->state().index(kAxial), 30);
        QCOMPARE(shownNumber(*card, kAxial), -1);
        card->viewer(kAxial)->minusButton()->click();
        QCOMPARE(shownNumber(*card, kAxial, true), 29);
        card->viewer(kAxial)->plusButton()->click();
        QCOMPARE(shownNumber(*card, kAxial), -1);

        heatMaps->click();
        QCOMPARE(shownNumber(*card, kAxial), 30);
        QCOMPARE(shownNumber(*card, kCoronal), 20);
    }

    void switchWorksBeforeTheSlicesAreIn()
    {
        serve({4, 4, 4, 4, 4, 4}, 300);
        auto card = openCard(nullptr, false);
        card->heatMapSwitch()->click();
        QTRY_VERIFY(card->state().isLoaded());
        QCOMPARE(shownNumber(*card, kAxial, true), 2);
    }

    // A slice that does not decode is a black square where it stands; the others show.
    void undecodableSliceIsBlack()
    {
        QByteArray answer = sliceAnswer({3, 0, 0, 0, 0, 0});
        const QByteArray second = pngBase64(QColor(1, 1, 1), true);
        answer.replace(second, QByteArray("AAAA")); // Base64 of three zero bytes: no PNG
        m_server->on("GET", "/ai/slice/all/M01/1", Answer::json(answer));
        auto card = openCard();
        QCOMPARE(card->state().index(kAxial), 1);
        SliceSquare *square = card->viewer(kAxial)->square();
        QVERIFY(square->image() && square->image()->isNull());
        QVERIFY(!square->spinner()->isVisible());
        const QImage drawn = square->grab().toImage();
        QCOMPARE(drawn.pixelColor(115, 115), QColor(Qt::black));
        card->viewer(kAxial)->plusButton()->click();
        QCOMPARE(shownNumber(*card, kAxial), 2);
    }

    void failedLoad_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("line");
        QTest::newRow("refused") << Answer::json("{}", 404) << QStringLiteral("❌ 載入切片失敗: 下載失敗: 404");
        QTest::newRow("not an object") << Answer::json("[]") << QStringLiteral("❌ 載入切片失敗: ");
        QTest::newRow("connection reset") << Answer::reset() << QStringLiteral("❌ 載入切片失敗: ");
    }
    void failedLoad()
    {
        QFETCH(Answer, answer);
        QFETCH(QString, line);
        m_server->on("GET", "/ai/slice/all/M01/1", answer);
        const DiagnosticsCapture console;
        auto card = openCard(nullptr, false);
        QTRY_COMPARE(console.lines().size(), 1);
        QVERIFY2(console.lines().first().startsWith(line), qPrintable(console.lines().first()));
        QTest::qWait(50);
        QVERIFY(!card->state().isLoaded());
        for (const QString &plane : {kAxial, kCoronal, kSagittal}) {
            QCOMPARE(shownNumber(*card, plane), -1);
            QVERIFY(card->viewer(plane)->square()->progressLabel()->text().isEmpty()); // no figure stuck for good
        }
        card->viewer(kAxial)->plusButton()->click();
        QCOMPARE(card->state().index(kAxial), 0);
    }

    // The close button hands the card's position to the page; a download finished after it is dropped.
    void closedWhileLoading()
    {
        serve({4, 4, 4, 0, 0, 0}, 300);
        QList<int> closed;
        auto card = openCard(&closed, false);
        card->closeButton()->click();
        QCOMPARE(closed, QList<int>{0});
        QVERIFY(m_server->waitForRequests(1));
        QTest::qWait(600);
        QVERIFY(!card->state().isLoaded());
        QCOMPARE(shownNumber(*card, kAxial), -1);
    }

    // Deleted while the download runs: the answer finds no card, and nothing is printed.
    void deletedWhileLoading()
    {
        serve({4, 4, 4, 0, 0, 0}, 200);
        const DiagnosticsCapture console;
        auto card = openCard(nullptr, false);
        QVERIFY(m_server->waitForRequests(1));
        card.reset();
        QTest::qWait(500);
        QVERIFY(console.lines().isEmpty());
    }

    // Closed while a button is held: the timer stops with the close, and no tick follows.
    void closedWhileHeld()
    {
        serve({40, 0, 0, 0, 0, 0});
        QList<int> closed;
        auto card = openCard(&closed);
        PressHoldButton *plus = card->viewer(kAxial)->plusButton();
        QTest::mousePress(plus, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(card->state().index(kAxial) > 21, 5000);
        card->closeButton()->click(); // as the keyboard would: the mouse still holds plus
        QCOMPARE(closed, QList<int>{0});
        QVERIFY(!card->isAutoStepping());
        const int at = card->state().index(kAxial);
        QTest::qWait(100);
        QCOMPARE(card->state().index(kAxial), at);
        QTest::mouseRelease(plus, Qt::LeftButton);
        QCOMPARE(card->state().index(kAxial), at);
    }

    // Deleted while a button is held (the page discarded): under ASan a late tick would show as a fault.
    void deletedWhileHeld()
    {
        serve({40, 0, 0, 0, 0, 0});
        auto card = openCard();
        QTest::mousePress(card->viewer(kAxial)->plusButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(card->isAutoStepping(), 5000);
        card.reset();
        QTest::qWait(100);
    }
};

QTEST_MAIN(TestSliceViewer)
#include "test_slice_viewer.moc"
