/*
 * Turns a scan and its segmentation into PNG slices in two stages. The constructor does the work
 * that covers the whole volume: it windows intensities to 8 bits, reorders voxels and labels onto
 * one common axis order, and erodes the labelled region. After that, render only reads those
 * arrays, walking one plane by index strides to give a grey image or, for the heat views, a
 * red-tinted one. referencePng then encodes such a raster into a string in memory.
 */
#pragma once

// The slicing as the server did it before its slices were made faster, kept unchanged as the reference that
// bench_server_slicing measures the server's slicing against in the same run: the same planes and heat-maps,
// every slice a PNG from libpng (deflate level 1, its adaptive row filters).

#include "estimator.h"
#include "nifti_volume.h"
#include "raster.h"
#include "slicer.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace reference {

using namespace server;

// Keeps its own arrays, so neither constructor argument is needed afterwards. The three voxel
// arrays share one layout, x fastest, then y, then z, and one index addresses the same voxel in
// each.
class ReferenceSlicer final {
public:
    ReferenceSlicer(const Volume &volume, const Segmentation &segmentation);
    int sliceCount(View view) const;
    Raster render(View view, int index) const;

private:
    // Pixel (u, v) of a slice is the voxel at origin + u * stepU + v * stepV. du and dv are the
    // voxel spacings along the two image directions.
    struct PlaneMap {
        int width = 0;
        int height = 0;
        std::ptrdiff_t origin = 0;
        std::ptrdiff_t stepU = 0;
        std::ptrdiff_t stepV = 0;
        double du = 1;
        double dv = 1;
    };
    PlaneMap planeMap(View view, int index) const;

    // Extents and spacings follow the reordered axes, not the order in which the volume stores
    // them.
    std::array<int, 3> m_dims{0, 0, 0};
    std::array<double, 3> m_spacing{1, 1, 1};
    std::vector<std::uint8_t> m_grey;
    std::vector<std::uint8_t> m_labels;
    // 1 where the voxel and its whole 5 x 5 x 5 surroundings are labelled; only these voxels
    // receive heat colour.
    std::vector<std::uint8_t> m_inner;
};

namespace {

// The Euclidean length of a column's first three rows, which is the distance covered by one voxel
// step along that axis: (0, 3, 4) gives 5.
inline double columnLength(const Affine &affine, int column)
{
    double sum = 0;
    for (int row = 0; row < 3; ++row) {
        const double value = affine[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
        sum += value * value;
    }
    return std::sqrt(sum);
}

// Erosion by a cube of side 2 * radius + 1, one axis at a time; outside the grid counts as outside the mask.
inline void erode(std::vector<std::uint8_t> &mask, const std::array<int, 3> &dims, int radius)
{
    // Each pass reads mask and writes out, so a voxel cleared in this pass cannot clear its
    // neighbours in turn. The swap hands the result to the next axis.
    std::vector<std::uint8_t> out(mask.size());
    const std::array<std::ptrdiff_t, 3> strides{1, dims[0], static_cast<std::ptrdiff_t>(dims[0]) * dims[1]};
    for (int axis = 0; axis < 3; ++axis) {
        const int extent = dims[static_cast<std::size_t>(axis)];
        const std::ptrdiff_t stride = strides[static_cast<std::size_t>(axis)];
        for (std::size_t n = 0; n < mask.size(); ++n) {
            // Recovers the coordinate along this axis from the flat index. With dims 4 x 3 x 2 and
            // axis 1, n = 17 gives 17 / 4 = 4, and 4 % 3 = 1.
            const int position = static_cast<int>((static_cast<std::ptrdiff_t>(n) / stride) % extent);
            std::uint8_t keep = mask[n];
            for (int d = -radius; d <= radius && keep; ++d) {
                const int at = position + d;
                // The range test must come first: without it the index would run into the
                // neighbouring row or slice, or leave the array.
                keep = at >= 0 && at < extent &&
                       mask[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) + d * stride)];
            }
            out[n] = keep;
        }
        mask.swap(out);
    }
}

} // namespace

