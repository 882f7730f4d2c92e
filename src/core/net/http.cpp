#include "http.h"

#include "net/one_shot_device.h"
#include "runtime/async.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace http {
namespace {

std::chrono::milliseconds &stallTimeoutSetting()
{
    static std::chrono::milliseconds timeout{30000};
    return timeout;
}

} // namespace

std::chrono::milliseconds stallTimeout()
{
    return stallTimeoutSetting();
}

void setStallTimeout(std::chrono::milliseconds timeout)
{
    stallTimeoutSetting() = timeout;
}

namespace {

// Whether a finished reply lacks a complete HTTP answer. Qt reports most statuses as errors of their own (404 as
// ContentNotFound, 400 and 418 as ProtocolInvalidOperation, 407 as ProxyAuthenticationRequired): any reply that
// carries a status is an answer, unless the connection broke while its body was arriving (network-layer errors)
// or the answer could not be parsed.
bool isTransportFailure(const QNetworkReply &reply)
{
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return true;
    const int code = static_cast<int>(reply.error());
    return (code > 0 && code < 100) || reply.error() == QNetworkReply::ProtocolFailure;
}

// A manager that hands Qt every request body as a OneShotDevice, whatever the caller built: a multipart form
// streams from parts Qt can rewind (a file, a byte array), and Qt would send it again on a fresh connection when the
// first one closes in the middle of the body. Wrapped here, no body of any kind is sent twice.
class OneSendManager final : public QNetworkAccessManager {
protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request, QIODevice *body) override
    {
        if (!body || qobject_cast<OneShotDevice *>(body))
            return QNetworkAccessManager::createRequest(operation, request, body);
        auto *once = new OneShotDevice(body); // reads body through; the caller keeps body as long as the reply
        QNetworkReply *reply = QNetworkAccessManager::createRequest(operation, request, once);
        once->setParent(reply);
        return reply;
    }
};

// Whether a reply failed only because Qt wanted to rewind its body after the whole answer had come: for a 307 or
// 308 Qt rewinds the body to be able to follow the redirect (even under the manual redirect policy, which then
// never follows it), and fails the request when the one-shot body refuses. The answer is the server's, read with
// its status like any other; a body cut short of its Content-Length is still refused afterwards.
bool isRefusedRewindAfterAnswer(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() && (status.toInt() == 307 || status.toInt() == 308);
}

// Releases the manager once its reply is done; never deletes them inside the finished() emission.
struct RequestOwner {
    QNetworkAccessManager *manager = new OneSendManager;
    ~RequestOwner() { manager->deleteLater(); }
};

// The body of an answer as it arrives: the pieces Qt hands over, taken as they come (each without a copy), up to
// the request's cap. Past the cap, or with a declared length past it, the reply is abandoned at once.
struct BodyPieces {
    QByteArrayList pieces;
    qsizetype size = 0;
    qint64 cap = 0;
    std::string refusal; // why the reply was abandoned; empty while it is read

    // Takes one piece of at most kPiece bytes: Qt may hold megabytes when the window was busy, and copying them
    // in one go would stall it.
    void take(QNetworkReply &reply)
    {
        constexpr qint64 kPiece = 256 * 1024;
        const qint64 available = reply.bytesAvailable();
        if (!refusal.empty() || available <= 0)
            return;
        if (size + available > cap) {
            abandon(reply, "the answer is larger than " + std::to_string(cap) + " bytes");
            return;
        }
        QByteArray piece = reply.read(std::min(available, kPiece));
        if (piece.isEmpty())
            return;
        size += piece.size();
        pieces.append(std::move(piece));
    }

    void checkDeclaredLength(QNetworkReply &reply)
    {
        const QVariant declared = reply.header(QNetworkRequest::ContentLengthHeader);
        if (refusal.empty() && declared.isValid() && declared.toLongLong() > cap)
            abandon(reply, "the answer declares " + std::to_string(declared.toLongLong()) + " bytes, more than the " +
                               std::to_string(cap) + " it may have");
    }

    void abandon(QNetworkReply &reply, std::string why)
    {
        refusal = std::move(why);
        reply.abort();
    }
};

// Whether the body received is shorter or longer than the answer's Content-Length: a connection that broke
// mid-body, which Qt does not always report. A body Qt decompressed is not compared with the length of the
// compressed one.
std::optional<std::string> incompleteness(const QNetworkReply &reply, qsizetype received)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    const QVariant declared = reply.header(QNetworkRequest::ContentLengthHeader);
    if (!declared.isValid() || status == 204 || status == 304 || (!encoding.isEmpty() && encoding != "identity"))
        return std::nullopt;
    if (declared.toLongLong() == received)
        return std::nullopt;
    return "the answer ended after " + std::to_string(received) + " of its " + std::to_string(declared.toLongLong()) +
           " bytes";
}

