#include "member_pictures.h"

#include "api/api_service.h"
#include "net/http.h"
#include "runtime/async.h"
#include "runtime/diagnostics.h"
#include "ui/network_image.h"

#include <QBuffer>
#include <QImageWriter>

namespace {

constexpr int kDecodedKept = 48; // about three screens of cards

// The picture in bytes scaled down (never up) to cover size, as a PNG; empty for bytes that are not an image.
QByteArray thumbnailOf(const QByteArray &picture, QSize size)
{
    const QImage image = imageFromServerBytes(picture);
    if (image.isNull())
        return {};
    QImage small = image;
    if (image.width() > size.width() && image.height() > size.height())
        small = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(1); // fast: the bytes stay in memory only
    writer.write(small);
    return bytes;
}

// The bytes at url; empty for a refusal or a transport failure (the circle then stays empty).
QCoro::Task<QByteArray> pictureBytes(QString url)
{
    http::Response response;
    try {
        const QUrl target = http::joinUrl(url, QString()); // the strict check every request gets
        response = co_await http::get(target, {}, http::kPictureCap);
    } catch (...) {
        response.status = 0;
    }
    QByteArray body;
    if (response.status == 200)
        body = response.body;
    co_return body;
}

} // namespace

MemberPictures::MemberPictures(QSize thumbnailSize, QObject *parent)
    : QObject(parent)
    , m_thumbnailSize(thumbnailSize)
    , m_avatar(QStringLiteral(":/assets/images/avatar.png"))
    , m_decoded(kDecodedKept)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &MemberPictures::startMore);
}

void MemberPictures::setWanted(const QStringList &ids)
{
    if (ids == m_wanted)
        return;
    m_wanted = ids;
    m_settle.start();
}

std::optional<QImage> MemberPictures::picture(const QString &id)
{
    const auto found = m_entries.constFind(id);
    if (found == m_entries.constEnd() || !found->ready)
        return std::nullopt;
    if (found->avatar)
        return m_avatar;
    if (found->thumbnail.isEmpty())
        return QImage();
    if (const QImage *decoded = m_decoded.object(id))
        return *decoded;
    const QImage image = QImage::fromData(found->thumbnail, "png");
    m_decoded.insert(id, new QImage(image));
    return image;
}

void MemberPictures::startMore()
{
    for (const QString &id : std::as_const(m_wanted)) {
        if (m_inFlight >= kMaxInFlight)
            return;
        if (m_entries.contains(id))
            continue; // fetched, or on its way
        m_entries.insert(id, Entry{});
        ++m_inFlight;
        async::startDetached(fetch(id));
    }
}

QCoro::Task<> MemberPictures::fetch(QString id)
{
    const LifeGuard alive(this);
    Entry entry;
    try {
        const std::optional<QString> url = co_await ApiService::getMemberImage(id);
        if (!alive)
            co_return;
        if (url) {
            // Built before the co_await: g++ 12 mishandles temporaries that live across a suspension.
            QCoro::Task<QByteArray> download = pictureBytes(*url);
            const QByteArray picture = co_await std::move(download);
            if (!alive)
                co_return;
            // Decoding and scaling a large photo is no work for the UI thread.
            const QSize size = m_thumbnailSize;
            std::function<QByteArray()> shrink = [picture, size] { return thumbnailOf(picture, size); };
            auto work = async::onThreadPool(std::move(shrink));
            entry.thumbnail = co_await std::move(work);
            if (!alive)
                co_return;
        } else {
            entry.avatar = true;
        }
    } catch (const std::exception &error) {
        // Nothing reached the server (e.g. the token could not be read): a failed request, shown as such.
        diagnostics::printLine(async::unhandledErrorLine(QString::fromUtf8(error.what())));
        entry.avatar = true;
    }
    if (!alive)
        co_return;
    entry.ready = true;
    m_entries.insert(id, entry);
    --m_inFlight;
    if (!m_settle.isActive()) // still scrolling: the settle timer starts the next ones
        startMore();
    emit pictureReady(id);
}
