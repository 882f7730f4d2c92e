/*
 * Serves the HTTP interface: addRoutes ties paths to lambdas that read the request, call the
 * service and write JSON, pictures or slices into the response. The pre-routing hook sees a
 * request before its body is read and can refuse it by its headers alone. Handlers run inside
 * guarded and refuse by throwing RequestError, which becomes a JSON error answer. The lambdas hold
 * references to the service and the sign-in throttle owned by AnalysisServer, so the server must
 * be stopped before these go. The order of use is construct, bind, listen, then stop from another
 * thread.
 */
#include "routes.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace server {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char *kJson = "application/json; charset=utf-8";
// Shared by the picture check in the sign-up handler and by kSignUpBodyLimit, so raising it also
// raises what the pre-routing hook lets through. The refusal text in the handler spells out 8 MB
// and must change with it.
constexpr std::size_t kMaxPhotoBytes = 8u * 1024u * 1024u;
constexpr std::size_t kMaxFieldBytes = 4096;
// Bodies are refused by their declared size before a byte of them is read: a sign-in is a few short texts, the
// sign-up carries a picture, the upload is streamed to disk; every other body is a token and a few fields.
constexpr std::uint64_t kSignInBodyLimit = 4u * 1024u;
// The extra 64 KiB leave room for the text fields and the multipart framing around a picture of
// full size: 8388608 + 65536 = 8454144 bytes.
constexpr std::uint64_t kSignUpBodyLimit = kMaxPhotoBytes + 64u * 1024u;
constexpr std::uint64_t kBodyLimit = 1u * 1024u * 1024u;
// The outermost value has depth 0, so 64 nested objects or arrays are accepted and the 65th is
// refused.
constexpr int kMaxJsonDepth = 64;
// The upload's text fields, kept in memory until the file part comes: four are expected.
constexpr std::size_t kMaxUploadFields = 16;
// Limit for the text fields together: four fields of kMaxFieldBytes, 4 x 4096 = 16384 bytes, just
// reach it and pass.
constexpr std::size_t kMaxUploadFieldBytes = 16u * 1024u;
constexpr const char *kUploadPath = "/ai/upload/Record";
// Selects the larger body limit in the pre-routing hook. The route itself is registered with the
// same text written out, so the two must change together.
constexpr const char *kSignUpPath = "/manager/Member_Signup";

// ordered_json keeps members in the order they were added, so the answer lists its fields as the
// handler does. dump throws on text that is not valid UTF-8, which guarded turns into a 500.
void answerJson(httplib::Response &res, const ordered_json &body)
{
    res.status = 200;
    res.set_content(body.dump(), kJson);
}

void answerError(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), kJson);
}

// Runs a handler, turning a RequestError into its answer and anything else into a 500.
template<typename Body>
void guarded(httplib::Response &res, Body &&body)
{
    // The message of an unexpected exception goes to the log and not to the client. Something
    // thrown that is not a std::exception passes on to the exception handler set in addRoutes.
    try {
        body();
    } catch (const RequestError &refusal) {
        answerError(res, refusal.status(), refusal.what());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "mirandolen-server: %s\n", error.what());
        answerError(res, 500, "internal error");
    }
}

// Gives 0 to 15, or -1 for a character that is no hex digit; formDecode uses the negative value to
// tell a real escape from a stray percent sign.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns plus signs into spaces and %XX into one byte: "a%2Fb+c" becomes "a/b c". An incomplete or
// wrong escape, such as "100%" or "%zz", is kept as it stands and not refused.
std::string formDecode(std::string_view text)
{
    std::string out;
    for (std::size_t n = 0; n < text.size(); ++n) {
        if (text[n] == '+') {
            out += ' ';
        } else if (text[n] == '%' && n + 2 < text.size() && hexValue(text[n + 1]) >= 0 && hexValue(text[n + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[n + 1]) * 16 + hexValue(text[n + 2]));
            // Skips the two digits; the loop's own step skips the percent sign.
            n += 2;
        } else {
            out += text[n];
        }
    }
    return out;
}

