#pragma once

// Small synthetic volumes for the server's tests.

#include "nifti_volume.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace synthetic {

// An axis-aligned voxel grid with 1 mm voxels and the identity orientation.
inline server::Affine identity(double sx = 1, double sy = 1, double sz = 1)
{
    return {{{sx, 0, 0, 0}, {0, sy, 0, 0}, {0, 0, sz, 0}}};
}

// A deterministic ripple in [-amplitude, amplitude] per voxel, standing in for noise.
inline double ripple(std::size_t n, double amplitude)
{
    std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return amplitude * (static_cast<double>(x % 2001u) / 1000.0 - 1.0);
}

// A block of brain in a zero background: the first `csf` share of the brain's voxels at 30, the next `grey`
// share at 60, the rest at 90, each with a ripple of +-4. Answers the volume (i fastest).
inline server::Volume tissueVolume(std::array<int, 3> dims, double csf, double grey)
{
    server::Volume volume;
    volume.dims = dims;
    volume.affine = identity();
    const std::size_t count = static_cast<std::size_t>(dims[0]) * dims[1] * dims[2];
    volume.values.assign(count, 0.0f);
    std::vector<std::size_t> brain;
    for (int k = 2; k < dims[2] - 2; ++k)
        for (int j = 2; j < dims[1] - 2; ++j)
            for (int i = 2; i < dims[0] - 2; ++i)
                brain.push_back(volume.index(i, j, k));
    const auto csfEnd = static_cast<std::size_t>(csf * static_cast<double>(brain.size()));
    const auto greyEnd = csfEnd + static_cast<std::size_t>(grey * static_cast<double>(brain.size()));
    for (std::size_t n = 0; n < brain.size(); ++n) {
        const double base = n < csfEnd ? 30 : n < greyEnd ? 60 : 90;
        volume.values[brain[n]] = static_cast<float>(base + ripple(n, 4));
    }
    return volume;
}

// A brain on 2 mm voxels as the estimate accepts it: an ellipsoid of 1.3 L (radii 65, 80 and 58 mm) in a zero
// background, white matter (90) inside, cortex (60) and a layer of CSF (30) outside, two CSF ventricles,
// each voxel with a ripple of +-4. With scalp, a dark skull (about 5 mm at 5) and a bright scalp (about 7 mm at
// 120, as fat is in T1) wrap it, as in a head that was not brain-extracted.
inline constexpr std::array<int, 3> kBrainDims{80, 96, 80};
inline server::Volume brainVolume(bool scalp = false)
{
    server::Volume volume;
    volume.dims = kBrainDims;
    volume.spacing = {2, 2, 2};
    volume.affine = identity(2, 2, 2);
    volume.values.assign(static_cast<std::size_t>(kBrainDims[0]) * kBrainDims[1] * kBrainDims[2], 0.0f);
    std::size_t n = 0;
    for (int k = 0; k < kBrainDims[2]; ++k) {
        for (int j = 0; j < kBrainDims[1]; ++j) {
            for (int i = 0; i < kBrainDims[0]; ++i, ++n) {
                // Millimetres from the centre of the grid.
                const double x = (i - kBrainDims[0] / 2 + 0.5) * 2;
                const double y = (j - kBrainDims[1] / 2 + 0.5) * 2;
                const double z = (k - kBrainDims[2] / 2 + 0.5) * 2;
                const double r = std::sqrt(x * x / (65.0 * 65) + y * y / (80.0 * 80) + z * z / (58.0 * 58));
                const double ventricle = std::min(std::hypot((x - 10) / 6, y / 30, (z - 8) / 10),
                                                  std::hypot((x + 10) / 6, y / 30, (z - 8) / 10));
                double value = 0;
                if (r < 0.72)
                    value = ventricle < 1 ? 30 : 90;
                else if (r < 0.92)
                    value = 60;
                else if (r < 1.0)
                    value = 30;
                else if (scalp && r >= 1.08 && r < 1.18)
                    value = 120;
                else if (scalp && r >= 1.0 && r < 1.08)
                    value = 5;
                if (value > 0)
                    volume.values[n] = static_cast<float>(value + ripple(n, 4));
            }
        }
    }
    return volume;
}

// Writes a volume as int16 NIfTI (".nii.gz" compresses), the values rounded.
inline void writeFile(const std::filesystem::path &path, const server::Volume &volume)
{
    server::VolumeFile header;
    header.datatype = 4;
    header.dims = volume.dims;
    header.spacing = volume.spacing;
    header.affine = volume.affine;
    server::writeVolume(path, header, std::vector<double>(volume.values.begin(), volume.values.end()));
}

} // namespace synthetic
