/*
 * Accepts HTTP connections on the loopback address, parses and records their requests, and sends
 * scripted answers, including deliberately broken ones. Each socket has a Connection whose state
 * says what the next bytes mean: process() runs that state machine on bytes from fill(),
 * finishRequest() records the request and looks up its script, and sendAnswer() either returns the
 * connection to Head for the next request or ends it. All of this is driven by socket signals, so
 * the event loop must run for anything to happen; waitForRequests() runs one itself. A script must
 * be in place by the time its request is complete, while early answers are looked up as the body
 * arrives.
 */
#include "fake_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <unordered_map>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace testsupport {

namespace {

// The most bytes one read takes, so a large body passes through the buffer in pieces.
constexpr qint64 ReadChunk = 256 * 1024;
// Limit on a head or line whose end has not been found. It is tested before the next read, so the
// buffer can pass it by up to one chunk.
constexpr qsizetype MaxHeadSize = 1024 * 1024;

bool equalsNoCase(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The first match wins. A missing header and an empty one both give an empty array; hasHeader()
// tells them apart.
QByteArray findHeader(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (equalsNoCase(key, name))
            return value;
    }
    return {};
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits a header value like `form-data; name="a"; filename="b\"c"` into its parameters.
// Names come back lower-cased, values unquoted; the leading value (before the first ';') is skipped.
QList<QPair<QByteArray, QByteArray>> headerParameters(const QByteArray &value)
{
    QList<QPair<QByteArray, QByteArray>> result;
    qsizetype i = value.indexOf(';');
    if (i < 0)
        return result;
    const qsizetype n = value.size();
    while (i < n) {
        // Each round starts with i on a ';': indexOf found the first, and the branches below stop
        // at the next one or at the end.
        ++i; // past ';'
        while (i < n && isBlank(value[i]))
            ++i;
        const qsizetype nameStart = i;
        while (i < n && value[i] != '=' && value[i] != ';')
            ++i;
        const QByteArray name = value.mid(nameStart, i - nameStart).trimmed().toLower();
        QByteArray paramValue;
        if (i < n && value[i] == '=') {
            ++i;
            while (i < n && isBlank(value[i]))
                ++i;
            if (i < n && value[i] == '"') {
                ++i;
                while (i < n && value[i] != '"') {
                    // A backslash gives way to the character after it, so an escaped quote does
                    // not end the value. As the very last character it is kept.
                    if (value[i] == '\\' && i + 1 < n)
                        ++i;
                    paramValue.append(value[i]);
                    ++i;
                }
                // Without a closing quote i becomes n + 1, which the loops still take as the end;
                // the value read so far is kept.
                ++i; // past the closing quote
                while (i < n && value[i] != ';')
                    ++i;
            } else {
                const qsizetype valueStart = i;
                while (i < n && value[i] != ';')
                    ++i;
                paramValue = value.mid(valueStart, i - valueStart).trimmed();
            }
        }
        // Drops the empty name between two semicolons, while a name without '=' is kept with an
        // empty value.
        if (!name.isEmpty())
            result.append({name, paramValue});
    }
    return result;
}

// Parses "Name: value" lines separated by CRLF; keeps order and the case of names.
HeaderList parseHeaderLines(QByteArrayView block)
{
    HeaderList headers;
    while (!block.isEmpty()) {
        qsizetype end = block.indexOf("\r\n");
        // The last line has no CRLF when the caller cuts the block just before the empty line that
        // ends it.
        if (end < 0)
            end = block.size();
        const QByteArrayView line = block.first(end);
        // qMin keeps the slice in range when that last line had no CRLF to skip.
        block = block.sliced(qMin(end + 2, block.size()));
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with nothing before it, is skipped rather than failing the
        // request.
        if (colon <= 0)
            continue;
        // Only the first colon splits, so "Host: a:80" gives the value "a:80". The copies matter:
        // the views point into a buffer the caller may go on to change.
        headers.append({line.first(colon).trimmed().toByteArray(), line.sliced(colon + 1).trimmed().toByteArray()});
    }
    return headers;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return QByteArrayLiteral("Continue");
    case 200:
        return QByteArrayLiteral("OK");
    case 201:
        return QByteArrayLiteral("Created");
    case 202:
        return QByteArrayLiteral("Accepted");
    case 204:
        return QByteArrayLiteral("No Content");
    case 301:
        return QByteArrayLiteral("Moved Permanently");
    case 302:
        return QByteArrayLiteral("Found");
    case 304:
        return QByteArrayLiteral("Not Modified");
    case 400:
        return QByteArrayLiteral("Bad Request");
    case 401:
        return QByteArrayLiteral("Unauthorized");
    case 403:
        return QByteArrayLiteral("Forbidden");
    case 404:
        return QByteArrayLiteral("Not Found");
    case 405:
        return QByteArrayLiteral("Method Not Allowed");
    case 409:
        return QByteArrayLiteral("Conflict");
    case 413:
        return QByteArrayLiteral("Content Too Large");
    case 415:
        return QByteArrayLiteral("Unsupported Media Type");
    case 422:
        return QByteArrayLiteral("Unprocessable Content");
    case 429:
        return QByteArrayLiteral("Too Many Requests");
    case 500:
        return QByteArrayLiteral("Internal Server Error");
    case 502:
        return QByteArrayLiteral("Bad Gateway");
    case 503:
        return QByteArrayLiteral("Service Unavailable");
    case 504:
        return QByteArrayLiteral("Gateway Timeout");
    // Codes not listed still get a phrase; Answer::reason, when set, is used instead of this
    // table.
    default:
        return QByteArrayLiteral("Status");
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------

QByteArray MultipartPart::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (equalsNoCase(header.first, name))
            return true;
    }
    return false;
}

// Finds the boundary in the Content-Type, then walks the recorded body from delimiter to
// delimiter. A malformed or unfinished part ends the walk and the parts before it are returned.
// With discarded bodies there is nothing to walk, so the list is empty.
QList<MultipartPart> RecordedRequest::parts() const
{
    const QByteArray contentType = header(QByteArrayLiteral("Content-Type"));
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArray mediaType = (semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed();
    if (!mediaType.toLower().startsWith("multipart/"))
        return {};
    QByteArray boundary;
    for (const auto &[name, value] : headerParameters(contentType)) {
        // headerParameters lower-cases names only, so the boundary keeps its case, which has to
        // match the body exactly. The last one wins if it is repeated.
        if (name == "boundary")
            boundary = value;
    }
    if (boundary.isEmpty())
        return {};

    const QByteArray delimiter = "--" + boundary;
    // The CRLF before a delimiter belongs to the delimiter; searching with it keeps those two
    // bytes out of the part's body.
    const QByteArray innerDelimiter = "\r\n" + delimiter;
    // A delimiter only counts when followed by "--" or by optional padding and CRLF.
    const auto endsDelimiter = [this](qsizetype at) {
        if (body.mid(at, 2) == "--")
            return true;
        while (at < body.size() && isBlank(body[at]))
            ++at;
        return body.mid(at, 2) == "\r\n";
    };
    const auto nextDelimiter = [&](qsizetype from) {
        // A hit that only starts like the delimiter is passed over: with the boundary "ab", a line
        // "--abc" stays part of the body.
        for (qsizetype at = body.indexOf(innerDelimiter, from); at >= 0; at = body.indexOf(innerDelimiter, at + 1)) {
            if (endsDelimiter(at + innerDelimiter.size()))
                return at;
        }
        return qsizetype(-1);
    };

    // The first delimiter may sit at the very start; anything before it is preamble.
    qsizetype pos = 0;
    if (body.startsWith(delimiter) && endsDelimiter(delimiter.size())) {
        // From here on, pos stands just behind a boundary whenever the loop below starts a round;
        // the step at its end restores that.
        pos = delimiter.size();
    } else {
        pos = nextDelimiter(0);
        if (pos < 0)
            return {};
        pos += innerDelimiter.size();
    }

    QList<MultipartPart> result;
    while (pos < body.size()) {
        if (body.mid(pos, 2) == "--")
            break; // close delimiter
        while (pos < body.size() && isBlank(body[pos]))
            ++pos; // transport padding
        if (body.mid(pos, 2) != "\r\n")
            break;
        pos += 2;

        MultipartPart part;
        if (body.mid(pos, 2) == "\r\n") {
            pos += 2; // a part without headers
        } else {
            const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
            if (headEnd < 0)
                break;
            part.headers = parseHeaderLines(QByteArrayView(body).sliced(pos, headEnd - pos));
            pos = headEnd + 4;
        }
        // For an empty body the delimiter starts right at pos, so next equals pos and the part
        // gets no bytes.
        const qsizetype next = nextDelimiter(pos);
        // A part with no delimiter after it is incomplete and is left out.
        if (next < 0)
            break;
        part.body = body.mid(pos, next - pos);
        for (const auto &[name, value] : headerParameters(part.header(QByteArrayLiteral("Content-Disposition")))) {
            if (name == "name") {
                part.name = value;
            } else if (name == "filename") {
                part.fileName = value;
                // Tells filename="" from a part with no filename at all.
                part.hasFileName = true;
            }
        }
        result.append(std::move(part));
        pos = next + innerDelimiter.size();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------------

Answer Answer::json(const QByteArray &body, int status)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

Answer Answer::text(const QByteArray &body, int status, const QByteArray &contentType)
{
    Answer answer;
    answer.status = status;
    answer.contentType = contentType;
    answer.body = body;
    return answer;
}

Answer Answer::status_(int status)
{
    Answer answer;
    answer.status = status;
    // An empty content type makes sendAnswer leave out the Content-Type line.
    answer.contentType.clear();
    return answer;
}

Answer Answer::reset(int delayMs)
{
    Answer answer;
    // The delay runs in finishRequest before the fault takes effect, so the client waits this long
    // and then loses the connection.
    answer.delayMs = delayMs;
    answer.fault = Fault::Reset;
    return answer;
}

// What body means depends on the fault: Endless repeats it, Truncate and ChunkedCut announce all
// of it and send half, and ResetAfterHead shows only its length.
Answer Answer::withFault(Fault fault, const QByteArray &body)
{
    Answer answer;
    answer.body = body;
    answer.fault = fault;
    return answer;
}

Answer Answer::truncated(const QByteArray &body)
{
    Answer answer;
    answer.body = body;
    answer.fault = Fault::Truncate;
    return answer;
}

// ---------------------------------------------------------------------------------------------------------------------

namespace {

// The parsing state of one socket. It holds one request at a time; bytes of a following request
// wait until the current one is answered.
struct Connection {
    enum class State {
        Head,      // request line and headers, collected in buffer
        Body,      // Content-Length body; remaining bytes left
        ChunkSize, // a chunk-size line
        ChunkData, // chunk data; remaining bytes left
        ChunkEnd,  // the CRLF after chunk data
        Trailers,  // trailer lines up to an empty line
        Answering, // the request is complete, its answer not yet sent
        Closed,
    };

    // Becomes null when the socket is deleted, so code that runs later can test it.
    QPointer<QTcpSocket> socket;
    State state = State::Head;
    QByteArray buffer; // bytes read but not yet parsed; never holds more than one read chunk of body
    // Body or chunk bytes not yet taken by takeBody(), including those already in buffer.
    qint64 remaining = 0;
    RecordedRequest request;
    // Set from the request's version and Connection header; sendAnswer adds what the answer's own
    // headers ask for.
    bool closeAfterAnswer = false;
};

} // namespace

struct FakeServer::Impl {
    explicit Impl(FakeServer *owner) : q(owner) {}

    FakeServer *q;
    std::unique_ptr<QTcpServer> server;
    // Connections live on the heap, so a reference held by process() stays valid when a nested
    // event loop accepts more sockets and the map grows.
    std::unordered_map<QTcpSocket *, std::unique_ptr<Connection>> connections;
    // Keyed by the exact method and the path without its query.
    QHash<QPair<QByteArray, QByteArray>, Handler> scripts;
    QList<RecordedRequest> requests;
    bool discardBodies = false;
    int connectionCount = 0;
    qint64 endlessBytesSent = 0;
    qint64 endlessSendBuffer = 0; // the largest kernel send buffer of an endless stream, as the kernel reports it
    // For a method and path, the number of body bytes after which to answer, and the answer.
    QHash<QPair<QByteArray, QByteArray>, QPair<qint64, Answer>> earlyAnswers;

    void accept();
    void process(Connection &conn);
    bool fill(Connection &conn);
    bool parseHead(Connection &conn, qsizetype headEnd);
    void takeBody(Connection &conn);
    void finishRequest(Connection &conn);
    void sendAnswer(Connection &conn, const Answer &answer);
    void close(Connection &conn, bool reset);
    void streamEndlessly(QPointer<QTcpSocket> socket, QByteArray piece);
    bool answeredEarly(Connection &conn);
    Connection *find(QTcpSocket *socket);
};

Connection *FakeServer::Impl::find(QTcpSocket *socket)
{
    const auto it = connections.find(socket);
    return it == connections.end() ? nullptr : it->second.get();
}

void FakeServer::Impl::accept()
{
    while (server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        if (!socket)
            return;
        ++connectionCount;
        auto conn = std::make_unique<Connection>();
        conn->socket = socket;
        connections.emplace(socket, std::move(conn));
        // The handlers capture the socket and look its Connection up each time, so one that has
        // gone is simply not found.
        QObject::connect(socket, &QTcpSocket::readyRead, q, [this, socket] {
            if (Connection *c = find(socket))
                process(*c);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, q, [this, socket] {
            if (Connection *c = find(socket))
                c->state = Connection::State::Closed;
            // Deleted later because the socket is still emitting this signal.
            socket->deleteLater();
        });
        // The map entry goes only when the socket itself goes, so no handler ever holds a dangling Connection.
        QObject::connect(socket, &QObject::destroyed, q, [this, socket] { connections.erase(socket); });
        // Bytes that arrived before readyRead was connected may bring no further signal, so they
        // are handled now.
        if (socket->bytesAvailable() > 0)
            process(*find(socket));
    }
}

// Moves at most one read chunk from the socket into the buffer; false when nothing was there.
bool FakeServer::Impl::fill(Connection &conn)
{
    if (!conn.socket || conn.socket->bytesAvailable() <= 0)
        return false;
    qint64 want = ReadChunk;
    // Reads no further than the current body or chunk, so what follows stays in the socket. With
    // 300 KiB left, the first read takes at most 256 KiB and the rest comes later.
    if (conn.state == Connection::State::Body || conn.state == Connection::State::ChunkData)
        want = qMin(want, conn.remaining - conn.buffer.size());
    if (want <= 0)
        return false;
    const QByteArray data = conn.socket->read(want);
    if (data.isEmpty())
        return false;
    conn.buffer.append(data);
    return true;
}

// Runs until the bytes are used up, an answer is pending or the connection is closed. The state
// stays in conn, so the next readyRead resumes where this call stopped. After an immediate answer
// the state is Head again and the loop goes on to the next request already received.
void FakeServer::Impl::process(Connection &conn)
{
    using State = Connection::State;
    for (;;) {
        switch (conn.state) {
        case State::Answering:
        case State::Closed:
            return;
        case State::Head: {
            // Tolerate empty lines before a request line.
            while (conn.buffer.startsWith("\r\n"))
                conn.buffer.remove(0, 2);
            const qsizetype headEnd = conn.buffer.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                if (conn.buffer.size() > MaxHeadSize) {
                    close(conn, true);
                    return;
                }
                if (!fill(conn))
                    return;
                continue;
            }
            if (!parseHead(conn, headEnd)) {
                close(conn, true);
                return;
            }
            break;
        }
        case State::Body:
        case State::ChunkData:
            // A body of length 0 does not wait for bytes: it falls through to finishRequest at
            // once.
            if (conn.buffer.isEmpty() && conn.remaining > 0 && !fill(conn))
                return;
            takeBody(conn);
            if (answeredEarly(conn))
                return;
            if (conn.remaining == 0) {
                if (conn.state == State::Body) {
                    finishRequest(conn);
                } else {
                    conn.state = State::ChunkEnd;
                }
            }
            break;
        // These three states all consume one CRLF-ended line, so they share the search and its
        // size limit.
        case State::ChunkSize:
        case State::ChunkEnd:
        case State::Trailers: {
            const qsizetype lineEnd = conn.buffer.indexOf("\r\n");
            if (lineEnd < 0) {
                if (conn.buffer.size() > MaxHeadSize) {
                    close(conn, true);
                    return;
                }
                if (!fill(conn))
                    return;
                continue;
            }
            const QByteArray line = conn.buffer.left(lineEnd);
            conn.buffer.remove(0, lineEnd + 2);
            if (conn.state == State::ChunkEnd) {
                // Exactly a CRLF must follow the chunk's data; anything else means the announced
                // size was wrong, and the connection is reset.
                if (!line.isEmpty()) {
                    close(conn, true);
                    return;
                }
                conn.state = State::ChunkSize;
            } else if (conn.state == State::Trailers) {
                // Trailer lines are read and dropped; the empty one completes the request.
                if (line.isEmpty())
                    finishRequest(conn);
            } else {
                const qsizetype extension = line.indexOf(';');
                bool ok = false;
                // The size is hexadecimal and ends before any extension: "1a;x=y" announces 26
                // bytes.
                const qint64 size = (extension < 0 ? line : line.left(extension)).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    close(conn, true);
                    return;
                }
                conn.remaining = size;
                // A chunk of size 0 is the last one and carries no data.
                conn.state = size == 0 ? State::Trailers : State::ChunkData;
            }
            break;
        }
        }
    }
}

// Reads the request line and headers, then sets the state for the body. On false, the caller
// resets the connection.
bool FakeServer::Impl::parseHead(Connection &conn, qsizetype headEnd)
{
    // A view into conn.buffer, so whatever is needed from it must be copied before the head is
    // removed from the buffer below.
    const QByteArrayView head = QByteArrayView(conn.buffer).first(headEnd);
    qsizetype lineEnd = head.indexOf("\r\n");
    if (lineEnd < 0)
        lineEnd = head.size();
    const QList<QByteArray> requestLine = head.first(lineEnd).toByteArray().split(' ');
    // Exactly three fields separated by single spaces: an extra space in the line makes a fourth
    // field and the request is refused.
    if (requestLine.size() != 3 || requestLine[0].isEmpty() || requestLine[1].isEmpty())
        return false;

    RecordedRequest request;
    request.method = requestLine[0];
    request.target = requestLine[1];
    const qsizetype question = request.target.indexOf('?');
    // Tells "/a?" from "/a": both have the path "/a" and an empty query, but only the first has
    // hasQuery set.
    request.hasQuery = question >= 0;
    request.path = request.hasQuery ? request.target.left(question) : request.target;
    request.rawQuery = request.hasQuery ? request.target.mid(question + 1) : QByteArray();
    request.headers = parseHeaderLines(head.sliced(qMin(lineEnd + 2, head.size())));
    // Leaves body bytes that came with the head at the front of the buffer, where takeBody looks
    // first.
    conn.buffer.remove(0, headEnd + 4);

    const QByteArray version = requestLine[2];
    const QByteArray connection = request.header(QByteArrayLiteral("Connection")).toLower();
    // HTTP/1.0 closes unless keep-alive is asked for; other versions stay open unless the client
    // asks to close.
    conn.closeAfterAnswer = version == "HTTP/1.0" ? !connection.contains("keep-alive") : connection.contains("close");

    const QByteArray transferEncoding = request.header(QByteArrayLiteral("Transfer-Encoding")).toLower();
    bool expectBody = false;
    // Chunked coding takes precedence: a Content-Length beside it is not read.
    if (transferEncoding.trimmed().endsWith("chunked")) {
        conn.state = Connection::State::ChunkSize;
        expectBody = true;
    } else {
        bool ok = true;
        const QByteArray lengthHeader = request.header(QByteArrayLiteral("Content-Length"));
        // Without the header the length is 0 and ok stays true, so such a request counts as having
        // no body.
        const qint64 length = lengthHeader.isEmpty() ? 0 : lengthHeader.toLongLong(&ok);
        if (!ok || length < 0)
            return false;
        conn.remaining = length;
        conn.state = Connection::State::Body;
        expectBody = length > 0;
    }
    // A client that sent this header may hold its body back until it sees the interim answer, so
    // it goes out before any waiting for body bytes.
    if (expectBody && equalsNoCase(request.header(QByteArrayLiteral("Expect")), "100-continue"))
        conn.socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    conn.request = std::move(request);
    return true;
}

void FakeServer::Impl::takeBody(Connection &conn)
{
    // The buffer may already hold bytes of the next request; only what belongs to this body or
    // chunk is taken.
    const qsizetype n = qsizetype(qMin<qint64>(conn.remaining, conn.buffer.size()));
    if (n <= 0)
        return;
    if (!discardBodies)
        conn.request.body.append(conn.buffer.constData(), n);
    // Counted even when the bytes are discarded, so the size of a large upload can be checked
    // without keeping it.
    conn.request.bodySize += n;
    conn.remaining -= n;
    if (n == conn.buffer.size())
        conn.buffer.clear();
    else
        conn.buffer.remove(0, n);
}

bool FakeServer::Impl::answeredEarly(Connection &conn)
{
    const auto early = earlyAnswers.constFind({conn.request.method, conn.request.path});
    // Nothing left means the body or current chunk is complete and goes the usual way. The
    // threshold is tested after each piece taken, so the answer can come later than the exact
    // byte: with 100,000 asked for and pieces of 262,144, it comes after the first piece.
    if (early == earlyAnswers.constEnd() || conn.request.bodySize < early->first || conn.remaining == 0)
        return false;
    // Set before the signal, so bytes arriving while a slot runs are not parsed.
    conn.state = Connection::State::Answering;
    requests.append(std::exchange(conn.request, RecordedRequest()));
    emit q->requestReceived(requests.constLast());
    Answer answer = early->second;
    // The rest of the body is never read and would otherwise be taken for a new request, so the
    // connection has to end. This answer is sent at once; its delayMs is not used.
    answer.extraHeaders.append({QByteArray("Connection"), QByteArray("close")});
    sendAnswer(conn, answer);
    return true;
}

void FakeServer::Impl::finishRequest(Connection &conn)
{
    // Set first: slots and handlers below may run an event loop, and process() then returns at
    // once for this connection.
    conn.state = Connection::State::Answering;
    const RecordedRequest request = std::exchange(conn.request, RecordedRequest());
    requests.append(request);
    // The signal's receivers can cause the socket to close or be deleted, so it is tracked by a
    // guarded pointer and tested afterwards.
    const QPointer<QTcpSocket> socket = conn.socket;
    emit q->requestReceived(request);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;

    // A request with no script gets a 404 with an empty body.
    Answer answer = Answer::status_(404);
    const auto script = scripts.constFind({request.method, request.path});
    if (script != scripts.constEnd())
        answer = (*script)(request); // a copy of the handler: it may rescript while running
    // The handler may have run the event loop too, so the Connection is looked up again instead of
    // using conn.
    if (!socket || !find(socket.data()))
        return;
    if (answer.delayMs <= 0) {
        sendAnswer(*find(socket.data()), answer);
        return;
    }
    // With q as its context, the timer's function does not run once the server is destroyed.
    QTimer::singleShot(answer.delayMs, q, [this, socket, answer] {
        if (!socket)
            return;
        Connection *c = find(socket.data());
        if (!c || c->state != Connection::State::Answering)
            return;
        sendAnswer(*c, answer);
        // While the state was Answering, readyRead led to nothing, and those bytes may bring no
        // new signal. An immediate answer needs no such call, as process() is still looping.
        if (c->state == Connection::State::Head)
            process(*c); // requests that arrived meanwhile
    });
}

void FakeServer::Impl::sendAnswer(Connection &conn, const Answer &answer)
{
    QTcpSocket *socket = conn.socket.data();
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        conn.state = Connection::State::Closed;
        return;
    }
    // Comes before any write, so the client gets nothing at all, not even the interim answers.
    if (answer.fault == Answer::Fault::Reset) {
        close(conn, true);
        return;
    }
    for (int i = 0; i < answer.continues; ++i)
        socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    const bool chunked = answer.fault == Answer::Fault::ChunkedCut;
    const bool endless = answer.fault == Answer::Fault::Endless;

    const bool bodyless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    bool explicitLength = false;
    bool closeRequested = conn.closeAfterAnswer;
    for (const auto &header : answer.extraHeaders) {
        // A scripted Content-Length replaces the computed one, so a script can announce a length
        // that differs from the body.
        explicitLength = explicitLength || equalsNoCase(header.first, "Content-Length");
        closeRequested =
            closeRequested || (equalsNoCase(header.first, "Connection") && header.second.toLower().contains("close"));
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                      (answer.reason.isEmpty() ? reasonPhrase(answer.status) : answer.reason) + "\r\n";
    if (!answer.contentType.isEmpty())
        head += "Content-Type: " + answer.contentType + "\r\n";
    // One framing per answer: chunked has no length, an endless body ends only with the
    // connection, and 1xx and 204 carry no length. A 304 gets length 0.
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (endless)
        head += "Connection: close\r\n";
    else if (!explicitLength && answer.status >= 200 && answer.status != 204)
        head += "Content-Length: " + QByteArray::number(bodyless ? 0 : answer.body.size()) + "\r\n";
    for (const auto &[name, value] : answer.extraHeaders)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    socket->write(head);

    if (answer.fault == Answer::Fault::ResetAfterHead) {
        // Aborting drops what Qt still has queued, so the head is handed to the kernel first.
        socket->flush();
        close(conn, true);
        return;
    }
    if (chunked) {
        // Announces the whole body as one chunk but sends half, with no closing chunk: for 40
        // bytes the size line is "28" and 20 bytes follow.
        socket->write(QByteArray::number(answer.body.size(), 16) + "\r\n" + answer.body.left(answer.body.size() / 2));
        socket->flush();
        close(conn, false);
        return;
    }
    if (endless) {
        // Here Closed only stops parsing: the socket stays open for the stream, and anything more
        // the client sends is ignored.
        conn.state = Connection::State::Closed;
        streamEndlessly(conn.socket, answer.body.isEmpty() ? QByteArray(64 * 1024, ' ') : answer.body);
        return;
    }
    if (answer.fault == Answer::Fault::Truncate) {
        // The head gave the full length, so for an 11-byte body the client is promised 11 bytes,
        // gets 5 and then sees the end.
        socket->write(answer.body.left(answer.body.size() / 2));
        socket->flush();
        close(conn, false);
        return;
    }
    if (!bodyless)
        socket->write(answer.body);
    if (closeRequested) {
        close(conn, false);
        return;
    }
    // Ready for the next request on the same connection; the caller continues with process().
    conn.state = Connection::State::Head;
}

// Writes piece after piece, with less than two queued on socket at any time, until the client closes the
// connection. The socket's kernel send buffer is fixed (no autotuning), so what can sit there unread is known (see
// endlessBytesInTransitLimit()); only bytes the kernel took count as sent.
void FakeServer::Impl::streamEndlessly(QPointer<QTcpSocket> socket, QByteArray piece)
{
#ifdef Q_OS_UNIX
    const int fd = int(socket->socketDescriptor());
    const int requested = 256 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &requested, sizeof requested);
    int granted = 0;
    socklen_t length = sizeof granted;
    // Read back because the kernel may grant another size than requested; Linux doubles it. The
    // largest over all streams is kept.
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &granted, &length) == 0)
        endlessSendBuffer = qMax(endlessSendBuffer, qint64(granted));
#endif
    // Captures by value because the signal connection below keeps using it after this function has
    // returned.
    const auto topUp = [socket, piece] {
        while (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < piece.size())
            socket->write(piece);
    };
    QObject::connect(socket.data(), &QTcpSocket::bytesWritten, q, [this, topUp](qint64 written) {
        endlessBytesSent += written;
        topUp();
    });
    // The first writes start here; after that each bytesWritten signal keeps the stream going.
    topUp();
}

