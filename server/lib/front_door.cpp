/*
 * Guards an httplib server against too many, too slow or too large connections. Each accepted
 * socket is run by a pool thread, which admits or refuses it by total and per-address counts, then
 * serves its requests in a loop through a stream that enforces deadlines and a header limit. A
 * mutex guards the counts and the budget for buffered bodies. What a handler asks for during a
 * request is kept in thread-local variables and settled on the same thread once the request is
 * done, so those calls must come from the connection's own thread.
 */
#include "front_door.h"

#include "platform.h"

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Waits in short steps so a stopping server is noticed quickly.
constexpr std::chrono::milliseconds kPollStep{200};

// The socket calls that differ between Winsock and POSIX. Winsock has no per-call "don't wait" flag and raises
// no SIGPIPE: its sockets are switched to non-blocking once, when their connection starts.
#ifdef _WIN32
constexpr int kNoWait = 0;
constexpr int kNoWaitNoSignal = 0;
constexpr int kShutWrite = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
int pollSocket(pollfd &watched, int milliseconds)
{
    return WSAPoll(&watched, 1, milliseconds);
}
// The last call failed only because it would have waited (or was interrupted).
bool onlyWouldWait()
{
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}
void closeSocket(socket_t sock)
{
    closesocket(sock);
}
void stopWaiting(socket_t sock)
{
    u_long nonBlocking = 1;
    ioctlsocket(sock, FIONBIO, &nonBlocking);
}
ssize_t sendSome(socket_t sock, const char *bytes, std::size_t size, int flags)
{
    // Winsock takes the length as an int, so one call handles at most 1 GiB; the returned count
    // tells the caller how much went out.
    return ::send(sock, bytes, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), flags);
}
ssize_t receiveSome(socket_t sock, char *into, std::size_t size, int flags)
{
    return ::recv(sock, into, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), flags);
}
#else
constexpr int kNoWait = MSG_DONTWAIT;
// Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which ends the
// process by default.
constexpr int kNoWaitNoSignal = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
int pollSocket(pollfd &watched, int milliseconds)
{
    return poll(&watched, 1, milliseconds);
}
bool onlyWouldWait()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
void closeSocket(socket_t sock)
{
    close(sock);
}
// Nothing to switch here, since each POSIX send and receive carries MSG_DONTWAIT.
void stopWaiting(socket_t) {}
ssize_t sendSome(socket_t sock, const char *bytes, std::size_t size, int flags)
{
    return ::send(sock, bytes, size, flags);
}
ssize_t receiveSome(socket_t sock, char *into, std::size_t size, int flags)
{
    return ::recv(sock, into, size, flags);
}
#endif

// A poll that failed for a signal is tried again.
bool pollInterrupted()
{
#ifdef _WIN32
    return WSAGetLastError() == WSAEINTR;
#else
    return errno == EINTR;
#endif
}

// Notes left by reserveBody, trimAfterRequest and closeAfterAnswer for finishRequest. Pool threads
// outlive a connection, so each note has to be cleared before the thread's next request.
thread_local std::uint64_t t_reservedBody = 0;
thread_local bool t_trim = false;
thread_local bool t_close = false;

// Returns an empty string when the lookup fails or the family is not IPv4 or IPv6, and then leaves
// the port untouched. Connections without a readable address therefore share one per-address
// count.
std::string peerAddress(socket_t sock, int *port = nullptr, bool local = false)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int got = local ? getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length)
                          : getpeername(sock, reinterpret_cast<sockaddr *>(&address), &length);
    if (got != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        if (port)
            *port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        if (port)
            *port = ntohs(v6->sin6_port);
    }
    return text;
}

// A thread per connection, kept for the next one, up to a cap; connections beyond it wait for a thread.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t maxThreads) : m_maxThreads(maxThreads) {}

    void enqueue(std::function<void()> job) override
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // A woken thread still counts as idle until it gets the lock, so the queue length is
        // compared with the idle count. With one idle thread and two jobs queued in quick
        // succession, the second job starts a new thread instead of waiting behind the first.
        if (m_jobs.size() > m_idle && m_threads.size() < m_maxThreads)
            m_threads.emplace_back([this] { work(); });
        m_wake.notify_one();
    }

    void shutdown() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // Joined without the lock, because the threads need it to see the stop flag and leave.
        for (std::thread &thread : m_threads)
            thread.join();
    }

