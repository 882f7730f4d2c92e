// Builds the manager's member list page against a loopback server answering N members (100, 1,000 and 5,000 by
// default), each run in a fresh process, and reports for each N:
//   shown   = the roster's answer read -> the first cards painted; goal <= 300 ms at 5,000
//   idle    = CPU used by the client over the 10 s after that, in % of one core; goal < 1 %
//   memory  = growth of the resident set from before the page to the end of those 10 s; goal < 40 MB
//   gap     = the longest time the UI thread's 5 ms timer went without ticking while the list is scrolled from
//             top to bottom a page every 16 ms; goal <= 16 ms. Printed beside it: the 99th percentile, and the
//             most CPU the UI thread itself used between two ticks (a long gap with little CPU is the machine's
//             other load, not the client's work), and the UI thread's CPU per page scrolled
//   at rest  = the same gap over the 1.5 s after the scroll, while the pictures in view are fetched and drawn
//   not the client's = both gaps less the time the UI thread's processor was not running at all (on a virtual
//             machine the host takes processors away for milliseconds and the guest charges that time to the
//             running thread as CPU time; real-time watch threads, one per processor, see it) and less the time
//             the thread waited, ready, while other programs held both processors (schedstat). The gap goal is
//             judged on this figure when it can be had (root or CAP_SYS_NICE), else on the wall time
//   asked   = the members whose picture was asked for, of N
// The reference, measured in the same process first: the idle CPU of a bare window shown for the same 10 s.
// The server (the fake server of the tests) runs in a child process, so its work does not count as the client's.
//
// Usage: bench_member_list [N...]     (QT_QPA_PLATFORM defaults to offscreen)

#include "fake_server.h"
#include "test_support.h"

#include "cards/member_card.h"
#include "my_app.h"
#include "widgets/member_list_view.h"
#include "widgets/member_list_widget.h"
#include "widgets/member_pictures.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTimer>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

constexpr double kMb = 1024.0 * 1024.0;
constexpr int kIdleMs = 10000;
const QSize kPage(1028, 844); // the page column of the 1600 x 900 window

qint64 rssBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// CPU in % of one core over ms of an idle event loop (a plain loop: QTest::qWait polls and costs CPU itself).
double idleCpuPercent(int ms)
{
    const double before = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (cpuSeconds() - before) / (double(clock.elapsed()) / 1000.0);
}

// The time the calling thread has waited for a processor while ready to run (the second figure of schedstat).
qint64 queuedNs()
{
    std::FILE *file = std::fopen("/proc/thread-self/schedstat", "r");
    if (!file)
        return 0;
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    const int read = std::fscanf(file, "%llu %llu", &running, &waiting);
    std::fclose(file);
    return read == 2 ? qint64(waiting) : 0;
}

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Times when a processor did not run this machine at all: on a virtual machine the host may take a processor
// away for milliseconds, and the guest charges that time to whichever thread was running, as CPU time. One
// real-time thread per processor, pinned there, wakes every millisecond; waking late by more than half a
// millisecond means its processor was not running. Without the right to real-time scheduling the threads would
// also wait behind our own work, so nothing is then told apart (available() is false).
class HostStallWatch final {
public:
    struct Stall {
        qint64 from;
        qint64 to;
    };

    HostStallWatch()
    {
        const int cpus = int(std::thread::hardware_concurrency());
        m_stalls.resize(cpus);
        m_started.reserve(cpus); // no reallocation while threads hold references
        m_realTime = true;
        for (int cpu = 0; cpu < cpus; ++cpu) {
            // The promise lives as long as the watch: set_value may still be returning when get() wakes.
            std::promise<bool> &started = m_started.emplace_back();
            std::future<bool> ready = started.get_future();
            m_threads.emplace_back([this, cpu, &started] { watch(cpu, started); });
            m_realTime = ready.get() && m_realTime;
        }
    }
    ~HostStallWatch()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }
    bool available() const { return m_realTime; }
    // The stalled time of the processor cpu within [from, to].
    qint64 stalledNs(int cpu, qint64 from, qint64 to) const
    {
        if (cpu < 0 || cpu >= int(m_stalls.size()))
            return 0;
        const std::lock_guard lock(m_mutex);
        qint64 total = 0;
        for (const Stall &stall : m_stalls[cpu])
            total += qMax<qint64>(0, qMin(to, stall.to) - qMax(from, stall.from));
        return total;
    }

