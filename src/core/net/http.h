#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

class QHttpMultiPart;

namespace http {

// A failure below HTTP: no connection, a reset, a truncated body, or a URL that is no http or https address of a
// host (refused before anything is sent). Its what() is Qt's error text, or names what the URL lacks.
class TransportError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request whose URL cannot be built from the base URL because the text is not a URL at all (raised before any
// request is made).
class InvalidUrlError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The most an answer's body may hold, by kind of answer. A larger one is abandoned as a transport failure as soon
// as it shows (its declared length, or the bytes so far), so that it never fills the memory.
inline constexpr qint64 kAnswerCap = qint64(16) << 20;     // JSON answers
inline constexpr qint64 kPictureCap = qint64(32) << 20;    // profile pictures
inline constexpr qint64 kSliceAnswerCap = qint64(2) << 30; // the slice answer of one record

// No byte sent or received for this long ends a request as a transport failure: 30 s (tests shorten it).
std::chrono::milliseconds stallTimeout();
void setStallTimeout(std::chrono::milliseconds timeout);

struct Response {
    int status = 0;
    QByteArray contentType; // the raw Content-Type header, empty when none
    QByteArray retryAfter;  // the raw Retry-After header, empty when none
    QByteArray body;
};

// A server that asks to be asked again later: a sign-in answered 429, an analysis answered 503. Carries the wait
// the server named, when it named one.
class ServerBusy final : public std::runtime_error {
public:
    ServerBusy(int status, std::optional<int> retryAfterSeconds)
        : std::runtime_error("the server answered " + std::to_string(status) + ": try again later")
        , m_retryAfterSeconds(retryAfterSeconds)
    {
    }
    std::optional<int> retryAfterSeconds() const { return m_retryAfterSeconds; }

private:
    std::optional<int> m_retryAfterSeconds;
};

// Base URL followed directly by path (already percent-encoded) - plain concatenation, as the server expects.
// Throws InvalidUrlError only when the text cannot be parsed as a URL (an unclosed "[" or a space in the host, a
// port out of range). An address typed without its scheme ("10.0.0.5:8080", "localhost:8080") parses: the
// request functions below refuse it.
QUrl joinUrl(const QString &baseUrl, const QString &encodedPathAndQuery);

// One request through its own network manager, released when the reply has finished: no connection reuse, no
// cookies, sent at most once whatever its body (Qt's own resend after a closed connection is stopped), redirects
// never followed (a 3xx is an answer like any other, 307 and 308 included). Answers any HTTP status;
// throws TransportError when no complete HTTP answer arrived (a body shorter than its Content-Length included),
// when the body passes bodyCap, when the transfer stalls (stallTimeout()), and through the task, before anything
// is sent, when the URL is not an http or https URL with a host (Qt would otherwise read file:, data: or qrc:
// URLs). A GET goes out with "Content-Length: 0": its empty body is what stops Qt from sending it again.
// How much of an answer's body has arrived: bytes so far and the declared length (-1 when none).
using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// onProgress, when given, hears the body arrive on this thread.
QCoro::Task<Response> get(QUrl url, DownloadProgress onProgress = {}, qint64 bodyCap = kAnswerCap);
QCoro::Task<Response> postJson(QUrl url, QByteArray jsonBody);
QCoro::Task<Response> postForm(QUrl url, QByteArray urlEncodedBody);
// How much of a request body has gone out: bytes sent so far and the body's size.
using UploadProgress = std::function<void(qint64 sent, qint64 total)>;

// Takes ownership of multipart, whatever its parts (files, byte arrays: Qt could rewind either, the request does
// not let it). onProgress, when given, hears the upload go out on this thread, the last report
// being (size, size); the request is the same with or without it.
QCoro::Task<Response> postMultipart(QUrl url, QHttpMultiPart *multipart, UploadProgress onProgress = {});

// The whole seconds a Retry-After header asks to wait, from now: its delay in seconds, or the time to its HTTP
// date (rounded up). Nothing when the header is empty or neither; 0 for a date already past. At most a day.
std::optional<int> retryAfterSeconds(const QByteArray &header, const QDateTime &now);

// The charset parameter of a Content-Type header, lower-cased and unquoted; empty when none.
QByteArray charsetOf(const QByteArray &contentType);

// Decodes body in the charset its Content-Type declares (ISO-8859-1 when none, or when it is one Qt cannot
// decode). Nothing when the bytes are not valid in the declared charset.
std::optional<QString> decodeDeclared(const QByteArray &body, const QByteArray &contentType);

} // namespace http
