/*
 * Accepts TCP connections, applies the connection caps, and reads and answers HTTP requests with
 * Beast on behalf of the HttpHandler. One thread runs the accept loop inside serve(); an admitted
 * socket moves to a Connection with an event loop and a thread of its own, where serveRequest
 * reads the headers, asks the handler for a plan, reads or streams the body and writes the answer.
 * Counts, the body budget and the stop flag are shared under one mutex. The order is bind, serve,
 * stop; the destructor stops and waits for serve to finish.
 */
#include "front_door.h"

#include "platform.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

namespace {

// Refusals being sent at once; past this, a refused connection is closed without an answer.
constexpr int kMaxRefusing = 64;
// How long a closing connection still reads (and drops) what its client sends, so the answer is not lost to a
// reset, and how much it reads at most.
constexpr std::chrono::milliseconds kLinger{100};
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::size_t kBodyPiece = 64 * 1024;
// What the wait for a request's first byte reads at once.
constexpr std::size_t kFirstRead = 16 * 1024;

std::string reasonOf(int status)
{
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(reason.data(), reason.size());
}

std::string errorJson(const std::string &message)
{
    return nlohmann::json{{"error", message}}.dump();
}

// One connection, with an event loop of its own that its thread runs for one operation at a time, so a route can
// take its time between reads while every read and write still has a deadline.
struct Connection {
    // Declared first so that it is destroyed last: the stream is bound to this context.
    net::io_context context;
    beast::tcp_stream stream{context};
    std::string address;
    // Kept between requests, because a read may already bring the start of the next one.
    beast::flat_buffer buffer;

    // Runs an operation started by `start` (which is given its completion) to its end.
    template<typename Start>
    error_code await(Start &&start, std::size_t *bytes = nullptr)
    {
        // The completion writes to these locals by reference. That holds because run() returns
        // when the loop has no work left, which is after the completion has run.
        error_code result;
        std::size_t moved = 0;
        start([&](error_code ec, std::size_t n) {
            result = ec;
            moved = n;
        });
        // run() leaves the context stopped when its work is done, and without restart() the next
        // run() would return at once.
        context.restart();
        context.run();
        if (bytes)
            *bytes = moved;
        return result;
    }

    // Stops sending, reads for a moment what the client still sends, then closes.
    void closeGently()
    {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 4096> sink{};
        const auto until = Clock::now() + kLinger;
        // Ends at whichever comes first, the time or the byte cap: 64 KiB is 16 full reads of 4096
        // bytes.
        for (std::size_t drained = 0; drained < kLingerBytes && Clock::now() < until;) {
            stream.expires_at(until);
            std::size_t got = 0;
            if (await([&](auto done) { stream.async_read_some(net::buffer(sink), done); }, &got))
                break;
            drained += got;
        }
        stream.socket().close(ignored);
    }
};

// A refused connection: its answer is sent from the accepting loop, which never waits for it.
struct Refusal : std::enable_shared_from_this<Refusal> {
    // The parameter shadows the member and has been moved from, so the timer takes its executor
    // from this->socket, which is initialised first.
    Refusal(tcp::socket socket, std::string answer)
        : socket(std::move(socket))
        , timer(this->socket.get_executor())
        , answer(std::move(answer))
    {
    }

    // The object must already be held by a shared_ptr; the pending handlers share it and keep it
    // alive while the refusal is under way.
    void start(std::function<void()> finished)
    {
        onFinished = std::move(finished);
        timer.expires_after(kLinger + std::chrono::milliseconds(400));
        timer.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec)
                self->finish();
        });
        net::async_write(socket, net::buffer(answer), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec)
                return self->finish();
            error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_send, ignored);
            // Sending the answer had 100 + 400 = 500 ms. Setting a new expiry cancels that first
            // wait, whose handler sees an error and does nothing; the client then has 100 ms to
            // stop sending.
            self->timer.expires_after(kLinger);
            self->timer.async_wait([self](error_code waited) {
                if (!waited)
                    self->finish();
            });
            self->drain();
        });
    }

    void drain()
    {
        socket.async_read_some(net::buffer(sink), [self = shared_from_this()](error_code ec, std::size_t got) {
            self->drained += got;
            if (ec || self->drained >= kLingerBytes)
                return self->finish();
            self->drain();
        });
    }

    void finish()
    {
        // The timer, the write and the drain can each end up here; the first call takes onFinished
        // and later ones return.
        if (!onFinished)
            return;
        error_code ignored;
        timer.cancel();
        socket.close(ignored);
        std::exchange(onFinished, nullptr)();
    }

    tcp::socket socket;
    net::steady_timer timer;
    std::string answer;
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    std::function<void()> onFinished;
};