private:
    void watch(int cpu, std::promise<bool> &started)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        const sched_param priority{1};
        const bool pinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
        started.set_value(pinned && pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0);
        qint64 next = monotonicNs() + 1000000;
        while (!m_stop) {
            const timespec at{time_t(next / 1000000000), long(next % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            const qint64 now = monotonicNs();
            if (now - next > 500000) {
                const std::lock_guard lock(m_mutex);
                m_stalls[cpu].push_back({next, now});
            }
            next = now + 1000000;
        }
    }

    std::vector<std::promise<bool>> m_started;
    std::vector<std::thread> m_threads;
    mutable std::mutex m_mutex;
    std::vector<std::vector<Stall>> m_stalls;
    std::atomic<bool> m_stop = false;
    bool m_realTime = false;
};

// The UI thread's pauses: a 5 ms timer's ticks, the wall time between two ticks and the UI thread's own CPU time
// in it. On a shared machine a long wall gap with little CPU is the thread waiting for a core, not our work. With
// a HostStallWatch, each gap is also taken less the time not the client's: the time its processor was away (the
// processor at either end of the gap, whichever lost less: the thread may have moved) and the time the thread
// waited for a processor while other programs had both.
class GapRecorder final {
public:
    explicit GapRecorder(const HostStallWatch *host = nullptr) : m_host(host)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_lastNs = monotonicNs();
        m_lastCpuId = sched_getcpu();
        m_lastCpu = threadCpuMs();
        m_lastQueued = queuedNs();
        m_timer.start();
    }
    void tick()
    {
        const qint64 now = monotonicNs();
        const int cpuId = sched_getcpu();
        const double cpu = threadCpuMs();
        const qint64 queued = queuedNs();
        const double wall = double(now - m_lastNs) / 1e6;
        m_wall.append(wall);
        m_cpu.append(cpu - m_lastCpu);
        if (m_host && m_host->available()) {
            const qint64 away =
                qMin(m_host->stalledNs(m_lastCpuId, m_lastNs, now), m_host->stalledNs(cpuId, m_lastNs, now));
            m_present.append(wall - double(away + queued - m_lastQueued) / 1e6);
        }
        m_lastNs = now;
        m_lastQueued = queued;
        m_lastCpuId = cpuId;
        m_lastCpu = cpu;
    }
    static double longest(const QList<double> &values)
    {
        return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    double longestWall() const { return longest(m_wall); }
    double longestCpu() const { return longest(m_cpu); }
    // The longest gap less the time not the client's; negative when that cannot be told.
    double longestPresent() const { return m_present.isEmpty() ? -1 : longest(m_present); }
    double percentileWall(double p) const
    {
        QList<double> sorted = m_wall;
        std::sort(sorted.begin(), sorted.end());
        return sorted.isEmpty() ? 0 : sorted.at(qMin(sorted.size() - 1, qsizetype(p * double(sorted.size()))));
    }
    qsizetype over(double ms) const
    {
        return std::count_if(m_wall.begin(), m_wall.end(), [ms](double w) { return w > ms; });
    }
    qsizetype ticks() const { return m_wall.size(); }

private:
    const HostStallWatch *m_host;
    QTimer m_timer;
    qint64 m_lastNs = 0;
    int m_lastCpuId = -1;
    double m_lastCpu = 0;
    qint64 m_lastQueued = 0;
    QList<double> m_wall;
    QList<double> m_cpu;
    QList<double> m_present;
};

QByteArray roster(int count)
{
    QByteArray json = "[";
    for (int i = 0; i < count; ++i) {
        if (i)
            json += ',';
        json += QStringLiteral(R"({"id":"M%1","sex":"%2","name":"成員%1號","birthdate":"19%3%4%5","record_count":%6})")
                    .arg(i, 5, 10, QLatin1Char('0'))
                    .arg(i % 2 ? QStringLiteral("女") : QStringLiteral("男"))
                    .arg(40 + i % 50)
                    .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                    .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                    .arg(i % 7)
                    .toUtf8();
    }
    return json + "]";
}

QByteArray portrait()
{
    QImage image(400, 400, QImage::Format_RGB32); // a camera-sized picture, as a server would keep
    image.fill(QColor(0x3E, 0x7C, 0x74));
    QPainter painter(&image);
    painter.setBrush(QColor(0x6E, 0xC4, 0xB8));
    painter.drawEllipse(QPointF(200, 150), 80, 80);
    painter.drawEllipse(QRectF(70, 260, 260, 240));
    painter.end();
    return pngOf(image);
}

