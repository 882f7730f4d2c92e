/*
 * Holds the route table, the rules for request bodies and the server object that joins them to the
 * front door. The constructor builds the service, lets each group add its routes, then hands the
 * table to a Handler and that to the FrontDoor. For a request, Handler::plan() judges the headers
 * and Handler::handle() finds the route and runs it. Errors are caught in two layers: guarded()
 * turns those of a route's body into answers, and the Handler catches what gets past it. The table
 * is filled before the Handler exists and only read afterwards.
 */
#include "routes.h"

#include "request_parsing.h"
#include "route_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace server {

using nlohmann::ordered_json;

namespace {

// Bodies are refused by their declared size before a byte of them is read: a sign-in is a few short texts, the
// sign-up carries a picture, the upload is streamed to disk; every other body is a token and a few fields.
constexpr std::uint64_t kSignInBodyLimit = 4u * 1024u;
// 8 MiB and 64 KiB, which is 8454144 bytes.
constexpr std::uint64_t kSignUpBodyLimit = 8u * 1024u * 1024u + 64u * 1024u;
constexpr std::uint64_t kBodyLimit = 1u * 1024u * 1024u;
// planFor() compares the whole decoded path with this. It must stay equal to the upload route's
// pattern, or the body would be neither streamed nor given the upload's limit.
constexpr const char *kUploadPath = "/ai/upload/Record";
// How long a client is asked to wait before trying again when every analysis worker is busy.
constexpr const char *kBusyRetrySeconds = "5";

constexpr const char *kDigits = "0123456789";

// The parts of `text` between its "/"s: "a//b/" is "a", "", "b" and "".
std::vector<std::string_view> segmentsOf(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        // find() gives npos, the largest value, when no "/" is left, so the minimum is the end of
        // the text. An empty text still yields one empty part.
        const std::size_t slash = std::min(text.find('/', start), text.size());
        parts.push_back(text.substr(start, slash - start));
        if (slash == text.size())
            return parts;
        start = slash + 1;
    }
}

// A malformed length counts as the largest number rather than as none, so "12a" sent to an
// ordinary POST route is refused as too large (413) and not as missing (411).
std::optional<std::uint64_t> contentLength(const HttpRequest &request)
{
    const std::optional<std::string> text = request.header("Content-Length");
    if (!text)
        return std::nullopt;
    // 19 digits always fit in 64 bits, as 9999999999999999999 is below 18446744073709551615; 20
    // digits might not, and std::stoull would throw.
    if (text->empty() || text->size() > 19 || text->find_first_not_of(kDigits) != std::string::npos)
        return std::numeric_limits<std::uint64_t>::max();
    return std::stoull(*text);
}

} // namespace

void RouteTable::add(std::string method, std::string_view pattern, RouteHandler handler)
{
    // The pattern is taken apart once here, so a mistake in it shows when the server is built and
    // not at a request. A bare "/" is refused too, since its one segment is empty.
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("a route's pattern starts with /: " + std::string(pattern));
    Route route{std::move(method), {}, std::move(handler)};
    for (const std::string_view text : segmentsOf(pattern.substr(1))) {
        Segment segment;
        if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
            const std::string_view inside = text.substr(1, text.size() - 2);
            // "{id:digits}" has "id:digits" inside and the kind "digits"; "{id}" and "{id:}" have
            // no kind and take any non-empty segment.
            const std::size_t colon = inside.find(':');
            const std::string_view kind = colon == std::string_view::npos ? "" : inside.substr(colon + 1);
            if (!kind.empty() && kind != "digits")
                throw std::invalid_argument("no such kind of route segment: " + std::string(text));
            segment.kind = kind.empty() ? Segment::Kind::Any : Segment::Kind::Digits;
        } else if (text.empty() || text.find_first_of("{}") != std::string_view::npos) {
            throw std::invalid_argument("a route's pattern has a malformed segment: " + std::string(pattern));
        } else {
            segment.text = std::string(text);
        }
        route.segments.push_back(std::move(segment));
    }
    m_routes.push_back(std::move(route));
}

