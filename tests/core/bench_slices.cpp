// Opens the slice answer of a real brain (1,164 PNGs, ~26 MB of JSON) as the viewer does, the first time in a
// fresh process, and reports in one run:
//   R      = (answer fully received -> every image decoded and the slice set returned)
//            / (serial QImage decode of the same PNGs from memory, measured in the same run); goal <= 0.75
//   gap    = the longest time the UI thread's 5 ms timer went without ticking during download and preparation;
//            goal < 50 ms
//   memory = the peak growth of the resident set over the open; goal < 130 MB
// The answer is served by the fake server in a child process (this program with --serve), so the server's
// buffers do not count as the client's memory.
//
// Usage: bench_slices [ANSWER.json]   (without a path the answer is built by scripts/make_slice_answer)

#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"
#include "api/slice_download.h"
#include "logic/slice_answer.h"
#include "net/http.h"
#include "runtime/platform.h"
#include "storage/slice_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <exception>

using namespace testsupport;

namespace {

constexpr double kMb = 1024.0 * 1024.0;
const QByteArray kPath = "/ai/slice/all/M01/1";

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

int serve(const QString &answerPath)
{
    QFile file(answerPath);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(answerPath));
        return 2;
    }
    FakeServer server;
    server.on("GET", kPath, Answer::json(file.readAll()));
    std::printf("%s\n", qPrintable(server.baseUrl()));
    std::fflush(stdout);
    return QCoreApplication::exec(); // until the parent ends it
}

struct Open {
    QString error;
    SliceSet slices;
    double receivedMs = 0; // request sent -> answer fully received
    double preparedMs = 0; // answer fully received -> slice set returned
    double downloadGapMs = 0;
    double preparationGapMs = 0;
};

// The steps of ApiService::fetchAndUnzipSlices, timed apart at the moment the answer is complete.
QCoro::Task<Open> openTimed(QUrl url, UiGapProbe *probe)
{
    Open open;
    QElapsedTimer clock;
    clock.start();
    try {
        http::Response response = co_await http::get(url, {}, http::kSliceAnswerCap);
        open.receivedMs = double(clock.nsecsElapsed()) / 1e6;
        open.downloadGapMs = probe->longestGapMs();
        probe->restart();
        if (response.status != 200)
            throw std::runtime_error("status " + std::to_string(response.status));
        QByteArray body = std::move(response.body);
        auto prepared = SliceDownload::prepare(std::move(body), QStringLiteral("M01"), 1);
        open.slices = co_await std::move(prepared);
        open.preparedMs = double(clock.nsecsElapsed()) / 1e6 - open.receivedMs;
        open.preparationGapMs = probe->longestGapMs();
    } catch (const std::exception &error) {
        open.error = QString::fromUtf8(error.what());
    }
    co_return open;
}

QCoro::Task<Open> openWhole()
{
    Open open;
    try {
        open.slices = co_await ApiService::fetchAndUnzipSlices(QStringLiteral("M01"), 1);
    } catch (const std::exception &error) {
        open.error = QString::fromUtf8(error.what());
    }
    co_return open;
}

QString makeAnswer(const QTemporaryDir &dir)
{
    const QString out = dir.filePath(QStringLiteral("answer.json"));
    const QString script = QStringLiteral(MIRANDOLEN_SOURCE_DIR "/scripts/make_slice_answer");
    std::printf("building the answer: %s %s\n", qPrintable(script), qPrintable(out));
    std::fflush(stdout);
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(script, {out});
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    return out;
}

