/*
 * Looks up headers and query parameters without changing the request, decoding the raw query
 * afresh on each lookup, and turns a failure into a JSON answer.
 */
#include "http_message.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace server {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool sameWord(std::string_view a, std::string_view b)
{
    // The size check comes first because std::equal reads as many characters from b as a has; the
    // casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t n = 0; n < text.size(); ++n) {
        if (plusIsSpace && text[n] == '+') {
            out += ' ';
        } else if (text[n] == '%' && n + 2 < text.size() && hexValue(text[n + 1]) >= 0 && hexValue(text[n + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[n + 1]) * 16 + hexValue(text[n + 2]));
            // Steps over both digits, so decoded output is not decoded again: "%2541" becomes
            // "%41", not "A".
            n += 2;
        } else {
            // A malformed or cut-off escape, such as "%zz" or a final "%4", is kept as it stands.
            out += text[n];
        }
    }
    return out;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const
{
    for (const auto &[key, value] : headers)
        if (sameWord(key, name))
            return value;
    return std::nullopt;
}

std::string HttpRequest::param(std::string_view name) const
{
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        // Splitting happens before decoding, so an escaped "%26" or "%3D" stays inside its name or
        // value.
        const std::string_view pair(query.data() + start, end - start);
        const std::size_t equals = pair.find('=');
        if (!pair.empty() && percentDecode(pair.substr(0, equals), true) == name)
            return equals == std::string_view::npos ? std::string() : percentDecode(pair.substr(equals + 1), true);
        start = end + 1;
    }
    return {};
}

void answerError(HttpAnswer &answer, int status, const std::string &message)
{
    answer.status = status;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = nlohmann::json{{"error", message}}.dump();
    // Drops any streaming callback set earlier; headers and close keep their values.
    answer.pieces = nullptr;
}

} // namespace server
