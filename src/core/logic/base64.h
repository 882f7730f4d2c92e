#pragma once

#include <QByteArray>

#include <optional>
#include <string_view>

namespace base64 {

// Decodes standard Base64 (RFC 4648, section 4) strictly: the alphabet A-Z a-z 0-9 + /, the length a multiple
// of four, "=" only as the one or two last characters of the last group, and no whitespace. Anything else
// answers nothing, so a truncated or unpadded image never passes for a complete one.
std::optional<QByteArray> decodeStrict(std::string_view text);

} // namespace base64
