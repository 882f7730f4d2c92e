#pragma once

// The brain extraction the server used before it registered scans to a template head, kept as the benchmark's
// reference: the deformable surface of S. M. Smith, "Fast robust automated brain extraction", Human Brain Mapping
// 17:143-155 (2002), grown from a sphere at the head's centre of gravity, checked for folds (and run again
// smoother), and filled into a voxel mask.

#include "nifti_volume.h"

#include <cstdint>
#include <vector>

namespace server::reference {

struct ExtractionSettings {
    double fractionalThreshold = 0.77; // the paper's b_t (0.5 there): smaller keeps more of the brain's edge
    int iterations = 1000;
    int subdivisions = 4; // of the icosahedron: 2,562 vertices
    int retries = 3;      // smoother runs after a folded surface
};

// The brain mask (1 inside). Throws VolumeError when no surface closes without folding onto itself, or when it
// encloses less than 800 or more than 2500 cm3.
std::vector<std::uint8_t> extractBrainBySurface(const Volume &volume, const ExtractionSettings &settings = {});

} // namespace server::reference
