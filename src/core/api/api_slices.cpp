#include "api/api_service.h"
#include "api/slice_download.h"
#include "net/http.h"
#include "net/wire.h"
#include "runtime/async.h"
#include "storage/slice_cache.h"
#include "storage/slice_store.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>

namespace {

[[noreturn]] void fail(const QString &what)
{
    throw std::runtime_error(what.toStdString());
}

// Read whole (JSON and Base64) on the pool: a bad answer fails here, before any folder or file exists. The body
// is moved in and dropped once read, so its text and the decoded bytes are not held longer than needed.
QCoro::Task<SliceAnswer> readAnswer(QByteArray body)
{
    auto read = [body = std::move(body)]() mutable {
        SliceAnswer answer;
        {
            const QByteArray text = std::move(body);
            answer = SliceStore::readAnswer(text);
        }
#ifdef __GLIBC__
        // The network thread's buffers of the download are free by now but stay with the process in that
        // thread's heap; handing them back before the images take ~110 MB keeps the peak that much lower.
        malloc_trim(0);
#endif
        return answer;
    };
    // Built before the co_await: g++ 12 mishandles temporaries that live across a suspension.
    auto work = async::onThreadPool(std::move(read));
    SliceAnswer answer = co_await std::move(work);
    co_return answer;
}

// Hands the progress of one download to its handler on the UI thread: each percentage once and in order, and
// nothing once the download is over. Preparation reports come from the pool's threads and are posted over.
class ProgressRelay final {
public:
    explicit ProgressRelay(ApiService::SliceProgressHandler handler) : m_state(std::make_shared<State>())
    {
        m_state->handler = std::move(handler);
    }
    ProgressRelay(const ProgressRelay &) = delete;
    ProgressRelay &operator=(const ProgressRelay &) = delete;
    ~ProgressRelay() { m_state->over = true; }

    // On the UI thread, as the answer arrives.
    http::DownloadProgress downloadHandler() const
    {
        if (!m_state->handler)
            return {};
        return [state = m_state](qint64 received, qint64 total) {
            const int percent = total > 0 ? int(received * 100 / total) : -1;
            constexpr qint64 kUnknownLengthStep = 1024 * 1024;
            if (state->over || (percent == state->downloadPercent &&
                                (percent >= 0 || received - state->downloadReported < kUnknownLengthStep)))
                return;
            state->downloadPercent = percent;
            state->downloadReported = received;
            report(*state, {ApiService::SliceProgress::Stage::Download, percent, received});
        };
    }

    // On any thread, as the images are done.
    std::function<void(qsizetype, qsizetype)> preparationHandler() const
    {
        if (!m_state->handler)
            return {};
        return [state = m_state](qsizetype done, qsizetype total) {
            const int percent = total > 0 ? int(done * 100 / total) : 100;
            int last = state->preparationPosted.load();
            do {
                if (percent <= last)
                    return;
            } while (!state->preparationPosted.compare_exchange_weak(last, percent));
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [state, percent] {
                    if (state->over || percent <= state->preparationShown)
                        return; // a later one was posted from another thread first
                    state->preparationShown = percent;
                    report(*state, {ApiService::SliceProgress::Stage::Preparation, percent, 0});
                },
                Qt::QueuedConnection);
        };
    }

    // On the UI thread, when the preparation begins.
    void preparationStarts() const
    {
        if (m_state->handler && !m_state->over) {
            m_state->preparationShown = 0;
            report(*m_state, {ApiService::SliceProgress::Stage::Preparation, 0, 0});
        }
    }

private:
    struct State {
        ApiService::SliceProgressHandler handler;
        bool over = false; // UI thread only
        int downloadPercent = -2;
        qint64 downloadReported = 0;
        int preparationShown = -1;
        std::atomic<int> preparationPosted = 0;
    };

    static void report(State &state, const ApiService::SliceProgress &progress) { state.handler(progress); }

    std::shared_ptr<State> m_state;
};

QCoro::Task<SliceSet> saveAnswer(SliceAnswer answer, QString folder, std::function<void(qsizetype, qsizetype)> onDone)
{
    auto save = [answer = std::move(answer), folder, onDone = std::move(onDone)]() mutable {
        return SliceStore::saveAndDecode(std::move(answer), folder, onDone);
    };
    auto work = async::onThreadPool(std::move(save));
    SliceSet slices = co_await std::move(work);
    co_return slices;
}

} // namespace

QCoro::Task<SliceSet> SliceDownload::prepare(QByteArray body, QString memberId, int recordNumber,
                                             ApiService::SliceProgressHandler onProgress)
{
    const ProgressRelay relay(std::move(onProgress));
    relay.preparationStarts();
    SliceAnswer answer = co_await readAnswer(std::move(body));
    const QString folder = SliceCache::recordFolder(memberId, recordNumber);
    SliceSet slices = co_await saveAnswer(std::move(answer), folder, relay.preparationHandler());
    co_return slices;
}

QCoro::Task<SliceSet> ApiService::fetchAndUnzipSlices(QString memberId, int recordNumber,
                                                      SliceProgressHandler onProgress)
{
    // The id names a folder and a URL segment; one that could reach elsewhere is refused before anything happens.
    if (!SliceCache::isUsableMemberId(memberId))
        fail(QStringLiteral("the member id \"%1\" cannot name a slice folder").arg(memberId));

    const QUrl url =
        http::joinUrl(ApiService::baseUrl(), QStringLiteral("/ai/slice/all/") + wire::encodePathSegment(memberId) +
                                                 QLatin1Char('/') + QString::number(recordNumber));
    http::Response response;
    {
        const ProgressRelay relay(onProgress);
        // Transport failures pass through unchanged.
        response = co_await http::get(url, relay.downloadHandler(), http::kSliceAnswerCap);
    }
    if (response.status != 200)
        fail(QStringLiteral("下載失敗: ") + QString::number(response.status));

    QByteArray body = std::move(response.body);
    auto prepared = SliceDownload::prepare(std::move(body), memberId, recordNumber, std::move(onProgress));
    SliceSet slices = co_await std::move(prepared);
    co_return slices;
}
