/*
 * Decodes a narrow set of PNGs straight into an image the caller has allocated. layoutOf judges
 * the fixed first 33 bytes; decodeInto applies it again, walks the chunks to gather the compressed
 * stream, inflates that in one go, then unfilters and converts row by row. Working buffers belong
 * to the thread, so decodes on different threads do not share them. chunksFit stands apart and
 * follows chunk lengths only, without looking at CRCs or pixel format.
 */
#include "png_reader.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace png {
namespace {

constexpr int kMaxSide = 4096;

// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int. Bytes 00 00 01 00 give 256.
std::uint32_t bigEndian32(const uchar *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The array of 5 counts the literal's terminating zero; a chunk type in the file has none, so four
// bytes are compared.
bool isType(const uchar *type, const char (&name)[5])
{
    return std::memcmp(type, name, 4) == 0;
}

// One decompressor and one scratch buffer per thread, kept for the thread's life.
struct Scratch {
    struct Free {
        void operator()(libdeflate_decompressor *decompressor) const { libdeflate_free_decompressor(decompressor); }
    };
    // Allocation can fail and leave this null, which decodeInto checks before use.
    std::unique_ptr<libdeflate_decompressor, Free> decompressor{libdeflate_alloc_decompressor()};
    std::vector<uchar> joined;   // the zlib stream when it spans several IDAT chunks
    std::vector<uchar> filtered; // the inflated rows, each led by its filter type
};

Scratch &scratch()
{
    thread_local Scratch perThread;
    return perThread;
}

// Picks the neighbour closest to left + up - upLeft. For 10, 20 and 12 the estimate is 18, the
// distances are 8, 2 and 6, and up wins. Ties must go to left, then up, or the pixels differ from
// what the encoder filtered.
int paeth(int left, int up, int upLeft)
{
    const int p = left + up - upLeft;
    const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
    if (pa <= pb && pa <= pc)
        return left;
    return pb <= pc ? up : upLeft;
}

// Undoes the filter of one row in place; previous is the row above, already unfiltered (zeros for the first).
bool unfilter(uchar filter, uchar *row, const uchar *previous, qsizetype length, int bpp)
{
    switch (filter) {
    case 0:
        return true;
    case 1:
        // The first pixel has no left neighbour and stays as it is. Sums wrap modulo 256: 200 +
        // 100 becomes 44.
        for (qsizetype i = bpp; i < length; ++i)
            row[i] = uchar(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (qsizetype i = 0; i < length; ++i)
            row[i] = uchar(row[i] + previous[i]);
        return true;
    case 3:
        for (qsizetype i = 0; i < bpp; ++i)
            row[i] = uchar(row[i] + (previous[i] >> 1));
        // The sum is taken as int, so 255 + 255 halves to 255 instead of wrapping first.
        for (qsizetype i = bpp; i < length; ++i)
            row[i] = uchar(row[i] + ((row[i - bpp] + previous[i]) >> 1));
        return true;
    case 4:
        // With left and upLeft counted as zero, the Paeth choice is always up, so the first pixel
        // needs no call.
        for (qsizetype i = 0; i < bpp; ++i)
            row[i] = uchar(row[i] + previous[i]);
        for (qsizetype i = bpp; i < length; ++i)
            row[i] = uchar(row[i] + paeth(row[i - bpp], previous[i], previous[i - bpp]));
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<Layout> layoutOf(const QByteArray &bytes)
{
    // The length is given because the literal holds zero bytes. It covers the signature, the IHDR
    // length of 13 and the type; 17 more bytes of body and CRC make the 33 required.
    static const QByteArray signature("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    if (bytes.size() < 33 || !bytes.startsWith(signature))
        return std::nullopt;
    const auto *header = reinterpret_cast<const uchar *>(bytes.constData()) + 16;
    const std::uint32_t width = bigEndian32(header), height = bigEndian32(header + 4);
    const uchar depth = header[8], colourType = header[9], compression = header[10], filter = header[11],
                interlace = header[12];
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || depth != 8 || compression != 0 ||
        filter != 0 || interlace != 0)
        return std::nullopt;
    Layout layout;
    layout.width = int(width);
    layout.height = int(height);
    switch (colourType) {
    case 0:
        layout.format = QImage::Format_Grayscale8;
        // Rounds up to a multiple of four: a width of 5 gives 8.
        layout.bytesPerLine = (qsizetype(width) + 3) / 4 * 4;
        break;
    case 2:
    case 6:
        layout.format = colourType == 2 ? QImage::Format_RGB32 : QImage::Format_ARGB32;
        layout.bytesPerLine = qsizetype(width) * 4;
        break;
    default:
        return std::nullopt;
    }
    return layout;
}

bool decodeInto(const QByteArray &bytes, QImage &image)
{
    const std::optional<Layout> layout = layoutOf(bytes);
    if (!layout || image.width() != layout->width || image.height() != layout->height ||
        image.format() != layout->format)
        return false;
    const int bpp = layout->format == QImage::Format_Grayscale8 ? 1 : layout->format == QImage::Format_RGB32 ? 3 : 4;
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    Scratch &own = scratch();
    if (!own.decompressor)
        return false;

    // The chunks: IHDR first (checked above), the IDAT chunks in one run, IEND last. Ancillary chunks leave the
    // pixels alone and are skipped, except transparency, which changes the decoded format.
    const uchar *stream = nullptr;
    qsizetype streamSize = 0;
    int idatRuns = 0;
    bool inIdat = false, ended = false;
    own.joined.clear();
    for (qsizetype at = 8; !ended;) {
        // An empty chunk still takes 12 bytes for length, type and CRC. Data that runs out before
        // IEND ends here too.
        if (size - at < 12)
            return false;
        const std::uint32_t length = bigEndian32(data + at);
        const uchar *type = data + at + 4;
        // Compared by subtraction from what is left, so a huge declared length cannot push an
        // offset past the end.
        if (length > 0x7fffffffu || qsizetype(length) > size - at - 12)
            return false;
        const uchar *body = type + 4;
        // The CRC covers the type and the body but not the length field, hence the 4 extra bytes.
        if (libdeflate_crc32(0, type, std::size_t(length) + 4) != bigEndian32(body + length))
            return false;
        const bool idat = isType(type, "IDAT");
        if (idat) {
            // Counts only the start of a run, so adjacent IDAT chunks pass and one after another
            // chunk type is refused.
            if (!inIdat && ++idatRuns > 1)
                return false;
            // A single IDAT is inflated from the input in place; copying begins with the second
            // one.
            if (!stream) {
                stream = body;
                streamSize = length;
            } else {
                if (own.joined.empty())
                    own.joined.assign(stream, stream + streamSize);
                own.joined.insert(own.joined.end(), body, body + length);
            }
        } else if (isType(type, "IEND")) {
            ended = true;
        } else if (isType(type, "IHDR")) {
            if (at != 8)
                return false;
        } else if (isType(type, "tRNS") || !(type[0] & 0x20)) {
            // Bit 0x20 of the first type letter marks a chunk as ancillary: the P of PLTE (0x50)
            // lacks it, the t of tEXt (0x74) has it.
            return false; // transparency, a palette or a critical chunk this reader leaves to the general one
        }
        inIdat = idat;
        at += qsizetype(length) + 12;
    }
    if (!stream)
        return false;
    if (!own.joined.empty()) {
        stream = own.joined.data();
        streamSize = qsizetype(own.joined.size());
    }

    const qsizetype rowLength = qsizetype(layout->width) * bpp;
    // One extra byte per row for the filter type.
    const qsizetype stride = rowLength + 1;
    own.filtered.resize(std::size_t(stride * layout->height));
    // The stream must inflate to exactly the rows the header promises, and its checksum must hold.
    if (libdeflate_zlib_decompress(own.decompressor.get(), stream, std::size_t(streamSize), own.filtered.data(),
                                   own.filtered.size(), nullptr) != LIBDEFLATE_SUCCESS)
        return false;

    // Long enough for the widest row, 4096 pixels of 4 bytes.
    static const std::vector<uchar> zeros(std::size_t(kMaxSide) * 4, 0);
    const uchar *previous = zeros.data();
    // bits() detaches an image whose data is shared, so it is called once, before any row is
    // written.
    uchar *pixels = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    for (int y = 0; y < layout->height; ++y) {
        uchar *row = own.filtered.data() + y * stride;
        if (!unfilter(row[0], row + 1, previous, rowLength, bpp))
            return false;
        const uchar *from = row + 1;
        uchar *line = pixels + y * bytesPerLine;
        if (bpp == 1) {
            std::memcpy(line, from, std::size_t(rowLength));
        } else {
            // These formats hold a pixel as a native 32-bit 0xAARRGGBB, so composing by shifts
            // suits either byte order: red 1, green 2, blue 3 without alpha gives 0xff010203.
            auto *to = reinterpret_cast<std::uint32_t *>(line);
            if (bpp == 3) {
                for (int x = 0; x < layout->width; ++x, from += 3)
                    to[x] = 0xff000000u | (std::uint32_t(from[0]) << 16) | (std::uint32_t(from[1]) << 8) | from[2];
            } else {
                for (int x = 0; x < layout->width; ++x, from += 4)
                    to[x] = (std::uint32_t(from[3]) << 24) | (std::uint32_t(from[0]) << 16) |
                            (std::uint32_t(from[1]) << 8) | from[2];
            }
        }
        // The next row's filter needs the unfiltered PNG bytes, which stay in the scratch buffer;
        // the image already has them rearranged.
        previous = row + 1;
    }
    return true;
}

bool chunksFit(const QByteArray &bytes)
{
    if (!bytes.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)))
        return false;
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    for (qsizetype at = 8; bytes.size() - at >= 12;) {
        const qsizetype length = bigEndian32(data + at);
        if (length > bytes.size() - at - 12)
            return false;
        if (isType(data + at + 4, "IEND"))
            return true;
        at += length + 12;
    }
    // Fewer than 12 bytes are left and no IEND was met.
    return false;
}

} // namespace png
