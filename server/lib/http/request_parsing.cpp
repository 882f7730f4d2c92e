/*
 * Turns request text into checked values and database rows into JSON. Bad input leaves the
 * checking functions as a RequestError with status 400, so callers go on with valid values and
 * leave the answer to guarded(). Form bodies are first split by formFields(), whose map fieldOr()
 * and mmseScore() then read; jsonToken() builds on jsonObject().
 */
#include "request_parsing.h"

#include "http_message.h"
#include "service.h"

namespace server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Thrown from the parser's callback to stop parsing at once; returning false there would merely
// drop the value and read on.
struct TooDeep {};

} // namespace

std::map<std::string, std::string> formFields(const std::string &body)
{
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // "a=1&&b" gives a with "1" and b with an empty value; the empty pair is skipped. After the
    // last pair start is one past the size, which ends the loop.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string_view pair(body.data() + start, end - start);
        if (!pair.empty()) {
            // Splitting at the first "=" before decoding keeps escaped "=" and "&" inside names
            // and values: "a=b=c" is a with "b=c".
            const std::size_t equals = pair.find('=');
            const std::string name = percentDecode(pair.substr(0, equals), true);
            const std::string value =
                equals == std::string_view::npos ? "" : percentDecode(pair.substr(equals + 1), true);
            fields.emplace(name, value);
        }
        start = end + 1;
    }
    return fields;
}

std::string fieldOr(const std::map<std::string, std::string> &fields, const std::string &name)
{
    // An absent field and an empty one look alike here; mmseScore() tells them apart and so
    // searches the map itself.
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

json jsonObject(const std::string &text)
{
    json body;
    try {
        // The outermost object has depth 0, so 64 levels pass and the start of the 65th throws.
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
    // The parser runs with its exceptions off, so a syntax error arrives here as a discarded value
    // and gets the same 400 as a valid non-object such as [1].
    if (body.is_discarded() || !body.is_object())
        throw RequestError(400, "the body is not a JSON object");
    return body;
}

std::string jsonToken(const std::string &text)
{
    const json body = jsonObject(text);
    const auto token = body.find("token");
    return token != body.end() && token->is_string() ? token->get<std::string>() : std::string();
}

int recordNumber(const std::string &text)
{
    // At most six digits keep std::stoi in range, and the digit test keeps out signs and spaces.
    // "007" is 7, while "000" passes here and is refused below.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        throw RequestError(400, "record_count must be a record number");
    const int number = std::stoi(text);
    if (number < 1)
        throw RequestError(400, "record_count must be a record number");
    return number;
}

std::optional<int> mmseScore(const std::map<std::string, std::string> &fields)
{
    const auto found = fields.find("MMSE_score");
    if (found == fields.end())
        return std::nullopt;
    const std::string &text = found->second;
    // The order matters: std::stoi runs only on one or two digits, so it cannot throw. "05" is 5,
    // "31" is refused, and so is a field sent empty.
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) > 30)
        throw RequestError(400, "the MMSE score must be a whole number from 0 to 30");
    return std::stoi(text);
}

ordered_json memberJson(const MemberRow &member)
{
    return ordered_json{{"id", member.id},
                        {"sex", member.sex},
                        {"name", member.name},
                        {"birthdate", member.birthdate},
                        {"record_count", member.recordCount}};
}

ordered_json recordJson(const RecordRow &record)
{
    // ordered_json keeps the keys in the order they are set. Values not there yet are sent as
    // null, so the keys are the same for every record.
    ordered_json item;
    item["date"] = record.scanDate;
    item["brain_age"] = record.brainAge ? ordered_json(*record.brainAge) : ordered_json(nullptr);
    item["actual_age"] = record.actualAge;
    item["MMSE_score"] = record.mmse ? ordered_json(*record.mmse) : ordered_json(nullptr);
    item["risk_score"] = record.riskScore ? ordered_json(*record.riskScore) : ordered_json(nullptr);
    return item;
}

} // namespace server
