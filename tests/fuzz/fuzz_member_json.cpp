// A member's details and a manager's member list, read as the client reads them: the body as JSON, then each
// member (the list's elements, or the answer itself) as a MemberModel.

#include "fuzz_support.h"
#include "models/member_model.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

// fromJson's own promise, judged apart from it: an object whose text fields are text, null or missing.
bool isMember(const nlohmann::json &value)
{
    if (!value.is_object())
        return false;
    for (const char *key : {"id", "sex", "name", "birthdate"}) {
        const auto found = value.find(key);
        if (found != value.end() && !found->is_null() && !found->is_string())
            return false;
    }
    return true;
}

void readMember(const nlohmann::json &value)
{
    bool read = false;
    try {
        const MemberModel member = MemberModel::fromJson(value);
        read = true;
        fuzz::expect(member.birthYear.size() == 4 || member.birthYear == QStringLiteral("--"),
                     "a birth year that is neither four characters nor \"--\"");
    } catch (const std::runtime_error &) {
    }
    fuzz::expect(read == isMember(value), "MemberModel::fromJson accepts what it should refuse, or the reverse");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::readItems(data, size, readMember);
    return 0;
}
