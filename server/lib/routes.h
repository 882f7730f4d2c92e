#pragma once

// The HTTP face of the server: every endpoint the client calls, with the request formats it sends, over
// cpp-httplib. Refusals are statuses other than 200 with a short JSON body {"error": ...}.

#include "front_door.h"
#include "service.h"
#include "sign_in_throttle.h"

#include <httplib.h>

#include <memory>
#include <string>

namespace server {

class AnalysisServer final {
public:
    explicit AnalysisServer(ServerConfig config, FrontDoorLimits limits = {}, SignInThrottleLimits throttle = {});
    ~AnalysisServer();
    AnalysisServer(const AnalysisServer &) = delete;
    AnalysisServer &operator=(const AnalysisServer &) = delete;

    Service &service() { return *m_service; }
    FrontDoorServer &frontDoor() { return m_http; }

    // Binds to host:port (0 picks a free port) and answers the port; throws std::runtime_error.
    int bind(const std::string &host, int port);
    // Serves until stop(); answers false when serving failed.
    bool listen();
    void stop();
    // Waits until listen() is serving (for tests that run it on a thread).
    void waitUntilReady() const;

private:
    void addRoutes();

    std::unique_ptr<Service> m_service;
    SignInThrottle m_throttle;
    FrontDoorServer m_http;
};

} // namespace server
