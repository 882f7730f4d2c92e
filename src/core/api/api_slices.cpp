#include "api/api_service.h"
#include "net/http.h"
#include "net/wire.h"
#include "storage/slice_cache.h"

#include <QSaveFile>

#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void fail(const QString &what)
{
    throw std::runtime_error(what.toStdString());
}

// Writes bytes to path in full, replacing any earlier file of that name only once all of them are on disk.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot open %1 for writing: %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size())
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    if (!file.commit())
        fail(QStringLiteral("cannot save %1: %2").arg(path, file.errorString()));
}

// One view's images, in slice order: each is decoded only just before it is written, so no more than one decoded
// image is held at a time besides the answer.
void saveImages(const QString &folder, const QString &viewKey, const nlohmann::json &images, SliceSet &slices)
{
    for (std::size_t i = 0; i < images.size(); ++i) {
        const nlohmann::json &image = images[i];
        if (!image.is_string())
            fail(QStringLiteral("slice %1 of \"%2\" is not a string").arg(i).arg(viewKey));
        const std::string &text = image.get_ref<const std::string &>();
        const auto decoded =
            QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), qsizetype(text.size())),
                                           QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            fail(QStringLiteral("slice %1 of \"%2\" is not valid Base64").arg(i).arg(viewKey));
        const QString path = SliceCache::imageFile(folder, viewKey, int(i));
        writeFile(path, *decoded);
        slices.append(viewKey, path);
    }
}

} // namespace

QCoro::Task<SliceSet> ApiService::fetchAndUnzipSlices(QString memberId, int recordNumber)
{
    // The id names a folder and a URL segment; one that could reach elsewhere is refused before anything happens.
    if (!SliceCache::isUsableMemberId(memberId))
        fail(QStringLiteral("the member id \"%1\" cannot name a slice folder").arg(memberId));

    const QUrl url =
        http::joinUrl(ApiService::baseUrl(), QStringLiteral("/ai/slice/all/") + wire::encodePathSegment(memberId) +
                                                 QLatin1Char('/') + QString::number(recordNumber));
    const http::Response response = co_await http::get(url); // transport failures pass through unchanged
    if (response.status != 200)
        fail(QStringLiteral("下載失敗: ") + QString::number(response.status));

    const nlohmann::json answer = wire::parseUtf8Json(response.body);
    wire::require(answer.is_object(), "the slice answer is not a JSON object");

    const QString folder = SliceCache::recordFolder(memberId, recordNumber);
    SliceSet slices;
    for (const QString &viewKey : SliceSet::viewKeys()) {
        const auto found = answer.find(viewKey.toStdString());
        if (found == answer.end() || found->is_null())
            continue; // a view the server left out has no slices
        if (!found->is_array())
            fail(QStringLiteral("the slice view \"%1\" is not a list").arg(viewKey));
        saveImages(folder, viewKey, *found, slices);
    }
    co_return slices;
}
