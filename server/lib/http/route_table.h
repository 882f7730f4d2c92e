#pragma once

// How the endpoints are found and what each group of them is given: the table the routes of accounts, records
// and analysis fill in, and the rules they share.

#include "access_rules.h"
#include "http_message.h"
#include "service.h"
#include "sign_in_throttle.h"

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace server {

struct RouteCall {
    const HttpRequest &request;
    // The pattern's captured groups, decoded.
    std::vector<std::string> matches;
    // The body, for a streamed route.
    BodySource *body = nullptr;
};

using RouteHandler = std::function<void(const RouteCall &call, HttpAnswer &answer)>;

class RouteTable final {
public:
    void add(std::string method, const std::string &pattern, RouteHandler handler);
    // The handler for a request, with its captures; nullptr when none matches.
    const RouteHandler *find(const std::string &method, const std::string &path,
                             std::vector<std::string> &matches) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        RouteHandler handler;
    };
    std::vector<Route> m_routes;
};

struct RouteContext {
    Service &service;
    SignInThrottle &throttle;
    AccessRules rights;
};

// Runs a handler, turning a RequestError into its answer and anything else into a 500.
void guarded(HttpAnswer &answer, const std::function<void()> &body);
void answerJson(HttpAnswer &answer, const nlohmann::ordered_json &body);

// Sign-in, account information and member sign-up.
void addAccountRoutes(RouteTable &table, RouteContext &context);
// Member records, their list and the pictures.
void addRecordRoutes(RouteTable &table, RouteContext &context);
// The upload, slicing, the slice answer and the estimate.
void addAnalysisRoutes(RouteTable &table, RouteContext &context);

} // namespace server