// reset: drop the connection at once (an RST where the platform allows); otherwise send what is queued, then FIN.
void FakeServer::Impl::close(Connection &conn, bool reset)
{
    // Set before the socket is touched, as abort() can emit disconnected within the call.
    conn.state = Connection::State::Closed;
    QTcpSocket *socket = conn.socket.data();
    if (!socket)
        return;
    if (reset) {
#ifdef Q_OS_UNIX
        // Lingering switched on with a time of 0 makes the kernel send an RST when the socket is
        // closed.
        const linger noLinger{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
#endif
        socket->abort();
    } else {
        socket->disconnectFromHost();
    }
}

// ---------------------------------------------------------------------------------------------------------------------

FakeServer::FakeServer(QObject *parent) : QObject(parent), d(std::make_unique<Impl>(this))
{
    d->server = std::make_unique<QTcpServer>();
    connect(d->server.get(), &QTcpServer::newConnection, this, [this] { d->accept(); });
    // Port 0 lets the system pick a free port, so servers running side by side do not collide. A
    // failure only warns, and port() is then 0.
    if (!d->server->listen(QHostAddress::LocalHost, 0))
        qWarning("FakeServer: cannot listen: %s", qPrintable(d->server->errorString()));
}

FakeServer::~FakeServer()
{
    disconnect(d->server.get(), nullptr, this, nullptr);
    // Deleting a socket emits destroyed, whose handler erases from the map. Moving the entries out
    // and disconnecting each socket keeps that from touching the map being walked.
    auto connections = std::move(d->connections);
    d->connections.clear();
    for (auto &[socket, conn] : connections) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        // The sockets are children of the QTcpServer, so they are deleted here, before the server
        // is reset below.
        delete socket;
    }
    d->server->close();
    d->server.reset();
}

