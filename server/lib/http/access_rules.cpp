/*
 * Turns a token into a session, then decides which member row that session may read; a refusal
 * leaves as a RequestError carrying the HTTP status. The checks stack: manager builds on signedIn,
 * and managedMember feeds manager's result into member.
 */
#include "access_rules.h"

namespace server {

Session AccessRules::signedIn(const std::string &token) const
{
    std::optional<Session> session = token.empty() ? std::nullopt : m_service.sessionFor(token);
    if (!session)
        throw RequestError(401, "sign in again");
    return *session;
}

std::string AccessRules::manager(const std::string &token) const
{
    const Session session = signedIn(token);
    if (session.role != Role::Manager)
        throw RequestError(403, "for managers only");
    return session.accountId;
}

MemberRow AccessRules::member(const Session &session, const std::string &memberId) const
{
    if (session.role == Role::Member && session.accountId != memberId)
        throw RequestError(403, "a member sees only their own data");
    std::optional<MemberRow> member = m_service.store().member(memberId);
    if (!member || (session.role == Role::Manager && member->managerId != session.accountId))
        throw RequestError(404, "no such member");
    return *member;
}

MemberRow AccessRules::managedMember(const std::string &token, const std::string &memberId) const
{
    // member() reads just the role and the account id, so a session with those two set is enough
    // here.
    Session session;
    session.role = Role::Manager;
    session.accountId = manager(token);
    return member(session, memberId);
}

} // namespace server