std::string refusalAnswer(int status, const std::string &message)
{
    const std::string body = errorJson(message);
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + body;
}

// A thread for each admitted connection, kept for the next one. The admission caps bound the threads, so a job
// never waits for one.
class ConnectionThreads final {
public:
    // Throws when no thread can be made for the job (and then has not kept it).
    void run(std::function<void()> job)
    {
        std::lock_guard lock(m_mutex);
        // A woken thread leaves m_idle only when it has the lock again, so a queued job may
        // already have spoken for it: with one idle thread and one job queued, a second job gets a
        // new thread. The thread is made before the job is queued, so a failure to make one leaves
        // no job behind.
        if (m_jobs.size() >= m_idle)
            m_threads.emplace_back([this] { work(); });
        m_jobs.push_back(std::move(job));
        m_wake.notify_one();
    }

    // No run() may come at the same time, since m_threads is walked without the lock; serve() sees
    // to this by calling join after its accept loop has ended.
    void join()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
        m_threads.clear();
    }

private:
    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            --m_idle;
            // The wait ended with nothing queued, so the threads are stopping. Jobs still queued
            // when the stop comes are run first.
            if (m_jobs.empty())
                return;
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            // An exception leaving a thread's function would end the whole process.
            try {
                job();
            } catch (...) {
                std::fprintf(stderr, "mirandolen-server: a connection's thread caught an error\n");
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

Clock::time_point within(const FrontDoorLimits &limits, Clock::time_point deadline)
{
    return std::min(deadline, Clock::now() + limits.idleTime);
}

// A body (or an answer) of `bytes` may take this long.
Clock::duration allowance(const FrontDoorLimits &limits, std::uint64_t bytes)
{
    // At least 1, so a limit of 0 does not divide by zero. With 32768 bytes per second and a grace
    // of 10 s, a body of 1 MiB gets 32 s + 10 s = 42 s.
    const auto rate = std::max<std::uint64_t>(limits.minBytesPerSecond, 1);
    return limits.transferGrace + std::chrono::milliseconds(bytes * 1000 / rate);
}

// The body of a request, read through the connection with the body's deadlines: a minimum average rate, and no
// pause longer than the idle time.
class StreamedBody final : public BodySource {
public:
    StreamedBody(const FrontDoorLimits &limits, Connection &connection, http::request_parser<http::buffer_body> &parser)
        : m_limits(limits)
        , m_connection(connection)
        , m_parser(parser)
    {
    }

    bool read(const std::function<void(std::string_view)> &piece) override
    {
        if (m_used)
            return m_complete;
        m_used = true;
        const auto start = Clock::now();
        std::uint64_t total = 0;
        std::vector<char> chunk(kBodyPiece);
        // A request without a body is done from the start, so it counts as complete without a
        // read.
        while (!m_parser.is_done()) {
            // The parser fills this buffer and lowers size by what it used, so both are set anew
            // for each read.
            m_parser.get().body().data = chunk.data();
            m_parser.get().body().size = chunk.size();
            // The deadline moves with the bytes received: it starts at the grace time and grows
            // with the total, so a client that keeps up the rate is not cut off.
            m_connection.stream.expires_at(within(m_limits, start + allowance(m_limits, total)));
            error_code ec = m_connection.await(
                [&](auto done) { http::async_read(m_connection.stream, m_connection.buffer, m_parser, done); });
            // need_buffer says that the chunk is full, which is no failure here; the next turn
            // offers the space again.
            if (ec == http::error::need_buffer)
                ec = {};
            // 65536 bytes offered and 61440 left means 4096 arrived. They are passed on before the
            // error is looked at.
            const std::size_t got = chunk.size() - m_parser.get().body().size;
            total += got;
            if (got > 0)
                piece(std::string_view(chunk.data(), got));
            if (ec) {
                m_tooLarge = ec == http::error::body_limit;
                return false;
            }
        }
        m_complete = true;
        return true;
    }

    int failureStatus() const override { return m_tooLarge ? 413 : 400; }
    // Stays false when the handler never read the body; serveRequest then gives up the connection.
    bool complete() const { return m_complete; }

private:
    const FrontDoorLimits &m_limits;
    Connection &m_connection;
    http::request_parser<http::buffer_body> &m_parser;
    bool m_used = false;
    bool m_complete = false;
    bool m_tooLarge = false;
};

} // namespace

