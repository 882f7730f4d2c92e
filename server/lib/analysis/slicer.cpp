/*
 * Turns a volume stored in any axis order into 8-bit slice images, plain grey or tinted by the
 * local share of CSF. The constructor does the heavy work once: it reorders the voxels onto a RAS
 * grid, windows the grey values, and packs grey, label and an eroded brain mask into one record
 * per voxel. Rendering then only reads those records: planeMap describes a slice as an origin and
 * two steps, gather walks it, and greyImage or heatImage builds the picture, which squared
 * stretches to square pixels. Index checks sit in the two public render methods, so the helpers
 * below them rely on a valid slice.
 */
#include "slicer.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace server {

// Matches each voxel axis to the world axis on which its column has the largest absolute
// component; a tie keeps the lower row. A column of (0, -2, 0.1) gives world axis 1, reversed.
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
        // Two columns claiming one world axis, or a column of zeros, would not give a permutation,
        // so the axes found so far are dropped for the default Orientation.
        if (taken[static_cast<std::size_t>(best)] || component == 0.0)
            return Orientation{};
        taken[static_cast<std::size_t>(best)] = true;
        orientation.rasAxis[static_cast<std::size_t>(column)] = best;
        orientation.reversed[static_cast<std::size_t>(column)] = component < 0;
    }
    return orientation;
}

namespace {

// The length of a column is the distance in world units covered by one voxel step along that axis,
// also when the grid is oblique.
double columnLength(const Affine &affine, int column)
{
    double sum = 0;
    for (int row = 0; row < 3; ++row) {
        const double value = affine[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
        sum += value * value;
    }
    return std::sqrt(sum);
}

// A value rounded half away from zero, as std::lround does, and clamped to 0..255, without a library call.
std::uint8_t toByte(double value)
{
    // Written as a negated comparison so that NaN also becomes 0 and never reaches the integer
    // cast.
    if (!(value > 0))
        return 0;
    return value >= 254.5 ? 255 : static_cast<std::uint8_t>(static_cast<int>(value + 0.5));
}

// Erosion by a cube of side 2 * radius + 1, one axis at a time; outside the grid counts as outside the mask. Along
// each line of the axis a voxel stays when the window around it holds no outside voxel.
void erode(std::vector<std::uint8_t> &mask, const std::array<int, 3> &dims, int radius)
{
    const std::array<std::size_t, 3> strides{1, static_cast<std::size_t>(dims[0]),
                                             static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1])};
    std::vector<std::uint8_t> line;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const int extent = dims[axis];
        const std::size_t stride = strides[axis];
        line.resize(static_cast<std::size_t>(extent));
        // Voxel inner + stride * (position + extent * outer), inner below stride: a line per inner and outer.
        const std::size_t block = stride * static_cast<std::size_t>(extent);
        // Visits the first voxel of each line. With stride 3 and extent 2 the starts are 0, 1, 2,
        // and then a jump of 4 to 6, the next block.
        for (std::size_t start = 0; start < mask.size(); start += (start + 1) % stride == 0 ? block - stride + 1 : 1) {
            std::uint8_t *const first = mask.data() + start;
            // The line is copied first because the results overwrite the mask in place, while
            // later windows still need the original values.
            for (int n = 0; n < extent; ++n)
                line[static_cast<std::size_t>(n)] = first[static_cast<std::size_t>(n) * stride];
            // Outside voxels in the window [n - radius, n + radius], the grid's edges counting as outside.
            int gaps = radius; // the window of voxel 0 reaches `radius` voxels before the grid
            for (int n = 0; n <= radius && n < extent; ++n)
                gaps += !line[static_cast<std::size_t>(n)];
            // On a line shorter than the window's right half, the positions past the far edge
            // count as gaps too.
            gaps += std::max(0, radius + 1 - extent);
            for (int n = 0; n < extent; ++n) {
                // The count slides along with the window. For a full line of 5 and radius 2, gaps
                // runs 2, 1, 0, 1, 2, so only the middle voxel stays.
                first[static_cast<std::size_t>(n) * stride] = line[static_cast<std::size_t>(n)] && gaps == 0;
                const int leaving = n - radius;
                const int entering = n + radius + 1;
                gaps -= leaving < 0 ? 1 : !line[static_cast<std::size_t>(leaving)];
                gaps += entering >= extent ? 1 : !line[static_cast<std::size_t>(entering)];
            }
        }
    }
}

} // namespace

