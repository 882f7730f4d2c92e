/*
 * Fills in a NIfTI-1 header at the front of a buffer and writes the whole buffer to disk as one
 * gzip file. writeHeader touches only the first niftiDataOffset bytes, so the voxels behind them
 * may be placed before or after it runs, but both must be there before writeGzip. The orientation
 * goes in twice: as the sform matrix exactly as given, and as a qform quaternion derived from it.
 * Failures are reported by exceptions.
 */
#include "dicom/nifti_writer.h"

#include <QFile>
#include <QSaveFile>

#include <libdeflate.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace nifti {
namespace {

// Copies the value's bytes in host order, and memcpy keeps offsets free of alignment demands. The
// offset is not checked here: writeHeader's size test covers it. T sets the field's width, so
// callers name it explicitly.
template<typename T>
void put(std::vector<char> &buffer, std::size_t offset, T value)
{
    std::memcpy(buffer.data() + offset, &value, sizeof value);
}

using Matrix = std::array<std::array<double, 3>, 3>;

// The rotation of a right-handed orthonormal matrix as the quaternion (b, c, d) with a >= 0.
std::array<double, 3> quaternion(const Matrix &r)
{
    // The trace plus one equals 4a². The identity gives 4, hence a = 1 and b = c = d = 0.
    double a = r[0][0] + r[1][1] + r[2][2] + 1.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;
    if (a > 0.5) {
        a = 0.5 * std::sqrt(a);
        b = 0.25 * (r[2][1] - r[1][2]) / a;
        c = 0.25 * (r[0][2] - r[2][0]) / a;
        d = 0.25 * (r[1][0] - r[0][1]) / a;
    } else {
        // Near a half turn a is too small to divide by, so a larger component is found first.
        // These are 4b², 4c² and 4d²; with 4a² they sum to 4, so here at least one exceeds 1. A
        // half turn about x, diag(1, -1, -1), gives xd = 4 and b = 1.
        const double xd = 1.0 + r[0][0] - (r[1][1] + r[2][2]);
        const double yd = 1.0 + r[1][1] - (r[0][0] + r[2][2]);
        const double zd = 1.0 + r[2][2] - (r[0][0] + r[1][1]);
        if (xd > 1.0) {
            b = 0.5 * std::sqrt(xd);
            c = 0.25 * (r[0][1] + r[1][0]) / b;
            d = 0.25 * (r[0][2] + r[2][0]) / b;
            a = 0.25 * (r[2][1] - r[1][2]) / b;
        } else if (yd > 1.0) {
            c = 0.5 * std::sqrt(yd);
            b = 0.25 * (r[0][1] + r[1][0]) / c;
            d = 0.25 * (r[1][2] + r[2][1]) / c;
            a = 0.25 * (r[0][2] - r[2][0]) / c;
        } else {
            d = 0.5 * std::sqrt(zd);
            b = 0.25 * (r[0][2] + r[2][0]) / d;
            c = 0.25 * (r[1][2] + r[2][1]) / d;
            a = 0.25 * (r[1][0] - r[0][1]) / d;
        }
    }
    // q and -q are the same rotation. The header has no room for a, and readers rebuild it as the
    // non-negative root of 1 - b² - c² - d², so the sign has to be settled here.
    if (a < 0.0)
        return {-b, -c, -d};
    return {b, c, d};
}

double length(double x, double y, double z)
{
    return std::sqrt(x * x + y * y + z * z);
}

} // namespace

int bytesPerVoxel(DataType type)
{
    switch (type) {
    case DataType::UInt8:
    case DataType::Int8:
        return 1;
    case DataType::Int16:
    case DataType::UInt16:
        return 2;
    case DataType::Float32:
        return 4;
    }
    return 0;
}