inline ReferenceSlicer::ReferenceSlicer(const Volume &volume, const Segmentation &segmentation)
{
    const Orientation orientation = orientationOf(volume.affine);
    for (int c = 0; c < 3; ++c) {
        // Relies on rasAxis naming each of the three axes once; otherwise an extent would stay 0
        // and the strides below would be wrong.
        const auto axis = static_cast<std::size_t>(orientation.rasAxis[static_cast<std::size_t>(c)]);
        m_dims[axis] = volume.dims[static_cast<std::size_t>(c)];
        const double length = columnLength(volume.affine, c);
        // A column of almost no length carries no usable scale, so the volume's own spacing stands
        // in.
        m_spacing[axis] = length > 1e-6 ? length : volume.spacing[static_cast<std::size_t>(c)];
    }

    // Window: 1st to 99th percentile of all voxels.
    double low = 0;
    double high = 1;
    if (!volume.values.empty()) {
        // A copy, because nth_element reorders its input and the voxel loop below still needs the
        // values in grid order.
        std::vector<float> sorted = volume.values;
        const auto at = [&](double fraction) {
            // The rank is truncated: of 101 values, 0.01 picks index 1 and 0.99 picks index 99.
            const auto n = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n), sorted.end());
            return static_cast<double>(sorted[n]);
        };
        low = at(0.01);
        high = at(0.99);
    }
    // A constant volume has equal percentiles; a window of width 1 avoids dividing by zero, and
    // such a volume comes out black.
    if (!(high > low))
        high = low + 1;
    // With low = 100 and high = 610 the scale is 0.5: 300 becomes 100, while 700 becomes 300 and
    // is clamped to 255.
    const double scale = 255.0 / (high - low);

    const std::size_t count = volume.values.size();
    m_grey.resize(count);
    m_labels.assign(count, Background);
    // Labels of another size cannot be matched to voxels, so they are ignored and everything stays
    // Background; the heat views then show no tint.
    const bool labelled = segmentation.labels.size() == count;
    const std::array<std::ptrdiff_t, 3> rasStrides{1, m_dims[0], static_cast<std::ptrdiff_t>(m_dims[0]) * m_dims[1]};
    std::array<std::ptrdiff_t, 3> step{};
    std::array<std::ptrdiff_t, 3> base{};
    for (std::size_t c = 0; c < 3; ++c) {
        // A reversed axis starts at its far end and steps backwards. For 4 voxels with stride 1,
        // base is 3 and step is -1, so source positions 0 to 3 land on 3, 2, 1, 0.
        const std::ptrdiff_t stride = rasStrides[static_cast<std::size_t>(orientation.rasAxis[c])];
        step[c] = orientation.reversed[c] ? -stride : stride;
        base[c] = orientation.reversed[c] ? (volume.dims[c] - 1) * stride : 0;
    }
    std::size_t source = 0;
    for (int k = 0; k < volume.dims[2]; ++k) {
        for (int j = 0; j < volume.dims[1]; ++j) {
            std::ptrdiff_t target = base[0] + base[1] + j * step[1] + base[2] + k * step[2];
            for (int i = 0; i < volume.dims[0]; ++i, ++source, target += step[0]) {
                const double value = (volume.values[source] - low) * scale;
                const auto t = static_cast<std::size_t>(target);
                m_grey[t] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
                if (labelled)
                    m_labels[t] = segmentation.labels[source];
            }
        }
    }

    m_inner.resize(count);
    for (std::size_t n = 0; n < count; ++n)
        m_inner[n] = m_labels[n] != Background;
    // Runs after the labels are in place and uses m_dims, since m_inner is already in the
    // reordered layout.
    erode(m_inner, m_dims, 2);
}

inline int ReferenceSlicer::sliceCount(View view) const
{
    switch (view) {
    case View::Axial:
    case View::HeatAxial:
        return m_dims[2];
    case View::Coronal:
    case View::HeatCoronal:
        return m_dims[1];
    case View::Sagittal:
    case View::HeatSagittal:
        return m_dims[0];
    }
    // With a count of 0, render rejects every index for an unlisted view.
    return 0;
}

// Does not check index; render does so before calling.
inline ReferenceSlicer::PlaneMap ReferenceSlicer::planeMap(View view, int index) const
{
    const std::ptrdiff_t nx = m_dims[0];
    const std::ptrdiff_t ny = m_dims[1];
    const std::ptrdiff_t nz = m_dims[2];
    const std::ptrdiff_t slab = nx * ny;
    PlaneMap map;
    switch (view) {
    case View::Axial:
    case View::HeatAxial:
        // Both steps are negative, so the first pixel is the voxel with the highest x and y. For
        // dims 4 x 3 x 2 and index 1, origin is 3 + 8 + 12 = 23, and the last pixel (3, 2) is 23 -
        // 3 - 8 = 12, the first voxel of that slice.
        map = {m_dims[0], m_dims[1], (nx - 1) + nx * (ny - 1) + slab * index, -1, -nx, m_spacing[0], m_spacing[1]};
        break;
    case View::Coronal:
    case View::HeatCoronal:
        map = {m_dims[0], m_dims[2], (nx - 1) + nx * index + slab * (nz - 1), -1, -slab, m_spacing[0], m_spacing[2]};
        break;
    case View::Sagittal:
    case View::HeatSagittal:
        map = {m_dims[1], m_dims[2], index + nx * (ny - 1) + slab * (nz - 1), -nx, -slab, m_spacing[1], m_spacing[2]};
        break;
    }
    return map;
}

