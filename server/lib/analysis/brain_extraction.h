#pragma once

// Brain extraction: finds the brain in a T1-weighted scan of the whole head (scalp, skull, eyes, neck) and
// answers it as a mask, so the estimate and its heat-maps measure the brain alone.
//
// The method is the deformable surface of S. M. Smith, "Fast robust automated brain extraction", Human Brain
// Mapping 17:143-155 (2002): robust intensity limits of the head, a sphere tessellated from an icosahedron set
// inside the head's centre of gravity, moved vertex by vertex by a tangential and a curvature-limited normal
// smoothing term and by a term that pushes out where the intensity beneath the surface is brain and pulls in
// where it is not, then checked for folds (and run again smoother), and filled into a voxel mask.

#include "nifti_volume.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace server {

struct ExtractionSettings {
    double fractionalThreshold = 0.77; // the paper's b_t (0.5 there): smaller keeps more of the brain's edge
    int iterations = 1000;
    int subdivisions = 4; // of the icosahedron: 2,562 vertices
    int retries = 3;      // smoother runs after a folded surface
};

// The brain mask (1 inside, in the volume's voxel order). Throws VolumeError when no surface could be grown
// that closes without folding onto itself, or when what it encloses cannot be an adult human brain.
std::vector<std::uint8_t> extractBrain(const Volume &volume, const ExtractionSettings &settings = {});

// The volume with every voxel outside the mask set to the volume's lowest value, as a brain-extracted scan is.
Volume maskedVolume(Volume volume, const std::vector<std::uint8_t> &mask);

// What the upload's check found, kept beside a record's volume so that the estimate need not read the volume
// again: the brain's tissue counts and, for a brain the server extracted, its mask.
struct KeptBrain {
    std::array<int, 3> dims{0, 0, 0};     // of the volume
    std::array<std::int64_t, 3> tissue{}; // CSF, grey and white matter voxels of the brain
    std::vector<std::uint8_t> mask;       // empty: the volume is the brain as uploaded
};
// Its file holds the counts and the mask's runs in voxel order, some hundred kilobytes for an extracted brain.
// Written with mode 0600 (throws StorageError); reading answers nothing for a missing file and throws VolumeError
// for a damaged one.
void writeKeptBrain(const std::filesystem::path &file, const KeptBrain &brain);
std::optional<KeptBrain> readKeptBrain(const std::filesystem::path &file);

// Dice overlap of two masks of the same size: 2 |A and B| / (|A| + |B|); 1 for two empty ones.
double dice(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b);

} // namespace server
