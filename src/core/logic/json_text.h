#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <array>

namespace logic {

// The text form in which the client shows a JSON value:
// - a text stays unchanged;
// - a number written without a point or exponent (an integer) renders in plain decimal: 67;
// - a floating-point number renders in the shortest decimal form that reads back to the same value, always with
//   a digit after the point (67.5, 67.0), and in exponent form when very large or very small
//   (1e+21, 1e-7, 1.5e-7), as a JavaScript-style number formatter does;
// - true / false / null render as those words; arrays and objects as compact JSON.
QString jsonTextForm(const nlohmann::json &value);
// The same for a value that keeps its objects' members in the server's order, which the compact JSON keeps too.
QString jsonTextForm(const nlohmann::ordered_json &value);

// Formats one double as described above.
QString doubleTextForm(double value);

// Reading the fields of a record the server sent. `record` names the record type in error texts; every reader
// throws std::runtime_error on a value of the wrong kind.

// Throws unless value is a JSON object.
void requireObject(const nlohmann::json &value, const char *record);

// The text under key; "--" when the key is missing or null. Any other kind than text throws.
QString textField(const nlohmann::json &object, const char *key, const char *record);

// The text form of the value under key; "--" when the key is missing or null.
QString textFormField(const nlohmann::json &object, const char *key);

// An eight-character date under key split into year (characters 1-4), month (5-6) and day (7-8), counted in
// characters and not tested for digits. Missing, null or a text of another length gives "--" three times; any other
// kind than text throws.
std::array<QString, 3> dateField(const nlohmann::json &object, const char *key, const char *record);

} // namespace logic
