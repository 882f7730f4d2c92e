#include "base64.h"

#include <array>
#include <cstdint>

namespace base64 {
namespace {

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (auto &entry : table)
        entry = kInvalid;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i)
        table[std::uint8_t(alphabet[i])] = i;
    return table;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

std::uint8_t valueOf(char c)
{
    return kTable[std::uint8_t(c)];
}

} // namespace

std::optional<QByteArray> decodeStrict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return QByteArray();

    // Only the last group may carry padding: "xx==" or "xxx=".
    std::size_t padding = 0;
    if (text[text.size() - 1] == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t groups = text.size() / 4;
    QByteArray out(qsizetype(groups * 3 - padding), Qt::Uninitialized);
    auto *to = reinterpret_cast<std::uint8_t *>(out.data());
    const char *from = text.data();

    // All full groups but the last, without a branch per character: an invalid one sets the high bit.
    std::uint32_t invalid = 0;
    for (std::size_t g = 0; g + 1 < groups; ++g, from += 4, to += 3) {
        const std::uint32_t a = valueOf(from[0]), b = valueOf(from[1]), c = valueOf(from[2]), d = valueOf(from[3]);
        invalid |= a | b | c | d;
        const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
        to[0] = std::uint8_t(bits >> 16);
        to[1] = std::uint8_t(bits >> 8);
        to[2] = std::uint8_t(bits);
    }
    if (invalid & 0x80)
        return std::nullopt;

    const std::uint32_t a = valueOf(from[0]), b = valueOf(from[1]);
    const std::uint32_t c = padding == 2 ? 0 : valueOf(from[2]);
    const std::uint32_t d = padding >= 1 ? 0 : valueOf(from[3]);
    if ((a | b | c | d) & 0x80)
        return std::nullopt;
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    // The bits a padded group leaves unused must be zero (RFC 4648, section 3.5): "Zh==" is not "Zg==".
    if ((padding == 2 && (bits & 0xffff) != 0) || (padding == 1 && (bits & 0xff) != 0))
        return std::nullopt;
    to[0] = std::uint8_t(bits >> 16);
    if (padding < 2)
        to[1] = std::uint8_t(bits >> 8);
    if (padding < 1)
        to[2] = std::uint8_t(bits);
    return out;
}

} // namespace base64
