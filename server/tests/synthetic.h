#pragma once

// Small synthetic volumes for the server's tests.

#include "nifti_volume.h"

#include <array>
#include <cstdint>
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

} // namespace synthetic
