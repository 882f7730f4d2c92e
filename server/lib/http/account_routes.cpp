/*
 * Registers the sign-in, profile, member list and sign-up routes on the route table. The handlers
 * run inside guarded, parse the body, check the token through AccessRules, then ask the Service
 * and fill the answer; sign-in has no token yet and goes through the throttle instead. Refusals
 * are thrown as RequestError. The handlers keep references to the Service and the throttle, so
 * both must outlive the table.
 */
#include "multipart_reader.h"
#include "request_parsing.h"
#include "route_table.h"

#include <map>

namespace server {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxPhotoBytes = 8u * 1024u * 1024u;
constexpr std::size_t kMaxFieldBytes = 4096;

// The parts of a multipart body read whole (the sign-up's), by name; the first of a repeated name wins.
std::map<std::string, std::string> multipartFields(const HttpRequest &request)
{
    const std::optional<std::string> boundary =
        MultipartReader::boundaryOf(request.header("Content-Type").value_or(""));
    if (!boundary)
        throw RequestError(400, "a multipart form is expected");
    std::map<std::string, std::string> fields;
    // Points at the value being filled, or is null while a repeated part is skipped. A std::map
    // keeps its elements in place when others are added, so the pointer stays good.
    std::string *current = nullptr;
    MultipartReader reader(
        *boundary,
        [&](const MultipartPart &part) {
            // emplace leaves an existing entry alone: parts id=a and then id=b keep a, and the
            // bytes of b are dropped because current is null.
            const auto [at, fresh] = fields.emplace(part.name, std::string());
            current = fresh ? &at->second : nullptr;
            return true;
        },
        [&](std::string_view piece) {
            if (current)
                current->append(piece);
            return true;
        });
    if (!reader.feed(request.body) || !reader.finished())
        throw RequestError(400, "the multipart form is malformed");
    return fields;
}

} // namespace

void addAccountRoutes(RouteTable &table, RouteContext &context)
{
    Service &service = context.service;
    SignInThrottle &throttle = context.throttle;
    // Copied, and copied again into the handlers that use it, so none of them depends on this
    // function's locals.
    const AccessRules rights = context.rights;

    // Sign-in: {"id", "password"} -> {"manager_token"} or {"member_token"}. Failures are throttled per account and
    // per client address: a refused attempt is answered 429 with Retry-After, and its password is not checked.
    for (const Role role : {Role::Manager, Role::Member}) {
        // The same handler serves both paths; role is captured by value because the loop variable
        // is gone when a request comes.
        const std::string path = role == Role::Manager ? "/manager/Signin" : "/member/Signin";
        table.add("POST", path, [&service, &throttle, role](const RouteCall &call, HttpAnswer &answer) {
            guarded(answer, [&] {
                const json body = jsonObject(call.request.body);
                if (!body.contains("id") || !body["id"].is_string() || !body.contains("password") ||
                    !body["password"].is_string())
                    throw RequestError(400, "the body must be {\"id\": text, \"password\": text}");
                const std::string id = body["id"].get<std::string>();
                // The prefix keeps the two roles apart in the throttle: a manager and a member who
                // both have the id 7 count as manager:7 and member:7.
                const std::string account = (role == Role::Manager ? "manager:" : "member:") + id;
                // The attempt is opened before the password is looked at and is told the outcome
                // on both paths that check one: failed() before the 401 is thrown, succeeded()
                // before the answer.
                SignInThrottle::Attempt attempt = throttle.attempt(account, call.request.remoteAddress);
                if (const std::optional<std::int64_t> wait = attempt.wait()) {
                    answer.headers.emplace_back("Retry-After", std::to_string(*wait));
                    throw RequestError(429,
                                       "too many failed sign-ins; try again in " + std::to_string(*wait) + " seconds");
                }
                const std::optional<std::string> token = service.signIn(role, id, body["password"].get<std::string>());
                if (!token) {
                    attempt.failed();
                    throw RequestError(401, "wrong account or password");
                }
                attempt.succeeded();
                answerJson(answer, ordered_json{{role == Role::Manager ? "manager_token" : "member_token", *token}});
            });
        });
    }

    table.add("POST", "/member/Info", [rights](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const Session session = rights.signedIn(jsonToken(call.request.body));
            answerJson(answer, memberJson(rights.member(session, call.request.param("member_id"))));
        });
    });

    table.add("POST", "/manager/Info", [rights, &service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const std::string managerId = rights.manager(jsonToken(call.request.body));
            const std::optional<ManagerRow> manager = service.store().manager(managerId);
            // The token can still name a session while the manager's row is gone; the client is
            // then sent back to sign in.
            if (!manager)
                throw RequestError(401, "sign in again");
            answerJson(answer, ordered_json{{"id", manager->id},
                                            {"department", manager->department},
                                            {"name", manager->name},
                                            {"numMembers", service.store().memberCount(managerId)}});
        });
    });

    table.add("POST", "/manager/MemberList", [rights, &service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const std::string managerId = rights.manager(jsonToken(call.request.body));
            // Starting from an array gives a manager without members [] rather than null.
            ordered_json list = ordered_json::array();
            for (const MemberRow &member : service.store().membersOf(managerId))
                list.push_back(memberJson(member));
            answerJson(answer, list);
        });
    });

    table.add("POST", "/manager/Member_Signup", [rights, &service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const std::map<std::string, std::string> fields = multipartFields(call.request);
            const auto text = [&](const char *name) {
                const auto found = fields.find(name);
                if (found == fields.end())
                    throw RequestError(400, std::string("the field \"") + name + "\" is missing");
                if (found->second.size() > kMaxFieldBytes)
                    throw RequestError(400, std::string("the field \"") + name + "\" is too long");
                return found->second;
            };
            MemberRow member;
            // The token is checked before the other fields are read, so a caller without a
            // manager's session gets the 401 or 403 before those are judged.
            member.managerId = rights.manager(text("managerToken"));
            member.id = text("id");
            member.sex = text("sex");
            member.name = text("name");
            member.birthdate = text("birthdate");
            if (!isAccountId(member.id))
                throw RequestError(400, kAccountIdRule);
            // size() counts bytes, so a name with three UTF-8 bytes to a character reaches the
            // limit at 66 characters.
            if (member.name.empty() || member.name.size() > 200 || member.sex.empty() || member.sex.size() > 32)
                throw RequestError(400, "the name and the sex are required");
            if (!isCalendarDate(member.birthdate))
                throw RequestError(400, "the birth date must be a date written YYYYMMDD");
            const auto photo = fields.find("profile_image_file");
            if (photo == fields.end())
                throw RequestError(400, "the profile picture is missing");
            if (photo->second.size() > kMaxPhotoBytes)
                throw RequestError(413, "the profile picture is larger than 8 MB");
            // Asked before keepPhoto, so that a taken id does not leave a picture on disk.
            if (service.store().member(member.id))
                throw RequestError(409, "a member with this id already exists");
            const auto [file, type] = service.keepPhoto(photo->second);
            member.photoFile = file;
            member.photoType = type;
            // The picture is stored before the row that names it, so a failed addMember must take
            // the file away again. The error_code overload of remove does not throw on a
            // filesystem error, which leaves the first exception to be rethrown.
            try {
                service.addMember(member);
            } catch (...) {
                std::error_code ignored;
                fs::remove(service.absolute(file), ignored);
                throw;
            }
            answerJson(answer, ordered_json{{"message", "member registered"}, {"id", member.id}});
        });
    });
}

} // namespace server
