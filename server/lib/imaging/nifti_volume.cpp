/*
 * Turns NIfTI files into grids of scaled floats and writes NIfTI files from given numbers.
 * checkHeader() and loadVolume() both go through readChecked(), which applies the limits to the
 * header, so voxel data is loaded only once its size and type have passed. loadVolume() then takes
 * block factors from coarseningFor(), fits the spacing and the matrix to them, and lets convert()
 * scale and average the stored values. sniffFile() stands apart and looks at the first bytes
 * without the library. Files that are refused end in a VolumeError.
 */
#include "nifti_volume.h"

#include "platform.h"

#include <nifti2_io.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

namespace server {

namespace {

// Frees the image with its voxel data, so the throws in the functions below need no cleanup of
// their own.
struct NiftiDeleter {
    void operator()(nifti_image *image) const { nifti_image_free(image); }
};
using NiftiPtr = std::unique_ptr<nifti_image, NiftiDeleter>;

// The library prints its complaints to stderr; an upload that is not NIfTI is an ordinary event here.
void quietLibrary()
{
    // The debug level is global to the library; the static initialiser sets it once, even when
    // several threads arrive together.
    static const bool quiet = [] {
        nifti_set_debug_level(0);
        return true;
    }();
    (void)quiet;
}

// Reverses the four bytes: a header size of 348 (0x0000015c) written in the other byte order reads
// as 0x5c010000 and comes back as 348.
std::uint32_t byteSwapped(std::uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xff00u) | ((value << 8) & 0xff0000u) | (value << 24);
}

std::uint32_t readU32(const unsigned char *bytes, bool swap)
{
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    return swap ? byteSwapped(value) : value;
}

// Complex and RGB types, among others, are refused. A type added here also needs its case in the
// switch of loadVolume().
bool supportedType(int datatype)
{
    switch (datatype) {
    case NIFTI_TYPE_UINT8:
    case NIFTI_TYPE_INT8:
    case NIFTI_TYPE_INT16:
    case NIFTI_TYPE_UINT16:
    case NIFTI_TYPE_INT32:
    case NIFTI_TYPE_UINT32:
    case NIFTI_TYPE_INT64:
    case NIFTI_TYPE_UINT64:
    case NIFTI_TYPE_FLOAT32:
    case NIFTI_TYPE_FLOAT64:
        return true;
    default:
        return false;
    }
}

// 33554432 as "33,554,432": limits in messages read at a glance.
std::string withSeparators(std::int64_t value)
{
    std::string digits = std::to_string(value);
    // Works from the right, so positions still to come do not shift: 1234567 becomes 1234,567 and
    // then 1,234,567. The index is signed because it starts below zero for one or two digits.
    for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

std::string millimetres(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The voxel edges as the file states them. The library replaces a zero or non-finite edge by 1 mm, which would
// let a volume of no size pass as a 1 mm one.
std::array<double, 3> storedVoxelEdges(const std::filesystem::path &path)
{
    int version = 0;
    void *header = nifti_read_header(narrowPath(path).c_str(), &version, 0);
    if (!header)
        throw VolumeError("not a readable NIfTI volume");
    std::array<double, 3> edges{};
    if (version == 2) {
        auto *fields = static_cast<nifti_2_header *>(header);
        // A size field that does not read as 540 means the other byte order, so the header is
        // swapped before its edges are used; the NIfTI-1 branch does the same with 348.
        if (fields->sizeof_hdr != 540)
            nifti_swap_as_nifti2(fields);
        // pixdim[0] holds the sign factor of the qform, so the edges start at index 1.
        for (std::size_t d = 0; d < 3; ++d)
            edges[d] = fields->pixdim[d + 1];
    } else {
        auto *fields = static_cast<nifti_1_header *>(header);
        if (fields->sizeof_hdr != 348)
            nifti_swap_as_nifti1(fields);
        for (std::size_t d = 0; d < 3; ++d)
            edges[d] = fields->pixdim[d + 1];
    }
    // The library allocates the header with malloc, and nothing between the read and this line
    // throws.
    std::free(header);
    return edges;
}

NiftiPtr readChecked(const std::filesystem::path &path, const VolumeLimits &limits)
{
    quietLibrary();
    // The 0 leaves the voxel data unread, so a huge volume costs no more than its header until the
    // limits have passed.
    NiftiPtr image(nifti_image_read(narrowPath(path).c_str(), 0));
    if (!image)
        throw VolumeError("not a readable NIfTI volume");
    // Refuses header and image pairs, whose voxels lie in a second file.
    if (image->nifti_type != NIFTI_FTYPE_NIFTI1_1 && image->nifti_type != NIFTI_FTYPE_NIFTI2_1)
        throw VolumeError("only single-file NIfTI-1 or NIfTI-2 volumes are accepted");
    if (image->ndim < 3 || image->nx < 2 || image->ny < 2 || image->nz < 2)
        throw VolumeError("the volume is not three-dimensional");
    // Higher dimensions of extent 1 are allowed: some writers store a 3-D scan that way.
    std::string extents =
        withSeparators(image->dim[1]) + " x " + withSeparators(image->dim[2]) + " x " + withSeparators(image->dim[3]);
    bool series = false;
    // dim[0] is the number of dimensions, and 7 is the last index of the array. A scan of 64 x 64
    // x 30 x 1 passes; one of 64 x 64 x 30 x 120 is a series.
    for (int d = 4; d <= image->dim[0] && d <= 7; ++d) {
        extents += " x " + withSeparators(image->dim[d]);
        series = series || image->dim[d] > 1;
    }
    if (series)
        throw VolumeError("the file is a series of volumes (" + extents + "); a single 3-D scan is expected");
    std::int64_t voxels = 1;
    for (int d = 1; d <= 3; ++d) {
        const std::int64_t extent = image->dim[d];
        // Each extent is checked before it is multiplied in, so with the default limit of 1024 the
        // product stays within 2^30.
        if (extent < 1 || extent > limits.maxDimension)
            throw VolumeError("a dimension of the volume is " + withSeparators(extent) + " voxels; the limit is " +
                              withSeparators(limits.maxDimension));
        voxels *= extent;
    }
    if (voxels > limits.maxReadVoxels)
        throw VolumeError("the volume has too many voxels: " + withSeparators(voxels) + " (" + extents +
                          "); the limit is " + withSeparators(limits.maxReadVoxels));
    if (!supportedType(image->datatype))
        throw VolumeError("the volume's data type is not supported");
    // A scan of 400 x 400 x 300 has 48,000,000 voxels, above maxVoxels: as int16 it takes
    // 96,000,000 bytes and passes, as float64 384,000,000 and is refused. With the defaults, a
    // volume of maxVoxels in 8-byte values takes exactly maxReadBytes.
    if (voxels > limits.maxVoxels && voxels * image->nbyper > limits.maxReadBytes)
        throw VolumeError("the volume takes " + withSeparators(voxels * image->nbyper) + " bytes (" + extents +
                          " voxels of " + withSeparators(image->nbyper) + " bytes); a volume of more than " +
                          withSeparators(limits.maxVoxels) + " voxels is read only up to " +
                          withSeparators(limits.maxReadBytes) + " bytes");
    const std::array<double, 3> edges = storedVoxelEdges(path);
    for (const double edge : edges) {
        // The finite test is needed beside the ranges, since NaN fails both comparisons and would
        // pass. The sign is ignored here, as loadVolume() takes absolute edges.
        if (!std::isfinite(edge) || std::fabs(edge) < 1e-6 || std::fabs(edge) > 1e3)
            throw VolumeError("the volume's voxel size is invalid: " + millimetres(edges[0]) + " x " +
                              millimetres(edges[1]) + " x " + millimetres(edges[2]) + " mm");
    }
    return image;
}

// The stored values scaled, averaged over blocks of factor[0] x factor[1] x factor[2] voxels (the last block
// along an axis may be shorter): out has the coarser grid's dimensions, i fastest.
template<typename T>
void convert(const void *data, const std::array<int, 3> &dims, const std::array<int, 3> &factor, double slope,
             double intercept, std::vector<float> &out)
{
    // data must hold dims[0] x dims[1] x dims[2] values of type T in native byte order.
    const T *typed = static_cast<const T *>(data);
    const auto scaled = [&](std::size_t n) {
        const double value = static_cast<double>(typed[n]) * slope + intercept;
        // A NaN or infinity becomes 0 before it is summed; otherwise one such voxel would spoil
        // the average of its whole block.
        return std::isfinite(value) ? static_cast<float>(value) : 0.0f;
    };
    const std::size_t count =
        static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1]) * static_cast<std::size_t>(dims[2]);
    if (factor == std::array<int, 3>{1, 1, 1}) {
        out.resize(count);
        for (std::size_t n = 0; n < count; ++n)
            out[n] = scaled(n);
        return;
    }
    std::array<std::size_t, 3> coarse{};
    // Rounded up, so 5 voxels with factor 2 give 3 blocks. coarseningFor() and loadVolume() round
    // the same way, and the three must agree or the values would not fit the dimensions.
    for (std::size_t a = 0; a < 3; ++a)
        coarse[a] = static_cast<std::size_t>((dims[a] + factor[a] - 1) / factor[a]);
    out.assign(coarse[0] * coarse[1] * coarse[2], 0.0f);
    std::size_t n = 0;
    for (int k = 0; k < dims[2]; ++k) {
        for (int j = 0; j < dims[1]; ++j) {
            // Several fine rows add into the same coarse row, while n walks the stored values once
            // in file order.
            float *row = out.data() + coarse[0] * (static_cast<std::size_t>(j / factor[1]) +
                                                   coarse[1] * static_cast<std::size_t>(k / factor[2]));
            for (int i = 0; i < dims[0]; ++i, ++n)
                row[i / factor[0]] += scaled(n);
        }
    }
    const auto blockSize = [&](std::size_t a, std::size_t index) {
        // For 5 voxels with factor 2, block 2 holds min(2, 5 - 4) = 1 voxel. Dividing by the true
        // count keeps the blocks at the far edges from coming out too dark.
        return static_cast<float>(std::min<int>(factor[a], dims[a] - static_cast<int>(index) * factor[a]));
    };
    std::size_t m = 0;
    for (std::size_t k = 0; k < coarse[2]; ++k) {
        for (std::size_t j = 0; j < coarse[1]; ++j) {
            const float rowSize = blockSize(1, j) * blockSize(2, k);
            for (std::size_t i = 0; i < coarse[0]; ++i, ++m)
                out[m] /= rowSize * blockSize(0, i);
        }
    }
}

Affine affineOf(const nifti_image &image)
{
    Affine affine{};
    const nifti_dmat44 *matrix = nullptr;
    // The sform wins over the qform when both are set.
    if (image.sform_code > 0)
        matrix = &image.sto_xyz;
    else if (image.qform_code > 0)
        matrix = &image.qto_xyz;
    if (matrix) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                affine[r][c] = matrix->m[r][c];
        bool finite = true;
        for (const auto &row : affine)
            for (const double value : row)
                finite = finite && std::isfinite(value);
        // One non-finite entry discards the whole matrix. The voxel sizes then stand in, without
        // orientation and with voxel (0, 0, 0) at the origin; a bad sform does not fall back to
        // the qform.
        if (finite)
            return affine;
        affine = {};
    }
    affine[0][0] = std::fabs(image.dx);
    affine[1][1] = std::fabs(image.dy);
    affine[2][2] = std::fabs(image.dz);
    return affine;
}

