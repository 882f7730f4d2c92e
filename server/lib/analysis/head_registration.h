#pragma once

// Registration of a scan to the template head: an affine map (12 parameters) from the template's world to the
// scan's, found by maximising the correlation ratio of the scan's intensities given the template's, coarse to
// fine. The template is the single-subject T1 head "ch2" and its brain ("ch2bet") at 2 mm, built into the server
// (server/template/).

#include "nifti_volume.h"

#include <array>
#include <cstdint>
#include <vector>

namespace server {

// The inverse of an affine map (throws std::runtime_error for a singular one).
Affine inverse(const Affine &map);

// The template at 2 mm: the head's intensity (0..255) and the share of each voxel that is brain (0..1), i fastest.
struct TemplateHead {
    std::array<int, 3> dims{0, 0, 0};
    Affine affine{}; // voxel to world (mm)
    std::vector<float> head;
    std::vector<float> brain;
    double brainCm3 = 0; // the brain's volume in the template
};
// Decoded once, on first use. Throws std::runtime_error if the built-in data were damaged.
const TemplateHead &templateHead();

struct HeadRegistration {
    Affine templateToVoxel{}; // template world (mm) to the scan's voxel indices
    double similarity = 0;    // correlation ratio over the whole head at the end, 0..1
    double volumeScale = 1;   // a template mm3 in the scan's mm3 (the map's determinant)
};

// Registers the scan to the template's head, or to its brain alone when the scan shows the brain alone.
HeadRegistration registerToTemplate(const Volume &volume, bool brainAlone);

// Correlation of the scan's intensities with the template's over the template's brain: well above 0 for a T1
// scan of a brain, negative where grey matter is brighter than white (T2, FLAIR, PD), near 0 where there is no
// brain at all.
double templateBrainCorrelation(const Volume &volume, const HeadRegistration &registration);

// The template's brain share carried into the scan's voxel grid (0..255), by trilinear interpolation.
std::vector<std::uint8_t> brainPrior(const Volume &volume, const HeadRegistration &registration);

} // namespace server
