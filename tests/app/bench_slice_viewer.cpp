// Holds the plus button of the axial plane of a viewer card showing a real brain, so that the card auto-steps at
// 50 slices a second from the middle to the last slice, then holds minus back to the first. It does so first on
// the card's 230-pixel square with the heat-maps on (the reference), then on the plain slices as they come and
// with brightness and contrast changed (drawn through the grey-level table), then on the plane opened large in a
// window of 1600 x 900 and of 2560 x 1440, as a whole and zoomed 4x around its centre, and reports for each run,
// with its ratios to the reference:
//   frame  = the card's step (its timer's event) plus the repaint that follows (the window's update request):
//            worst, 99th percentile and median, in wall time (goal: worst under 5 ms) and in the UI thread's CPU
//            time (the same without the time other processes took the core, for a busy machine)
//   blank  = repaints of the plane that showed no image; goal: none
//   late   = steps that came more than 30 ms after the one before (the timer's interval is 20 ms), as a check
//            that the figures come from a steady 50 Hz run
//
// Usage: bench_slice_viewer [ANSWER.json]   (without a path the answer is built by scripts/make_slice_answer)
// Runs on the platform of the environment (xvfb-run for a real X server; QT_QPA_PLATFORM=offscreen otherwise).

#include "fake_server.h"
#include "test_support.h"

#include "cards/brain_viewer_card.h"
#include "logic/slice_display.h"
#include "my_app.h"
#include "runtime/platform.h"
#include "ui/press_hold_button.h"
#include "widgets/enlarged_plane_view.h"
#include "widgets/slice_viewer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace testsupport;

namespace {

// Times what the bench watches as the events pass through the application.
class TimedApp final : public QApplication {
public:
    using QApplication::QApplication;

    QObject *window = nullptr;
    const SliceSquare *square = nullptr;
    bool recording = false;
    std::vector<double> stepMs, frameMs, frameCpuMs;
    int blank = 0, paints = 0;

    void reset()
    {
        stepMs.clear();
        frameMs.clear();
        frameCpuMs.clear();
        blank = paints = 0;
        m_pendingStepMs = m_pendingStepCpuMs = 0;
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!recording)
            return QApplication::notify(receiver, event);
        const QEvent::Type type = event->type();
        if (type == QEvent::Paint && receiver == square) {
            ++paints;
            if (!square->image() || square->image()->isNull())
                ++blank;
        }
        if (type != QEvent::Timer && !(type == QEvent::UpdateRequest && receiver == window))
            return QApplication::notify(receiver, event);
        QElapsedTimer clock;
        clock.start();
        const double cpuBefore = threadCpuMs();
        const bool handled = QApplication::notify(receiver, event);
        const double ms = double(clock.nsecsElapsed()) / 1e6, cpuMs = threadCpuMs() - cpuBefore;
        if (type == QEvent::Timer) {
            m_pendingStepMs = std::max(m_pendingStepMs, ms);
            m_pendingStepCpuMs = std::max(m_pendingStepCpuMs, cpuMs);
        } else {
            stepMs.push_back(m_pendingStepMs);
            frameMs.push_back(m_pendingStepMs + ms);
            frameCpuMs.push_back(m_pendingStepCpuMs + cpuMs);
            m_pendingStepMs = m_pendingStepCpuMs = 0;
        }
        return handled;
    }

private:
    // CPU time of this thread: what a frame costs, without the time other processes had the core.
    static double threadCpuMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }

    double m_pendingStepMs = 0, m_pendingStepCpuMs = 0;
};

QString makeAnswer(const QTemporaryDir &dir)
{
    const QString out = dir.filePath(QStringLiteral("answer.json"));
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(MIRANDOLEN_SOURCE_DIR "/scripts/make_slice_answer"), {out});
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    return out;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

RecordModel record()
{
    RecordModel model;
    model.year = QStringLiteral("2024");
    model.month = QStringLiteral("03");
    model.day = QStringLiteral("15");
    return model;
}

// Holds button until the plane's index stops at stopAt; answers how many steps the timer made late.
int hold(PressHoldButton *button, const BrainViewerCard &card, int stopAt)
{
    QTest::mousePress(button, Qt::LeftButton);
    QElapsedTimer clock;
    clock.start();
    int late = 0, last = card.state().index(QStringLiteral("axial"));
    qint64 lastChange = -1; // the first step comes after the press-and-hold delay
    while (card.state().index(QStringLiteral("axial")) != stopAt && clock.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const int now = card.state().index(QStringLiteral("axial"));
        if (now != last) {
            if (lastChange >= 0 && clock.elapsed() - lastChange > 30)
                ++late;
            last = now;
            lastChange = clock.elapsed();
        }
    }
    QTest::mouseRelease(button, Qt::LeftButton);
    return late;
}

} // namespace

