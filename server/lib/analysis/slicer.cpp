#include "slicer.h"

#include <algorithm>
#include <cmath>

namespace server {

Orientation orientationOf(const Affine &affine)
{
    Orientation orientation;
    std::array<bool, 3> taken{false, false, false};
    for (int column = 0; column < 3; ++column) {
        int best = 0;
        for (int row = 1; row < 3; ++row) {
            if (std::fabs(affine[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)]) >
                std::fabs(affine[static_cast<std::size_t>(best)][static_cast<std::size_t>(column)]))
                best = row;
        }
        const double component = affine[static_cast<std::size_t>(best)][static_cast<std::size_t>(column)];
        if (taken[static_cast<std::size_t>(best)] || component == 0.0)
            return Orientation{};
        taken[static_cast<std::size_t>(best)] = true;
        orientation.rasAxis[static_cast<std::size_t>(column)] = best;
        orientation.reversed[static_cast<std::size_t>(column)] = component < 0;
    }
    return orientation;
}

namespace {

double columnLength(const Affine &affine, int column)
{
    double sum = 0;
    for (int row = 0; row < 3; ++row) {
        const double value = affine[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
        sum += value * value;
    }
    return std::sqrt(sum);
}

// Erosion by a cube of side 2 * radius + 1, one axis at a time; outside the grid counts as outside the mask.
void erode(std::vector<std::uint8_t> &mask, const std::array<int, 3> &dims, int radius)
{
    std::vector<std::uint8_t> out(mask.size());
    const std::array<std::ptrdiff_t, 3> strides{1, dims[0], static_cast<std::ptrdiff_t>(dims[0]) * dims[1]};
    for (int axis = 0; axis < 3; ++axis) {
        const int extent = dims[static_cast<std::size_t>(axis)];
        const std::ptrdiff_t stride = strides[static_cast<std::size_t>(axis)];
        for (std::size_t n = 0; n < mask.size(); ++n) {
            const int position = static_cast<int>((static_cast<std::ptrdiff_t>(n) / stride) % extent);
            std::uint8_t keep = mask[n];
            for (int d = -radius; d <= radius && keep; ++d) {
                const int at = position + d;
                keep = at >= 0 && at < extent &&
                       mask[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n) + d * stride)];
            }
            out[n] = keep;
        }
        mask.swap(out);
    }
}

} // namespace

Slicer::Slicer(const Volume &volume, const Segmentation &segmentation)
{
    const Orientation orientation = orientationOf(volume.affine);
    for (int c = 0; c < 3; ++c) {
        const auto axis = static_cast<std::size_t>(orientation.rasAxis[static_cast<std::size_t>(c)]);
        m_dims[axis] = volume.dims[static_cast<std::size_t>(c)];
        const double length = columnLength(volume.affine, c);
        m_spacing[axis] = length > 1e-6 ? length : volume.spacing[static_cast<std::size_t>(c)];
    }

    // Window: 1st to 99th percentile of all voxels.
    double low = 0;
    double high = 1;
    if (!volume.values.empty()) {
        std::vector<float> sorted = volume.values;
        const auto at = [&](double fraction) {
            const auto n = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n), sorted.end());
            return static_cast<double>(sorted[n]);
        };
        low = at(0.01);
        high = at(0.99);
    }
    if (!(high > low))
        high = low + 1;
    const double scale = 255.0 / (high - low);

    const std::size_t count = volume.values.size();
    m_grey.resize(count);
    m_labels.assign(count, Background);
    const bool labelled = segmentation.labels.size() == count;
    const std::array<std::ptrdiff_t, 3> rasStrides{1, m_dims[0], static_cast<std::ptrdiff_t>(m_dims[0]) * m_dims[1]};
    std::array<std::ptrdiff_t, 3> step{};
    std::array<std::ptrdiff_t, 3> base{};
    for (std::size_t c = 0; c < 3; ++c) {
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
    erode(m_inner, m_dims, 2);
}

int Slicer::sliceCount(View view) const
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
    return 0;
}

Slicer::PlaneMap Slicer::planeMap(View view, int index) const
{
    const std::ptrdiff_t nx = m_dims[0];
    const std::ptrdiff_t ny = m_dims[1];
    const std::ptrdiff_t nz = m_dims[2];
    const std::ptrdiff_t slab = nx * ny;
    PlaneMap map;
    switch (view) {
    case View::Axial:
    case View::HeatAxial:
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

Raster Slicer::render(View view, int index) const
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
                csf[cell(u + 1, v + 1)] = csf[cell(u + 1, v)] + rowCsf;
                brain[cell(u + 1, v + 1)] = brain[cell(u + 1, v)] + rowBrain;
            }
        }
        const auto boxSum = [&](const std::vector<std::int32_t> &table, int u, int v) {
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
                line[3 * u] = static_cast<std::uint8_t>(std::lround(grey * (1 - alpha) + 255 * alpha));
                line[3 * u + 1] = static_cast<std::uint8_t>(std::lround(grey * (1 - alpha)));
                line[3 * u + 2] = static_cast<std::uint8_t>(std::lround(grey * (1 - alpha)));
            }
        }
    }

    const double smaller = std::min(map.du, map.dv);
    if (std::fabs(map.du - map.dv) > 1e-3 * smaller) {
        const int width = std::max(1, static_cast<int>(std::lround(map.width * map.du / smaller)));
        const int height = std::max(1, static_cast<int>(std::lround(map.height * map.dv / smaller)));
        return stretched(image, width, height);
    }
    return image;
}

} // namespace server
