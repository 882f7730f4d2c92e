#include "raster.h"

#include <libdeflate.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace server {

Raster::Raster(int width, int height, int channels)
    : width(width)
    , height(height)
    , channels(channels)
    , pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(channels))
{
}

namespace {

// Where output pixel i of `to` takes its pixels from along one axis of `from` pixels (to >= from): the source
// index at or left of its centre, and the weight (0 to 255, in 1/256) of the next source pixel. Centres are
// matched in 1/65536 steps; the edges repeat their pixel.
struct Taps {
    std::vector<int> first;
    std::vector<int> weight;
};

Taps tapsFor(int from, int to)
{
    Taps taps;
    taps.first.resize(static_cast<std::size_t>(to));
    taps.weight.resize(static_cast<std::size_t>(to));
    const std::int64_t step = (std::int64_t{from} << 16) / to;
    std::int64_t at = std::int64_t{0x8000} * from / to - 0x8000;
    for (std::size_t i = 0; i < taps.first.size(); ++i, at += step) {
        const auto whole = static_cast<int>(at >> 16); // rounds towards minus infinity
        taps.first[i] = std::max(0, whole);
        taps.weight[i] = whole < 0 || whole >= from - 1 ? 0 : static_cast<int>((at >> 8) & 0xff);
    }
    return taps;
}

int blend(int a, int b, int weight)
{
    return (a * (256 - weight) + b * weight) >> 8;
}

} // namespace

Raster stretched(const Raster &image, int width, int height)
{
    if (image.isNull() || width < image.width || height < image.height)
        throw std::invalid_argument("an image can only be stretched");
    const Taps across = tapsFor(image.width, width);
    const Taps down = tapsFor(image.height, height);
    Raster out(width, height, image.channels);
    const int channels = image.channels;
    for (int y = 0; y < height; ++y) {
        const int wy = down.weight[static_cast<std::size_t>(y)];
        const std::uint8_t *top = image.row(down.first[static_cast<std::size_t>(y)]);
        const std::uint8_t *bottom = wy > 0 ? top + image.rowBytes() : top;
        std::uint8_t *line = out.row(y);
        for (int x = 0; x < width; ++x) {
            const int wx = across.weight[static_cast<std::size_t>(x)];
            const int left = across.first[static_cast<std::size_t>(x)] * channels;
            const int right = wx > 0 ? left + channels : left;
            for (int c = 0; c < channels; ++c) {
                const int upper = blend(top[left + c], top[right + c], wx);
                const int lower = blend(bottom[left + c], bottom[right + c], wx);
                line[x * channels + c] = static_cast<std::uint8_t>(blend(upper, lower, wy));
            }
        }
    }
    return out;
}

namespace {

void putUint32(std::string &out, std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

// One chunk: its length, type, data and the CRC-32 of type and data.
void putChunk(std::string &out, const char (&type)[5], std::string_view data)
{
    putUint32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.append(type, 4);
    out.append(data);
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + typeAt, 4 + data.size());
    putUint32(out, crc);
}

// A compressor per thread: making one takes longer than compressing a slice.
libdeflate_compressor *compressor()
{
    struct Owner {
        libdeflate_compressor *compressor = libdeflate_alloc_compressor(2);
        ~Owner() { libdeflate_free_compressor(compressor); }
    };
    thread_local Owner owner;
    if (!owner.compressor)
        throw std::runtime_error("cannot encode a PNG slice");
    return owner.compressor;
}

} // namespace

std::string encodePng(const Raster &image)
{
    if (image.isNull() || (image.channels != 1 && image.channels != 3))
        throw std::runtime_error("cannot encode a PNG slice");
    // Every row filtered "up" (its difference from the row above): next to the same pixel of the next row, a
    // slice's pixel is most often alike, and one fixed filter costs nothing to choose.
    const std::size_t rowBytes = image.rowBytes();
    std::vector<std::uint8_t> filtered((rowBytes + 1) * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t *out = filtered.data() + static_cast<std::size_t>(y) * (rowBytes + 1);
        const std::uint8_t *row = image.row(y);
        out[0] = 2;
        if (y == 0) {
            std::copy(row, row + rowBytes, out + 1);
        } else {
            const std::uint8_t *above = image.row(y - 1);
            for (std::size_t x = 0; x < rowBytes; ++x)
                out[1 + x] = static_cast<std::uint8_t>(row[x] - above[x]);
        }
    }
    libdeflate_compressor *const deflate = compressor();
    std::string compressed(libdeflate_zlib_compress_bound(deflate, filtered.size()), '\0');
    const std::size_t size =
        libdeflate_zlib_compress(deflate, filtered.data(), filtered.size(), compressed.data(), compressed.size());
    if (size == 0)
        throw std::runtime_error("cannot encode a PNG slice");
    compressed.resize(size);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.reserve(size + 80);
    std::string header;
    putUint32(header, static_cast<std::uint32_t>(image.width));
    putUint32(header, static_cast<std::uint32_t>(image.height));
    // 8 bits, grey (0) or RGB (2), deflate, adaptive filtering, no interlacing.
    header += {8, static_cast<char>(image.channels == 1 ? 0 : 2), 0, 0, 0};
    putChunk(png, "IHDR", header);
    // 100 dots per inch (3937 per metre), as the slices have always been marked.
    std::string density;
    putUint32(density, 3937);
    putUint32(density, 3937);
    density.push_back(1);
    putChunk(png, "pHYs", density);
    putChunk(png, "IDAT", compressed);
    putChunk(png, "IEND", {});
    return png;
}

std::string toBase64(std::string_view bytes)
{
    // libsodium's encoder (the server has it for passwords), in the standard alphabet with padding.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

} // namespace server
