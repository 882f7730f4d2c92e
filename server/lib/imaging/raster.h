#pragma once

// The server's images: 8-bit grey or RGB pixels in memory, stretched and written as PNG files without any GUI
// toolkit, so a headless server needs nothing but libdeflate to cut its slices.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Rows from the top, pixels from the left, each one byte (grey) or three (red, green, blue); no padding.
struct Raster {
    Raster() = default;
    Raster(int width, int height, int channels);

    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<std::uint8_t> pixels;

    bool isNull() const { return pixels.empty(); }
    std::uint8_t *row(int y) { return pixels.data() + static_cast<std::size_t>(y) * rowBytes(); }
    const std::uint8_t *row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * rowBytes(); }
    std::size_t rowBytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels); }
};

// The image stretched to width x height, each no smaller than the image's own: every output pixel is the linear
// blend of the (up to) four source pixels around its centre, with weights in 1/256 steps and each blend rounded
// down, first along rows, then along columns. Keeps the channels.
Raster stretched(const Raster &image, int width, int height);

// PNG bytes of the image: 8-bit grey or RGB, no interlacing, every row filtered "up", a light deflate by
// libdeflate (the slices are small and many, and the answer carries them as Base64 text anyway). Throws
// std::runtime_error when the encoder fails.
std::string encodePng(const Raster &image);

// Standard Base64 (RFC 4648, with padding).
std::string toBase64(std::string_view bytes);

} // namespace server
