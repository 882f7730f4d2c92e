#pragma once

// The HTTP face of the server: every endpoint the client calls, with the request formats it sends, behind the
// front door. Refusals are statuses other than 200 with a short JSON body {"error": ...}.

#include "front_door.h"
#include "service.h"
#include "sign_in_throttle.h"

#include <cstddef>
#include <memory>
#include <string>

namespace server {

class RouteTable;

// A request whose target (path and query) is longer is answered 414 before any route is looked at: the client's
// longest is a short id or two and a record number.
inline constexpr std::size_t kMaxTargetBytes = 2048;

class AnalysisServer final {
public:
    explicit AnalysisServer(ServerConfig config, FrontDoorLimits limits = {}, SignInThrottleLimits throttle = {});
    // Stops serving and waits until a listen() on another thread has returned.
    ~AnalysisServer();
    AnalysisServer(const AnalysisServer &) = delete;
    AnalysisServer &operator=(const AnalysisServer &) = delete;

    Service &service() { return *m_service; }
    FrontDoor &frontDoor() { return *m_http; }

    // Binds to host:port (0 picks a free port) and answers the port; throws std::runtime_error.
    int bind(const std::string &host, int port);
    // Serves until stop(); answers false when serving failed. After a stop() (even one that came first) it
    // returns at once.
    bool listen();
    void stop();
    // Waits until listen() is serving (for tests that run it on a thread).
    void waitUntilReady() const;

private:
    class Handler;

    std::unique_ptr<Service> m_service;
    SignInThrottle m_throttle;
    std::unique_ptr<RouteTable> m_routes;
    std::unique_ptr<Handler> m_handler;
    std::unique_ptr<FrontDoor> m_http;
};

} // namespace server
