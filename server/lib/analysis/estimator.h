#pragma once

// The stand-in "AI": a demonstration estimate, not a medical result. It segments the brain into three tissue
// classes by intensity alone and turns the brain parenchymal fraction into an age through a published mean
// rate of brain-volume loss. No model is trained or applied.

#include "brain_extraction.h"
#include "nifti_volume.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server {

enum Tissue : std::uint8_t { Background = 0, Csf = 1, GreyMatter = 2, WhiteMatter = 3 };

struct Segmentation {
    std::vector<std::uint8_t> labels; // one Tissue per voxel, in the volume's order
    std::int64_t csf = 0;
    std::int64_t grey = 0;
    std::int64_t white = 0;

    // (GM + WM) / (GM + WM + CSF); 0 for an empty mask.
    double parenchymalFraction() const;
};

// Brain mask by intensity threshold, then three-class k-means on the intensities inside it; the darkest class
// is CSF, the brightest white matter (T1 contrast).
Segmentation segment(const Volume &volume);

// The estimate means something only for one brain-extracted T1-weighted scan of an adult human brain. These are
// the measures it is checked on (see checkEstimable).
struct BrainMeasures {
    double tissueCm3 = 0;            // the brain mask's volume
    double neighbourCorrelation = 0; // of the intensities of neighbouring voxels along i inside the mask
    double equalNeighbours = 0;      // share of those neighbour pairs with exactly the same value
    double rimDrop = 0;              // the largest fall of the depth profile beneath its outer 12 mm (see below)
};
// Depth profile: the mean intensity of the head (the mask with its enclosed holes filled) in 1 mm layers by
// depth below its surface, as a share of the white-matter class's mean intensity. A brain-extracted brain gets
// brighter inwards (cortex, then white matter); a head with its skull shows the scalp's bright layer, then the
// dark skull. rimDrop is the largest fall from a layer in the outer 12 mm to a layer at most 12 mm beneath it.
BrainMeasures measureBrain(const Volume &volume, const Segmentation &segmentation);

inline constexpr double kMinVoxelEdgeMm = 0.2;
inline constexpr double kMaxVoxelEdgeMm = 3.0;
inline constexpr double kMinExtentMm = 100;
inline constexpr double kMinBrainCm3 = 800;
inline constexpr double kMaxBrainCm3 = 2500;
inline constexpr double kMinNeighbourCorrelation = 0.5;
inline constexpr double kMaxEqualNeighbours = 0.5;
inline constexpr double kMaxRimDrop = 0.25;

// Throws VolumeError with the reason when the estimate would mean nothing for the volume: voxel edges outside
// 0.2..3 mm, less than 100 mm covered along an axis, no contrast (blank or constant), noise (neighbour
// correlation below 0.5), a label map or mask (more than half of the neighbour pairs equal), a skull (rimDrop of
// 0.25 or more), a brain mask outside 800..2500 cm3.
void checkEstimable(const Volume &volume, const Segmentation &segmentation);

// The brain of an uploaded scan, as the estimate and the heat-maps measure it.
struct Brain {
    // Empty for a scan that was brain-extracted before it was uploaded (the brain is the volume as it is); else
    // the mask found by extractBrain (1 inside, in the volume's order).
    std::vector<std::uint8_t> mask;
    Segmentation segmentation; // of the brain alone, without the bias field
    BiasField bias;            // fitted to an extracted brain
    bool extracted() const { return !mask.empty(); }
};

inline constexpr double kMinTemplateSimilarity = 0.25;
inline constexpr double kMinBrainCorrelation = 0.2;
inline constexpr double kMinExtractedCm3 = 900;
inline constexpr double kMaxExtractedCm3 = 2100;
inline constexpr double kMinParenchymalFraction = 0.6;
inline constexpr double kMaxParenchymalFraction = 0.95;

// What the upload's check measured on the way (for benchmarks and tests).
struct FoundBrain {
    HeadRegistration registration;
    bool alone = false;          // the scan showed the brain alone
    double brainCorrelation = 0; // with the template's T1 brain, without the bias field
    double brainCm3 = 0;         // of the extracted brain
};

// The upload's check: what cannot be judged is refused as checkEstimable does (geometry, no contrast, noise,
// label maps, a brain too small). The scan is then registered to the template head (or to its brain, for a scan
// that shows the brain alone) and refused when it matches neither (a phantom, another body part) or when its
// contrast is not T1. A scan that shows the brain alone is taken as it is; one that shows the head (scalp and
// skull, or tissue beyond a brain's volume) has its brain extracted, and is refused when that brain's volume or
// parenchymal fraction is not an adult's. Throws VolumeError with the reason.
Brain findBrain(const Volume &volume, FoundBrain *found = nullptr);

// Mean yearly loss of brain volume at age a, as a fraction: max(0.10 %, 0.15 % + 0.0153 % x (a - 45)).
double yearlyVolumeLoss(double age);

// This pipeline's BPF of the MNI152 template, which stands for age 25.
inline constexpr double kReferenceAge = 25.0;
extern const double kReferenceParenchymalFraction;

// The age at which the reference BPF, shrinking at yearlyVolumeLoss, reaches bpf; clamped to 18..100 and
// rounded to one decimal.
double brainAgeFor(double bpf);

// The risk category: none without a score; <= 23 AD, 24..26 MCI, >= 27 CN, CN raised to MCI when the brain
// age exceeds the actual age by 10 years or more.
std::optional<std::string> riskCategory(std::optional<int> mmse, double brainAge, int actualAge);

inline constexpr const char *kRiskAd = "AD(阿茲海默症)";
inline constexpr const char *kRiskMci = "MCI(輕度認知障礙)";
inline constexpr const char *kRiskCn = "CN(正常認知)";

inline constexpr const char *kEstimateMethod =
    "stand-in: 3-class k-means BPF mapped to age by mean yearly brain-volume loss";
// The same for a scan uploaded with the skull on.
inline constexpr const char *kEstimateMethodExtracted =
    "stand-in: brain extracted from the head by affine registration to a template head and its brain, then "
    "3-class k-means BPF mapped to age by mean yearly brain-volume loss";
inline constexpr const char *kEstimateNote = "demonstration estimate, not a medical result";

} // namespace server