private:
    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            --m_idle;
            // An empty queue after the wait means the pool is stopping; jobs still queued at that
            // point are run first.
            if (m_jobs.empty())
                return;
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // The job runs unlocked, or one long connection would block the queue for all the
            // others.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t m_maxThreads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

// One connection's bytes, read through a buffer of its own (kept across the requests of the connection), with the
// deadlines of the request being read or answered.
class ConnectionStream final : public httplib::Stream {
public:
    // Keeps references to the limits and to the listening socket, so both must outlive the stream.
    ConnectionStream(socket_t sock, const FrontDoorLimits &limits, const std::atomic<socket_t> &listening)
        : m_sock(sock)
        , m_limits(limits)
        , m_listening(listening)
    {
    }

    bool hasBuffered() const { return m_begin < m_end; }
    // A read or write failed or ran out of time: what follows on the connection cannot be trusted.
    bool broken() const { return m_broken; }

    // Waits for the first byte of the next request.
    bool waitForRequest() { return hasBuffered() || wait(POLLIN, Clock::now() + m_limits.keepAliveTime); }

    // Restarts the clocks and counts but leaves the buffer alone: it may already hold the start of
    // this request, read along with the previous one.
    void beginRequest()
    {
        m_inHeaders = true;
        m_requestStart = Clock::now();
        m_headerBytes = 0;
        m_bodyBytes = 0;
        m_writing = false;
        m_written = 0;
    }

    // From here on reads follow the body deadline, which grows with the bytes received, instead of
    // the fixed time for headers.
    void beginBody()
    {
        m_inHeaders = false;
        m_bodyStart = Clock::now();
    }