int main(int argc, char **argv)
{
    TimedApp app(argc, argv);
    MyApp::configure(app);
    QTemporaryDir work;
    const QStringList arguments = app.arguments();
    const QString answerPath = arguments.size() > 1 ? arguments[1] : makeAnswer(work);
    QFile file(answerPath);
    if (answerPath.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no slice answer\n");
        return 2;
    }
    FakeServer server;
    server.on("GET", "/ai/slice/all/M01/1", Answer::json(file.readAll()));
    const BaseUrlScope base(server.baseUrl());
    const QString cache = work.filePath(QStringLiteral("cache"));
    QDir().mkpath(cache);
    platform::setTemporaryDirectoryLookup([cache] { return cache; });

    BrainViewerCard card(QStringLiteral("M01"), record(), 0, [](int) {});
    card.resize(card.sizeHint());
    card.show();
    if (!QTest::qWaitForWindowExposed(&card) || !QTest::qWaitFor([&card] { return card.state().isLoaded(); }, 60000)) {
        std::fprintf(stderr, "the card did not load\n");
        return 1;
    }
    QTest::qWait(200);

    const int count = card.state().count(QStringLiteral("axial"));
    std::printf("platform:               %s\n", qPrintable(QGuiApplication::platformName()));
    std::printf("axial slices:           %d, stepped middle -> %d -> 0, each run\n", count, count - 1);

    const logic::GreyAdjust changed{20, 30};
    struct Run {
        const char *name;
        QSize window; // empty: the card as it stands
        bool heatMaps;
        logic::GreyAdjust adjust;
        double zoom; // of the enlarged plane, around its centre
    };
    const Run runs[] = {
        {"card, 230 px square, heat-maps (reference)", QSize(), true, {}, 1},
        {"card, plain slices", QSize(), false, {}, 1},
        {"card, plain slices, brightness +20 contrast +30", QSize(), false, changed, 1},
        {"enlarged, 1600 x 900 window, heat-maps", QSize(1600, 900), true, {}, 1},
        {"enlarged, 1600 x 900 window, heat-maps, zoomed 4x", QSize(1600, 900), true, {}, 4},
        {"enlarged, 1600 x 900 window, plain, contrast changed, zoomed 4x", QSize(1600, 900), false, changed, 4},
        {"enlarged, 2560 x 1440 window, heat-maps", QSize(2560, 1440), true, {}, 1},
        {"enlarged, 2560 x 1440 window, plain, contrast changed, zoomed 4x", QSize(2560, 1440), false, changed, 4},
    };
    double referenceWorst = 0, referenceMedian = 0;
    for (const Run &run : runs) {
        card.heatMapSwitch()->setChecked(run.heatMaps);
        card.setGreyAdjust(run.adjust);
        SliceViewer *plane = card.viewer(QStringLiteral("axial"));
        if (run.window.isValid()) {
            card.resize(run.window);
            card.enlargePlane(QStringLiteral("axial"));
            plane = card.enlargedView()->viewer();
            plane->square()->setZoom({run.zoom, QPointF(0.5, 0.5)});
        }
        // Back to the middle, settled, before the hold.
        QTest::keyClick(plane->square(), Qt::Key_Home);
        for (int i = 0; i < count / 2; ++i)
            QTest::keyClick(plane->square(), Qt::Key_Down);
        QTest::qWait(300);

        app.reset();
        app.window = &card;
        app.square = plane->square();
        app.recording = true;
        const int lateUp = hold(plane->plusButton(), card, count - 1);
        const int lateDown = hold(plane->minusButton(), card, 0);
        app.recording = false;

        const double worst = percentile(app.frameMs, 1.0), median = percentile(app.frameMs, 0.5);
        std::printf("\n-- %s: square %d x %d logical px, device pixel ratio %.2f, zoom %.1f\n", run.name,
                    plane->square()->width(), plane->square()->height(), plane->square()->devicePixelRatioF(),
                    plane->square()->zoom().zoom);
        std::printf("frames:                 %zu (repaints of the plane: %d)\n", app.frameMs.size(), app.paints);
        std::printf("frame time:             worst %.2f ms, p99 %.2f ms, median %.2f ms (goal: worst < 5 ms: %s)\n",
                    worst, percentile(app.frameMs, 0.99), median, worst < 5 ? "meets the goal" : "MISSES the goal");
        std::printf("frame CPU time:         worst %.2f ms, p99 %.2f ms, median %.2f ms (the UI thread's own time)\n",
                    percentile(app.frameCpuMs, 1.0), percentile(app.frameCpuMs, 0.99), percentile(app.frameCpuMs, 0.5));
        std::printf("  of which the step:    worst %.2f ms\n", percentile(app.stepMs, 1.0));
        std::printf("blank frames:           %d (goal: none: %s)\n", app.blank,
                    app.blank == 0 ? "meets the goal" : "MISSES");
        std::printf("late steps (> 30 ms):   %d\n", lateUp + lateDown);
        if (&run == &runs[0]) {
            referenceWorst = worst;
            referenceMedian = median;
        } else if (referenceWorst > 0 && referenceMedian > 0) {
            std::printf("ratio to the reference: worst x%.2f, median x%.2f\n", worst / referenceWorst,
                        median / referenceMedian);
        }
        card.closeEnlargedPlane();
        QTest::qWait(100);
    }
    return 0;
}
