#include "raster.h"

#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <csetjmp>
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

void appendBytes(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), length);
}

void flushNothing(png_structp) {}

// libpng reports errors by a long jump: nothing in this frame may need a destructor.
bool writePng(const Raster &image, png_bytepp rows, std::string *out)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, appendBytes, flushNothing);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 image.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // 100 dots per inch, as the slices have always been marked.
    png_set_pHYs(png, info, 3937, 3937, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

std::string encodePng(const Raster &image)
{
    if (image.isNull() || (image.channels != 1 && image.channels != 3))
        throw std::runtime_error("cannot encode a PNG slice");
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.row(y)); // libpng only reads them
    std::string bytes;
    if (!writePng(image, rows.data(), &bytes))
        throw std::runtime_error("cannot encode a PNG slice");
    return bytes;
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
