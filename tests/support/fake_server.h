#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One part of a multipart/form-data body, as it arrived on the wire.
struct MultipartPart {
    HeaderList headers;  // in the order sent, names as sent
    QByteArray name;     // the "name" parameter of Content-Disposition
    QByteArray fileName; // the "filename" parameter, empty when absent
    bool hasFileName = false;
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
};

// One request as the fake server received it.
struct RecordedRequest {
    QByteArray method;   // "GET", "POST", ...
    QByteArray target;   // the request target exactly as sent: path and query
    QByteArray path;     // target up to the first '?', not decoded
    QByteArray rawQuery; // target after the first '?', not decoded; empty when none
    bool hasQuery = false;
    HeaderList headers;  // in the order sent, names as sent
    QByteArray body;     // raw body bytes (empty when the server discards bodies)
    qint64 bodySize = 0; // bytes of body received, also when discarded

    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray &name) const;
    // Parses body as multipart/form-data using the boundary of the Content-Type header.
    // Returns an empty list when the body is not multipart.
    QList<MultipartPart> parts() const;
};

// What the fake server answers.
struct Answer {
    enum class Fault {
        None,
        Reset,          // close the connection without answering (after any delay)
        Truncate,       // send headers with the full Content-Length, then half the body, then close
        ResetAfterHead, // send the status line and headers (with the full Content-Length), then reset
        ChunkedCut,     // send the body chunked, close in the middle of its one chunk
        Endless,        // send no length and then the body over and over, until the client goes
    };

    int status = 200;
    QByteArray reason;                           // default: a standard reason phrase
    QByteArray contentType = "application/json"; // empty: no Content-Type header at all
    QByteArray body;
    HeaderList extraHeaders;
    int delayMs = 0;
    Fault fault = Fault::None;
    int continues = 0; // "100 Continue" interim answers sent before this one

    static Answer json(const QByteArray &body, int status = 200);
    static Answer text(const QByteArray &body, int status = 200, const QByteArray &contentType = "text/plain");
    static Answer status_(int status); // empty body
    static Answer reset(int delayMs = 0);
    static Answer truncated(const QByteArray &body);
    static Answer withFault(Fault fault, const QByteArray &body = "{}");

    Answer &withDelay(int ms)
    {
        delayMs = ms;
        return *this;
    }
    Answer &withContentType(const QByteArray &type)
    {
        contentType = type;
        return *this;
    }
    Answer &withHeader(const QByteArray &name, const QByteArray &value)
    {
        extraHeaders.append({name, value});
        return *this;
    }
};

// An HTTP/1.1 server on 127.0.0.1 with a free port, running in the test's own event loop.
// Answers are scripted per method and path (the path compared exactly, without the query);
// requests with no script get 404 with an empty body. Every request is recorded before it is answered.
// Bodies may come with Content-Length or chunked; connections stay open for further requests unless the
// request or the answer says "Connection: close". 204 answers carry neither body nor Content-Length;
// an extra "Content-Length" header replaces the automatic one.
class FakeServer final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<Answer(const RecordedRequest &)>;

    explicit FakeServer(QObject *parent = nullptr);
    ~FakeServer() override;

    // Listening starts in the constructor; these tell where.
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>", no trailing slash

    // Scripts the answer for method + path; replaces an earlier script for the same pair.
    void on(const QByteArray &method, const QByteArray &path, Answer answer);
    void on(const QByteArray &method, const QByteArray &path, Handler handler);
    // Queues answers: each request takes the next one; the last one repeats.
    void onSequence(const QByteArray &method, const QByteArray &path, QList<Answer> answers);
    void clearScripts();

    // Answers requests to method + path as soon as afterBodyBytes of their body have arrived, then closes the
    // connection without reading the rest, as a server refusing a large upload early does. Such a request is
    // recorded with the part of its body that arrived.
    void answerEarly(const QByteArray &method, const QByteArray &path, qint64 afterBodyBytes, Answer answer);

    // Count body bytes without keeping them (for large uploads).
    void setDiscardBodies(bool discard);

    // TCP connections accepted so far (keep-alive reuse shows as fewer connections than requests).
    int connectionCount() const;
    // Bytes of endless bodies the kernel took from the server so far (not those still queued in the socket).
    qint64 endlessBytesSent() const;
    // The most bytes of an endless body that the kernel can hold between the server and a client that stopped
    // reading: the server socket's send buffer (fixed for endless bodies) and the largest receive buffer the
    // kernel grants the client's socket. Sent bytes past the client's own reads stay within it.
    qint64 endlessBytesInTransitLimit() const;

    const QList<RecordedRequest> &requests() const;
    int requestCount() const;
    RecordedRequest lastRequest() const; // QFAIL-friendly: a default-constructed one when none
    // The requests to one path (without the query), in arrival order.
    QList<RecordedRequest> requestsTo(const QByteArray &path) const;
    void clearRequests();

    // Spins the event loop until n requests in total have been received, or the timeout passes.
    bool waitForRequests(int n, int timeoutMs = 5000);

signals:
    void requestReceived(const testsupport::RecordedRequest &request);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace testsupport
