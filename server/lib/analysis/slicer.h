#pragma once

// Cuts a volume into grey PNG slices of its three anatomical planes, and heat-map slices that show what drives
// the stand-in estimate (the local CSF fraction), not a model's attention.

#include "estimator.h"
#include "nifti_volume.h"
#include "raster.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace server {

enum class View { Axial, Coronal, Sagittal, HeatAxial, HeatCoronal, HeatSagittal };
inline constexpr std::array<View, 6> kViews{View::Axial,     View::Coronal,     View::Sagittal,
                                            View::HeatAxial, View::HeatCoronal, View::HeatSagittal};
// The answer's keys, in the order of kViews; a heat-map key is "gradCAM_" + the plane's key.
inline constexpr std::array<const char *, 6> kViewKeys{"axial",         "coronal",         "sagittal",
                                                       "gradCAM_axial", "gradCAM_coronal", "gradCAM_sagittal"};

// Which RAS axis (0 x right, 1 y anterior, 2 z superior) each voxel axis i, j, k runs along, and whether it runs
// against it. Taken from the dominant component of each column of the voxel-to-world matrix; a matrix whose
// columns do not pick three different axes is treated as the identity.
struct Orientation {
    std::array<int, 3> rasAxis{0, 1, 2};
    std::array<bool, 3> reversed{false, false, false};
};
Orientation orientationOf(const Affine &affine);

// The volume resampled on its RAS grid (a permutation and flips of its voxels, no interpolation), windowed to
// 8 bits between the 1st and 99th percentile.
//
// Planes as shown: the patient's right on the image's left (as radiologists read), anterior up in axial
// slices, superior up in coronal and sagittal ones, anterior on the left in sagittal ones. Slices run from the
// low end of their RAS axis: axial from inferior, coronal from posterior, sagittal from the patient's left.
// Pixels are square: an anisotropic plane is scaled to its smaller voxel size.
class Slicer final {
public:
    Slicer(const Volume &volume, const Segmentation &segmentation);

    std::array<int, 3> rasDims() const { return m_dims; }
    int sliceCount(View view) const;
    // A grey slice, or an RGB one for a heat-map view. Safe to call from several threads at once.
    Raster render(View view, int index) const;
    // The grey slice of a plane (Axial, Coronal or Sagittal) and its heat-map, as render gives them, from one read
    // of the grid; two empty rasters for a heat-map view or an index out of range.
    std::pair<Raster, Raster> renderWithHeatMap(View plane, int index) const;

private:
    struct PlaneMap {
        int width = 0;
        int height = 0;
        std::ptrdiff_t origin = 0; // RAS index of pixel (0, 0)
        std::ptrdiff_t stepU = 0;
        std::ptrdiff_t stepV = 0;
        double du = 1;
        double dv = 1;
    };
    PlaneMap planeMap(View view, int index) const;
    // A slice's voxels in the image's order, row after row; labels and inner only when withTissue.
    struct PlaneVoxels {
        std::vector<std::uint8_t> grey;
        std::vector<std::uint8_t> labels;
        std::vector<std::uint8_t> inner;
    };
    PlaneVoxels gather(const PlaneMap &map, bool withTissue) const;
    static Raster greyImage(const PlaneMap &map, const PlaneVoxels &voxels);
    static Raster heatImage(const PlaneMap &map, const PlaneVoxels &voxels);
    // Square pixels: an anisotropic plane scaled to its smaller voxel size.
    static Raster squared(const PlaneMap &map, Raster image);

    std::array<int, 3> m_dims{0, 0, 0};
    std::array<double, 3> m_spacing{1, 1, 1};
    // A voxel of the RAS grid: its windowed grey, its tissue label and whether it lies in the brain mask eroded by
    // 2 voxels, together, so that a slice across the grid's rows reads one cache line a pixel, not three.
    struct Voxel {
        std::uint8_t grey;
        std::uint8_t label;
        std::uint8_t inner;
    };
    std::vector<Voxel> m_voxels;
};

} // namespace server
