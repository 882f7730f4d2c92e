/*
 * Registers the routes that serve profile pictures and a member's list of records. Each handler
 * runs inside guarded(), so a refusal is thrown as a RequestError from wherever it is noticed and
 * becomes the answer there. The picture routes look up a row and share answerPicture(); the list
 * route goes from token to session to member before it reads records.
 */
#include "request_parsing.h"
#include "route_table.h"
#include "slice_files.h"

namespace server {

using nlohmann::ordered_json;

namespace {

// A stored picture as the answer.
void answerPicture(HttpAnswer &answer, Service &service, const std::optional<std::string> &file,
                   const std::optional<std::string> &type)
{
    if (!file || !type)
        throw RequestError(404, "no picture");
    try {
        // Read before the status and type are set, so a failed read leaves no half-made picture
        // answer. A file that cannot be read is answered like a picture that was not stored.
        answer.body = readWhole(service.absolute(*file));
    } catch (const std::runtime_error &) {
        throw RequestError(404, "no picture");
    }
    answer.status = 200;
    answer.contentType = *type;
}

} // namespace

void addRecordRoutes(RouteTable &table, RouteContext &context)
{
    Service &service = context.service;
    // The context is gone once the server is constructed, so the handlers keep a copy of the
    // rights and a reference to the service, which must outlive the table.
    const AccessRules rights = context.rights;

    table.add("GET", "/member/Profile/{member}", [&service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const std::optional<MemberRow> member = service.store().member(call.matches[0]);
            if (!member)
                throw RequestError(404, "no picture");
            answerPicture(answer, service, member->photoFile, member->photoType);
        });
    });

    table.add("GET", "/manager/Profile/{manager}", [&service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            const std::optional<ManagerRow> manager = service.store().manager(call.matches[0]);
            if (!manager)
                throw RequestError(404, "no picture");
            answerPicture(answer, service, manager->photoFile, manager->photoType);
        });
    });

    table.add("POST", "/member/RecordsList", [rights, &service](const RouteCall &call, HttpAnswer &answer) {
        guarded(answer, [&] {
            // jsonToken() refuses a body that is no JSON object with 400; a missing token reaches
            // signedIn() as an empty string.
            const Session session = rights.signedIn(jsonToken(call.request.body));
            const MemberRow member = rights.member(session, call.request.param("member_id"));
            // Starts as an array so that a member without records gets [] and not null.
            ordered_json list = ordered_json::array();
            for (const RecordRow &record : service.store().records(member.id))
                list.push_back(recordJson(record));
            answerJson(answer, list);
        });
    });
}

} // namespace server