const char *verdict(bool met)
{
    return met ? "meets the goal" : "MISSES the goal";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments[1] == QStringLiteral("--serve"))
        return serve(arguments[2]);

    QTemporaryDir work;
    if (!work.isValid())
        return 2;
    const QString answerPath = arguments.size() > 1 ? arguments[1] : makeAnswer(work);
    if (answerPath.isEmpty() || !QFile::exists(answerPath)) {
        std::fprintf(stderr, "no slice answer\n");
        return 2;
    }

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), answerPath});
    if (!server.waitForReadyRead(60000)) {
        std::fprintf(stderr, "the server did not start\n");
        return 2;
    }
    const QString baseUrl = QString::fromUtf8(server.readLine().trimmed());
    const BaseUrlScope base(baseUrl);
    const QString cache = work.filePath(QStringLiteral("cache"));
    QDir().mkpath(cache);
    platform::setTemporaryDirectoryLookup([cache] { return cache; });

    // The first open, in this fresh process.
    const bool peakReset = resetPeak();
    const qint64 rssBefore = statusBytes("VmRSS");
    Open first;
    double gapMs = 0;
    {
        UiGapProbe probe;
        first = QCoro::waitFor(openTimed(http::joinUrl(baseUrl, QString::fromLatin1(kPath)), &probe));
        gapMs = std::max(first.downloadGapMs, first.preparationGapMs);
    }
    const qint64 rssPeak = peakReset ? statusBytes("VmHWM") : statusBytes("VmRSS");
    const qint64 rssHolding = statusBytes("VmRSS");
    if (!first.error.isEmpty()) {
        std::fprintf(stderr, "the open failed: %s\n", qPrintable(first.error));
        server.kill();
        server.waitForFinished();
        return 1;
    }

    int images = 0, nulls = 0, grey = 0, wide = 0;
    for (const QString &key : SliceSet::viewKeys()) {
        for (const QImage &image : first.slices.images(key)) {
            ++images;
            nulls += image.isNull() ? 1 : 0;
            grey += image.format() == QImage::Format_Grayscale8 ? 1 : 0;
            wide += image.depth() == 32 ? 1 : 0;
        }
    }

    // The reference: the same PNGs decoded one after another with QImage, from memory.
    QFile file(answerPath);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray text = file.readAll();
    QElapsedTimer clock;
    clock.start();
    const SliceAnswer answer = readSliceAnswer(text);
    const double readMs = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    int referenceNulls = 0;
    for (const auto &view : answer.views) {
        for (const QByteArray &png : view)
            referenceNulls += QImage::fromData(png, "PNG").isNull() ? 1 : 0;
    }
    const double referenceMs = double(clock.nsecsElapsed()) / 1e6;

    // The stages apart, on this thread: reading (JSON + Base64, one thread), then writing and decoding (the pool).
    clock.restart();
    const SliceSet stored = SliceStore::saveAndDecode(answer, cache);
    const double storeMs = double(clock.nsecsElapsed()) / 1e6;

    // The operation itself, end to end, once more (folder reused, process warm).
    Open again;
    double againGapMs = 0;
    clock.restart();
    {
        UiGapProbe probe;
        again = QCoro::waitFor(openWhole());
        againGapMs = probe.longestGapMs();
    }
    const double againMs = double(clock.nsecsElapsed()) / 1e6;

    server.kill();
    server.waitForFinished();

    const double ratio = first.preparedMs / referenceMs;
    const double growthMb = double(rssPeak - rssBefore) / kMb;
    std::printf("answer:                 %s (%.1f MB, %d images)\n", qPrintable(answerPath),
                double(QFileInfo(answerPath).size()) / kMb, int(answer.imageCount()));
    std::printf("decoded:                %d images, %d null, %d 8-bit grey, %d 32-bit\n", images, nulls, grey, wide);
    std::printf("download:               %.1f ms (request -> answer fully received)\n", first.receivedMs);
    std::printf("preparation:            %.1f ms (answer received -> all images decoded, set returned)\n",
                first.preparedMs);
    std::printf("reference:              %.1f ms (serial QImage decode from memory, %d null)\n", referenceMs,
                referenceNulls);
    std::printf("stages, warm:           read %.1f ms (JSON + Base64, one thread), write + decode %.1f ms (pool)\n",
                readMs, storeMs);
    std::printf("R:                      %.2f (goal <= 0.75: %s)\n", ratio, verdict(ratio <= 0.75));
    std::printf("longest UI gap:         %.1f ms during download and preparation (goal < 50 ms: %s)\n", gapMs,
                verdict(gapMs < 50));
    std::printf("                        %.1f ms during the download, %.1f ms during the preparation\n",
                first.downloadGapMs, first.preparationGapMs);
    std::printf("RSS before:             %.1f MB\n", double(rssBefore) / kMb);
    std::printf("RSS peak growth:        %.1f MB (%s; goal < 130 MB: %s)\n", growthMb,
                peakReset ? "VmHWM after a reset" : "VmRSS after, the peak unknown", verdict(growthMb < 130));
    std::printf("RSS growth, set held:   %.1f MB\n", double(rssHolding - rssBefore) / kMb);
    std::printf("second open, whole:     %.1f ms, longest UI gap %.1f ms%s\n", againMs, againGapMs,
                again.error.isEmpty() ? "" : qPrintable(QStringLiteral(" (failed: ") + again.error + u')'));
    std::printf("threads in the pool:    %d\n", QThreadPool::globalInstance()->maxThreadCount());
    return 0;
}