// Takes a piece now and the rest one piece per turn of the event loop, so that a backlog of megabytes never
// stalls the window (Qt's read-ahead limit does not hold for every kind of request).
void takeInTurns(QNetworkReply *reply, std::shared_ptr<BodyPieces> body)
{
    body->take(*reply);
    if (reply->bytesAvailable() > 0 && body->refusal.empty())
        QMetaObject::invokeMethod(
            reply, [reply, body] { takeInTurns(reply, body); }, Qt::QueuedConnection);
}

QByteArray joined(const BodyPieces &body)
{
    if (body.pieces.size() == 1)
        return body.pieces.constFirst();
    QByteArray whole;
    whole.reserve(body.size);
    for (const QByteArray &piece : body.pieces)
        whole.append(piece);
    return whole;
}

// Joins the pieces of a large body on the thread pool: first writes into tens of megabytes of fresh memory and
// the copy would otherwise stall the window for a good part of a second.
QCoro::Task<QByteArray> joinedOffTheUiThread(std::shared_ptr<BodyPieces> body)
{
    std::function<QByteArray()> join = [body] { return joined(*body); };
    QByteArray whole = co_await async::onThreadPool(std::move(join));
    co_return whole;
}

// owner rides in the coroutine frame so the manager outlives the reply.
QCoro::Task<Response> finish([[maybe_unused]] std::shared_ptr<RequestOwner> owner, QNetworkReply *reply, qint64 bodyCap)
{
    // Taken as it arrives, so that Qt's buffer never holds the whole answer and nothing big is copied at the end.
    auto body = std::make_shared<BodyPieces>();
    body->cap = bodyCap;
    // Qt's network thread otherwise reads ahead without limit; where it honours this limit it hands over pieces
    // of at most this size, each taken in about a millisecond.
    constexpr qint64 kReadAhead = 256 * 1024;
    reply->setReadBufferSize(kReadAhead);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [reply, body] { body->checkDeclaredLength(*reply); });
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, body] { takeInTurns(reply, body); });
    co_await reply;
    // What is left is taken a piece per turn of the event loop as well; the reply goes only after that.
    while (body->refusal.empty() && reply->bytesAvailable() > 0) {
        body->take(*reply);
        if (reply->bytesAvailable() > 0) {
            auto nextTurn = QCoro::sleepFor(std::chrono::milliseconds(0)); // built before the co_await (g++ 12)
            co_await std::move(nextTurn);
        }
    }
    reply->deleteLater();

    if (!body->refusal.empty())
        throw TransportError(body->refusal);
    // Qt's own text for a refused rewind says nothing.
    if (reply->error() == QNetworkReply::ContentReSendError && !isRefusedRewindAfterAnswer(*reply))
        throw TransportError("the connection closed before the answer came, and the request is not sent twice");
    if (reply->error() == QNetworkReply::OperationCanceledError) // only the stall time-out cancels a reply
        throw TransportError("no byte came or went for " + std::to_string(stallTimeout().count() / 1000) + " s");
    if (isTransportFailure(*reply))
        throw TransportError(reply->errorString().toStdString());

    Response response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.contentType = reply->rawHeader("Content-Type");
    response.retryAfter = reply->rawHeader("Retry-After");
    if (!body->refusal.empty())
        throw TransportError(body->refusal);
    if (const std::optional<std::string> cut = incompleteness(*reply, body->size))
        throw TransportError(*cut);
    constexpr qsizetype kJoinOnThePool = 4 * 1024 * 1024;
    if (body->size >= kJoinOnThePool && body->pieces.size() > 1)
        response.body = co_await joinedOffTheUiThread(std::move(body));
    else
        response.body = joined(*body);
    co_return response;
}

// Why url must not be requested, or nothing when it may: only http and https URLs that name a host go out.
std::optional<QString> refusalOf(const QUrl &url)
{
    if (!url.isValid())
        return QStringLiteral("Cannot request an invalid URL: ") + url.errorString();
    const QString shown =
        QStringLiteral("Cannot request \"") + url.toDisplayString(QUrl::RemovePassword) + QStringLiteral("\": ");
    const QString scheme = url.scheme();
    if (scheme.isEmpty())
        return shown + QStringLiteral("the URL has no scheme (http:// or https://)");
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
        return shown + QStringLiteral("the scheme \"%1\" is neither http nor https").arg(scheme);
    if (url.host().isEmpty())
        return shown + QStringLiteral("the URL has no host");
    return std::nullopt;
}

// A task that fails at once, so that a refused URL reaches the caller like any other transport failure.
QCoro::Task<Response> refused(QString why)
{
    throw TransportError(why.toStdString());
    co_return Response(); // never reached; makes this function a coroutine
}

QNetworkRequest makeRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Redirects would resend bodies that may carry the token to another address; the server never redirects.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A server that stops sending (or reading) ends the request; long transfers go on as long as bytes flow.
    request.setTransferTimeout(int(stallTimeout().count()));
    return request;
}

// Sends body at most once (see OneShotDevice); the body lives as long as the reply.
QNetworkReply *sendOnce(QNetworkAccessManager &manager, const QNetworkRequest &request, const QByteArray &verb,
                        QByteArray body)
{
    auto *device = new OneShotDevice(std::move(body));
    QNetworkReply *reply =
        verb == "POST" ? manager.post(request, device) : manager.sendCustomRequest(request, verb, device);
    device->setParent(reply);
    return reply;
}

} // namespace