template<typename T>
void fill(void *data, const std::vector<double> &values)
{
    T *typed = static_cast<T *>(data);
    for (std::size_t n = 0; n < values.size(); ++n) {
        // Integers are rounded to the nearest, halves away from zero (2.5 gives 3), where a plain
        // cast would cut them off. Values must already fit T, as nothing clamps them.
        if constexpr (std::is_floating_point_v<T>)
            typed[n] = static_cast<T>(values[n]);
        else
            typed[n] = static_cast<T>(std::llround(values[n]));
    }
}

} // namespace

FileKind sniffFile(const std::filesystem::path &path)
{
    unsigned char head[352] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(head), sizeof head);
    // The count decides what may be examined: a missing or short file leaves zeros in head and
    // ends as Unknown.
    const std::streamsize got = in.gcount();
    if (got >= 2 && head[0] == 0x1f && head[1] == 0x8b)
        return FileKind::Gzip;
    if (got >= 348) {
        // The header size is tried in both byte orders. The magic is plain bytes and needs no
        // swap; it sits at offset 344 in NIfTI-1 and right after the size in NIfTI-2.
        for (const bool swap : {false, true}) {
            const std::uint32_t size = readU32(head, swap);
            if (size == 348 && got >= 348 && std::memcmp(head + 344, "n+1", 4) == 0)
                return FileKind::PlainNifti;
            if (size == 540 && std::memcmp(head + 4, "n+2\0\r\n\032\n", 8) == 0)
                return FileKind::PlainNifti;
        }
    }
    return FileKind::Unknown;
}

