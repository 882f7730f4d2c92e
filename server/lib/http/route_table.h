#pragma once

// How the endpoints are found and what each group of them is given: the table the routes of accounts, records
// and analysis fill in, and the rules they share.

#include "access_rules.h"
#include "http_message.h"
#include "service.h"
#include "sign_in_throttle.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct RouteCall {
    const HttpRequest &request;
    // The pattern's placeholders, in their order, as their segments of the decoded path.
    std::vector<std::string> matches;
    // The body, for a streamed route.
    BodySource *body = nullptr;
};

using RouteHandler = std::function<void(const RouteCall &call, HttpAnswer &answer)>;

// Paths are matched segment by segment, in time linear in their length. A pattern is "/" and segments joined by
// "/": a literal, "{name}" (any one non-empty segment) or "{name:digits}" (one segment of the digits 0 to 9); the
// name only tells the reader what the segment holds. The first route added that matches wins.
class RouteTable final {
public:
    // Throws std::invalid_argument for a pattern of another form.
    void add(std::string method, std::string_view pattern, RouteHandler handler);
    // The handler for a request, with its placeholders' segments; nullptr when none matches. `path` is decoded,
    // so an escaped "/" separates segments like any other.
    const RouteHandler *find(const std::string &method, std::string_view path, std::vector<std::string> &matches) const;

private:
    struct Segment {
        enum class Kind { Literal, Any, Digits };
        Kind kind = Kind::Literal;
        std::string text; // a literal's
    };
    struct Route {
        std::string method;
        std::vector<Segment> segments;
        RouteHandler handler;
    };
    static bool matchesRoute(const Route &route, std::string_view path, std::vector<std::string_view> &found);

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