struct FrontDoor::State {
    State(const FrontDoorLimits &limits, HttpHandler &handler) : limits(limits), handler(handler) {}

    void acceptNext();
    // Serves an admitted connection on a thread of its own. Throws when it cannot (no descriptor for its loop, no
    // thread): the caller then forgets it.
    void admitted(tcp::socket socket, const std::string &address);
    void forget(const std::string &address);
    void serveConnection(Connection &connection);
    // Serves one request; answers whether the connection may carry another.
    bool serveRequest(Connection &connection);
    bool reserveBody(std::uint64_t bytes);
    void releaseBody(std::uint64_t bytes);
    bool write(Connection &connection, HttpAnswer &answer, bool keepAlive, unsigned version, bool headOnly = false);
    bool writeRaw(Connection &connection, const std::string &bytes);

    Clock::time_point within(Clock::time_point deadline) const { return server::within(limits, deadline); }
    Clock::duration allowance(std::uint64_t bytes) const { return server::allowance(limits, bytes); }

    const FrontDoorLimits &limits;
    HttpHandler &handler;
    net::io_context acceptContext;
    tcp::acceptor acceptor{acceptContext};
    ConnectionThreads threads;

    // Guards the counts, the live set and the two flags below.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> perAddress;
    int connections = 0;
    int refusing = 0;
    std::uint64_t bodyBytes = 0;
    // Raw pointers, valid because a connection is taken out under the mutex before it is
    // destroyed.
    std::set<Connection *> live;
    bool stopping = false;
    bool serving = false;
};

bool FrontDoor::State::reserveBody(std::uint64_t bytes)
{
    std::lock_guard lock(mutex);
    if (bodyBytes + bytes > limits.bufferedBodyBudget)
        return false;
    bodyBytes += bytes;
    return true;
}

void FrontDoor::State::releaseBody(std::uint64_t bytes)
{
    std::lock_guard lock(mutex);
    bodyBytes -= bytes;
}

void FrontDoor::State::acceptNext()
{
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        // A closed acceptor ends the chain here; the other paths through this handler ask for the
        // next connection.
        if (ec == net::error::operation_aborted || !acceptor.is_open())
            return;
        if (ec) {
            // Out of file descriptors (or another passing failure): wait a moment instead of spinning.
            auto timer = std::make_shared<net::steady_timer>(acceptContext, std::chrono::milliseconds(50));
            timer->async_wait([this, timer](error_code) {
                if (acceptor.is_open())
                    acceptNext();
            });
            return;
        }
        error_code failed;
        const tcp::endpoint peer = socket.remote_endpoint(failed);
        if (!failed) {
            const std::string address = peer.address().to_string();
            // 0 admits, a positive value is the HTTP status to refuse with, and -1 closes without
            // an answer.
            int refusal = 0;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    refusal = -1;
                else if (connections >= limits.maxConnections)
                    refusal = 503;
                else if (perAddress[address] >= limits.maxConnectionsPerAddress)
                    refusal = 429;
                // Counted under the same lock as the check, before a thread exists. Looking an
                // address up with [] makes an entry of 0, which the other branch takes out so that
                // refused addresses do not pile up in the map.
                if (refusal == 0) {
                    ++connections;
                    ++perAddress[address];
                } else if (perAddress.count(address) && perAddress[address] == 0) {
                    perAddress.erase(address);
                }
                if (refusal > 0 && refusing < kMaxRefusing)
                    ++refusing;
                else if (refusal > 0)
                    refusal = -1;
            }
            if (refusal == 0) {
                try {
                    admitted(std::move(socket), address);
                } catch (const std::exception &error) {
                    // Out of descriptors or memory for the connection's own loop or thread: it is closed, and
                    // the server goes on accepting.
                    std::fprintf(stderr, "mirandolen-server: a connection could not be served: %s\n", error.what());
                    // admitted() threw before a job owned the connection, so the counts taken
                    // above are given back here and not by the job.
                    forget(address);
                }
            } else if (refusal > 0) {
                const auto answer = std::make_shared<Refusal>(
                    std::move(socket),
                    refusalAnswer(refusal, refusal == 429 ? "too many connections from this address at once"
                                                          : "the server has too many connections; try again shortly"));
                answer->start([this] {
                    std::lock_guard lock(mutex);
                    --refusing;
                });
            }
        }
        acceptNext();
    });
}

