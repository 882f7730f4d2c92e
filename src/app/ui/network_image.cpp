#include "network_image.h"

#include "net/http.h"
#include "storage/png_reader.h"

QCoro::Task<QImage> loadNetworkImage(QString url)
{
    http::Response response;
    try {
        // joinUrl with nothing to add is the same strict check every request gets.
        const QUrl target = http::joinUrl(url, QString());
        response = co_await http::get(target, {}, http::kPictureCap);
    } catch (...) {
        co_return QImage();
    }
    if (response.status != 200)
        co_return QImage();
    co_return imageFromServerBytes(response.body);
}

QImage imageFromServerBytes(const QByteArray &bytes)
{
    static const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.startsWith(pngSignature) && !png::chunksFit(bytes))
        return QImage();
    // fromData answers a null image for bytes no image reader understands.
    return QImage::fromData(bytes);
}
