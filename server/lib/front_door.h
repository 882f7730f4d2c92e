#pragma once

// The server's front door: how connections are taken and read before any route sees a request. Every connection
// gets its own thread (up to a cap) so a slow client never holds a worker another client needs; each request must
// bring its headers within a deadline and its body at a minimum average rate; one client address holds at most a
// few connections at once; bodies that are read into memory share one budget.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace server {

struct FrontDoorLimits {
    // From a request's first byte to the end of its headers.
    std::chrono::milliseconds headerTime{10'000};
    // Most header bytes a request may send (request line included).
    std::size_t maxHeaderBytes = 64 * 1024;
    // A body (and an answer) may take this long plus one second per minBytesPerSecond it carries.
    std::chrono::milliseconds transferGrace{10'000};
    std::uint64_t minBytesPerSecond = 32 * 1024;
    // No byte moving either way for this long ends the connection.
    std::chrono::milliseconds idleTime{60'000};
    // How long a connection may wait for its next request.
    std::chrono::milliseconds keepAliveTime{5'000};
    int maxConnections = 256;
    int maxConnectionsPerAddress = 32;
    // Bodies read whole into memory (every request but the upload) share this many bytes at once.
    std::uint64_t bufferedBodyBudget = 64u * 1024u * 1024u;
};

// httplib's server with the front door's reading, deadlines and limits.
class FrontDoorServer final : public httplib::Server {
public:
    explicit FrontDoorServer(FrontDoorLimits limits);

    const FrontDoorLimits &limits() const { return m_limits; }

    // Lets the kernel queue more connections than httplib's small default; call after binding.
    void widenBacklog();

    // Reserves room for a body of `bytes` read into memory for the request on this thread, released when its
    // answer has been written; false when the budget is spent.
    bool reserveBody(std::uint64_t bytes);
    // Gives unused heap memory back to the system once the request on this thread has been answered.
    static void trimAfterRequest();
    // Ends the connection once the request on this thread has been answered (its body was left unread).
    static void closeAfterAnswer();
    // Connections from `address` being served now.
    int connectionsFrom(const std::string &address);

private:
    bool process_and_close_socket(socket_t sock) override;
    // Counts a connection in; answers an HTTP status for a refusal, or 0.
    int admit(const std::string &address);
    void release(const std::string &address);
    // Releases what the request on this thread held; answers whether its connection may serve another.
    bool finishRequest();

    const FrontDoorLimits m_limits;
    std::mutex m_mutex;
    std::map<std::string, int> m_perAddress;
    int m_connections = 0;
    std::uint64_t m_bodyBytes = 0;
};

} // namespace server
