// Streams a 1 GiB sparse file through ApiService::uploadRecord to the in-process fake server and reports what
// arrived, how fast, and how much the process grew meanwhile. The upload must stream from disk: it fails (exit
// status 1) when the resident set grows by 64 MB or more, or when the upload does not succeed.
// As a reference it then sends the same file as the same kind of form with curl to the same server, in the same
// run, and prints the throughput and CPU ratios of the client to curl (skipped when curl is not installed).

#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <sys/resource.h>

using namespace testsupport;

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;
constexpr double kMaxGrowthMb = 64.0;
constexpr double kMb = 1024.0 * 1024.0;

// The resident set of this process in bytes (VmRSS of /proc/self/status); 0 when unknown.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            const QByteArray kb = line.mid(6).trimmed().split(' ').value(0);
            return kb.toLongLong() * 1024;
        }
    }
    return 0;
}

// The upload, with what it throws caught so that QCoro::waitFor can run it on a plain event loop (the polling
// wait of the test helpers sleeps between rounds and would throttle the transfer).
QCoro::Task<Outcome<bool>> upload(QString path)
{
    Outcome<bool> outcome;
    try {
        outcome.value =
            co_await ApiService::uploadRecord(QStringLiteral("20240501"), QStringLiteral("A123456789"), 27, path);
    } catch (const std::exception &error) {
        outcome.error = QString::fromUtf8(error.what());
    }
    co_return outcome;
}

// CPU seconds (user + system) used so far by this process, or by its finished children.
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Reference {
    bool ran = false;
    qint64 received = 0;
    double seconds = 0;
    double cpuSeconds = 0; // curl's own
};

// Sends path with curl as a multipart form to url, while this process's event loop serves the answer.
Reference curlUpload(const QString &curl, const QString &url, const QString &path)
{
    Reference reference;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList arguments = {QStringLiteral("-sS"),
                                   QStringLiteral("-o"),
                                   QStringLiteral("/dev/null"),
                                   QStringLiteral("-H"),
                                   QStringLiteral("Expect:"), // no 100-continue round trip
                                   QStringLiteral("-F"),
                                   QStringLiteral("date=20240501"),
                                   QStringLiteral("-F"),
                                   QStringLiteral("member_id=A123456789"),
                                   QStringLiteral("-F"),
                                   QStringLiteral("file=@") + path + QStringLiteral(";type=application/octet-stream"),
                                   url};
    const double childCpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    process.start(curl, arguments);
    if (!process.waitForStarted())
        return reference;
    loop.exec();
    reference.seconds = double(clock.nsecsElapsed()) / 1e9;
    reference.cpuSeconds = cpuSeconds(RUSAGE_CHILDREN) - childCpuBefore;
    reference.ran = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return reference;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 2;
    }
    const QString path = dir.filePath(QStringLiteral("volume.nii.gz"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(kFileSize)) {
            std::fprintf(stderr, "cannot create the %lld-byte file: %s\n", kFileSize, qPrintable(file.errorString()));
            return 2;
        }
    }

    FakeServer server;
    server.setDiscardBodies(true);
    server.on("POST", "/ai/upload/Record", Answer::text("ok"));
    const BaseUrlScope baseUrl(server.baseUrl());
    installFakeTokenStore(QStringLiteral("bench-token"));

    const qint64 rssBefore = residentBytes();
    qint64 rssPeak = rssBefore;
    int samples = 0;
    QTimer sampler;
    sampler.setInterval(20);
    QObject::connect(&sampler, &QTimer::timeout, [&rssPeak, &samples] {
        rssPeak = std::max(rssPeak, residentBytes());
        ++samples;
    });
    sampler.start();

    // The process's CPU includes the in-process server's reading, as it does for the curl run below.
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    const Outcome<bool> outcome = QCoro::waitFor(upload(path));
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double clientCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    sampler.stop();
    rssPeak = std::max(rssPeak, residentBytes());

    const qint64 received = server.requests().isEmpty() ? 0 : server.requests().constLast().bodySize;
    const double growthMb = double(rssPeak - rssBefore) / kMb;
    const bool uploaded = !outcome.threw() && *outcome.value;

    std::printf("file size:         %lld bytes\n", kFileSize);
    std::printf("server received:   %lld bytes of body in %d request(s)\n", received, server.requestCount());
    std::printf("time:              %.2f s\n", seconds);
    std::printf("throughput:        %.1f MB/s\n", double(received) / kMb / seconds);
    std::printf("RSS before:        %.1f MB\n", double(rssBefore) / kMb);
    std::printf("RSS peak:          %.1f MB (%d samples, 20 ms apart)\n", double(rssPeak) / kMb, samples);
    std::printf("RSS growth:        %.1f MB (limit %.0f MB)\n", growthMb, kMaxGrowthMb);
    std::printf("upload:            %s\n", outcome.threw() ? qPrintable(QStringLiteral("threw: ") + outcome.error)
                                                           : (*outcome.value ? "succeeded" : "failed"));

    std::printf("CPU (client+sink): %.2f s\n", clientCpu);

    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::printf("reference:         skipped (curl not installed)\n");
    } else {
        const double sinkCpuBefore = cpuSeconds(RUSAGE_SELF);
        const Reference reference = curlUpload(curl, server.baseUrl() + QStringLiteral("/ai/upload/Record"), path);
        const double sinkCpu = cpuSeconds(RUSAGE_SELF) - sinkCpuBefore;
        const qint64 curlReceived = server.requests().constLast().bodySize;
        if (!reference.ran || reference.seconds <= 0) {
            std::printf("reference:         curl failed\n");
        } else {
            const double clientRate = double(received) / kMb / seconds;
            const double curlRate = double(curlReceived) / kMb / reference.seconds;
            std::printf("curl:              %lld bytes of body in %.2f s, %.1f MB/s\n", curlReceived, reference.seconds,
                        curlRate);
            std::printf("CPU (curl+sink):   %.2f s (curl %.2f s, sink %.2f s)\n", reference.cpuSeconds + sinkCpu,
                        reference.cpuSeconds, sinkCpu);
            std::printf("throughput ratio:  %.2f (client / curl)\n", clientRate / curlRate);
            std::printf("CPU ratio:         %.2f (client+sink / curl+sink)\n",
                        clientCpu / (reference.cpuSeconds + sinkCpu));
        }
    }

    if (!uploaded || received < kFileSize || growthMb >= kMaxGrowthMb) {
        std::printf("FAIL\n");
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}
