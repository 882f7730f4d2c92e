#pragma once

// NIfTI volumes as the server reads and writes them: header checks for uploads, the voxels as floats
// with its voxel-to-world matrix, and a writer for synthetic volumes (demo data and tests).

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace server {

// A volume that cannot be read or is outside the limits. what() is a short text fit for an error answer.
class VolumeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest volume the server accepts: each dimension and the voxel count read. A volume of more than
// maxVoxels voxels (a high-resolution protocol) is read, up to maxReadBytes of stored data, and analysed on a
// coarser grid of at most maxVoxels voxels: the cap protects memory, not a resolution.
struct VolumeLimits {
    std::int64_t maxDimension = 1024;
    std::int64_t maxVoxels = std::int64_t{1} << 25;     // 33,554,432: 128 MiB as floats
    std::int64_t maxReadVoxels = std::int64_t{1} << 27; // 134,217,728
    std::int64_t maxReadBytes = std::int64_t{1} << 28;  // 256 MiB of stored values
};

// Row-major 3 x 4: world (x, y, z) in mm = m * (i, j, k, 1). World axes follow NIfTI: +x right, +y anterior,
// +z superior.
using Affine = std::array<std::array<double, 4>, 3>;

struct Volume {
    std::array<int, 3> dims{0, 0, 0};       // voxels along i, j, k
    std::array<double, 3> spacing{1, 1, 1}; // mm along i, j, k
    Affine affine{};                        // sform, else qform, else the voxel sizes alone
    std::vector<float> values;              // i fastest, scaled by scl_slope/scl_inter

    std::size_t index(int i, int j, int k) const
    {
        return static_cast<std::size_t>(i) +
               static_cast<std::size_t>(dims[0]) *
                   (static_cast<std::size_t>(j) + static_cast<std::size_t>(dims[1]) * static_cast<std::size_t>(k));
    }
    std::size_t voxelCount() const { return values.size(); }
};

// What the file's first bytes say it is: gzip, a plain NIfTI-1 or NIfTI-2 file (either byte order), or none.
enum class FileKind { Gzip, PlainNifti, Unknown };
FileKind sniffFile(const std::filesystem::path &path);

// Reads the header only and checks it against the limits (dimensions, data type, a single 3-D volume: higher
// dimensions of extent 1 only, voxel edges as stored finite and from 1e-6 to 1000 mm). Throws VolumeError, whose
// text names the limit a volume exceeds. The file name must end in ".nii" or ".nii.gz" as its content is.
void checkHeader(const std::filesystem::path &path, const VolumeLimits &limits = {});

// How many voxels along each axis one voxel of the grid analysed averages: 1 x 1 x 1 up to maxVoxels voxels,
// else the finest axis is coarsened step by step until the grid holds at most maxVoxels.
std::array<int, 3> coarseningFor(const std::array<int, 3> &dims, const std::array<double, 3> &spacing,
                                 std::int64_t maxVoxels);

// Reads the whole file, checked as checkHeader does, and answers its voxels (on the coarser grid for a volume
// above maxVoxels). Throws VolumeError.
Volume loadVolume(const std::filesystem::path &path, const VolumeLimits &limits = {});

// Writes values (i fastest) as NIfTI; ".nii.gz" compresses. Used for synthetic volumes.
struct VolumeFile {
    std::array<int, 3> dims{0, 0, 0};
    int bricks = 1; // more than 1 writes a 4-D series of that many volumes
    std::array<double, 3> spacing{1, 1, 1};
    Affine affine{};   // written as the sform (code 2) and, where it is a rotation, as the qform
    int datatype = 16; // a NIfTI data type code: 2 uint8, 4 int16, 16 float32, 64 float64, ...
    double slope = 0;  // scl_slope; 0 means unscaled
    double intercept = 0;
    bool nifti2 = false;
    bool sformOnly = false; // leave the qform code 0
    bool qformOnly = false; // leave the sform code 0 (the qform then carries the orientation)
};
// values are the stored numbers (before scaling); they are converted to the data type.
void writeVolume(const std::filesystem::path &path, const VolumeFile &header, const std::vector<double> &values);

} // namespace server