// Walks path and pattern together without building a list of segments. The views put in found
// point into path, and after a mismatch they may be incomplete, so they count only when the result
// is true.
bool RouteTable::matchesRoute(const Route &route, std::string_view path, std::vector<std::string_view> &found)
{
    found.clear();
    if (path.empty() || path.front() != '/')
        return false;
    // The path after its first "/", cut at each further one: "/a/" is "a" and "".
    std::size_t start = 1;
    for (const Segment &segment : route.segments) {
        if (start > path.size())
            return false; // fewer segments than the pattern
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view text = path.substr(start, slash - start);
        // For the last segment slash is the path's size, so start becomes size + 1, the mark of a
        // path used up. "/a/7" has size 4 and ends with start 5, a match for "/a/{n}"; "/a/7/" has
        // size 5 and also stops at 5, but would need 6, so its empty last segment is left over.
        start = slash + 1;
        if (segment.kind == Segment::Kind::Literal) {
            if (text != segment.text)
                return false;
            continue;
        }
        if (text.empty() ||
            (segment.kind == Segment::Kind::Digits && text.find_first_not_of(kDigits) != std::string_view::npos))
            return false;
        found.push_back(text);
    }
    return start == path.size() + 1; // no segment left over
}

const RouteHandler *RouteTable::find(const std::string &method, std::string_view path,
                                     std::vector<std::string> &matches) const
{
    // One list serves all the tries, as matchesRoute() clears it first. matches is written only on
    // success.
    std::vector<std::string_view> found;
    for (const Route &route : m_routes) {
        if (route.method != method || !matchesRoute(route, path, found))
            continue;
        matches.assign(found.begin(), found.end());
        // Points into m_routes, so a later add() could leave it dangling; routes must all be added
        // before requests are served.
        return &route.handler;
    }
    return nullptr;
}

void answerJson(HttpAnswer &answer, const ordered_json &body)
{
    answer.status = 200;
    answer.contentType = kJsonType;
    // dump() throws on text that is not valid UTF-8; inside guarded() that becomes a 500.
    answer.body = body.dump();
}

void guarded(HttpAnswer &answer, const std::function<void()> &body)
{
    // The client sees the text of a RequestError, but for other exceptions just "internal error",
    // with the details going to stderr. Something thrown that is no std::exception passes through
    // to Handler::handle().
    try {
        body();
    } catch (const RequestError &refusal) {
        answerError(answer, refusal.status(), refusal.what());
        if (refusal.status() == 503)
            answer.headers.emplace_back("Retry-After", kBusyRetrySeconds);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
        answerError(answer, 500, "internal error");
    }
}

// What the front door asks of the routes: the body policy from the headers, then the answer. Neither throws: what
// goes wrong within them is answered 500.
class AnalysisServer::Handler final : public HttpHandler {
public:
    Handler(const RouteTable &routes, std::uint64_t uploadLimit) : m_routes(routes), m_uploadLimit(uploadLimit) {}

    BodyPlan plan(const HttpRequest &head) override
    {
        // Both kinds of failure fall through to the refusal below, so an exception does not reach
        // the front door.
        try {
            return planFor(head);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
        } catch (...) {
        }
        BodyPlan refused;
        refused.refusal = 500;
        refused.message = "internal error";
        return refused;
    }

