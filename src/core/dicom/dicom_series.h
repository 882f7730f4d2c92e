#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

// A DICOM series, as scanners and image archives export it, turned into one NIfTI-1 volume. The series is the
// one of the picked file (its Series Instance UID), found in the picked file's folder and its sub-folders, or
// the one MR series that a picked DICOMDIR names. Slices are stacked by their position along the slice normal,
// and a series that cannot be stacked soundly is refused with the fault named. The NIfTI keeps voxels and
// geometry only: nothing that names the patient, the study or the institution.
namespace dicom {

// Why a series was not converted. The message of Refused says it to the user.
enum class Fault {
    NotDicom,
    NotImage,
    TooManyFiles,
    TooManyBytes,
    TooLarge,
    DicomdirOutside,
    DicomdirNoSeries,
    DicomdirSeveralSeries,
    NotMr,
    SecondaryCapture,
    SingleSlice,
    MissingSlice,
    UnequalSpacing,
    GantryTilt,
    MixedOrientation,
    MixedSize,
    FourD,
    UnsupportedSyntax,
    UnsupportedPixels,
    DecodeFailed,
    WriteFailed,
    Cancelled,
};

class Refused final : public std::runtime_error {
public:
    Refused(Fault fault, const QString &message);
    Fault fault() const { return m_fault; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    Fault m_fault;
};

// Bounds on what one conversion reads and writes.
struct Limits {
    int maxFiles = 20000;                    // files under the picked file's folder
    std::int64_t maxFolderBytes = 8LL << 30; // their bytes together
    std::int64_t maxVolumeBytes = 2LL << 30; // the voxels of the volume
};

struct Summary {
    QString description;               // Series Description, or "DICOM" when it has none
    std::array<int, 3> size{};         // voxels along the NIfTI axes
    std::array<double, 3> voxelSize{}; // mm
    QString axes;                      // the direction each NIfTI axis points to, e.g. "LPS" or "RAS"
    QString plane;                     // 軸狀, 冠狀 or 矢狀, with 斜 before it for an oblique series
};

// Called with (files read, files to read), then with (slices decoded, slices); from the converting thread.
using Progress = std::function<void(int done, int total)>;

// Converts the series of pickedPath (a file of the series or a DICOMDIR; a folder reads every file in it)
// into a gzip-compressed NIfTI-1 file at outputPath. Throws Refused, with nothing left at outputPath, when the
// series cannot be converted soundly or when cancel became true. Thread-safe: runs off the UI thread.
Summary convertToNifti(const QString &pickedPath, const QString &outputPath, const Progress &progress = {},
                       const std::atomic_bool *cancel = nullptr, const Limits &limits = {});

// One line for the command line: description, size, voxel size and orientation.
QString summaryLine(const Summary &summary);
// The name the form shows and uploads under: the description and the slice count.
QString seriesName(const Summary &summary);
// A file name for the converted volume made of a series name: characters no file system takes are replaced.
QString uploadFileName(const QString &seriesName);

} // namespace dicom