void FrontDoor::State::admitted(tcp::socket socket, const std::string &address)
{
    // Shared because the job is a std::function, which must be copyable, and the connection must
    // live until the job ends.
    auto connection = std::make_shared<Connection>();
    connection->address = address;
    // The parser asks for more as long as a chunk's extensions or the trailer go on: what the connection holds is
    // bounded by the headers' cap and one read of the body, and past that the request is malformed.
    connection->buffer.max_size(limits.maxHeaderBytes + kBodyPiece + kFirstRead);
    error_code ec;
    // Read before release(), since the protocol (IPv4 or IPv6) is needed to assign the handle and
    // an emptied socket can no longer tell it.
    const tcp::endpoint local = socket.local_endpoint(ec);
    // Moves the socket from the accept loop's context to the connection's own, so that its reads,
    // writes and deadlines run on its thread.
    const auto handle = socket.release(ec);
    if (!ec)
        connection->stream.socket().assign(local.protocol(), handle, ec);
    if (!ec) {
        std::lock_guard lock(mutex);
        live.insert(connection.get());
    }
    // Takes the connection out of live again if no thread can be started; otherwise the set would
    // keep a pointer to a destroyed object.
    struct Unlisted {
        State &state;
        Connection *connection;
        bool armed = true;
        ~Unlisted()
        {
            if (armed) {
                std::lock_guard lock(state.mutex);
                state.live.erase(connection);
            }
        }
    } unlisted{*this, connection.get()};
    // Runs even when the handle could not be moved, because the job also gives back the counts.
    threads.run([this, connection, failed = bool(ec)] {
        if (!failed) {
            // A request may fail (memory, a route's own fault); the server goes on.
            try {
                serveConnection(*connection);
            } catch (const std::exception &error) {
                std::fprintf(stderr, "mirandolen-server: a connection ended on an error: %s\n", error.what());
            } catch (...) {
                std::fprintf(stderr, "mirandolen-server: a connection ended on an unknown error\n");
            }
        }
        // Held to the end of the job. stop() posts to live connections under the same mutex, so it
        // cannot meet one that is being destroyed.
        std::lock_guard lock(mutex);
        live.erase(connection.get());
        --connections;
        const auto found = perAddress.find(connection->address);
        if (found != perAddress.end() && --found->second <= 0)
            perAddress.erase(found);
        changed.notify_all();
    });
    unlisted.armed = false;
}

void FrontDoor::State::forget(const std::string &address)
{
    std::lock_guard lock(mutex);
    --connections;
    const auto found = perAddress.find(address);
    if (found != perAddress.end() && --found->second <= 0)
        perAddress.erase(found);
    changed.notify_all();
}

void FrontDoor::State::serveConnection(Connection &connection)
{
    // A setting of 0 or less still serves one request.
    for (int left = std::max(limits.maxRequestsPerConnection, 1); left > 0; --left) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                break;
        }
        if (!serveRequest(connection))
            break;
    }
    error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection.stream.socket().close(ignored);
}