    void handle(const HttpRequest &request, BodySource *body, HttpAnswer &answer) override
    {
        try {
            // The call only refers to the request and the body, so a handler must not keep it
            // beyond its return. find() fills in its matches.
            RouteCall call{request, {}, body};
            // HEAD is answered as GET (the front door leaves the body out).
            const RouteHandler *route =
                m_routes.find(request.method == "HEAD" ? "GET" : request.method, request.path, call.matches);
            // A known path with the wrong method ends here as well, as the method is part of the
            // match.
            if (!route) {
                answerError(answer, 404, "not found");
                return;
            }
            (*route)(call, answer);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
            // Starts afresh, as the handler may have filled in part of the answer before it threw.
            answer = HttpAnswer{};
            answerError(answer, 500, "internal error");
        } catch (...) {
            answer = HttpAnswer{};
            answerError(answer, 500, "internal error");
        }
    }

private:
    BodyPlan planFor(const HttpRequest &head) const
    {
        BodyPlan plan;
        // Fills in the shared plan and returns a copy of it, so a check can refuse in one
        // statement. The first check that fails decides the status.
        const auto refuse = [&plan](int status, std::string message) {
            plan.refusal = status;
            plan.message = std::move(message);
            return plan;
        };
        // The path is measured decoded, which is never longer than it was sent.
        if (head.path.size() + head.query.size() > kMaxTargetBytes)
            return refuse(414, "the request's target is longer than " + std::to_string(kMaxTargetBytes) + " bytes");
        const bool upload = head.path == kUploadPath;
        // Any method but GET and HEAD is taken to have a body, so even an empty POST must declare
        // its length. The upload alone may leave it out.
        const bool hasBody = head.method != "GET" && head.method != "HEAD";
        const std::optional<std::uint64_t> length = contentLength(head);
        const std::optional<std::string> encoding = head.header("Content-Encoding");
        if (encoding && *encoding != "identity")
            return refuse(415, "request bodies are taken only as they are, without a Content-Encoding");
        if (hasBody && !upload && !length)
            return refuse(411, "a Content-Length is required");
        // The upload gets 1 MiB (1 << 20) on top of the configured size: a maximum of 100 MiB lets
        // a body of 101 MiB through. Paths are compared exactly, so "/member/Signin/" falls under
        // the general limit.
        plan.limit = upload                                                            ? m_uploadLimit + (1u << 20)
                     : head.path == "/manager/Signin" || head.path == "/member/Signin" ? kSignInBodyLimit
                     : head.path == "/manager/Member_Signup"                           ? kSignUpBodyLimit
                                                                                       : kBodyLimit;
        // A body of exactly the limit passes.
        if (length && *length > plan.limit)
            return refuse(413, "the request is larger than " + std::to_string(plan.limit) + " bytes");
        plan.streamed = upload;
        // rfind() from position 0 can match only at the start, which makes it a prefix test that
        // does not search the rest of the path.
        plan.trimAfter = head.path.rfind("/ai/", 0) == 0; // volumes and slices leave large freed blocks behind
        return plan;
    }

    // A reference to the server's own table, which must stay alive and unchanged while the front
    // door can call the Handler.
    const RouteTable &m_routes;
    const std::uint64_t m_uploadLimit;
};

AnalysisServer::AnalysisServer(ServerConfig config, FrontDoorLimits limits, SignInThrottleLimits throttle)
    : m_service(std::make_unique<Service>(std::move(config)))
    , m_throttle(throttle)
    , m_routes(std::make_unique<RouteTable>())
{
    // Lives only until the constructor ends. Routes may keep references to the service and the
    // throttle, which belong to the server, but not to the context itself.
    RouteContext context{*m_service, m_throttle, AccessRules(*m_service)};
    addAccountRoutes(*m_routes, context);
    addRecordRoutes(*m_routes, context);
    addAnalysisRoutes(*m_routes, context);
    m_handler = std::make_unique<Handler>(*m_routes, m_service->config().maxUploadBytes);
    m_http = std::make_unique<FrontDoor>(limits, *m_handler);
}

AnalysisServer::~AnalysisServer()
{
    // The front door goes first, while the handler, routes and service its requests use still
    // exist.
    stop();
    m_http.reset(); // waits for a listen() on another thread
}

int AnalysisServer::bind(const std::string &host, int port)
{
    return m_http->bind(host, port);
}

bool AnalysisServer::listen()
{
    return m_http->serve();
}

void AnalysisServer::stop()
{
    // The destructor calls this again after an explicit stop, so the front door's stop() has to
    // bear a second call.
    m_http->stop();
}

void AnalysisServer::waitUntilReady() const
{
    // Polls without a time limit, so listen() must be running, or about to run, on another thread.
    while (!m_http->isServing())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace server
