#pragma once

// Who may see what: a signed-in session for every data request, managers for their own members only, a member
// for themselves only.

#include "service.h"

#include <string>

namespace server {

class AccessRules final {
public:
    explicit AccessRules(Service &service) : m_service(service) {}

    // The session of a token; RequestError 401 without one.
    Session signedIn(const std::string &token) const;
    // The manager's id; 401 without a session, 403 for a member.
    std::string manager(const std::string &token) const;
    // A manager sees only the members in their care (any other id is "no such member", so ids cannot be
    // probed); a member sees only themselves.
    MemberRow member(const Session &session, const std::string &memberId) const;
    MemberRow managedMember(const std::string &token, const std::string &memberId) const;

private:
    Service &m_service;
};

} // namespace server