std::array<int, 3> coarseningFor(const std::array<int, 3> &dims, const std::array<double, 3> &spacing,
                                 std::int64_t maxVoxels)
{
    // For 400 x 400 x 300 voxels of 0.5 mm and a cap of 33,554,432, the tie goes to the first
    // axis: factors 2, 1, 1 give 24,000,000 voxels and the loop ends.
    std::array<int, 3> factor{1, 1, 1};
    const auto count = [&] {
        std::int64_t voxels = 1;
        for (std::size_t a = 0; a < 3; ++a)
            voxels *= (dims[a] + factor[a] - 1) / factor[a];
        return voxels;
    };
    // Coarsen the finest axis (after coarsening so far) one step at a time.
    while (count() > maxVoxels) {
        std::size_t finest = 0;
        for (std::size_t a = 1; a < 3; ++a) {
            // An axis whose factor has reached its extent is already a single block and cannot
            // shrink further, so it is passed over.
            if (factor[a] < dims[a] &&
                (factor[finest] >= dims[finest] || spacing[a] * factor[a] < spacing[finest] * factor[finest]))
                finest = a;
        }
        // Every axis is down to one block here; without the break, a cap below 1 would loop
        // forever.
        if (factor[finest] >= dims[finest])
            break;
        ++factor[finest];
    }
    return factor;
}