void writeHeader(const VolumeHeader &header, std::vector<char> &buffer)
{
    if (buffer.size() < niftiDataOffset)
        throw std::logic_error("NIfTI buffer without room for its header");
    std::memset(buffer.data(), 0, niftiDataOffset);
    put<std::int32_t>(buffer, 0, 348);
    buffer[38] = 'r';
    put<std::int16_t>(buffer, 40, 3);
    for (int axis = 0; axis < 3; ++axis)
        put<std::int16_t>(buffer, 42 + 2 * axis, static_cast<std::int16_t>(header.size[axis]));
    // Unused dimensions are 1, not 0, so that the product of all sizes remains the voxel count.
    for (int axis = 3; axis < 7; ++axis)
        put<std::int16_t>(buffer, 42 + 2 * axis, 1);
    put<std::int16_t>(buffer, 70, static_cast<std::int16_t>(header.type));
    put<std::int16_t>(buffer, 72, static_cast<std::int16_t>(8 * bytesPerVoxel(header.type)));

    // qform: the sform's columns made unit length and orthogonal (Gram-Schmidt), a left-handed frame
    // expressed through qfac = -1 on the third axis.
    Matrix r{};
    std::array<double, 3> column0{header.sform[0][0], header.sform[1][0], header.sform[2][0]};
    std::array<double, 3> column1{header.sform[0][1], header.sform[1][1], header.sform[2][1]};
    std::array<double, 3> column2{header.sform[0][2], header.sform[1][2], header.sform[2][2]};
    const auto normalise = [](std::array<double, 3> &v) {
        const double n = length(v[0], v[1], v[2]);
        for (double &x : v)
            x /= n;
    };
    const auto dot = [](const std::array<double, 3> &u, const std::array<double, 3> &v) {
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    };
    // The order decides which axis absorbs a shear: column0 keeps its direction and column2 gives
    // way to both others. With x and y as the first two, a third column (0, 0.6, 3) becomes (0, 0,
    // 1). The columns must be linearly independent, or a length of zero is divided by.
    normalise(column0);
    const double d01 = dot(column0, column1);
    for (int i = 0; i < 3; ++i)
        column1[i] -= d01 * column0[i];
    normalise(column1);
    const double d02 = dot(column0, column2);
    const double d12 = dot(column1, column2);
    for (int i = 0; i < 3; ++i)
        column2[i] -= d02 * column0[i] + d12 * column1[i];
    normalise(column2);
    const std::array<double, 3> cross{column0[1] * column1[2] - column0[2] * column1[1],
                                      column0[2] * column1[0] - column0[0] * column1[2],
                                      column0[0] * column1[1] - column0[1] * column1[0]};
    // A quaternion can only hold a proper rotation. If cross is (0, 0, 1) and column2 is (0, 0,
    // -1), qfac is -1 and r gets (0, 0, 1); readers multiply the third axis by qfac to restore the
    // flip.
    const double qfac = dot(cross, column2) < 0.0 ? -1.0 : 1.0;
    for (int i = 0; i < 3; ++i) {
        r[i][0] = column0[i];
        r[i][1] = column1[i];
        r[i][2] = qfac * column2[i];
    }
    const auto q = quaternion(r);

    put<float>(buffer, 76, static_cast<float>(qfac));
    // The unit columns have lost their scale, so the qform depends on these sizes for its
    // millimetres.
    for (int axis = 0; axis < 3; ++axis)
        put<float>(buffer, 80 + 4 * axis, static_cast<float>(header.voxelSize[axis]));
    put<float>(buffer, 108, static_cast<float>(niftiDataOffset));
    put<float>(buffer, 112, static_cast<float>(header.sclSlope));
    put<float>(buffer, 116, static_cast<float>(header.sclInter));
    buffer[123] = 2;                   // spatial units: mm
    put<std::int16_t>(buffer, 252, 1); // qform_code: scanner anatomical
    put<std::int16_t>(buffer, 254, 1); // sform_code: scanner anatomical
    for (int i = 0; i < 3; ++i)
        put<float>(buffer, 256 + 4 * i, static_cast<float>(q[i]));
    // The qform shares the sform's translation, so both place voxel (0, 0, 0) at the same point.
    for (int i = 0; i < 3; ++i)
        put<float>(buffer, 268 + 4 * i, static_cast<float>(header.sform[i][3]));
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            put<float>(buffer, 280 + 16 * row + 4 * column, static_cast<float>(header.sform[row][column]));
    // Four bytes include the terminating NUL, which is part of the magic. "n+1" says that the
    // voxels follow in the same file.
    std::memcpy(buffer.data() + 344, "n+1", 4);
}

void writeGzip(const std::vector<char> &buffer, const QString &path)
{
    // Level 4 packs a brain within a few per cent of level 6 in half the time.
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(4), &libdeflate_free_compressor);
    if (!compressor)
        throw std::bad_alloc();
    // Left uninitialised: only the pages the compressed bytes fill become resident, not the whole bound (about
    // the volume's size again).
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor.get(), buffer.size());
    const auto packed = std::make_unique_for_overwrite<char[]>(bound);
    const std::size_t size =
        libdeflate_gzip_compress(compressor.get(), buffer.data(), buffer.size(), packed.get(), bound);
    if (size == 0)
        throw std::runtime_error("compression failed");
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // open or a short write leaves whatever was at the path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(packed.get(), static_cast<qint64>(size)) != static_cast<qint64>(size) || !file.commit())
        throw std::runtime_error(QStringLiteral("無法寫入 %1：%2").arg(path, file.errorString()).toStdString());
}

} // namespace nifti
