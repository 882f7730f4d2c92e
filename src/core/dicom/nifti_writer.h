#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Writes a single-file NIfTI-1 volume compressed with gzip (.nii.gz). The voxels live in one buffer whose first
// niftiDataOffset bytes are left for the header, so the header and the voxels are compressed in one pass
// without a second copy of the volume.
namespace nifti {

// NIfTI-1 data type codes of the voxel types the client writes.
enum class DataType : std::int16_t { UInt8 = 2, Int16 = 4, Float32 = 16, Int8 = 256, UInt16 = 512 };

// Header (348 bytes) and the four zero bytes that say "no extension".
inline constexpr std::size_t niftiDataOffset = 352;

int bytesPerVoxel(DataType type);

struct VolumeHeader {
    std::array<int, 3> size{};                    // voxels along i, j, k
    std::array<double, 3> voxelSize{};            // mm
    std::array<std::array<double, 4>, 3> sform{}; // voxel (i, j, k, 1) to RAS mm, rows x, y, z
    DataType type = DataType::Int16;
    double sclSlope = 1.0;
    double sclInter = 0.0;
};

// Fills the first niftiDataOffset bytes of buffer with the header: sform and qform (the rotation of the sform,
// made orthonormal), both "scanner anatomical", units mm, no description.
void writeHeader(const VolumeHeader &header, std::vector<char> &buffer);

// Compresses buffer (header and voxels) to path with gzip. Throws std::runtime_error with a message for the
// user when the file cannot be written.
void writeGzip(const std::vector<char> &buffer, const QString &path);

} // namespace nifti
