#include "api/api_service.h"
#include "api/slice_download.h"
#include "logic/slice_answer.h"
#include "net/http.h"
#include "net/wire.h"
#include "runtime/async.h"
#include "storage/slice_cache.h"
#include "storage/slice_store.h"

#include <stdexcept>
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
        const QByteArray text = std::move(body);
        return readSliceAnswer(text);
    };
    // Built before the co_await: g++ 12 mishandles temporaries that live across a suspension.
    auto work = async::onThreadPool(std::move(read));
    SliceAnswer answer = co_await std::move(work);
    co_return answer;
}

QCoro::Task<SliceSet> saveAnswer(SliceAnswer answer, QString folder)
{
    auto save = [answer = std::move(answer), folder]() mutable {
        return SliceStore::saveAndDecode(std::move(answer), folder);
    };
    auto work = async::onThreadPool(std::move(save));
    SliceSet slices = co_await std::move(work);
    co_return slices;
}

} // namespace

QCoro::Task<SliceSet> SliceDownload::prepare(QByteArray body, QString memberId, int recordNumber)
{
    SliceAnswer answer = co_await readAnswer(std::move(body));
    const QString folder = SliceCache::recordFolder(memberId, recordNumber);
    SliceSet slices = co_await saveAnswer(std::move(answer), folder);
    co_return slices;
}

QCoro::Task<SliceSet> ApiService::fetchAndUnzipSlices(QString memberId, int recordNumber)
{
    // The id names a folder and a URL segment; one that could reach elsewhere is refused before anything happens.
    if (!SliceCache::isUsableMemberId(memberId))
        fail(QStringLiteral("the member id \"%1\" cannot name a slice folder").arg(memberId));

    const QUrl url =
        http::joinUrl(ApiService::baseUrl(), QStringLiteral("/ai/slice/all/") + wire::encodePathSegment(memberId) +
                                                 QLatin1Char('/') + QString::number(recordNumber));
    http::Response response = co_await http::get(url); // transport failures pass through unchanged
    if (response.status != 200)
        fail(QStringLiteral("下載失敗: ") + QString::number(response.status));

    QByteArray body = std::move(response.body);
    auto prepared = SliceDownload::prepare(std::move(body), memberId, recordNumber);
    SliceSet slices = co_await std::move(prepared);
    co_return slices;
}
