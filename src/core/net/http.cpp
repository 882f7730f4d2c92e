#include "http.h"

#include <QCoroNetworkReply>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <memory>

namespace http {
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

// Releases the manager once its reply is done; never deletes them inside the finished() emission.
struct RequestOwner {
    QNetworkAccessManager *manager = new QNetworkAccessManager;
    ~RequestOwner() { manager->deleteLater(); }
};

// owner rides in the coroutine frame so the manager outlives the reply.
QCoro::Task<Response> finish([[maybe_unused]] std::shared_ptr<RequestOwner> owner, QNetworkReply *reply)
{
    co_await reply;
    reply->deleteLater();

    if (isTransportFailure(*reply))
        throw TransportError(reply->errorString().toStdString());

    Response response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.contentType = reply->rawHeader("Content-Type");
    response.body = reply->readAll();
    co_return response;
}

QNetworkRequest makeRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Redirects would resend bodies that may carry the token to another address; the server never redirects.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

} // namespace

QUrl joinUrl(const QString &baseUrl, const QString &encodedPathAndQuery)
{
    const QString text = baseUrl + encodedPathAndQuery;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw InvalidUrlError((QStringLiteral("Invalid URL: ") + text).toStdString());
    return url;
}

QCoro::Task<Response> get(QUrl url)
{
    auto owner = std::make_shared<RequestOwner>();
    QNetworkReply *reply = owner->manager->get(makeRequest(url));
    return finish(std::move(owner), reply);
}

QCoro::Task<Response> postJson(QUrl url, QByteArray jsonBody)
{
    auto owner = std::make_shared<RequestOwner>();
    QNetworkRequest request = makeRequest(url);
    request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    QNetworkReply *reply = owner->manager->post(request, jsonBody);
    return finish(std::move(owner), reply);
}

QCoro::Task<Response> postForm(QUrl url, QByteArray urlEncodedBody)
{
    auto owner = std::make_shared<RequestOwner>();
    QNetworkRequest request = makeRequest(url);
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    QNetworkReply *reply = owner->manager->post(request, urlEncodedBody);
    return finish(std::move(owner), reply);
}

QCoro::Task<Response> postMultipart(QUrl url, QHttpMultiPart *multipart)
{
    auto owner = std::make_shared<RequestOwner>();
    QNetworkReply *reply = owner->manager->post(makeRequest(url), multipart);
    multipart->setParent(reply); // the body (and any file it streams) lives exactly as long as the reply
    return finish(std::move(owner), reply);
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
