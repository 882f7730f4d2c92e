// One file as a scanner or an image archive could hand it over, read, checked and decoded by the DICOM
// converter and the library beneath it. A volume or a refusal are the two fair outcomes; anything else (a crash,
// a leak, an exception of another kind) fails.

#include "dicom/dicom_series.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The file sits alone in its folder: the converter reads the picked file's folder for the rest of the series.
    static QTemporaryDir dir;
    static const QString folder = [] {
        QDir(dir.path()).mkdir(QStringLiteral("series"));
        return dir.filePath(QStringLiteral("series"));
    }();
    const QString input = folder + QStringLiteral("/slice");
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) != static_cast<qint64>(size))
        std::abort();
    file.close();
    dicom::Limits limits;
    limits.maxVolumeBytes = 1 << 20; // what a fuzzed header may make the converter allocate and compress
    try {
        dicom::convertToNifti(input, dir.filePath(QStringLiteral("out.nii.gz")), {}, nullptr, limits);
    } catch (const dicom::Refused &) {
    }
    return 0;
}
