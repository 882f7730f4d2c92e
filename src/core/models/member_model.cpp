/*
 * Builds a member from a JSON object, splitting the single birthdate field into three texts, and
 * provides one shared instance with default fields.
 */
#include "member_model.h"

#include "logic/json_text.h"

#include <nlohmann/json.hpp>

MemberModel MemberModel::fromJson(const nlohmann::json &value)
{
    static constexpr const char *kRecord = "MemberModel";
    logic::requireObject(value, kRecord);

    MemberModel member;
    // The parts are bound by position, so their order must stay year, month, day.
    const auto [year, month, day] = logic::dateField(value, "birthdate", kRecord);
    member.birthYear = year;
    member.birthMonth = month;
    member.birthDay = day;
    member.id = logic::textField(value, "id", kRecord);
    member.sex = logic::textField(value, "sex", kRecord);
    member.name = logic::textField(value, "name", kRecord);
    member.recordCount = logic::textFormField(value, "record_count");
    return member;
}

const MemberModel &MemberModel::placeholder()
{
    // Initialised once, on first use.
    static const MemberModel none;
    return none;
}