bool FrontDoor::State::writeRaw(Connection &connection, const std::string &bytes)
{
    connection.stream.expires_at(within(Clock::now() + allowance(bytes.size())));
    return !connection.await([&](auto done) { net::async_write(connection.stream, net::buffer(bytes), done); });
}

bool FrontDoor::State::write(Connection &connection, HttpAnswer &answer, bool keepAlive, unsigned version,
                             bool headOnly)
{
    const auto status = static_cast<http::status>(answer.status);
    if (headOnly)
        answer.pieces = nullptr;
    if (answer.pieces) {
        http::response<http::empty_body> head{status, version};
        head.set(http::field::content_type, answer.contentType);
        for (const auto &[name, value] : answer.headers)
            head.insert(name, value);
        head.keep_alive(keepAlive);
        head.chunked(true);
        http::response_serializer<http::empty_body> serializer{head};
        const auto start = Clock::now();
        std::uint64_t written = 0;
        connection.stream.expires_at(within(start + allowance(0)));
        if (connection.await([&](auto done) { http::async_write_header(connection.stream, serializer, done); }))
            return false;
        for (;;) {
            std::optional<std::string> piece;
            try {
                // The status line is already out when a piece fails, so the answer cannot turn
                // into an error; leaving without the last chunk shows the client that it is
                // incomplete.
                piece = answer.pieces();
            } catch (const std::exception &error) {
                std::fprintf(stderr, "mirandolen-server: answer cut off: %s\n", error.what());
                return false;
            }
            // Counts the piece about to go out, and since start is fixed, the time spent producing
            // pieces uses up the allowance too.
            connection.stream.expires_at(within(start + allowance(written + (piece ? piece->size() : 0))));
            error_code ec;
            if (!piece) {
                ec = connection.await(
                    [&](auto done) { net::async_write(connection.stream, http::make_chunk_last(), done); });
                return !ec;
            }
            // A chunk of size 0 marks the end of a chunked body, so an empty piece must not be
            // sent.
            if (piece->empty())
                continue;
            ec = connection.await(
                [&](auto done) { net::async_write(connection.stream, http::make_chunk(net::buffer(*piece)), done); });
            if (ec)
                return false;
            written += piece->size();
        }
    }
    http::response<http::string_body> response{status, version};
    if (!answer.contentType.empty())
        response.set(http::field::content_type, answer.contentType);
    for (const auto &[name, value] : answer.headers)
        response.insert(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(keepAlive);
    // Sets Content-Length from the body, so it has to come after the body is in place and before a
    // HEAD answer empties it.
    response.prepare_payload();
    if (headOnly)
        response.body().clear(); // the length stays that of the body left out
    connection.stream.expires_at(within(Clock::now() + allowance(response.body().size())));
    return !connection.await([&](auto done) { http::async_write(connection.stream, response, done); });
}

bool FrontDoor::State::serveRequest(Connection &connection)
{
    // Waiting for the request's first byte.
    if (connection.buffer.size() == 0) {
        // Bytes left over from the last read skip this wait. keepAliveTime bounds it for a
        // connection's first request as well.
        connection.stream.expires_at(within(Clock::now() + limits.keepAliveTime));
        std::size_t got = 0;
        const error_code ec = connection.await(
            [&](auto done) { connection.stream.async_read_some(connection.buffer.prepare(kFirstRead), done); }, &got);
        if (ec || got == 0)
            return false;
        connection.buffer.commit(got);
    }

    http::request_parser<http::buffer_body> parser;
    // header_limit takes 32 bits; a larger setting is held at the maximum instead of wrapping
    // round to a small one.
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // The parser holds a Content-Length against this limit while reading the headers, but the
    // route's own limit comes from plan(), so it is lifted until then.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    connection.stream.expires_at(within(Clock::now() + limits.headerTime));
    error_code ec = connection.await(
        [&](auto done) { http::async_read_header(connection.stream, connection.buffer, parser, done); });
    // Ends a request that will not reach handle(): the answer goes out as HTTP/1.1, since the
    // request's own version may not have been read, and the connection closes gently because a
    // body may still be coming.
    const auto refuse = [&](int status, const std::string &message, const HeaderList &headers = {}) {
        HttpAnswer answer;
        answerError(answer, status, message);
        answer.headers = headers;
        if (write(connection, answer, false, 11))
            connection.closeGently();
        return false;
    };
    if (ec == http::error::header_limit)
        return refuse(431, "the request's headers are larger than " + std::to_string(limits.maxHeaderBytes) + " bytes");
    if (ec == http::error::bad_transfer_encoding)
        return refuse(400, "a Transfer-Encoding is taken only alone, never with a Content-Length");
    // The client is gone or was too slow, so no answer is tried; this has to come before the
    // general 400.
    if (ec == beast::error::timeout || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == http::error::end_of_stream)
        return false;
    if (ec)
        return refuse(400, "the request is malformed");

    const auto &head = parser.get();
    HttpRequest request;
    request.method = std::string(head.method_string());
    const beast::string_view target = head.target();
    const std::size_t question = target.find('?');
    // Split before decoding, so an encoded %3F stays in the path. /a?x=1 gives the path /a and the
    // query x=1, which is kept undecoded; without a question mark min() takes the whole target.
    request.path = percentDecode(std::string_view(target.data(), std::min(question, target.size())), false);
    if (question != beast::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    for (const auto &field : head)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.remoteAddress = connection.address;
    const unsigned version = head.version();
    const bool keepAlive = head.keep_alive();
    const bool encoded = head.find(http::field::transfer_encoding) != head.end();

    // Decided from the headers alone, before the body is read, so a refused request takes nothing
    // from the body budget.
    const BodyPlan plan = handler.plan(request);
    if (plan.refusal)
        return refuse(plan.refusal, plan.message, plan.refusalHeaders);
    // A body kept in memory is paid for out of the budget by its declared length, so it must have
    // one.
    if (encoded && !plan.streamed)
        return refuse(411, "a Content-Length is required");
    if (encoded && !parser.chunked())
        return refuse(501, "only a chunked Transfer-Encoding is taken");
    parser.body_limit(plan.limit);

    const std::uint64_t declared = parser.content_length().value_or(0);
    std::uint64_t reserved = 0;
    if (!plan.streamed && declared > 0) {
        if (!reserveBody(declared))
            return refuse(503, "the server is busy; try again shortly", {{"Retry-After", "1"}});
        reserved = declared;
    }
    // Gives the bytes back on every way out, early returns and exceptions included; on the normal
    // path that is after the answer has been written.
    struct Release {
        State &state;
        std::uint64_t bytes;
        ~Release()
        {
            if (bytes)
                state.releaseBody(bytes);
        }
    } release{*this, reserved};

    // The client may hold its body back until it hears this, so it is sent after the plan and the
    // budget have let the request through.
    const auto expect = request.header("Expect");
    if (expect && beast::iequals(*expect, "100-continue") && !parser.is_done() &&
        !writeRaw(connection, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;

    HttpAnswer answer;
    bool bodyComplete = true;
    if (plan.streamed) {
        // The handler pulls the body itself. If it stops early, the unread bytes would be taken
        // for the next request, so keepOpen below requires a complete body.
        StreamedBody body(limits, connection, parser);
        handler.handle(request, &body, answer);
        bodyComplete = body.complete();
    } else {
        request.body.reserve(static_cast<std::size_t>(declared));
        StreamedBody body(limits, connection, parser);
        if (!body.read([&](std::string_view piece) { request.body.append(piece); }))
            return false; // cut off or too slow: nothing more can be read
        handler.handle(request, nullptr, answer);
    }
    const bool keepOpen = keepAlive && bodyComplete && !answer.close;
    const bool written = write(connection, answer, keepOpen, version, request.method == "HEAD");
    if (plan.trimAfter)
        trimHeap();
    if (written && !bodyComplete)
        connection.closeGently();
    return written && keepOpen;
}

// State keeps references, so it gets the member m_limits and not the parameter, which ends with
// the constructor.
FrontDoor::FrontDoor(FrontDoorLimits limits, HttpHandler &handler)
    : m_limits(limits)
    , m_state(std::make_unique<State>(m_limits, handler))
{
}

FrontDoor::~FrontDoor()
{
    stop();
    std::unique_lock lock(m_state->mutex);
    // serve() may still be working on State in another thread; freeing it earlier would pull it
    // away.
    m_state->changed.wait(lock, [this] { return !m_state->serving; });
}

namespace {

// A numeric address as it is; a name (such as "localhost") resolved, its first IPv4 address preferred.
net::ip::address addressOf(const std::string &host)
{
    error_code ec;
    const net::ip::address numeric = net::ip::make_address(host, ec);
    if (!ec)
        return numeric;
    net::io_context context;
    tcp::resolver resolver(context);
    const tcp::resolver::results_type found = resolver.resolve(host, "", ec);
    if (ec || found.empty())
        throw std::runtime_error("cannot resolve " + host + (ec ? ": " + ec.message() : std::string()));
    for (const auto &entry : found) {
        if (entry.endpoint().address().is_v4())
            return entry.endpoint().address();
    }
    return found.begin()->endpoint().address();
}

} // namespace

int FrontDoor::bind(const std::string &host, int port)
{
    try {
        const tcp::endpoint endpoint(addressOf(host), static_cast<unsigned short>(port));
        tcp::acceptor &acceptor = m_state->acceptor;
        acceptor.open(endpoint.protocol());
#ifndef _WIN32
        // A restart may bind while old connections linger; on Windows the option would let others share the port.
        acceptor.set_option(net::socket_base::reuse_address(true));
#endif
        acceptor.bind(endpoint);
        acceptor.listen(std::max(m_limits.acceptBacklog, 1));
        // With port 0 the system picks a free port, and this is how the caller learns it.
        return acceptor.local_endpoint().port();
    } catch (const std::exception &error) {
        error_code ignored;
        // Leaves the acceptor closed, so serve() does not start on it and a later bind() can open
        // it again.
        m_state->acceptor.close(ignored);
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + error.what());
    }
}

bool FrontDoor::serve()
{
    State &state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        // Without a bound acceptor, or when already serving, this gives false; after a stop() it
        // gives true.
        if (state.stopping || state.serving || !state.acceptor.is_open())
            return state.stopping;
        state.serving = true;
    }
    state.changed.notify_all();
    state.acceptNext();
    for (;;) {
        try {
            state.acceptContext.run();
            break;
        } catch (const std::exception &error) {
            // The accepting loop's handlers catch what they expect; anything else is said and the loop goes on.
            std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
            {
                std::lock_guard lock(state.mutex);
                if (state.stopping || !state.acceptor.is_open())
                    break;
            }
            // The handler may have thrown before it asked for the next connection; a second wait does no harm.
            state.acceptNext();
        }
    }
    // Stopping: close what is open, wait for the connections' threads.
    state.threads.join();
    {
        std::lock_guard lock(state.mutex);
        // Cleared after the threads are joined, because the destructor goes on to free State once
        // it sees this.
        state.serving = false;
    }
    state.changed.notify_all();
    return true;
}

void FrontDoor::stop()
{
    State &state = *m_state;
    std::lock_guard lock(state.mutex);
    if (state.stopping)
        return;
    state.stopping = true;
    // An acceptor is not made for use from two threads at once, so the close is posted to the
    // accept loop's own thread.
    net::post(state.acceptContext, [&state] {
        error_code ignored;
        state.acceptor.close(ignored);
        state.acceptContext.stop();
    });
    // Each socket is closed on its connection's own loop. A pending read or write ends with an
    // error; a thread busy in a route meets the close at its next await.
    for (Connection *connection : state.live)
        net::post(connection->context, [connection] {
            error_code ignored;
            connection->stream.socket().close(ignored);
        });
}

bool FrontDoor::isServing() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->serving;
}

int FrontDoor::connectionsFrom(const std::string &address) const
{
    std::lock_guard lock(m_state->mutex);
    const auto found = m_state->perAddress.find(address);
    return found == m_state->perAddress.end() ? 0 : found->second;
}

int FrontDoor::connections() const
{
    std::lock_guard lock(m_state->mutex);
    // Includes refusals still being sent, so it can exceed maxConnections.
    return m_state->connections + m_state->refusing;
}

} // namespace server