    bool is_readable() const override { return hasBuffered() || wait(POLLIN, readDeadline()); }
    bool is_writable() const override { return wait(POLLOUT, writeDeadline()); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (m_inHeaders && m_headerBytes >= m_limits.maxHeaderBytes) {
            m_broken = true;
            return -1;
        }
        if (!hasBuffered()) {
            // A read at least as large as the buffer goes straight into the caller's memory and
            // saves a copy; smaller ones fill the buffer first.
            const ssize_t got = receive(size >= m_buffer.size() ? ptr : m_buffer.data(),
                                        size >= m_buffer.size() ? size : m_buffer.size());
            // Zero means the client closed its side; that marks the connection broken just as an
            // error does.
            if (got <= 0) {
                m_broken = true;
                return got;
            }
            if (size >= m_buffer.size()) {
                count(static_cast<std::size_t>(got));
                return got;
            }
            m_begin = 0;
            m_end = static_cast<std::size_t>(got);
        }
        std::size_t taken = std::min(size, m_end - m_begin);
        // With a limit of 8192 and 8000 bytes counted, a read of 500 gets 192 and the next one
        // fails. Body bytes that arrived in the same buffer are not counted as headers.
        if (m_inHeaders)
            taken = std::min(taken, m_limits.maxHeaderBytes - m_headerBytes);
        std::memcpy(ptr, m_buffer.data() + m_begin, taken);
        m_begin += taken;
        count(taken);
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        // The clock starts at the first write, so the time a handler spends computing does not use
        // up the sending allowance.
        if (!m_writing) {
            m_writing = true;
            m_writeStart = Clock::now();
        }
        for (;;) {
            if (!wait(POLLOUT, writeDeadline()))
                break;
            const ssize_t sent = sendSome(m_sock, ptr, size, kNoWaitNoSignal);
            // May send less than asked; the caller has to come back with the rest, and each part
            // sent extends the deadline.
            if (sent >= 0) {
                m_written += static_cast<std::uint64_t>(sent);
                return sent;
            }
            if (!onlyWouldWait())
                break;
        }
        m_broken = true;
        return -1;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { ip = peerAddress(m_sock, &port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { ip = peerAddress(m_sock, &port, true); }
    socket_t socket() const override { return m_sock; }

private:
    Clock::duration allowance(std::uint64_t bytes) const
    {
        const auto rate = std::max<std::uint64_t>(m_limits.minBytesPerSecond, 1);
        // At 1000 bytes per second, 5000 bytes moved allow the grace time plus 5 seconds, counted
        // from the start of the transfer. A client slower than that rate on average uses up the
        // grace and is cut off. The minimum of 1 avoids dividing by zero.
        return m_limits.transferGrace + std::chrono::milliseconds(bytes * 1000 / rate);
    }
    Clock::time_point readDeadline() const
    {
        return m_inHeaders ? m_requestStart + m_limits.headerTime : m_bodyStart + allowance(m_bodyBytes);
    }
    Clock::time_point writeDeadline() const
    {
        // Before the first write there is no start to count from, so the full grace time runs from
        // now.
        return m_writing ? m_writeStart + allowance(m_written) : Clock::now() + m_limits.transferGrace;
    }

    void count(std::size_t bytes)
    {
        if (m_inHeaders)
            m_headerBytes += bytes;
        else
            m_bodyBytes += bytes;
    }

    // Waits until the socket is ready for `events`, the deadline passes, nothing moved for the idle time, or the
    // server stops.
    bool wait(short events, Clock::time_point deadline) const
    {
        const Clock::time_point until = std::min(deadline, Clock::now() + m_limits.idleTime);
        for (;;) {
            // The listening socket turns invalid when the server stops, which ends the wait within
            // about one poll step.
            if (m_listening.load() == INVALID_SOCKET)
                return false;
            const auto now = Clock::now();
            if (now >= until)
                return false;
            const auto step = std::min<Clock::duration>(until - now, kPollStep);
            pollfd watched{m_sock, events, 0};
            // Rounded up, because a rest of less than a millisecond would become a poll of zero
            // and spin until the deadline.
            const int ready =
                pollSocket(watched, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
            // A hang-up or error also counts as ready, so that the following send or receive
            // reports what happened.
            if (ready > 0)
                return (watched.revents & (events | POLLHUP | POLLERR)) != 0;
            if (ready < 0 && !pollInterrupted())
                return false;
        }
    }

    ssize_t receive(char *into, std::size_t size)
    {
        for (;;) {
            if (!wait(POLLIN, readDeadline()))
                return -1;
            const ssize_t got = receiveSome(m_sock, into, size, kNoWait);
            if (got >= 0)
                return got;
            // A socket reported ready can still have nothing to give, in which case the wait
            // starts again under the same deadline rule.
            if (!onlyWouldWait())
                return -1;
        }
    }

    const socket_t m_sock;
    const FrontDoorLimits &m_limits;
    const std::atomic<socket_t> &m_listening;
    std::array<char, 16 * 1024> m_buffer{};
    bool m_broken = false;
    // The unread bytes are those from m_begin up to, but not including, m_end; equal values mean
    // an empty buffer.
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_inHeaders = true;
    Clock::time_point m_requestStart = Clock::now();
    Clock::time_point m_bodyStart = Clock::now();
    std::size_t m_headerBytes = 0;
    std::uint64_t m_bodyBytes = 0;
    bool m_writing = false;
    Clock::time_point m_writeStart = Clock::now();
    std::uint64_t m_written = 0;
};

// Answers a refused connection at once and closes it, reading what the client sent meanwhile for a moment so the
// answer is not lost to a reset.
void refuseConnection(socket_t sock, int status, const std::string &message)
{
    const std::string body = nlohmann::json{{"error", message}}.dump();
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + (status == 429 ? " Too Many Requests" : " Service Unavailable") +
        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + body;
    // One attempt without waiting: a refused client must not hold the thread, so a failed or
    // partial send is accepted.
    [[maybe_unused]] const ssize_t sent = sendSome(sock, answer.data(), answer.size(), kNoWaitNoSignal);
    // Closing the sending side tells the client that the answer is complete while its own bytes
    // can still be read.
    shutdown(sock, kShutWrite);
    std::array<char, 4096> sink{};
    const auto until = Clock::now() + std::chrono::milliseconds(100);
    // Bounded by both size and time, so a client that keeps sending holds the thread for little
    // more than 100 ms.
    for (std::size_t drained = 0; drained < 64 * 1024 && Clock::now() < until;) {
        pollfd watched{sock, POLLIN, 0};
        if (pollSocket(watched, 20) <= 0)
            continue;
        const ssize_t got = receiveSome(sock, sink.data(), sink.size(), kNoWait);
        if (got <= 0)
            break;
        drained += static_cast<std::size_t>(got);
    }
    closeSocket(sock);
}

} // namespace

FrontDoorServer::FrontDoorServer(FrontDoorLimits limits) : m_limits(limits)
{
    // Beyond the connection cap a few more threads answer the refusals.
    const auto threads = static_cast<std::size_t>(std::max(1, m_limits.maxConnections) + 8);
    new_task_queue = [threads] { return new ConnectionThreads(threads); };
}

void FrontDoorServer::widenBacklog()
{
    const socket_t sock = svr_sock_.load();
    // On Linux, listening again on a socket that already listens just changes its backlog. It has
    // to be called once the server is bound, as before that there is no socket to widen.
    if (sock != INVALID_SOCKET)
        ::listen(sock, 256);
}

bool FrontDoorServer::reserveBody(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    // A refusal changes neither count. Granted reservations add up over the request, and
    // finishRequest gives them back together.
    if (m_bodyBytes + bytes > m_limits.bufferedBodyBudget)
        return false;
    m_bodyBytes += bytes;
    t_reservedBody += bytes;
    return true;
}

void FrontDoorServer::trimAfterRequest()
{
    t_trim = true;
}

void FrontDoorServer::closeAfterAnswer()
{
    t_close = true;
}

bool FrontDoorServer::finishRequest()
{
    // Reads and clears the flag in one go, so that it does not carry over to the next request on
    // this thread.
    const bool close = std::exchange(t_close, false);
    if (t_reservedBody > 0) {
        std::lock_guard lock(m_mutex);
        m_bodyBytes -= t_reservedBody;
        t_reservedBody = 0;
    }
    // The heap is trimmed after the lock is released, so that other connections are not held up
    // meanwhile.
    if (t_trim) {
        t_trim = false;
        trimHeap();
    }
    return !close;
}

// Returns 0 when the connection is admitted, otherwise the HTTP status to refuse it with. Only an
// admitted connection is counted, and each one needs a matching release with the same address.
int FrontDoorServer::admit(const std::string &address)
{
    std::lock_guard lock(m_mutex);
    if (m_connections >= m_limits.maxConnections)
        return 503;
    int &mine = m_perAddress[address];
    if (mine >= m_limits.maxConnectionsPerAddress) {
        // The lookup has just created an entry at 0 if the address was new; with a limit of 0 it
        // would otherwise stay in the map.
        if (mine == 0)
            m_perAddress.erase(address);
        return 429;
    }
    ++mine;
    ++m_connections;
    return 0;
}

int FrontDoorServer::connectionsFrom(const std::string &address)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_perAddress.find(address);
    return found == m_perAddress.end() ? 0 : found->second;
}

void FrontDoorServer::release(const std::string &address)
{
    std::lock_guard lock(m_mutex);
    --m_connections;
    const auto found = m_perAddress.find(address);
    // Dropping an address at its last connection keeps the map no larger than the set of addresses
    // now connected.
    if (found != m_perAddress.end() && --found->second <= 0)
        m_perAddress.erase(found);
}

bool FrontDoorServer::process_and_close_socket(socket_t sock)
{
    stopWaiting(sock);
    // Read once at the start, since the lookup can fail after the client has gone and release
    // needs the very key that admit counted.
    const std::string address = peerAddress(sock);
    // refuseConnection closes the socket itself, and there is nothing to release because a refusal
    // was not counted.
    if (const int refusal = admit(address)) {
        refuseConnection(sock, refusal,
                         refusal == 429 ? "too many connections from this address at once"
                                        : "the server has too many connections; try again shortly");
        return false;
    }
    bool served = false;
    {
        ConnectionStream stream(sock, m_limits, svr_sock_);
        const std::function<void(httplib::Request &)> headersRead = [&stream](httplib::Request &) {
            stream.beginBody();
        };
        // Serves at least one request even if the configured maximum is 0. On the last one httplib
        // is told to close the connection.
        for (std::size_t left = std::max<std::size_t>(keep_alive_max_count_, 1); left > 0; --left) {
            if (!stream.waitForRequest())
                break;
            stream.beginRequest();
            bool closed = false;
            served = process_request(stream, left == 1, closed, headersRead);
            // Runs before any of the exits below, so reserved body bytes are returned even when
            // the request failed.
            const bool keepOpen = finishRequest();
            if (!served || closed || !keepOpen || stream.broken())
                break;
        }
    }
    // Released before the close, so a client that reconnects as soon as it sees the close is not
    // refused because of its old connection.
    release(address);
    shutdown(sock, kShutBoth);
    closeSocket(sock);
    return served;
}

} // namespace server
