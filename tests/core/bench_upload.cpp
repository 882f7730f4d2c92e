// Streams a 1 GiB sparse file through ApiService::uploadRecord to the in-process fake server and reports what
// arrived, how fast, and how much the process grew meanwhile. The upload must stream from disk: it fails (exit
// status 1) when the resident set grows by 64 MB or more, or when the upload does not succeed.

#include "fake_server.h"
#include "test_support.h"

#include "api/api_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>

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

    QElapsedTimer clock;
    clock.start();
    const Outcome<bool> outcome = QCoro::waitFor(upload(path));
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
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

    if (!uploaded || received < kFileSize || growthMb >= kMaxGrowthMb) {
        std::printf("FAIL\n");
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}
