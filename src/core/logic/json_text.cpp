#include "json_text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace logic {

namespace {

// The decimal digits d1..dk and the exponent n of a finite, non-negative value = 0.d1..dk x 10^n, with the fewest
// digits that read back to the same double.
struct ShortestDecimal {
    std::string digits;
    int exponent = 0;
};

ShortestDecimal shortestDecimal(double value)
{
    // Shortest round-trip scientific form, "d[.ddd]e(+|-)xx".
    std::array<char, 64> buffer{};
    const std::to_chars_result result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (result.ec != std::errc())
        throw std::runtime_error("cannot format a floating-point number");
    const std::string text(buffer.data(), result.ptr);

    const std::size_t e = text.find('e');
    ShortestDecimal decimal;
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.')
            decimal.digits.push_back(text[i]);
    }
    // The mantissa d1.d2..dk times 10^x is 0.d1..dk times 10^(x+1).
    decimal.exponent = std::stoi(text.substr(e + 1)) + 1;
    return decimal;
}

} // namespace

QString doubleTextForm(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");

    const ShortestDecimal decimal = shortestDecimal(std::fabs(value));
    const std::string &digits = decimal.digits;
    const int k = static_cast<int>(digits.size());
    const int n = decimal.exponent;

    std::string text = std::signbit(value) ? "-" : "";
    if (k <= n && n <= 21) {
        text += digits;
        text.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        text += digits.substr(0, static_cast<std::size_t>(n));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-n), '0');
        text += digits;
    } else {
        text += digits[0];
        if (k > 1) {
            text += '.';
            text += digits.substr(1);
        }
        text += 'e';
        text += n - 1 < 0 ? '-' : '+';
        text += std::to_string(std::abs(n - 1));
    }
    // A floating-point number always shows that it is one: 67.0, not 67.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return QString::fromStdString(text);
}

namespace {

// One body for both kinds of JSON value, so that their text forms cannot drift apart.
template<typename Json>
QString textForm(const Json &value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return QString::fromStdString(value.template get_ref<const std::string &>());
    case nlohmann::json::value_t::number_integer:
        return QString::number(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return QString::number(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return doubleTextForm(value.template get<double>());
    case nlohmann::json::value_t::boolean:
        return value.template get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case nlohmann::json::value_t::null:
        return QStringLiteral("null");
    default:
        // Arrays, objects (and binary values, which parsed JSON never holds) as compact JSON.
        return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

} // namespace

QString jsonTextForm(const nlohmann::json &value)
{
    return textForm(value);
}

QString jsonTextForm(const nlohmann::ordered_json &value)
{
    return textForm(value);
}

void requireObject(const nlohmann::json &value, const char *record)
{
    if (!value.is_object())
        throw std::runtime_error(std::string(record) + ": expected a JSON object, got " + value.type_name());
}

namespace {

[[noreturn]] void wrongKind(const char *record, const char *key, const nlohmann::json &value)
{
    throw std::runtime_error(std::string(record) + ": \"" + key + "\" must be text or null, got " + value.type_name());
}

} // namespace

QString textField(const nlohmann::json &object, const char *key, const char *record)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return QStringLiteral("--");
    if (!found->is_string())
        wrongKind(record, key, *found);
    return QString::fromStdString(found->get_ref<const std::string &>());
}

QString textFormField(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return QStringLiteral("--");
    return jsonTextForm(*found);
}

std::array<QString, 3> dateField(const nlohmann::json &object, const char *key, const char *record)
{
    const QString date = textField(object, key, record);
    // Length in characters of the decoded text, not in bytes: a date may hold any eight characters.
    if (date.size() != 8)
        return {QStringLiteral("--"), QStringLiteral("--"), QStringLiteral("--")};
    return {date.mid(0, 4), date.mid(4, 2), date.mid(6, 2)};
}

} // namespace logic