// An application/x-www-form-urlencoded body; the first value of a repeated name wins.
std::map<std::string, std::string> formFields(const std::string &body)
{
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // The test admits start == body.size(), so an empty body or a trailing & gives an empty pair,
    // which is skipped. "a=1&&b" gives a = "1" and b = "".
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string_view pair(body.data() + start, end - start);
        if (!pair.empty()) {
            // The pair is split before it is decoded, so an escaped separator stays inside its
            // value: "a=b%26c" gives "b&c".
            const std::size_t equals = pair.find('=');
            const std::string name = formDecode(pair.substr(0, equals));
            const std::string value = equals == std::string_view::npos ? "" : formDecode(pair.substr(equals + 1));
            fields.emplace(name, value);
        }
        start = end + 1;
    }
    return fields;
}

// An absent field and an empty one look the same to the caller; for a token, Rights::signedIn then
// refuses the empty text.
std::string fieldOr(const std::map<std::string, std::string> &fields, const std::string &name)
{
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

// Thrown by the parser callback to leave json::parse at once; a type of its own, so that
// jsonObject can tell it from other exceptions.
struct TooDeep {};

// A JSON object body; nesting deeper than kMaxJsonDepth is refused while parsing, before it takes memory.
json jsonObject(const std::string &text)
{
    json body;
    try {
        // The last argument turns parse exceptions off, so a syntax error gives a discarded value,
        // tested below. TooDeep still comes through, because the callback throws it.
        body = json::parse(
            text,
            [](int depth, json::parse_event_t event, json &) {
                if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                    depth >= kMaxJsonDepth)
                    throw TooDeep{};
                return true;
            },
            false);
    } catch (const TooDeep &) {
        throw RequestError(400, "the JSON body is nested more than " + std::to_string(kMaxJsonDepth) + " deep");
    }
    if (body.is_discarded() || !body.is_object())
        throw RequestError(400, "the body is not a JSON object");
    return body;
}

// The "token" member of a JSON body; empty when absent, null or not text.
std::string jsonToken(const httplib::Request &req)
{
    const json body = jsonObject(req.body);
    const auto token = body.find("token");
    return token != body.end() && token->is_string() ? token->get<std::string>() : std::string();
}

// At most six digits keep stoi within range, with 999999 as the largest number. Leading zeros are
// taken, so "007" is 7; "0", "-1" and an empty text are answered with 400.
int recordNumber(const std::string &text)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        throw RequestError(400, "record_count must be a record number");
    const int number = std::stoi(text);
    if (number < 1)
        throw RequestError(400, "record_count must be a record number");
    return number;
}

// A missing field means that no score was given, while one that is present but empty is refused.
// "05" gives 5, "30" passes and "31" is refused; the length test runs before stoi, so it cannot
// overflow.
std::optional<int> mmseScore(const std::map<std::string, std::string> &fields)
{
    const auto found = fields.find("MMSE_score");
    if (found == fields.end())
        return std::nullopt;
    const std::string &text = found->second;
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) > 30)
        throw RequestError(400, "the MMSE score must be a whole number from 0 to 30");
    return std::stoi(text);
}

// Shared by the member info and the manager's member list, so a change here reaches both answers.
ordered_json memberJson(const MemberRow &member)
{
    return ordered_json{{"id", member.id},
                        {"sex", member.sex},
                        {"name", member.name},
                        {"birthdate", member.birthdate},
                        {"record_count", member.recordCount}};
}

// Absent values go out as null and are not left out, so a client finds the same keys in each
// record. The ordered_json casts give both arms of the conditional one type.
ordered_json recordJson(const RecordRow &record)
{
    ordered_json item;
    item["date"] = record.scanDate;
    item["brain_age"] = record.brainAge ? ordered_json(*record.brainAge) : ordered_json(nullptr);
    item["actual_age"] = record.actualAge;
    item["MMSE_score"] = record.mmse ? ordered_json(*record.mmse) : ordered_json(nullptr);
    item["risk_score"] = record.riskScore ? ordered_json(*record.riskScore) : ordered_json(nullptr);
    return item;
}