int serve(int count)
{
    FakeServer server;
    server.on("POST", "/manager/MemberList", Answer::json(roster(count)));
    const QByteArray picture = portrait();
    for (int i = 0; i < count; ++i) {
        const QByteArray path = "/member/Profile/M" + QByteArray::number(i).rightJustified(5, '0');
        server.on("GET", path, Answer::text(picture, 200, "image/png"));
    }
    std::printf("%s\n", qPrintable(server.baseUrl()));
    std::fflush(stdout);
    return QCoreApplication::exec(); // until the parent ends it
}

int measure(int count)
{
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), QString::number(count)});
    if (!server.waitForReadyRead(60000)) {
        std::fprintf(stderr, "the server did not start\n");
        return 2;
    }
    const BaseUrlScope base(QString::fromUtf8(server.readLine().trimmed()));
    installFakeTokenStore(QStringLiteral("manager-token"));

    // The reference: a bare window of the page's size, idle. Also loads fonts and styles before the page.
    double bareCpu = 0;
    {
        QWidget bare;
        bare.resize(kPage);
        bare.show();
        if (!QTest::qWaitForWindowExposed(&bare))
            std::fprintf(stderr, "the bare window was not exposed\n");
        bareCpu = idleCpuPercent(kIdleMs);
    }

    // The window is on screen before the page starts its request, so nothing waits on it after the answer.
    const qint64 rssBefore = rssBytes();
    QWidget window;
    window.resize(kPage);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::fprintf(stderr, "the window was not exposed\n");
    QElapsedTimer clock;
    clock.start();
    double answeredMs = -1;
    double shownMs = -1;
    auto *page = new MemberListWidget({}, &window);
    page->resize(kPage);
    QObject::connect(page, &MemberListWidget::answered, page, [&] { answeredMs = double(clock.nsecsElapsed()) / 1e6; });
    page->show();

    // Shown: the event loop is back after the first paint of a card.
    struct PaintWatch final : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && qobject_cast<MemberCard *>(watched) && onPaint) {
                onPaint();
                onPaint = nullptr;
            }
            return false;
        }
    } watch;
    QEventLoop shown;
    watch.onPaint = [&] {
        QTimer::singleShot(0, [&] {
            shownMs = double(clock.nsecsElapsed()) / 1e6;
            shown.quit();
        });
    };
    qApp->installEventFilter(&watch);
    // A plain loop: QTest::qWaitFor sleeps between turns, which would delay what is measured.
    QTimer::singleShot(120000, &shown, &QEventLoop::quit);
    if (shownMs < 0)
        shown.exec();
    if (shownMs < 0) {
        std::fprintf(stderr, "the list was not shown\n");
        return 1;
    }
    qApp->removeEventFilter(&watch);
    const double idleCpu = idleCpuPercent(kIdleMs);
    const qint64 rssAfter = rssBytes();
    const int askedIdle = page->pictures()->asked();

    // Top to bottom, a page every 16 ms, with the probe on the UI thread.
    MemberListView *view = page->listView();
    QScrollBar *bar = view->verticalScrollBar();
    double gapMs = 0;
    double gapCpuMs = 0;
    double gapP99 = 0;
    qsizetype over16 = 0;
    qsizetype ticks = 0;
    QElapsedTimer scrollClock;
    double stepCpuMs = 0;
    double gapPresentMs = -1;
    // Watching from here: the idle figure above must not carry its wake-ups.
    std::optional<HostStallWatch> host;
    host.emplace();
    {
        GapRecorder probe(&*host);
        QTimer stepper;
        stepper.setInterval(16);
        // A plain event loop: QTest::qWait and qWaitFor sleep between turns, which would show as gaps.
        QEventLoop loop;
        QObject::connect(&stepper, &QTimer::timeout, [bar, &loop] {
            if (bar->value() >= bar->maximum())
                loop.quit();
            bar->setValue(bar->value() + bar->pageStep());
        });
        scrollClock.start();
        const double cpuBefore = threadCpuMs();
        stepper.start();
        loop.exec();
        stepper.stop();
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        stepCpuMs = (threadCpuMs() - cpuBefore) / qMax(1, bar->maximum() / qMax(1, bar->pageStep()));
        gapMs = probe.longestWall();
        gapCpuMs = probe.longestCpu();
        gapPresentMs = probe.longestPresent();
        gapP99 = probe.percentileWall(0.99);
        over16 = probe.over(16);
        ticks = probe.ticks();
    }
    const double scrollS = double(scrollClock.elapsed()) / 1000.0;

    // At rest at the bottom: the pictures now in view are asked for, arrive and are drawn, with the probe on.
    double settleGapMs = 0;
    double settleCpuMs = 0;
    double settlePresentMs = -1;
    int arrived = 0;
    {
        GapRecorder probe(&*host);
        const QMetaObject::Connection counting =
            QObject::connect(page->pictures(), &MemberPictures::pictureReady, [&arrived] { ++arrived; });
        QEventLoop loop;
        QTimer::singleShot(1500, &loop, &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(counting);
        settleGapMs = probe.longestWall();
        settleCpuMs = probe.longestCpu();
        settlePresentMs = probe.longestPresent();
    }
    host.reset();
    const int asked = page->pictures()->asked();

    std::printf("%6d members: shown %.0f ms after the answer (answer read at %.0f ms), idle CPU %.2f %% of a core "
                "(bare window %.2f %%), memory +%.1f MB\n",
                count, shownMs - answeredMs, answeredMs, idleCpu, bareCpu, double(rssAfter - rssBefore) / kMb);
    const auto present = [](double ms) {
        return ms < 0 ? QStringLiteral("cannot be told without real-time scheduling")
                      : QStringLiteral("%1 ms").arg(ms, 0, 'f', 1);
    };
    std::printf("        scroll top to bottom, %d pages in %.1f s: longest UI gap %.1f ms (99th percentile %.1f ms, "
                "%lld of %lld gaps over 16 ms), most UI-thread CPU in one gap %.1f ms, UI-thread CPU per page "
                "%.2f ms; pictures asked: %d in view at rest, %d after the scroll\n",
                view->rowCount() > 0 ? bar->maximum() / qMax(1, bar->pageStep()) : 0, scrollS, gapMs, gapP99,
                static_cast<long long>(over16), static_cast<long long>(ticks), gapCpuMs, stepCpuMs, askedIdle, asked);
    std::printf("        at rest after the scroll, 1.5 s: %d pictures arrived, longest UI gap %.1f ms, most UI-thread "
                "CPU in one gap %.1f ms\n",
                arrived, settleGapMs, settleCpuMs);
    std::printf("        longest UI gap less the time not the client's (host stalls, other programs on both cores): "
                "scrolling %s, at rest %s\n",
                qPrintable(present(gapPresentMs)), qPrintable(present(settlePresentMs)));
    const double judged = gapPresentMs < 0 ? qMax(gapMs, settleGapMs) : qMax(gapPresentMs, settlePresentMs);
    std::printf("        goals: shown <= 300 ms %s, idle < 1 %% %s, memory < 40 MB %s, gap <= 16 ms %s (%s)\n",
                shownMs - answeredMs <= 300 ? "met" : "MISSED", idleCpu < 1.0 ? "met" : "MISSED",
                double(rssAfter - rssBefore) / kMb < 40 ? "met" : "MISSED", judged <= 16 ? "met" : "MISSED",
                gapPresentMs < 0 ? "wall time" : "wall time less the time not the client's");
    std::fflush(stdout);
    server.kill();
    server.waitForFinished();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments[1] == QStringLiteral("--serve"))
        return serve(arguments[2].toInt());
    MyApp::configure(app);
    if (arguments.size() == 3 && arguments[1] == QStringLiteral("--measure"))
        return measure(arguments[2].toInt());

    QList<int> counts;
    for (int i = 1; i < arguments.size(); ++i)
        counts.append(arguments[i].toInt());
    if (counts.isEmpty())
        counts = {100, 1000, 5000};
    std::printf("%s %s\n", qPrintable(arguments[0]), qPrintable(QStringList(arguments.mid(1)).join(QLatin1Char(' '))));
    int status = 0;
    for (int count : counts) {
        // Each size in a fresh process, so one run's memory does not flatter the next.
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure"), QString::number(count)});
        run.waitForFinished(-1);
        status |= run.exitCode();
    }
    return status;
}