inline Raster ReferenceSlicer::render(View view, int index) const
{
    if (index < 0 || index >= sliceCount(view))
        return {};
    const PlaneMap map = planeMap(view, index);
    const bool heat = view == View::HeatAxial || view == View::HeatCoronal || view == View::HeatSagittal;
    Raster image(map.width, map.height, heat ? 3 : 1);

    if (!heat) {
        for (int v = 0; v < map.height; ++v) {
            std::uint8_t *line = image.row(v);
            std::ptrdiff_t at = map.origin + v * map.stepV;
            for (int u = 0; u < map.width; ++u, at += map.stepU)
                line[u] = m_grey[static_cast<std::size_t>(at)];
        }
    } else {
        // Local CSF fraction: CSF voxels over brain voxels in a 9 x 9 window, by summed-area tables.
        const int w = map.width;
        const int h = map.height;
        // One extra row and column of zeros lets boxSum handle windows touching the top or left
        // edge without a special case.
        std::vector<std::int32_t> csf(static_cast<std::size_t>((w + 1) * (h + 1)), 0);
        std::vector<std::int32_t> brain(csf.size(), 0);
        const auto cell = [w](int u, int v) { return static_cast<std::size_t>(v * (w + 1) + u); };
        for (int v = 0; v < h; ++v) {
            std::ptrdiff_t at = map.origin + v * map.stepV;
            std::int32_t rowCsf = 0;
            std::int32_t rowBrain = 0;
            for (int u = 0; u < w; ++u, at += map.stepU) {
                const std::uint8_t label = m_labels[static_cast<std::size_t>(at)];
                rowCsf += label == Csf;
                rowBrain += label != Background;
                // Each entry is the sum of everything above and to the left: the entry one row up
                // plus this row's running total.
                csf[cell(u + 1, v + 1)] = csf[cell(u + 1, v)] + rowCsf;
                brain[cell(u + 1, v + 1)] = brain[cell(u + 1, v)] + rowBrain;
            }
        }
        const auto boxSum = [&](const std::vector<std::int32_t> &table, int u, int v) {
            // The window is clipped at the image border, with u1 and v1 exclusive: at u = 0 in a
            // wide image it spans columns 0 to 4. It counts voxels, not millimetres.
            const int u0 = std::max(0, u - 4);
            const int v0 = std::max(0, v - 4);
            const int u1 = std::min(w, u + 5);
            const int v1 = std::min(h, v + 5);
            return table[cell(u1, v1)] - table[cell(u0, v1)] - table[cell(u1, v0)] + table[cell(u0, v0)];
        };
        for (int v = 0; v < h; ++v) {
            std::uint8_t *line = image.row(v);
            std::ptrdiff_t at = map.origin + v * map.stepV;
            for (int u = 0; u < w; ++u, at += map.stepU) {
                const double grey = m_grey[static_cast<std::size_t>(at)];
                double alpha = 0;
                if (m_inner[static_cast<std::size_t>(at)]) {
                    const std::int32_t inBrain = boxSum(brain, u, v);
                    if (inBrain > 0)
                        alpha = 0.7 * boxSum(csf, u, v) / inBrain;
                }
                // Blends towards pure red. Grey 100 with 27 CSF among 81 brain voxels gives alpha
                // 0.7 * 27 / 81 = 0.233, hence red 136 and green and blue 77.
                line[3 * u] = static_cast<std::uint8_t>(std::lround(grey * (1 - alpha) + 255 * alpha));
                line[3 * u + 1] = static_cast<std::uint8_t>(std::lround(grey * (1 - alpha)));
                line[3 * u + 2] = static_cast<std::uint8_t>(std::lround(grey * (1 - alpha)));
            }
        }
    }

    const double smaller = std::min(map.du, map.dv);
    // Unequal spacings would distort the picture, so the coarser direction is enlarged: 200 x 30
    // pixels of 1 x 5 mm become 200 x 150. This comes last, so the heat window has counted
    // original voxels.
    if (std::fabs(map.du - map.dv) > 1e-3 * smaller) {
        const int width = std::max(1, static_cast<int>(std::lround(map.width * map.du / smaller)));
        const int height = std::max(1, static_cast<int>(std::lround(map.height * map.dv / smaller)));
        return stretched(image, width, height);
    }
    return image;
}

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), length);
}

// The output is a string, so there is nothing to flush. Given no function, libpng would fall back
// to its default, which treats the output pointer as a FILE.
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
    // Errors in the calls below return here, so this must be set before them. Bytes already
    // appended stay in out; the caller throws instead of returning them.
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

inline std::string referencePng(const Raster &image)
{
    if (image.isNull() || (image.channels != 1 && image.channels != 3))
        throw std::runtime_error("cannot encode a PNG slice");
    // The row pointers and the output string live here, not in writePng, so that a long jump skips
    // no destructor.
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.row(y)); // libpng only reads them
    std::string bytes;
    if (!writePng(image, rows.data(), &bytes))
        throw std::runtime_error("cannot encode a PNG slice");
    return bytes;
}

} // namespace reference