// A file that cannot be opened gives the same 404 as an account without a picture. The whole file
// is held in memory before it is sent.
std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw RequestError(404, "no picture");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// No header gives nullopt, which the pre-routing hook treats apart from a length of 0. A value
// that stoull cannot read, such as "abc", or one out of range becomes the largest 64-bit number,
// so the size check answers 413.
std::optional<std::uint64_t> contentLength(const httplib::Request &req)
{
    if (!req.has_header("Content-Length"))
        return std::nullopt;
    try {
        return std::stoull(req.get_header_value("Content-Length"));
    } catch (...) {
        return std::numeric_limits<std::uint64_t>::max();
    }
}

// Turns a session token into a session, a manager id or a member row, throwing RequestError when
// the caller may not have it. Handlers hold copies, which share one Service by reference, so the
// service must outlive them.
class Rights {
public:
    explicit Rights(Service &service) : m_service(service) {}

    // An empty token is refused without asking the service, with the same 401 as a token that has
    // no session.
    Session signedIn(const std::string &token) const
    {
        std::optional<Session> session = token.empty() ? std::nullopt : m_service.sessionFor(token);
        if (!session)
            throw RequestError(401, "sign in again");
        return *session;
    }

    // Returns the manager's account id; no session gives 401, a member's session 403.
    std::string manager(const std::string &token) const
    {
        const Session session = signedIn(token);
        if (session.role != Role::Manager)
            throw RequestError(403, "for managers only");
        return session.accountId;
    }

    // A manager sees only the members in their care (any other id is "no such member", so ids cannot be
    // probed); a member sees only themselves.
    MemberRow member(const Session &session, const std::string &memberId) const
    {
        // Tested before the store is asked, so a member gets the same answer whether or not the
        // other id exists.
        if (session.role == Role::Member && session.accountId != memberId)
            throw RequestError(403, "a member sees only their own data");
        std::optional<MemberRow> member = m_service.store().member(memberId);
        if (!member || (session.role == Role::Manager && member->managerId != session.accountId))
            throw RequestError(404, "no such member");
        return *member;
    }

    // Builds a manager's session by hand once manager() has accepted the token, so that member()
    // applies its rule about care. member() reads just the role and the account id, which are both
    // set here.
    MemberRow managedMember(const std::string &token, const std::string &memberId) const
    {
        Session session;
        session.role = Role::Manager;
        session.accountId = manager(token);
        return member(session, memberId);
    }

private:
    Service &m_service;
};

} // namespace

AnalysisServer::AnalysisServer(ServerConfig config, FrontDoorLimits limits, SignInThrottleLimits throttle)
    : m_service(std::make_unique<Service>(std::move(config)))
    , m_throttle(throttle)
    , m_http(limits)
{
    // The config has been moved into the service, so the limit is read back from there. The
    // library's own limit is the upload limit plus 1 MiB, the same sum as in the pre-routing hook;
    // the two should change together.
    m_http.set_payload_max_length(static_cast<std::size_t>(m_service->config().maxUploadBytes + (1u << 20)));
    addRoutes();
}

// Stops before the members are destroyed, since the handlers refer to the service and the
// throttle. A caller that runs listen() on another thread should stop and join it first.
AnalysisServer::~AnalysisServer()
{
    stop();
}

// Must succeed before listen(). Port 0 lets the system choose a free port, and the return value
// tells which; otherwise the given port comes back. Throws when the address cannot be taken.
int AnalysisServer::bind(const std::string &host, int port)
{
    if (port == 0) {
        const int chosen = m_http.bind_to_any_port(host);
        if (chosen < 0)
            throw std::runtime_error("cannot listen on " + host);
        m_http.widenBacklog();
        return chosen;
    }
    if (!m_http.bind_to_port(host, port))
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    m_http.widenBacklog();
    return port;
}