Slicer::Slicer(const Volume &volume, const Segmentation &segmentation)
{
    const Orientation orientation = orientationOf(volume.affine);
    // Size and spacing move with their axis: what was voxel axis c is stored under the world axis
    // it runs along. A near-zero column has no usable length, so the volume's own spacing stands
    // in.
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
        // nth_element reorders what it works on, so it gets a copy. The second call may start from
        // the order the first one left, since the values are the same.
        std::vector<float> sorted = volume.values;
        const auto at = [&](double fraction) {
            const auto n = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n), sorted.end());
            return static_cast<double>(sorted[n]);
        };
        low = at(0.01);
        high = at(0.99);
    }
    // A constant volume would give a zero range; a width of 1 keeps the scale finite, and voxels
    // equal to low come out as 0.
    if (!(high > low))
        high = low + 1;
    const double scale = 255.0 / (high - low);

    const std::size_t count = volume.values.size();
    // Grey and labels on the RAS grid first, as two arrays the reorientation fills and the erosion reads; then
    // packed into voxel records.
    std::vector<std::uint8_t> grey(count);
    std::vector<std::uint8_t> labels(count, Background);
    // Labels of another size than the volume are ignored: all voxels stay Background, the inner
    // mask is empty and heat images show no tint.
    const bool labelled = segmentation.labels.size() == count;
    const std::array<std::ptrdiff_t, 3> rasStrides{1, m_dims[0], static_cast<std::ptrdiff_t>(m_dims[0]) * m_dims[1]};
    std::array<std::ptrdiff_t, 3> step{};
    std::array<std::ptrdiff_t, 3> base{};
    for (std::size_t c = 0; c < 3; ++c) {
        const std::ptrdiff_t stride = rasStrides[static_cast<std::size_t>(orientation.rasAxis[c])];
        // A reversed axis starts at its far end and steps back. With 4 voxels along x, base is 3
        // and step -1, so source index 0 goes to 3 and index 3 to 0.
        step[c] = orientation.reversed[c] ? -stride : stride;
        base[c] = orientation.reversed[c] ? (volume.dims[c] - 1) * stride : 0;
    }
    // The slabs of the volume on two threads: each voxel is written once, by one of them.
    const auto reorient = [&](int firstSlab, int endSlab) {
        // The source is read in storage order, so each thread starts at the first voxel of its own
        // slabs and just counts up.
        std::size_t source = static_cast<std::size_t>(firstSlab) * static_cast<std::size_t>(volume.dims[0]) *
                             static_cast<std::size_t>(volume.dims[1]);
        for (int k = firstSlab; k < endSlab; ++k) {
            for (int j = 0; j < volume.dims[1]; ++j) {
                std::ptrdiff_t target = base[0] + base[1] + j * step[1] + base[2] + k * step[2];
                for (int i = 0; i < volume.dims[0]; ++i, ++source, target += step[0]) {
                    const double value = (volume.values[source] - low) * scale;
                    const auto t = static_cast<std::size_t>(target);
                    grey[t] = toByte(value);
                    if (labelled)
                        labels[t] = segmentation.labels[source];
                }
            }
        }
    };
    // With 5 slabs the calling thread takes 0 and 1 and the other takes 2 to 4; a single slab goes
    // wholly to the other thread.
    const int half = volume.dims[2] / 2;
    std::thread other(reorient, half, volume.dims[2]);
    reorient(0, half);
    // The join must come before the labels are read for the inner mask below.
    other.join();

    std::vector<std::uint8_t> inner(count);
    for (std::size_t n = 0; n < count; ++n)
        inner[n] = labels[n] != Background;
    // Radius 2 keeps only voxels whose whole 5 x 5 x 5 neighbourhood is labelled tissue, which
    // keeps the tint off the brain's rim.
    erode(inner, m_dims, 2);
    m_voxels.reserve(count);
    for (std::size_t n = 0; n < count; ++n)
        m_voxels.push_back(Voxel{grey[n], labels[n], inner[n]});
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
    // A value outside the enumeration has no slices, so render refuses every index for it.
    return 0;
}

// The origin is the voxel of the top left pixel, and both steps are negative, so images start at
// the high end of their axes: axial slices have the subject's right on the left and the front on
// top. For nx 4, ny 3 and axial index 1 the origin is 3 + 8 + 12 = 23.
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

// Without tissue the label and inner arrays stay empty, which is enough for greyImage; heatImage
// indexes them and needs withTissue set.
Slicer::PlaneVoxels Slicer::gather(const PlaneMap &map, bool withTissue) const
{
    // Coronal and sagittal slices cross the grid's rows, a cache line a pixel: read each array once, together.
    const std::size_t count = static_cast<std::size_t>(map.width) * static_cast<std::size_t>(map.height);
    PlaneVoxels voxels;
    voxels.grey.resize(count);
    if (withTissue) {
        voxels.labels.resize(count);
        voxels.inner.resize(count);
    }
    std::size_t n = 0;
    for (int v = 0; v < map.height; ++v) {
        std::ptrdiff_t at = map.origin + v * map.stepV;
        for (int u = 0; u < map.width; ++u, ++n, at += map.stepU) {
            const Voxel &voxel = m_voxels[static_cast<std::size_t>(at)];
            voxels.grey[n] = voxel.grey;
            if (withTissue) {
                voxels.labels[n] = voxel.label;
                voxels.inner[n] = voxel.inner;
            }
        }
    }
    return voxels;
}

