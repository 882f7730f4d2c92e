#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>

class QHttpMultiPart;

namespace http {

// A failure below HTTP: no connection, a reset, a truncated body. Its what() is Qt's error text.
class TransportError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request whose URL cannot be built from the base URL (raised before any request is made).
class InvalidUrlError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Response {
    int status = 0;
    QByteArray contentType; // the raw Content-Type header, empty when none
    QByteArray body;
};

// Base URL followed directly by path (already percent-encoded) - plain concatenation, as the server expects.
// Throws InvalidUrlError when the result is not a usable URL.
QUrl joinUrl(const QString &baseUrl, const QString &encodedPathAndQuery);

// One request through its own network manager, released when the reply has finished: no connection reuse, no
// cookies. Answers any HTTP status; throws TransportError when no complete HTTP answer arrived.
QCoro::Task<Response> get(QUrl url);
QCoro::Task<Response> postJson(QUrl url, QByteArray jsonBody);
QCoro::Task<Response> postForm(QUrl url, QByteArray urlEncodedBody);
// Takes ownership of multipart.
QCoro::Task<Response> postMultipart(QUrl url, QHttpMultiPart *multipart);

// The charset parameter of a Content-Type header, lower-cased and unquoted; empty when none.
QByteArray charsetOf(const QByteArray &contentType);

// Decodes body in the charset its Content-Type declares (ISO-8859-1 when none, or when it is one Qt cannot
// decode). Nothing when the bytes are not valid in the declared charset.
std::optional<QString> decodeDeclared(const QByteArray &body, const QByteArray &contentType);

} // namespace http
