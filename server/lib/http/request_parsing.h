#pragma once

// Reading what the client sends: form and JSON bodies, record numbers, scores, and the JSON the server answers
// with for members and records.

#include "store.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace server {

inline constexpr const char *kJsonType = "application/json; charset=utf-8";
// JSON bodies nested deeper than this are refused while parsing, before they take memory.
inline constexpr int kMaxJsonDepth = 64;

// An application/x-www-form-urlencoded body; the first value of a repeated name wins.
std::map<std::string, std::string> formFields(const std::string &body);
// The field's value, or empty.
std::string fieldOr(const std::map<std::string, std::string> &fields, const std::string &name);
// A JSON object body; RequestError 400 for anything else or for nesting deeper than kMaxJsonDepth.
nlohmann::json jsonObject(const std::string &text);
// The "token" member of a JSON object body; empty when absent, null or not text.
std::string jsonToken(const std::string &body);
// A record number (1 to 999999) written in decimal; RequestError 400 otherwise.
int recordNumber(const std::string &text);
// The optional MMSE score field (0 to 30); RequestError 400 when present and not one.
std::optional<int> mmseScore(const std::map<std::string, std::string> &fields);

nlohmann::ordered_json memberJson(const MemberRow &member);
nlohmann::ordered_json recordJson(const RecordRow &record);

} // namespace server