// Blocks the calling thread and serves requests until stop() is called from elsewhere.
bool AnalysisServer::listen()
{
    return m_http.listen_after_bind();
}

// Has no effect unless the server is running, so a call made before listen() is under way does not
// cancel it; waitUntilReady closes that gap.
void AnalysisServer::stop()
{
    if (m_http.is_running())
        m_http.stop();
}

// Polls about once a millisecond until another thread has entered listen(); without such a thread
// it does not return.
void AnalysisServer::waitUntilReady() const
{
    while (!m_http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Called from the constructor, before a port is bound. The lambdas outlive this call, so they
// capture rights and the upload limit by value, and refer to objects that belong to the server,
// not to locals of this method.
void AnalysisServer::addRoutes()
{
    Service &service = *m_service;
    const Rights rights(service);
    const std::uint64_t uploadLimit = service.config().maxUploadBytes;

    // Bodies are refused by their declared size before they are read: only the upload may be large, and it is
    // streamed. Every other body is read whole into memory, within the front door's shared budget.
    FrontDoorServer &http = m_http;
    m_http.set_pre_routing_handler([uploadLimit, &http](const httplib::Request &req, httplib::Response &res) {
        // The body is still unread when this answers, so the connection is closed: on a kept
        // connection the leftover bytes would be taken for the next request.
        const auto refuse = [&res](int status, const std::string &message) {
            answerError(res, status, message);
            res.set_header("Connection", "close");
            FrontDoorServer::closeAfterAnswer();
            return httplib::Server::HandlerResponse::Handled;
        };
        const bool upload = req.path == kUploadPath;
        // GET and HEAD are taken to carry no body, so they need no length and reserve none of the
        // budget.
        const bool hasBody = req.method != "GET" && req.method != "HEAD";
        const std::optional<std::uint64_t> length = contentLength(req);
        // A compressed body could unpack to far more than its declared length, and the size checks
        // below would then not bound it.
        if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "identity")
            return refuse(415, "request bodies are taken only as they are, without a Content-Encoding");
        // The upload may come without a length, because its handler counts the bytes as they
        // stream in.
        if (hasBody && !upload && !length)
            return refuse(411, "a Content-Length is required");
        // The extra 1 MiB covers the text fields and the framing, so a volume of exactly the
        // permitted size still fits.
        const std::uint64_t limit = upload ? uploadLimit + (1u << 20)
                                    : req.path == "/manager/Signin" || req.path == "/member/Signin" ? kSignInBodyLimit
                                    : req.path == kSignUpPath                                       ? kSignUpBodyLimit
                                                                                                    : kBodyLimit;
        if (length && *length > limit)
            return refuse(413, "the request is larger than " + std::to_string(limit) + " bytes");
        // Comes after the other refusals, so a request turned away for its size takes nothing from
        // the budget. The return value of refuse is dropped so that Retry-After can be added
        // first.
        if (hasBody && !upload && length && !http.reserveBody(*length)) {
            refuse(503, "the server is busy; try again shortly");
            res.set_header("Retry-After", "1");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path.rfind("/ai/", 0) == 0)
            FrontDoorServer::trimAfterRequest(); // volumes and slices leave large freed blocks behind
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Runs for error statuses, including answers that guarded has already written; those have a
    // body and are left alone. Errors from the library itself, such as an unknown path, arrive
    // without a body and get a JSON one here.
    m_http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        answerError(res, res.status, res.status == 404 ? "not found" : "refused");
        return httplib::Server::HandlerResponse::Handled;
    }));
    m_http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        answerError(res, 500, "internal error");
    });

    // Sign-in: {"id", "password"} -> {"manager_token"} or {"member_token"}. Failures are throttled per account and
    // per client address: a refused attempt is answered 429 with Retry-After, and its password is not checked.
    SignInThrottle &throttle = m_throttle;
    // One loop registers both sign-in routes; role is captured by value because the loop variable
    // is gone when a request comes.
    for (const Role role : {Role::Manager, Role::Member}) {
        const std::string path = role == Role::Manager ? "/manager/Signin" : "/member/Signin";
        m_http.Post(path, [&service, &throttle, role](const httplib::Request &req, httplib::Response &res) {
            guarded(res, [&] {
                const json body = jsonObject(req.body);
                if (!body.contains("id") || !body["id"].is_string() || !body.contains("password") ||
                    !body["password"].is_string())
                    throw RequestError(400, "the body must be {\"id\": text, \"password\": text}");
                const std::string id = body["id"].get<std::string>();
                // The prefix keeps a manager and a member with the same id apart, so their
                // failures are counted separately.
                const std::string account = (role == Role::Manager ? "manager:" : "member:") + id;
                if (const std::optional<std::int64_t> wait = throttle.attempt(account, req.remote_addr)) {
                    // The header can be set before the throw, because answerError replaces the
                    // status and the content and leaves this header in place.
                    res.set_header("Retry-After", std::to_string(*wait));
                    throw RequestError(429,
                                       "too many failed sign-ins; try again in " + std::to_string(*wait) + " seconds");
                }
                const std::optional<std::string> token = service.signIn(role, id, body["password"].get<std::string>());
                // An unknown account and a wrong password get the same answer, which does not tell
                // the caller which ids exist.
                if (!token) {
                    throttle.failed(account, req.remote_addr);
                    throw RequestError(401, "wrong account or password");
                }
                // Reported for the account alone, while a failure is reported for the account and
                // the client address.
                throttle.succeeded(account);
                answerJson(res, ordered_json{{role == Role::Manager ? "manager_token" : "member_token", *token}});
            });
        });
    }

    m_http.Post("/member/Info", [rights](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            // The token comes from the JSON body, the member id from the query.
            const Session session = rights.signedIn(jsonToken(req));
            answerJson(res, memberJson(rights.member(session, req.get_param_value("member_id"))));
        });
    });

    m_http.Post("/manager/Info", [rights, &service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            const std::string managerId = rights.manager(jsonToken(req));
            // The session may name a manager whose row is not in the store; the caller then gets
            // the same answer as for an unknown token.
            const std::optional<ManagerRow> manager = service.store().manager(managerId);
            if (!manager)
                throw RequestError(401, "sign in again");
            answerJson(res, ordered_json{{"id", manager->id},
                                         {"department", manager->department},
                                         {"name", manager->name},
                                         {"numMembers", service.store().memberCount(managerId)}});
        });
    });

    m_http.Post("/manager/MemberList", [rights, &service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            const std::string managerId = rights.manager(jsonToken(req));
            // Made an array from the start, so a manager without members gets [] and not null.
            ordered_json list = ordered_json::array();
            for (const MemberRow &member : service.store().membersOf(managerId))
                list.push_back(memberJson(member));
            answerJson(res, list);
        });
    });

    m_http.Post("/manager/Member_Signup", [rights, &service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            if (!req.is_multipart_form_data())
                throw RequestError(400, "a multipart form is expected");
            const auto text = [&](const char *name) {
                if (!req.has_file(name))
                    throw RequestError(400, std::string("the field \"") + name + "\" is missing");
                std::string value = req.get_file_value(name).content;
                if (value.size() > kMaxFieldBytes)
                    throw RequestError(400, std::string("the field \"") + name + "\" is too long");
                return value;
            };
            MemberRow member;
            // Read and checked first, so a caller without a manager's session gets 401 or 403
            // before the other fields are looked at.
            member.managerId = rights.manager(text("managerToken"));
            member.id = text("id");
            member.sex = text("sex");
            member.name = text("name");
            member.birthdate = text("birthdate");
            if (!isAccountId(member.id))
                throw RequestError(400, "the id must be 1 to 64 characters without spaces, / \\ ? # or %");
            // Lengths count bytes, so a name in UTF-8 may reach the limit with fewer than 200
            // letters.
            if (member.name.empty() || member.name.size() > 200 || member.sex.empty() || member.sex.size() > 32)
                throw RequestError(400, "the name and the sex are required");
            if (!isCalendarDate(member.birthdate))
                throw RequestError(400, "the birth date must be a date written YYYYMMDD");
            if (!req.has_file("profile_image_file"))
                throw RequestError(400, "the profile picture is missing");
            const std::string &photo = req.get_file_value("profile_image_file").content;
            if (photo.size() > kMaxPhotoBytes)
                throw RequestError(413, "the profile picture is larger than 8 MB");
            // Asked before the picture is stored, so a known id is refused without leaving a file
            // behind.
            if (service.store().member(member.id))
                throw RequestError(409, "a member with this id already exists");
            const auto [file, type] = service.keepPhoto(photo);
            member.photoFile = file;
            member.photoType = type;
            try {
                service.addMember(member);
            } catch (...) {
                // The picture is stored before the row that names it, so it must be removed when
                // the row cannot be added. An error in removing it is ignored, so that the first
                // exception is the one reported.
                std::error_code ignored;
                fs::remove(service.absolute(file), ignored);
                throw;
            }
            answerJson(res, ordered_json{{"message", "member registered"}, {"id", member.id}});
        });
    });

    m_http.Get(R"(/member/Profile/([^/]+))", [&service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            const std::optional<MemberRow> member = service.store().member(req.matches[1]);
            if (!member || !member->photoFile)
                throw RequestError(404, "no picture");
            // The type is read without a test of its own: a row with a photoFile must have a
            // photoType too, which is why the sign-up sets both.
            res.set_content(readFile(service.absolute(*member->photoFile)), member->photoType->c_str());
        });
    });

    m_http.Get(R"(/manager/Profile/([^/]+))", [&service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            // Works like the member picture above, with the same need for a type beside the file.
            const std::optional<ManagerRow> manager = service.store().manager(req.matches[1]);
            if (!manager || !manager->photoFile)
                throw RequestError(404, "no picture");
            res.set_content(readFile(service.absolute(*manager->photoFile)), manager->photoType->c_str());
        });
    });

    m_http.Post("/member/RecordsList", [rights, &service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            const Session session = rights.signedIn(jsonToken(req));
            // Throws before the records are read when the caller may not see this member.
            const MemberRow member = rights.member(session, req.get_param_value("member_id"));
            ordered_json list = ordered_json::array();
            for (const RecordRow &record : service.store().records(member.id))
                list.push_back(recordJson(record));
            answerJson(res, list);
        });
    });

    // The upload: text fields first, then the volume, streamed to a file the server names.
    m_http.Post(kUploadPath, [rights, &service, uploadLimit](const httplib::Request &req, httplib::Response &res,
                                                             const httplib::ContentReader &reader) {
        guarded(res, [&] {
            if (!req.is_multipart_form_data())
                throw RequestError(400, "a multipart form is expected");
            std::map<std::string, std::string> fields;
            std::size_t fieldBytes = 0;
            std::string part;
            bool sawFile = false;
            // Holds the reason for a refusal while the rest of the body is read; it is thrown once
            // the reader has returned.
            std::optional<RequestError> refusal;
            // The path is picked here, but the file is created when the fields have passed, so
            // discard may find nothing to remove.
            const fs::path incoming = service.incomingPath();
            std::ofstream file;
            std::uint64_t written = 0;

            // Runs twice: when the file part starts, so that nothing is stored for a caller
            // without rights, and again after the streaming, because the session or the member may
            // have changed during a long upload.
            const auto checkFields = [&] {
                const MemberRow member =
                    rights.managedMember(fieldOr(fields, "managerToken"), fieldOr(fields, "member_id"));
                if (!isCalendarDate(fieldOr(fields, "date")))
                    throw RequestError(400, "the scan date must be a date written YYYYMMDD");
                if (isFutureDate(fieldOr(fields, "date")))
                    throw RequestError(400, "the scan date lies in the future");
                (void)mmseScore(fields);
                return member;
            };

            // The first callback runs at the start of a part, the second for each block of its
            // content. part, sawFile and refusal carry the state from one to the other.
            const bool complete = reader(
                [&](const httplib::MultipartFormData &header) {
                    part = header.name;
                    if (refusal)
                        return true; // nothing more is kept
                    // An accepted field gets an empty entry at once, so one sent without content
                    // still counts as present, and as repeated when it comes again.
                    if (part != "image_file") {
                        if (sawFile)
                            refusal = RequestError(400, "the text fields must come before image_file");
                        else if (fields.count(part))
                            refusal = RequestError(400, "the field \"" + part + "\" is repeated");
                        else if (fields.size() >= kMaxUploadFields)
                            refusal = RequestError(400, "the form has more than " + std::to_string(kMaxUploadFields) +
                                                            " fields");
                        else
                            fields[part];
                        return true;
                    }
                    if (sawFile) {
                        refusal = RequestError(400, "more than one image_file");
                        return true;
                    }
                    sawFile = true;
                    // These must be known before the first byte of the volume is stored.
                    // MMSE_score is optional and so is not asked for here.
                    for (const char *name : {"managerToken", "member_id", "date"}) {
                        if (!fields.count(name)) {
                            refusal = RequestError(400, std::string("the field \"") + name +
                                                            "\" must come before image_file (text fields first)");
                            return true;
                        }
                    }
                    try {
                        checkFields();
                        file.open(incoming, std::ios::binary | std::ios::trunc);
                        if (!file)
                            refusal = RequestError(500, "cannot store the upload");
                    } catch (const RequestError &error) {
                        refusal = error; // the rest of the body is read and dropped
                    }
                    return true;
                },
                [&](const char *data, std::size_t length) {
                    // A refused body is read to its end and dropped, so the client hears the refusal; its
                    // declared length was checked before reading began.
                    if (part != "image_file") {
                        if (refusal)
                            return true;
                        std::string &value = fields[part];
                        // Both limits are tested before the block is appended, so the text kept in
                        // memory stays within them.
                        fieldBytes += length;
                        if (value.size() + length > kMaxFieldBytes)
                            refusal = RequestError(400, "a form field is too long");
                        else if (fieldBytes > kMaxUploadFieldBytes)
                            refusal = RequestError(400, "the form's text fields are larger than " +
                                                            std::to_string(kMaxUploadFieldBytes) + " bytes");
                        else
                            value.append(data, length);
                        return true;
                    }
                    if (refusal || !file.is_open())
                        return true;
                    // Counted before writing: a volume of exactly uploadLimit bytes passes, and
                    // the block that goes beyond it is not written. The header check cannot
                    // replace this count, since a request without a declared length skips it.
                    written += length;
                    if (written > uploadLimit) {
                        refusal = RequestError(413, "the volume is larger than the upload limit");
                        file.close();
                        return true;
                    }
                    file.write(data, static_cast<std::streamsize>(length));
                    if (!file) {
                        refusal = RequestError(500, "cannot store the upload");
                        // Stops the reader, unlike the other refusals. refusal is set as well, so
                        // the client gets this 500 and not the message about a cut-off upload.
                        return false;
                    }
                    return true;
                });
            file.close();
            const auto discard = [&] {
                std::error_code ignored;
                fs::remove(incoming, ignored);
            };
            // Tested before complete, because a reader stopped by a failed write also reports an
            // incomplete body.
            if (refusal) {
                discard();
                throw *refusal;
            }
            if (!complete) {
                discard();
                // The 413 is kept when the library has set it for its own body limit; other broken
                // bodies become 400.
                throw RequestError(res.status == 413 ? 413 : 400, "the upload was cut off or malformed");
            }
            // A form without the file part goes through the callbacks without a refusal, so it is
            // caught here.
            if (!sawFile) {
                discard();
                throw RequestError(400, "the field \"image_file\" is missing");
            }
            MemberRow member;
            try {
                member = checkFields();
            } catch (...) {
                discard();
                throw;
            }
            const int number = service.addRecord(member.id, incoming, fieldOr(fields, "date"), mmseScore(fields));
            // Read back because addRecord returns just the number; the age is in the stored row,
            // and 0 is sent when that row is not found.
            const std::optional<RecordRow> record = service.store().record(member.id, number);
            answerJson(res, ordered_json{{"message", "record created"},
                                         {"record_count", number},
                                         {"actual_age", record ? record->actualAge : 0}});
        });
    });

    m_http.Post(R"(/ai/restore/([^/]+))", [rights, &service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            const std::map<std::string, std::string> form = formFields(req.body);
            const MemberRow member = rights.managedMember(fieldOr(form, "manager_token"), req.matches[1]);
            const int number = recordNumber(req.get_param_value("record_count"));
            // The number may come in both places: the one in the query is used, and a different
            // one in the form is refused.
            if (form.count("record_count") && recordNumber(form.at("record_count")) != number)
                throw RequestError(400, "record_count differs between the query and the body");
            const SliceCounts counts = service.slice(member.id, number);
            ordered_json answer{{"message", "slices stored"}};
            // One index runs through kViews, kViewKeys and counts, so the three must keep the same
            // order.
            for (std::size_t v = 0; v < kViews.size(); ++v)
                answer[kViewKeys[v]] = counts[v];
            answerJson(res, answer);
        });
    });

    // The slice download carries no token: the client sends none.
    m_http.Get(R"(/ai/slice/all/([^/]+)/([0-9]+))", [&service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            // The pattern admits digits of any length and also "0", so recordNumber still has to
            // check the range.
            const auto stored = service.storedSlices(req.matches[1], recordNumber(req.matches[2]));
            if (!stored)
                throw RequestError(404, "no slices are stored for this record");
            // The provider runs after this handler has returned, so the lambda shares ownership of
            // the writer and keeps it alive while the answer is sent.
            auto writer = std::make_shared<SliceAnswerWriter>(stored->folder, stored->counts, stored->hold);
            res.status = 200;
            // Each call sends one piece, so the whole answer need not be in memory; an empty
            // optional from the writer marks the end.
            res.set_chunked_content_provider(kJson, [writer](std::size_t, httplib::DataSink &sink) {
                try {
                    std::optional<std::string> piece = writer->next();
                    if (!piece) {
                        sink.done();
                        return true;
                    }
                    return sink.write(piece->data(), piece->size());
                } catch (const std::exception &error) {
                    // guarded no longer covers this code and the status has already gone out, so
                    // an error can do no more than cut the answer short; false tells the library
                    // to give up the connection.
                    std::fprintf(stderr, "mirandolen-server: slice answer cut off: %s\n", error.what());
                    return false;
                }
            });
        });
    });

    // The pattern takes a single path segment, so it does not catch the upload, restore or slice
    // paths, whatever the order of registration.
    m_http.Post(R"(/ai/([^/]+))", [rights, &service](const httplib::Request &req, httplib::Response &res) {
        guarded(res, [&] {
            const std::map<std::string, std::string> form = formFields(req.body);
            const MemberRow member = rights.managedMember(fieldOr(form, "manager_token"), req.matches[1]);
            const int number = recordNumber(req.get_param_value("record_count"));
            const Estimate estimate = service.estimate(member.id, number);
            // The fraction is rounded to four decimals: 0.78346 becomes 7834.6, then 7835, then
            // 0.7835. A missing risk score goes out as null.
            answerJson(res, ordered_json{{"brainAge", estimate.brainAge},
                                         {"riskScore", estimate.riskScore ? ordered_json(*estimate.riskScore)
                                                                          : ordered_json(nullptr)},
                                         {"BPF", std::round(estimate.parenchymalFraction * 10000) / 10000},
                                         {"method", estimate.method},
                                         {"note", kEstimateNote}});
        });
    });
}

} // namespace server