quint16 FakeServer::port() const
{
    return d->server->serverPort();
}

QString FakeServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeServer::on(const QByteArray &method, const QByteArray &path, Answer answer)
{
    // Replaces any earlier script for the same method and path. The answer is stored once and
    // copied for each request.
    d->scripts.insert({method, path}, [answer = std::move(answer)](const RecordedRequest &) { return answer; });
}

void FakeServer::on(const QByteArray &method, const QByteArray &path, Handler handler)
{
    d->scripts.insert({method, path}, std::move(handler));
}

void FakeServer::onSequence(const QByteArray &method, const QByteArray &path, QList<Answer> answers)
{
    if (answers.isEmpty()) {
        // An empty list removes the script, so the route answers 404 again.
        d->scripts.remove({method, path});
        return;
    }
    // Shared, so that copies of the handler advance the same count and the non-mutable lambda can
    // change it.
    auto next = std::make_shared<qsizetype>(0);
    d->scripts.insert({method, path}, [answers = std::move(answers), next](const RecordedRequest &) {
        // The last answer repeats: with A and B, requests get A, B, B and so on.
        const Answer &answer = answers.at(qMin(*next, answers.size() - 1));
        ++*next;
        return answer;
    });
}

void FakeServer::clearScripts()
{
    // Early answers are held separately and stay in force.
    d->scripts.clear();
}