Raster Slicer::greyImage(const PlaneMap &map, const PlaneVoxels &voxels)
{
    Raster image(map.width, map.height, 1);
    for (int v = 0; v < map.height; ++v)
        std::copy_n(voxels.grey.data() + static_cast<std::size_t>(v) * static_cast<std::size_t>(map.width), map.width,
                    image.row(v));
    return squared(map, std::move(image));
}

Raster Slicer::heatImage(const PlaneMap &map, const PlaneVoxels &voxels)
{
    // Local CSF fraction: CSF voxels over brain voxels in a 9 x 9 window, by summed-area tables.
    const int w = map.width;
    const int h = map.height;
    Raster image(w, h, 3);
    // The tables have an extra row and column of zeros, so a window touching the top or left edge
    // needs no special case.
    std::vector<std::int32_t> csf(static_cast<std::size_t>((w + 1) * (h + 1)), 0);
    std::vector<std::int32_t> brain(csf.size(), 0);
    const auto cell = [w](int u, int v) { return static_cast<std::size_t>(v * (w + 1) + u); };
    const auto pixel = [w](int u, int v) { return static_cast<std::size_t>(v) * static_cast<std::size_t>(w) + u; };
    for (int v = 0; v < h; ++v) {
        std::int32_t rowCsf = 0;
        std::int32_t rowBrain = 0;
        for (int u = 0; u < w; ++u) {
            const std::uint8_t label = voxels.labels[pixel(u, v)];
            rowCsf += label == Csf;
            rowBrain += label != Background;
            // Each entry holds the sum over all pixels above and to the left, built from the entry
            // above plus the running sum of this row.
            csf[cell(u + 1, v + 1)] = csf[cell(u + 1, v)] + rowCsf;
            brain[cell(u + 1, v + 1)] = brain[cell(u + 1, v)] + rowBrain;
        }
    }
    // The window is half open, from u - 4 up to but excluding u + 5, and clipped to the image: 25
    // pixels at a corner instead of 81.
    const auto boxSum = [&](const std::vector<std::int32_t> &table, int u, int v) {
        const int u0 = std::max(0, u - 4);
        const int v0 = std::max(0, v - 4);
        const int u1 = std::min(w, u + 5);
        const int v1 = std::min(h, v + 5);
        return table[cell(u1, v1)] - table[cell(u0, v1)] - table[cell(u1, v0)] + table[cell(u0, v0)];
    };
    for (int v = 0; v < h; ++v) {
        std::uint8_t *line = image.row(v);
        for (int u = 0; u < w; ++u) {
            const double grey = voxels.grey[pixel(u, v)];
            double alpha = 0;
            if (voxels.inner[pixel(u, v)]) {
                const std::int32_t inBrain = boxSum(brain, u, v);
                // The share of CSF sets the strength of the red, at most 0.7 so that the anatomy
                // shows through. With 40 CSF pixels among 80 of brain, alpha is 0.35, and grey 100
                // becomes red 154 with green and blue 65.
                if (inBrain > 0)
                    alpha = 0.7 * boxSum(csf, u, v) / inBrain;
            }
            const std::uint8_t shaded = toByte(grey * (1 - alpha));
            line[3 * u] = toByte(grey * (1 - alpha) + 255 * alpha);
            line[3 * u + 1] = shaded;
            line[3 * u + 2] = shaded;
        }
    }
    return squared(map, std::move(image));
}

// Stretches the coarser direction to the finer spacing, so no pixels are lost. A 256 x 100 plane
// with spacings 1 and 3 becomes 256 x 300; differences within 0.1 percent are left alone.
Raster Slicer::squared(const PlaneMap &map, Raster image)
{
    const double smaller = std::min(map.du, map.dv);
    if (std::fabs(map.du - map.dv) > 1e-3 * smaller) {
        const int width = std::max(1, static_cast<int>(std::lround(map.width * map.du / smaller)));
        const int height = std::max(1, static_cast<int>(std::lround(map.height * map.dv / smaller)));
        return stretched(image, width, height);
    }
    return image;
}

// An index out of range gives an empty Raster. Tissue is gathered just for the heat views, as grey
// ones do not read it.
Raster Slicer::render(View view, int index) const
{
    if (index < 0 || index >= sliceCount(view))
        return {};
    const PlaneMap map = planeMap(view, index);
    const bool heat = view == View::HeatAxial || view == View::HeatCoronal || view == View::HeatSagittal;
    const PlaneVoxels voxels = gather(map, heat);
    return heat ? heatImage(map, voxels) : greyImage(map, voxels);
}

// Builds both pictures from one gathering of the slice, so the grid is crossed once. It takes the
// plain planes only; a heat view or a bad index gives a pair of empty rasters.
std::pair<Raster, Raster> Slicer::renderWithHeatMap(View plane, int index) const
{
    const bool isPlane = plane == View::Axial || plane == View::Coronal || plane == View::Sagittal;
    if (!isPlane || index < 0 || index >= sliceCount(plane))
        return {};
    const PlaneMap map = planeMap(plane, index);
    const PlaneVoxels voxels = gather(map, true);
    return {greyImage(map, voxels), heatImage(map, voxels)};
}

} // namespace server