QUrl joinUrl(const QString &baseUrl, const QString &encodedPathAndQuery)
{
    const QString text = baseUrl + encodedPathAndQuery;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() && url.scheme().isEmpty()) {
        // "10.0.0.5:8080/member/Info" is an address typed without its scheme, which QUrl refuses as a relative
        // path with a colon in its first segment. Read as host, port and path it parses; the request then fails
        // for want of a scheme, as "localhost:8080/member/Info" (read with the scheme "localhost") does.
        QUrl hostAndPath(QStringLiteral("//") + text, QUrl::StrictMode);
        if (hostAndPath.isValid())
            url = std::move(hostAndPath);
    }
    if (!url.isValid())
        throw InvalidUrlError((QStringLiteral("Invalid URL: ") + text).toStdString());
    return url;
}

QCoro::Task<Response> get(QUrl url, DownloadProgress onProgress, qint64 bodyCap)
{
    if (const std::optional<QString> why = refusalOf(url))
        return refused(*why);
    auto owner = std::make_shared<RequestOwner>();
    // Sent with an empty body Qt cannot rewind: so a closed connection fails the request instead of resending it.
    QNetworkReply *reply = sendOnce(*owner->manager, makeRequest(url), "GET", QByteArray());
    if (onProgress)
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, std::move(onProgress));
    return finish(std::move(owner), reply, bodyCap);
}

QCoro::Task<Response> postJson(QUrl url, QByteArray jsonBody)
{
    if (const std::optional<QString> why = refusalOf(url))
        return refused(*why);
    auto owner = std::make_shared<RequestOwner>();
    QNetworkRequest request = makeRequest(url);
    request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    QNetworkReply *reply = sendOnce(*owner->manager, request, "POST", std::move(jsonBody));
    return finish(std::move(owner), reply, kAnswerCap);
}

QCoro::Task<Response> postForm(QUrl url, QByteArray urlEncodedBody)
{
    if (const std::optional<QString> why = refusalOf(url))
        return refused(*why);
    auto owner = std::make_shared<RequestOwner>();
    QNetworkRequest request = makeRequest(url);
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    QNetworkReply *reply = sendOnce(*owner->manager, request, "POST", std::move(urlEncodedBody));
    return finish(std::move(owner), reply, kAnswerCap);
}

QCoro::Task<Response> postMultipart(QUrl url, QHttpMultiPart *multipart, UploadProgress onProgress)
{
    if (const std::optional<QString> why = refusalOf(url)) {
        delete multipart; // it is ours, and the file it streams is closed with it
        return refused(*why);
    }
    auto owner = std::make_shared<RequestOwner>();
    QNetworkReply *reply = owner->manager->post(makeRequest(url), multipart);
    multipart->setParent(reply); // the body (and any file it streams) lives exactly as long as the reply
    if (onProgress) {
        // Qt reports at most every 100 ms besides the first and the last step, and ends with (0, 0) once the
        // answer is in: that one says nothing about the body and is not passed on.
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         [onProgress = std::move(onProgress)](qint64 sent, qint64 total) {
                             if (total > 0)
                                 onProgress(sent, total);
                         });
    }
    return finish(std::move(owner), reply, kAnswerCap);
}

std::optional<int> retryAfterSeconds(const QByteArray &header, const QDateTime &now)
{
    constexpr qint64 kDay = 24 * 60 * 60;
    const QByteArray value = header.trimmed();
    if (value.isEmpty())
        return std::nullopt;
    bool isNumber = false;
    const qulonglong seconds = value.toULongLong(&isNumber);
    if (isNumber && value.front() != '+')
        return static_cast<int>(std::min<qulonglong>(seconds, kDay));
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", which Qt reads as RFC 2822 once the zone is an offset.
    QString date = QString::fromLatin1(value);
    if (date.endsWith(QStringLiteral(" GMT")))
        date = date.chopped(3) + QStringLiteral("+0000");
    const QDateTime when = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!when.isValid())
        return std::nullopt;
    const qint64 ms = now.msecsTo(when);
    return static_cast<int>(std::clamp<qint64>((ms + 999) / 1000, 0, kDay));
}

QByteArray charsetOf(const QByteArray &contentType)
{
    const QList<QByteArray> params = contentType.split(';');
    for (qsizetype i = 1; i < params.size(); ++i) {
        const QByteArray param = params.at(i).trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = param.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value.toLower();
    }
    return {};
}

std::optional<QString> decodeDeclared(const QByteArray &body, const QByteArray &contentType)
{
    QByteArray charset = charsetOf(contentType);
    if (charset.isEmpty())
        charset = "iso-8859-1";
    QStringDecoder decoder(charset.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) // a charset we cannot decode is read as ISO-8859-1, like an undeclared one
        decoder = QStringDecoder(QStringDecoder::Latin1, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace http
