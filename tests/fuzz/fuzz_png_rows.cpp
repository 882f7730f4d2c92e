// PNGs built around the fuzzer's pixel rows, with valid checksums and zlib streams, so that the rows' filters and
// the pixel formats are reached at every input (raw bytes rarely get past the checksums). The input: width,
// height, colour type, flags, then the filtered rows. Besides what fuzz::checkPngDecoders checks, the quick
// reader must decode every well-formed 8-bit grey, RGB or RGBA image it is given.

#include "fuzz_support.h"

#include <QtEndian>

#include <array>

namespace {

quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray chunk(const char *type, const QByteArray &body)
{
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), out.data());
    const QByteArray typed = QByteArray(type, 4) + body;
    out += typed;
    QByteArray crc(4, Qt::Uninitialized);
    qToBigEndian(crc32(typed), crc.data());
    return out + crc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    constexpr std::array<int, 4> kColourTypes = {0, 2, 6, 4}; // grey, RGB, RGBA, and grey + alpha (left to Qt)
    constexpr std::array<int, 4> kChannels = {1, 3, 4, 2};
    const int width = 1 + data[0] % 64, height = 1 + data[1] % 64;
    const int kind = data[2] % 4;
    const std::uint8_t flags = data[3];
    const bool splitIdat = flags & 1, withText = flags & 2, heatMap = flags & 4, exactRows = !(flags & 8);

    QByteArray rows = fuzz::bodyOf(data + 4, size - 4);
    const qsizetype rowsSize = qsizetype(height) * (1 + qsizetype(width) * kChannels[std::size_t(kind)]);
    if (exactRows)
        rows = rows.leftJustified(rowsSize, '\0', true);

    QByteArray header(13, '\0');
    qToBigEndian(quint32(width), header.data());
    qToBigEndian(quint32(height), header.data() + 4);
    header[8] = 8;
    header[9] = char(kColourTypes[std::size_t(kind)]);
    const QByteArray stream = qCompress(rows).mid(4); // qCompress leads with the length: the rest is zlib
    const qsizetype half = splitIdat ? stream.size() / 2 : stream.size();

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png += chunk("IHDR", header);
    if (withText)
        png += chunk("tEXt", QByteArrayLiteral("Comment\0slice"));
    png += chunk("IDAT", stream.left(half));
    if (splitIdat)
        png += chunk("IDAT", stream.mid(half));
    png += chunk("IEND", {});

    const bool decoded = fuzz::checkPngDecoders(png, heatMap);
    bool wellFormed = rows.size() == rowsSize && kind != 3;
    for (qsizetype y = 0; wellFormed && y < height; ++y)
        wellFormed = std::uint8_t(rows[y * (rowsSize / height)]) <= 4;
    fuzz::expect(decoded == wellFormed, "the quick reader declined a well-formed image, or took a broken one");
    return 0;
}
