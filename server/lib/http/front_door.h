#pragma once

// The server's front door: how connections are taken and read before any route sees a request. Every admitted
// connection gets its own thread, so a slow client never holds a worker another client needs; connections past
// the caps (per client address and in all) are refused at once with 429 or 503, never queued. Each request must
// bring its headers within a deadline and its body at a minimum average rate; a request's headers and body are
// bounded by size (a chunked body's included); bodies that are read into memory share one budget.
// The HTTP library stays inside front_door.cpp: it is heavy to compile.

#include "http_message.h"

#include <chrono>
#include <cstdint>
#include <memory>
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
    // Connections the system may hold ready before the server takes them.
    int acceptBacklog = 256;
    // Bodies read whole into memory (every request but the streamed ones) share this many bytes at once.
    std::uint64_t bufferedBodyBudget = 64u * 1024u * 1024u;
    // Requests one connection may send before it is closed.
    int maxRequestsPerConnection = 100;
};

class FrontDoor final {
public:
    // `handler` outlives the front door.
    FrontDoor(FrontDoorLimits limits, HttpHandler &handler);
    ~FrontDoor();
    FrontDoor(const FrontDoor &) = delete;
    FrontDoor &operator=(const FrontDoor &) = delete;

    const FrontDoorLimits &limits() const { return m_limits; }

    // Binds to host:port (0 picks a free port) and answers the port; throws std::runtime_error.
    int bind(const std::string &host, int port);
    // Serves until stop() (which may come before it starts: then it returns at once); false when it could not.
    bool serve();
    // Ends serving: no new connection is taken, open ones are closed once their current request is answered.
    void stop();
    bool isServing() const;

    // Connections from `address` being served now.
    int connectionsFrom(const std::string &address) const;
    // Connections being served now, and refusals being sent.
    int connections() const;

private:
    struct State;
    const FrontDoorLimits m_limits;
    std::unique_ptr<State> m_state;
};

} // namespace server