void checkHeader(const std::filesystem::path &path, const VolumeLimits &limits)
{
    readChecked(path, limits);
}

Volume loadVolume(const std::filesystem::path &path, const VolumeLimits &limits)
{
    NiftiPtr image = readChecked(path, limits);
    // Reads the voxels, which the header pass left out; a file cut short is noticed here.
    if (nifti_image_load(image.get()) != 0 || !image->data)
        throw VolumeError("the volume's data is incomplete");

    Volume volume;
    const std::array<int, 3> dims{static_cast<int>(image->nx), static_cast<int>(image->ny),
                                  static_cast<int>(image->nz)};
    volume.spacing = {std::fabs(image->dx), std::fabs(image->dy), std::fabs(image->dz)};
    // Needs the spacing as stored, so it comes before the loop that multiplies the spacing by the
    // factors.
    const std::array<int, 3> factor = coarseningFor(dims, volume.spacing, limits.maxVoxels);
    volume.affine = affineOf(*image);
    for (std::size_t a = 0; a < 3; ++a) {
        volume.dims[a] = (dims[a] + factor[a] - 1) / factor[a];
        volume.spacing[a] *= factor[a];
        // Voxel (0, 0, 0) of the coarser grid is the centre of the first block.
        for (std::size_t r = 0; r < 3; ++r) {
            // The shift uses the column before it is scaled, so the order of these two lines
            // matters: with 0.5 mm voxels and factor 2, the origin moves by 0.25 mm and the step
            // becomes 1 mm. Factor 1 changes nothing.
            volume.affine[r][3] += volume.affine[r][a] * (factor[a] - 1) / 2.0;
            volume.affine[r][a] *= factor[a];
        }
    }
    double slope = image->scl_slope;
    double intercept = image->scl_inter;
    // In NIfTI a slope of 0 means the values are not scaled, so the intercept is dropped with it.
    if (!std::isfinite(slope) || slope == 0.0) {
        slope = 1.0;
        intercept = 0.0;
    }
    if (!std::isfinite(intercept))
        intercept = 0.0;
    const void *data = image->data;
    switch (image->datatype) {
    case NIFTI_TYPE_UINT8:
        convert<std::uint8_t>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_INT8:
        convert<std::int8_t>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_INT16:
        convert<std::int16_t>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_UINT16:
        convert<std::uint16_t>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_INT32:
        convert<std::int32_t>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_UINT32:
        convert<std::uint32_t>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_INT64:
        convert<std::int64_t>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_UINT64:
        convert<std::uint64_t>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_FLOAT32:
        convert<float>(data, dims, factor, slope, intercept, volume.values);
        break;
    case NIFTI_TYPE_FLOAT64:
        convert<double>(data, dims, factor, slope, intercept, volume.values);
        break;
    default:
        // readChecked() has already refused the types missing above, so this is met only if
        // supportedType() and this switch drift apart.
        throw VolumeError("the volume's data type is not supported");
    }
    return volume;
}

