#include "routes.h"

#include "request_parsing.h"
#include "route_table.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace server {

using nlohmann::ordered_json;

namespace {

// Bodies are refused by their declared size before a byte of them is read: a sign-in is a few short texts, the
// sign-up carries a picture, the upload is streamed to disk; every other body is a token and a few fields.
constexpr std::uint64_t kSignInBodyLimit = 4u * 1024u;
constexpr std::uint64_t kSignUpBodyLimit = 8u * 1024u * 1024u + 64u * 1024u;
constexpr std::uint64_t kBodyLimit = 1u * 1024u * 1024u;
constexpr const char *kUploadPath = "/ai/upload/Record";
// How long a client is asked to wait before trying again when every analysis worker is busy.
constexpr const char *kBusyRetrySeconds = "5";

std::optional<std::uint64_t> contentLength(const HttpRequest &request)
{
    const std::optional<std::string> text = request.header("Content-Length");
    if (!text)
        return std::nullopt;
    if (text->empty() || text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::numeric_limits<std::uint64_t>::max();
    return std::stoull(*text);
}

} // namespace

void RouteTable::add(std::string method, const std::string &pattern, RouteHandler handler)
{
    m_routes.push_back({std::move(method), std::regex(pattern), std::move(handler)});
}

const RouteHandler *RouteTable::find(const std::string &method, const std::string &path,
                                     std::vector<std::string> &matches) const
{
    for (const Route &route : m_routes) {
        std::smatch found;
        if (route.method != method || !std::regex_match(path, found, route.pattern))
            continue;
        matches.clear();
        for (std::size_t n = 1; n < found.size(); ++n)
            matches.push_back(found[n].str());
        return &route.handler;
    }
    return nullptr;
}

void answerJson(HttpAnswer &answer, const ordered_json &body)
{
    answer.status = 200;
    answer.contentType = kJsonType;
    answer.body = body.dump();
}

void guarded(HttpAnswer &answer, const std::function<void()> &body)
{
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

// What the front door asks of the routes: the body policy from the headers, then the answer.
class AnalysisServer::Handler final : public HttpHandler {
public:
    Handler(const RouteTable &routes, std::uint64_t uploadLimit) : m_routes(routes), m_uploadLimit(uploadLimit) {}

    BodyPlan plan(const HttpRequest &head) override
    {
        BodyPlan plan;
        const auto refuse = [&plan](int status, std::string message) {
            plan.refusal = status;
            plan.message = std::move(message);
            return plan;
        };
        const bool upload = head.path == kUploadPath;
        const bool hasBody = head.method != "GET" && head.method != "HEAD";
        const std::optional<std::uint64_t> length = contentLength(head);
        const std::optional<std::string> encoding = head.header("Content-Encoding");
        if (encoding && *encoding != "identity")
            return refuse(415, "request bodies are taken only as they are, without a Content-Encoding");
        if (hasBody && !upload && !length)
            return refuse(411, "a Content-Length is required");
        plan.limit = upload                                                            ? m_uploadLimit + (1u << 20)
                     : head.path == "/manager/Signin" || head.path == "/member/Signin" ? kSignInBodyLimit
                     : head.path == "/manager/Member_Signup"                           ? kSignUpBodyLimit
                                                                                       : kBodyLimit;
        if (length && *length > plan.limit)
            return refuse(413, "the request is larger than " + std::to_string(plan.limit) + " bytes");
        plan.streamed = upload;
        plan.trimAfter = head.path.rfind("/ai/", 0) == 0; // volumes and slices leave large freed blocks behind
        return plan;
    }

    void handle(const HttpRequest &request, BodySource *body, HttpAnswer &answer) override
    {
        RouteCall call{request, {}, body};
        // HEAD is answered as GET (the front door leaves the body out).
        const RouteHandler *route =
            m_routes.find(request.method == "HEAD" ? "GET" : request.method, request.path, call.matches);
        if (!route) {
            answerError(answer, 404, "not found");
            return;
        }
        try {
            (*route)(call, answer);
        } catch (...) {
            answerError(answer, 500, "internal error");
        }
    }

private:
    const RouteTable &m_routes;
    const std::uint64_t m_uploadLimit;
};

AnalysisServer::AnalysisServer(ServerConfig config, FrontDoorLimits limits, SignInThrottleLimits throttle)
    : m_service(std::make_unique<Service>(std::move(config)))
    , m_throttle(throttle)
    , m_routes(std::make_unique<RouteTable>())
{
    RouteContext context{*m_service, m_throttle, AccessRules(*m_service)};
    addAccountRoutes(*m_routes, context);
    addRecordRoutes(*m_routes, context);
    addAnalysisRoutes(*m_routes, context);
    m_handler = std::make_unique<Handler>(*m_routes, m_service->config().maxUploadBytes);
    m_http = std::make_unique<FrontDoor>(limits, *m_handler);
}

AnalysisServer::~AnalysisServer()
{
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
    m_http->stop();
}

void AnalysisServer::waitUntilReady() const
{
    while (!m_http->isServing())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace server
