#pragma once

// Brain extraction: finds the brain in a T1-weighted scan of the whole head (scalp, skull, eyes, neck) and
// answers it as a mask, so the estimate and its heat-maps measure the brain alone.
//
// The scan is registered to the template head (head_registration.h), the template's brain is carried into the
// scan's grid as a prior, and the prior's edge is settled on the scan's own intensities: what is as bright as fat
// or as dark as bone and air at the edge goes, and the mask keeps one piece without holes.

#include "head_registration.h"
#include "nifti_volume.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace server {

// The brain mask (1 inside, in the volume's voxel order) of a scan registered to the template head.
std::vector<std::uint8_t> extractBrain(const Volume &volume, const HeadRegistration &registration);

// A scanner's smooth multiplicative intensity field over the brain (a bias field, strongest where the coil is
// near): the logarithm of the field as a polynomial of degree 3 in the voxel's position, each coordinate scaled
// to -1..1 over the grid. No coefficients: no field.
struct BiasField {
    std::vector<double> coefficients; // 20, or none
    bool empty() const { return coefficients.empty(); }
};
inline constexpr int kBiasTerms = 20;

// Fitted to the brain's grey and white matter inside the mask: each class is one intensity times the field.
BiasField estimateBiasField(const Volume &volume, const std::vector<std::uint8_t> &mask);

// The volume divided by the field.
Volume corrected(Volume volume, const BiasField &field);

// The volume with every voxel outside the mask set to the volume's lowest value, as a brain-extracted scan is.
Volume maskedVolume(Volume volume, const std::vector<std::uint8_t> &mask);

// What the upload's check found, kept beside a record's volume so that the estimate need not read the volume
// again: the brain's tissue counts and, for a brain the server extracted, its mask.
struct KeptBrain {
    std::array<int, 3> dims{0, 0, 0};     // of the volume
    std::array<std::int64_t, 3> tissue{}; // CSF, grey and white matter voxels of the brain
    std::vector<std::uint8_t> mask;       // empty: the volume is the brain as uploaded
    BiasField bias;                       // the intensity field the tissue counts were measured without
};
// Its file holds the counts, the mask's runs in voxel order and the field, some hundred kilobytes for an
// extracted brain. Written with mode 0600 through a temporary file renamed into place, so that a reader finds the
// whole file or none (throws StorageError); reading answers nothing for a missing file and throws VolumeError for
// a damaged one.
void writeKeptBrain(const std::filesystem::path &file, const KeptBrain &brain);
std::optional<KeptBrain> readKeptBrain(const std::filesystem::path &file);

// Dice overlap of two masks of the same size: 2 |A and B| / (|A| + |B|); 1 for two empty ones.
double dice(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b);

} // namespace server