void writeVolume(const std::filesystem::path &path, const VolumeFile &header, const std::vector<double> &values)
{
    quietLibrary();
    const std::int64_t dims[8] = {
        header.bricks > 1 ? 4 : 3, header.dims[0], header.dims[1], header.dims[2], header.bricks, 1, 1, 1};
    // The last argument asks the library to allocate the voxel data, which fill() then writes
    // into.
    NiftiPtr image(nifti_make_new_nim(dims, header.datatype, 1));
    if (!image)
        throw VolumeError("cannot make a NIfTI image");
    // Must come before fill(), which writes as many elements as there are values without looking
    // at the image's size.
    if (values.size() != static_cast<std::size_t>(image->nvox))
        throw VolumeError("the value count does not match the dimensions");
    image->nifti_type = header.nifti2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
    // The library keeps each edge both as a field and in pixdim, so the two are set together.
    image->dx = image->pixdim[1] = header.spacing[0];
    image->dy = image->pixdim[2] = header.spacing[1];
    image->dz = image->pixdim[3] = header.spacing[2];
    image->xyz_units = NIFTI_UNITS_MM;
    image->scl_slope = header.slope;
    image->scl_inter = header.intercept;

    nifti_dmat44 matrix{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            matrix.m[r][c] = header.affine[r][c];
    matrix.m[3][3] = 1.0;
    image->sform_code = header.qformOnly ? 0 : NIFTI_XFORM_ALIGNED_ANAT;
    image->sto_xyz = matrix;
    image->qform_code = header.sformOnly ? 0 : NIFTI_XFORM_SCANNER_ANAT;
    if (!header.sformOnly) {
        // The edges found by the decomposition go into locals and are dropped: the file keeps
        // header.spacing, which has to match the column lengths of the affine for the qform to
        // describe the same grid.
        double dx = 0, dy = 0, dz = 0;
        nifti_dmat44_to_quatern(matrix, &image->quatern_b, &image->quatern_c, &image->quatern_d, &image->qoffset_x,
                                &image->qoffset_y, &image->qoffset_z, &dx, &dy, &dz, &image->qfac);
        // qfac is -1 when the axes are mirrored, which a quaternion alone cannot express; the file
        // stores it in pixdim[0].
        image->pixdim[0] = image->qfac;
    }

    switch (header.datatype) {
    case NIFTI_TYPE_UINT8:
        fill<std::uint8_t>(image->data, values);
        break;
    case NIFTI_TYPE_INT8:
        fill<std::int8_t>(image->data, values);
        break;
    case NIFTI_TYPE_INT16:
        fill<std::int16_t>(image->data, values);
        break;
    case NIFTI_TYPE_UINT16:
        fill<std::uint16_t>(image->data, values);
        break;
    case NIFTI_TYPE_INT32:
        fill<std::int32_t>(image->data, values);
        break;
    case NIFTI_TYPE_UINT32:
        fill<std::uint32_t>(image->data, values);
        break;
    case NIFTI_TYPE_INT64:
        fill<std::int64_t>(image->data, values);
        break;
    case NIFTI_TYPE_UINT64:
        fill<std::uint64_t>(image->data, values);
        break;
    case NIFTI_TYPE_FLOAT32:
        fill<float>(image->data, values);
        break;
    case NIFTI_TYPE_FLOAT64:
        fill<double>(image->data, values);
        break;
    default:
        throw VolumeError("unsupported data type");
    }
    // The 0 lets an existing file be overwritten, and the 1 sets this machine's byte order. The
    // file type is set earlier because the library picks the names by it.
    if (nifti_set_filenames(image.get(), narrowPath(path).c_str(), 0, 1) != 0)
        throw VolumeError("cannot name the NIfTI file");
    nifti_image_write(image.get());
    // The write call returns no status, so a missing file is what shows that it failed.
    if (!std::filesystem::exists(path))
        throw VolumeError("cannot write " + utf8Path(path));
}

} // namespace server
