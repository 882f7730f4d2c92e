#pragma once

// Small synthetic volumes for the server's tests.

#include "head_registration.h"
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

// The server's built-in template head on its 2 mm grid: a real T1 scan the upload's check accepts. With scalp
// as it is (skull, face, scalp); without, the brain alone (the voxels that are at least half brain) in a zero
// background, as a brain-extracted scan is.
inline constexpr std::array<int, 3> kBrainDims{91, 109, 91};
inline server::Volume brainVolume(bool scalp = false)
{
    const server::TemplateHead &head = server::templateHead();
    server::Volume volume;
    volume.dims = head.dims;
    volume.spacing = {2, 2, 2};
    volume.affine = head.affine;
    volume.values = head.head;
    if (!scalp) {
        for (std::size_t n = 0; n < volume.values.size(); ++n) {
            if (head.brain[n] < 0.5f)
                volume.values[n] = 0;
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