void FakeServer::setDiscardBodies(bool discard)
{
    d->discardBodies = discard;
}

const QList<RecordedRequest> &FakeServer::requests() const
{
    // A reference to the live list, which changes as requests arrive or clearRequests() runs.
    return d->requests;
}

int FakeServer::requestCount() const
{
    return int(d->requests.size());
}

QList<RecordedRequest> FakeServer::requestsTo(const QByteArray &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : requests()) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

RecordedRequest FakeServer::lastRequest() const
{
    return d->requests.isEmpty() ? RecordedRequest() : d->requests.constLast();
}

void FakeServer::clearRequests()
{
    d->requests.clear();
}

void FakeServer::answerEarly(const QByteArray &method, const QByteArray &path, qint64 afterBodyBytes, Answer answer)
{
    // The threshold counts body bytes without chunk framing.
    d->earlyAnswers.insert({method, path}, {afterBodyBytes, std::move(answer)});
}

qint64 FakeServer::endlessBytesSent() const
{
    return d->endlessBytesSent;
}

qint64 FakeServer::endlessBytesInTransitLimit() const
{
    // The receiving socket grows its buffer by itself (up to tcp_rmem's maximum) or to what it asks for (up to
    // rmem_max), whichever is larger.
    qint64 receiveBuffer = 0;
    QFile tcpReceive(QStringLiteral("/proc/sys/net/ipv4/tcp_rmem"));
    // The file holds minimum, default and maximum; value(2) is the maximum, so "4096 131072
    // 6291456" gives 6291456. Where it cannot be opened, the value stays 0.
    if (tcpReceive.open(QIODevice::ReadOnly))
        receiveBuffer = tcpReceive.readAll().simplified().split(' ').value(2).toLongLong();
    QFile receiveMax(QStringLiteral("/proc/sys/net/core/rmem_max"));
    if (receiveMax.open(QIODevice::ReadOnly))
        receiveBuffer = qMax(receiveBuffer, 2 * receiveMax.readAll().trimmed().toLongLong()); // the kernel doubles it
    if (receiveBuffer <= 0)
        receiveBuffer = qint64(64) << 20; // not known here: a generous guess
    // Both ends' buffers together. Before an endless stream has started, the send part is still 0.
    return d->endlessSendBuffer + receiveBuffer;
}

int FakeServer::connectionCount() const
{
    // Counts accepted connections and never goes down, so comparing it with the request count
    // shows whether connections were reused.
    return d->connectionCount;
}

bool FakeServer::waitForRequests(int n, int timeoutMs)
{
    // One deadline covers the whole wait, so several requests do not each get the full time.
    const QDeadlineTimer deadline(timeoutMs);
    // n is the total on record, including earlier requests, so clearRequests() starts the count
    // over.
    while (d->requests.size() < n) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Requests are appended before this signal is emitted, so the condition above sees the new
        // count when the loop quits.
        connect(this, &FakeServer::requestReceived, &loop, &QEventLoop::quit);
        timer.start(int(left));
        loop.exec();
    }
    return true;
}

} // namespace testsupport
