// Converts a 1 mm brain series of 180 slices of 256 x 256, uncompressed and in JPEG 2000, as the upload form
// does (`mirandolen --convert ... --progress` in a child process, awaited by the UI thread), and with dcm2niix
// in the same run; reports for each:
//   R      = the client's time / dcm2niix's time (best of three each); goal <= 1.0
//   gap    = the longest time the UI thread's 5 ms timer went without ticking while the client converted;
//            goal <= 16 ms
//   memory = the converting process's peak resident set / the volume's size; goal <= 3
// and, for reference, the same conversion in this process on the thread pool (time and peak growth).
// The series are written first by tests/dicom/make_series.py --bench (not timed).
//
// Usage: bench_dicom [SHARED_DATA_DIR]

#include "test_support.h"

#include "dicom/dicom_series.h"
#include "runtime/async.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <QCoroProcess>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace testsupport;

namespace {

constexpr double kMb = 1024.0 * 1024.0;
constexpr double kVolumeBytes = 256.0 * 256.0 * 180.0 * 2.0;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when unknown.
qint64 statusBytes(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// Makes VmHWM start again from the present resident set (Linux 4.0 and later).
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

QCoro::Task<QString> convertAwaited(QString input, QString output)
{
    auto work = [input, output]() -> QString {
        try {
            dicom::convertToNifti(input, output);
            return {};
        } catch (const dicom::Refused &refused) {
            return refused.message();
        }
    };
    const QString error = co_await async::onThreadPool(std::move(work));
    co_return error;
}

struct Client {
    double seconds = 1e9;
    double gapMs = 0;
    double memoryRatio = 0;
};

QCoro::Task<int> convertInChild(QString input, QString output)
{
    QProcess process;
    process.start(QStringLiteral(MIRANDOLEN_PROGRAM),
                  {QStringLiteral("--convert"), input, output, QStringLiteral("--progress")});
    const bool started = co_await qCoro(process).waitForStarted();
    const bool finished = started && co_await qCoro(process).waitForFinished(-1);
    co_return finished &&process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The peak resident set of one `mirandolen --convert` run, in bytes, read from that child's own resource use
// (RUSAGE_CHILDREN would be the largest of every child so far, the series writer among them); -1 on failure.
double childPeakBytes(const QString &input, const QString &output)
{
    const QByteArray program = QByteArrayLiteral(MIRANDOLEN_PROGRAM);
    const QByteArray in = QFile::encodeName(input);
    const QByteArray out = QFile::encodeName(output);
    char convert[] = "--convert";
    char *arguments[] = {const_cast<char *>(program.constData()), convert, const_cast<char *>(in.constData()),
                         const_cast<char *>(out.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.constData(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(usage.ru_maxrss) * 1024.0;
}

// As the form does.
Client runChild(const QString &folder, const QString &output)
{
    Client best;
    const QString first = QDir(folder).entryList(QDir::Files, QDir::Name).value(0);
    for (int run = 0; run < 3; ++run) {
        UiGapProbe probe;
        QElapsedTimer clock;
        clock.start();
        const int code = QCoro::waitFor(convertInChild(QDir(folder).filePath(first), output));
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (code != 0) {
            std::fprintf(stderr, "mirandolen --convert failed (%d)\n", code);
            std::exit(1);
        }
        best.seconds = std::min(best.seconds, seconds);
        best.gapMs = std::max(best.gapMs, probe.longestGapMs());
    }
    const double peak = childPeakBytes(QDir(folder).filePath(first), output);
    if (peak < 0) {
        std::fprintf(stderr, "mirandolen --convert failed while its memory was measured\n");
        std::exit(1);
    }
    best.memoryRatio = peak / kVolumeBytes;
    return best;
}

Client runClient(const QString &folder, const QString &output)
{
    Client best;
    const QString first = QDir(folder).entryList(QDir::Files, QDir::Name).value(0);
    for (int run = 0; run < 3; ++run) {
        const bool peakReset = resetPeak();
        const qint64 before = statusBytes("VmRSS");
        UiGapProbe probe;
        QElapsedTimer clock;
        clock.start();
        const QString error = QCoro::waitFor(convertAwaited(QDir(folder).filePath(first), output));
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (!error.isEmpty()) {
            std::fprintf(stderr, "the conversion failed: %s\n", qPrintable(error));
            std::exit(1);
        }
        const qint64 peak = peakReset ? statusBytes("VmHWM") : statusBytes("VmRSS");
        best.seconds = std::min(best.seconds, seconds);
        best.gapMs = std::max(best.gapMs, probe.longestGapMs());
        best.memoryRatio = std::max(best.memoryRatio, double(peak - before) / kVolumeBytes);
    }
    return best;
}

double runDcm2niix(const QString &folder, const QString &outputFolder)
{
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        QDir(outputFolder).removeRecursively();
        QDir().mkpath(outputFolder);
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        process.start(QStringLiteral("dcm2niix"),
                      {QStringLiteral("-z"), QStringLiteral("y"), QStringLiteral("-b"), QStringLiteral("n"),
                       QStringLiteral("-f"), QStringLiteral("ref"), QStringLiteral("-o"), outputFolder, folder});
        if (!process.waitForFinished(120000) || process.exitCode() != 0) {
            std::fprintf(stderr, "dcm2niix failed\n");
            std::exit(1);
        }
        best = std::min(best, clock.nsecsElapsed() / 1e9);
    }
    return best;
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString shared = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QStringLiteral(MIRANDOLEN_SOURCE_DIR) + QStringLiteral("/../shared/data");
    QTemporaryDir dir;
    std::printf("writing the series (not timed)...\n");
    std::fflush(stdout);
    const int made =
        QProcess::execute(QStringLiteral(MIRANDOLEN_TEST_PYTHON),
                          {QStringLiteral(MIRANDOLEN_SOURCE_DIR) + QStringLiteral("/tests/dicom/make_series.py"),
                           QStringLiteral("--bench"), dir.filePath(QStringLiteral("series")), shared});
    if (made != 0) {
        std::fprintf(stderr, "make_series.py --bench failed\n");
        return 1;
    }
    std::printf("bench_dicom: 256 x 256 x 180 slices, 16 bits (%.1f MB of voxels), best of 3 runs each\n",
                kVolumeBytes / kMb);
    for (const char *kind : {"plain", "j2k"}) {
        const QString folder = dir.filePath(QStringLiteral("series/") + QLatin1String(kind));
        const Client child = runChild(folder, dir.filePath(QStringLiteral("child.nii.gz")));
        const Client inProcess = runClient(folder, dir.filePath(QStringLiteral("client.nii.gz")));
        const double reference = runDcm2niix(folder, dir.filePath(QStringLiteral("dcm2niix")));
        const double ratio = child.seconds / reference;
        std::printf("%-6s client %.3f s, dcm2niix %.3f s, R = %.2f (goal <= 1.0: %s); UI gap %.1f ms (goal <= 16: "
                    "%s); converter's peak memory %.2f x the volume (goal <= 3: %s)\n",
                    kind, child.seconds, reference, ratio, verdict(ratio <= 1.0), child.gapMs,
                    verdict(child.gapMs <= 16.0), child.memoryRatio, verdict(child.memoryRatio <= 3.0));
        std::printf("%-6s reference: in this process on the thread pool %.3f s (R = %.2f), UI gap %.1f ms, peak "
                    "growth %.2f x the volume\n",
                    kind, inProcess.seconds, inProcess.seconds / reference, inProcess.gapMs, inProcess.memoryRatio);
    }
    return 0;
}
