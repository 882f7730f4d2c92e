/*
 * Finds the affine map that lays a built-in template head over a scan, and uses it to judge the
 * scan and to carry the template's brain into its voxels. registerToTemplate() averages both
 * images onto coarse grids, lines up an anchor point in each head, and climbs the correlation
 * ratio in stages from few parameters to all twelve. Its HeadRegistration is then needed by
 * templateBrainCorrelation() and brainPrior(), which must get a volume on the same voxel grid. The
 * template is unpacked once, on first use, and shared by all callers. Coordinates pass through
 * three spaces: template voxels, world millimetres and scan voxels.
 */
#include "head_registration.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <utility>

// The template's bytes, generated at build time from server/template/brain_template.bin.
extern const unsigned char kBrainTemplateData[];
extern const std::size_t kBrainTemplateSize;

namespace server {

namespace {

using Vec3 = std::array<double, 3>;

// 3 x 4 affine maps, the fourth row (0 0 0 1) implied.
Affine compose(const Affine &a, const Affine &b) // a after b
{
    Affine result{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Only the translation column picks up a's own offset, because the implied fourth row
            // of b is 0 0 0 1. The map b is applied first, so longer chains read from right to
            // left.
            double sum = c == 3 ? a[r][3] : 0.0;
            for (int k = 0; k < 3; ++k)
                sum += a[r][k] * b[k][c];
            result[r][c] = sum;
        }
    }
    return result;
}

// Of the 3 x 3 part; the translation does not matter. For a voxel-to-world map its absolute value
// is the volume of a voxel in mm3, for a world-to-world map the ratio of volumes.
double determinant(const Affine &m)
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Vec3 apply(const Affine &m, const Vec3 &p)
{
    return {m[0][0] * p[0] + m[0][1] * p[1] + m[0][2] * p[2] + m[0][3],
            m[1][0] * p[0] + m[1][1] * p[1] + m[1][2] * p[2] + m[1][3],
            m[2][0] * p[0] + m[2][1] * p[1] + m[2][2] * p[2] + m[2][3]};
}

// A scalar image on a voxel grid, with one voxel of zeros around it so that trilinear interpolation needs no
// bounds checks within [-1, dims]: values outside the scan count as background.
struct Grid {
    std::array<int, 3> dims{0, 0, 0};
    Affine affine{};           // voxel (unpadded) to world
    // The order is i fastest, then j, then k. The padding has to remain zero, since sample()
    // blends it in at the edges.
    std::vector<float> values; // padded: (dims + 2) along each axis
    // Steps in values along i, j and k, padding included.
    std::array<std::ptrdiff_t, 3> stride{};

    // Clears the grid as well as sizing it; averaged() and templateGrid() add into the cells and
    // rely on the zeros. The affine is left for the caller to set.
    void allocate(std::array<int, 3> size)
    {
        dims = size;
        stride = {1, dims[0] + 2, static_cast<std::ptrdiff_t>(dims[0] + 2) * (dims[1] + 2)};
        values.assign(static_cast<std::size_t>(stride[2] * (dims[2] + 2)), 0.0f);
    }
    // Accepts -1 to dims along each axis, the padding included, and checks nothing.
    float &at(int i, int j, int k)
    {
        return values[static_cast<std::size_t>((i + 1) * stride[0] + (j + 1) * stride[1] + (k + 1) * stride[2])];
    }
    // Trilinear; 0 beyond the padding.
    float sample(double x, double y, double z) const
    {
        // Within these open limits the floor is between -1 and dims - 1, so the cell and its upper
        // neighbour both lie in the padded buffer. NaN coordinates fail the test and give 0. At x
        // = -0.5 beside an edge voxel of 0.8 the result is 0.4, so the image fades out instead of
        // breaking off.
        if (!(x > -1 && y > -1 && z > -1 && x < dims[0] && y < dims[1] && z < dims[2]))
            return 0.0f;
        const double fx = std::floor(x);
        const double fy = std::floor(y);
        const double fz = std::floor(z);
        const double ax = x - fx;
        const double ay = y - fy;
        const double az = z - fz;
        const std::ptrdiff_t base = (static_cast<std::ptrdiff_t>(fx) + 1) * stride[0] +
                                    (static_cast<std::ptrdiff_t>(fy) + 1) * stride[1] +
                                    (static_cast<std::ptrdiff_t>(fz) + 1) * stride[2];
        const float *p = values.data() + base;
        // Blends along x on the four edges of the cell, then along y, then along z. The names give
        // the y and z side of each edge.
        const double c00 = p[0] + ax * (p[1] - p[0]);
        const double c10 = p[stride[1]] + ax * (p[stride[1] + 1] - p[stride[1]]);
        const double c01 = p[stride[2]] + ax * (p[stride[2] + 1] - p[stride[2]]);
        const double c11 = p[stride[1] + stride[2]] + ax * (p[stride[1] + stride[2] + 1] - p[stride[1] + stride[2]]);
        const double c0 = c00 + ay * (c10 - c00);
        const double c1 = c01 + ay * (c11 - c01);
        return static_cast<float>(c0 + az * (c1 - c0));
    }
};

// Works on a copy, since nth_element reorders. The rank is rounded down to an existing value; no
// values give 0.
double quantile(std::vector<float> values, double fraction)
{
    if (values.empty())
        return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// The scan averaged over blocks of about `edgeMm` (whole voxels per block along each axis), its intensities
// mapped to 0..1 between `low` and `high`.
Grid averaged(const Volume &volume, double edgeMm, double low, double high)
{
    std::array<int, 3> factor{};
    std::array<int, 3> size{};
    for (std::size_t a = 0; a < 3; ++a) {
        // The block edge is the nearest whole number of voxels, at least one: for 4 mm a 1 mm
        // voxel gives 4, a 1.2 mm voxel 3 (blocks of 3.6 mm), and a 5 mm voxel 1.
        factor[a] = std::max(1, static_cast<int>(std::lround(edgeMm / volume.spacing[a])));
        // Rounds up, so the remainder gets a block of its own: 181 voxels in blocks of 4 make 46.
        size[a] = (volume.dims[a] + factor[a] - 1) / factor[a];
    }
    Grid grid;
    grid.allocate(size);
    // Counted per block because the last block along an axis can hold fewer voxels than the
    // others.
    std::vector<float> counts(grid.values.size(), 0.0f);
    // A scan with no intensity range gets a scale of 1, which avoids the division by zero.
    const double scale = high > low ? 1.0 / (high - low) : 1.0;
    std::size_t n = 0;
    for (int k = 0; k < volume.dims[2]; ++k) {
        for (int j = 0; j < volume.dims[1]; ++j) {
            const std::ptrdiff_t row = (j / factor[1] + 1) * grid.stride[1] + (k / factor[2] + 1) * grid.stride[2];
            for (int i = 0; i < volume.dims[0]; ++i, ++n) {
                const std::size_t p = static_cast<std::size_t>(row + i / factor[0] + 1);
                // Clamping keeps a few extreme voxels, such as bright vessels, from dominating the
                // average of their block.
                grid.values[p] += static_cast<float>(std::clamp((volume.values[n] - low) * scale, 0.0, 1.0));
                counts[p] += 1.0f;
            }
        }
    }
    // The padding has a count of 0 and is left at zero.
    for (std::size_t p = 0; p < counts.size(); ++p) {
        if (counts[p] > 0)
            grid.values[p] /= counts[p];
    }
    // Block (0, 0, 0) is centred (factor - 1) / 2 voxels in.
    Affine block{};
    // Maps a block index to the scan voxel at its centre: with a factor of 4, block 0 is at 1.5
    // and block 1 at 5.5. Without the offset the coarse grids would be shifted against each other
    // and against the scan.
    for (int a = 0; a < 3; ++a) {
        block[a][a] = factor[static_cast<std::size_t>(a)];
        block[a][3] = (factor[static_cast<std::size_t>(a)] - 1) / 2.0;
    }
    grid.affine = compose(volume.affine, block);
    return grid;
}

// The scan's intensities from its 0.5th to its 99.5th percentile: what becomes 0..1 on its grids.
std::pair<double, double> intensityRange(const Volume &volume)
{
    std::vector<float> sample;
    // Looks at a regular subset to save time: 9,000,000 voxels give a stride of 18 and 500,000
    // samples. Volumes below a million voxels are taken whole.
    const std::size_t stride = std::max<std::size_t>(1, volume.values.size() / 500000);
    for (std::size_t n = 0; n < volume.values.size(); n += stride)
        sample.push_back(volume.values[n]);
    // The first call copies the sample; the second may take it over by move, as it is the last
    // use.
    const double low = quantile(sample, 0.005);
    return {low, quantile(std::move(sample), 0.995)};
}

// The template head's grid averaged over blocks of 2 x 2 x 2 (4 mm), or as it is.
Grid templateGrid(const std::vector<float> &values, int factor)
{
    // The values must have the template's own unpadded layout of t.dims voxels. Their scale is
    // kept: 0 to 255 for the head, 0 to 1 for the brain shares.
    const TemplateHead &t = templateHead();
    std::array<int, 3> size{};
    for (std::size_t a = 0; a < 3; ++a)
        size[a] = (t.dims[a] + factor - 1) / factor;
    Grid grid;
    grid.allocate(size);
    std::vector<float> counts(grid.values.size(), 0.0f);
    std::size_t n = 0;
    for (int k = 0; k < t.dims[2]; ++k) {
        for (int j = 0; j < t.dims[1]; ++j) {
            for (int i = 0; i < t.dims[0]; ++i, ++n) {
                float &cell = grid.at(i / factor, j / factor, k / factor);
                cell += values[n];
                // The cell's place in the padded buffer is taken from its address, so the counts
                // line up with the values.
                counts[static_cast<std::size_t>(&cell - grid.values.data())] += 1.0f;
            }
        }
    }
    for (std::size_t p = 0; p < counts.size(); ++p) {
        if (counts[p] > 0)
            grid.values[p] /= counts[p];
    }
    // The same centring as in averaged(): a factor of 2 puts cell 0 at 0.5 template voxels, a
    // factor of 1 changes nothing.
    Affine block{};
    for (int a = 0; a < 3; ++a) {
        block[a][a] = factor;
        block[a][3] = (factor - 1) / 2.0;
    }
    grid.affine = compose(t.affine, block);
    return grid;
}

// Otsu's threshold of a grid's values (0..1).
double otsu(const Grid &grid)
{
    // Values are rounded to 0..255, so the grid has to be scaled to 0..1 beforehand. The zeros of
    // the padding are counted as well and add to the dark class.
    constexpr int kBins = 256;
    std::array<double, kBins> histogram{};
    double total = 0;
    for (const float v : grid.values) {
        histogram[static_cast<std::size_t>(std::clamp(static_cast<int>(v * (kBins - 1) + 0.5), 0, kBins - 1))] += 1;
        total += 1;
    }
    double sumAll = 0;
    for (int b = 0; b < kBins; ++b)
        sumAll += b * histogram[static_cast<std::size_t>(b)];
    double best = 0;
    // Remains when no split has values on both sides, as in a constant grid; the threshold is then
    // 64.5 / 255, about 0.25.
    int bestBin = kBins / 4;
    double weightBelow = 0;
    double sumBelow = 0;
    for (int b = 0; b < kBins - 1; ++b) {
        weightBelow += histogram[static_cast<std::size_t>(b)];
        sumBelow += b * histogram[static_cast<std::size_t>(b)];
        const double weightAbove = total - weightBelow;
        if (weightBelow <= 0 || weightAbove <= 0)
            continue;
        const double difference = sumBelow / weightBelow - (sumAll - sumBelow) / weightAbove;
        // The variance between the two classes up to a constant factor. The split that makes it
        // largest is the one that leaves the least spread within the classes.
        const double between = weightBelow * weightAbove * difference * difference;
        if (between > best) {
            best = between;
            bestBin = b;
        }
    }
    // Bin b holds the values that round to it, so its upper edge, the border to the next bin, is
    // half a bin above its centre.
    return (bestBin + 0.5) / (kBins - 1);
}

// A point of the head that both scans share whatever they cover below it: left-right and front-back the centre
// of the upper 100 mm of the head, and 60 mm beneath its top (world axes: +z superior).
Vec3 headAnchor(const Grid &grid, double threshold)
{
    // World positions of the voxels brighter than the threshold. Taking them in world axes makes
    // the result independent of the order and direction in which the scan stores its axes.
    std::vector<Vec3> points;
    for (int k = 0; k < grid.dims[2]; ++k) {
        for (int j = 0; j < grid.dims[1]; ++j) {
            for (int i = 0; i < grid.dims[0]; ++i) {
                if (grid.values[static_cast<std::size_t>((i + 1) * grid.stride[0] + (j + 1) * grid.stride[1] +
                                                         (k + 1) * grid.stride[2])] > threshold)
                    points.push_back(apply(grid.affine, {double(i), double(j), double(k)}));
            }
        }
    }
    if (points.empty())
        return {0, 0, 0};
    const double voxelMm3 = std::fabs(determinant(grid.affine));
    // The top: the height above which 2 cm3 of the head lie (a few bright specks above it do not count).
    std::vector<float> heights;
    heights.reserve(points.size());
    for (const Vec3 &p : points)
        heights.push_back(static_cast<float>(p[2]));
    // The share of the points that fills 2 cm3: with 4 mm voxels of 64 mm3 that is about 31
    // points, or 0.05 % of 60,000. The limit of one half keeps the quantile sensible when hardly
    // any points exist.
    const double above = std::min(0.5, 2000.0 / voxelMm3 / static_cast<double>(points.size()));
    const double top = quantile(heights, 1.0 - above);
    double sx = 0;
    double sy = 0;
    double count = 0;
    for (const Vec3 &p : points) {
        // Neck and shoulders lie below this band and would pull the centre away in scans that
        // include them. The specks above the top are left out too.
        if (p[2] > top - 100 && p[2] <= top) {
            sx += p[0];
            sy += p[1];
            count += 1;
        }
    }
    return {count > 0 ? sx / count : 0, count > 0 ? sy / count : 0, top - 60};
}

// The 12 parameters of the map from the template's world to the scan's, about the template's anchor:
// x -> scanAnchor + t + R S H (x - templateAnchor).
struct Parameters {
    // All zero means no rotation, scaling or shear, just one anchor laid on the other. The scales
    // are logarithms, so a step up and a step down are symmetric, and no value can make a scale
    // zero or negative.
    std::array<double, 12> p{}; // tx ty tz (mm), rx ry rz (rad), log sx sy sz, shear xy xz yz
};

Affine mapOf(const Parameters &parameters, const Vec3 &templateAnchor, const Vec3 &scanAnchor)
{
    // The shear matrix has ones on its diagonal and so keeps volumes; the change of volume is
    // exp(p[6] + p[7] + p[8]) alone.
    const auto &p = parameters.p;
    const double cx = std::cos(p[3]), sx = std::sin(p[3]);
    const double cy = std::cos(p[4]), sy = std::sin(p[4]);
    const double cz = std::cos(p[5]), sz = std::sin(p[5]);
    const double rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    const double scale[3] = {std::exp(p[6]), std::exp(p[7]), std::exp(p[8])};
    const double shear[3][3] = {{1, p[9], p[10]}, {0, 1, p[11]}, {0, 0, 1}};
    double m[3][3]{};
    double r[3][3]{};
    double t1[3][3]{};
    // The rotation is Rz Ry Rx: a point is turned about x first and about z last. A change of this
    // order would give the angles another meaning.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                t1[a][b] += rz[a][c] * ry[c][b];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                r[a][b] += t1[a][c] * rx[c][b];
    // R S H
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                m[a][b] += r[a][c] * scale[c] * shear[c][b];
    Affine map{};
    for (int a = 0; a < 3; ++a) {
        // Subtracting M * templateAnchor makes the template's anchor land on scanAnchor plus the
        // shift for any rotation or scale. The parameters then disturb each other less, which a
        // search along one coordinate at a time depends on.
        double offset = scanAnchor[static_cast<std::size_t>(a)] + p[static_cast<std::size_t>(a)];
        for (int b = 0; b < 3; ++b) {
            map[a][b] = m[a][b];
            offset -= m[a][b] * templateAnchor[static_cast<std::size_t>(b)];
        }
        map[a][3] = offset;
    }
    return map;
}

// Few enough that a bin collects many samples even at the coarse stage; with nearly empty bins the
// variance within them would vanish and every position would look like a good match.
constexpr int kBins = 32;

// The template's points the cost looks at, in the template grid's voxel indices, each with its intensity bin.
struct Samples {
    // Runs parallel to bin: entry s of both belongs to the same point.
    std::vector<std::array<float, 3>> at;
    std::vector<std::uint8_t> bin;
    Affine templateVoxelToWorld{};
};

// Every `step`-th voxel along each axis, within `region` where one is given; `alternate` keeps every other of
// those, as the black squares of a chequerboard.
Samples samplesOf(const Grid &templateValues, const std::vector<float> *region, int step, bool alternate = false)
{
    Samples samples;
    samples.templateVoxelToWorld = templateValues.affine;
    const Grid &g = templateValues;
    for (int k = 0; k < g.dims[2]; k += step) {
        for (int j = 0; j < g.dims[1]; j += step) {
            for (int i = 0; i < g.dims[0]; i += step) {
                // The same padded index is used for region, which must therefore be the values of
                // a grid with the same dims.
                const std::size_t p =
                    static_cast<std::size_t>((i + 1) * g.stride[0] + (j + 1) * g.stride[1] + (k + 1) * g.stride[2]);
                // Without a region the whole grid is used, background included. The chequerboard
                // thins an odd step such as 1; with an even step all index sums are even and
                // nothing is dropped.
                if ((region && !((*region)[p] > 0)) || (alternate && (i + j + k) % 2 != 0))
                    continue;
                samples.at.push_back({float(i), float(j), float(k)});
                // Expects the template's 0..255 scale: 100 falls in bin 12 and 255 in bin 31.
                // Values scaled to 0..1 would all end in bin 0.
                samples.bin.push_back(static_cast<std::uint8_t>(
                    std::clamp(static_cast<int>(g.values[p] / 256.0f * kBins), 0, kBins - 1)));
            }
        }
    }
    return samples;
}

// 1 - E(Var(scan | template bin)) / Var(scan): 1 where the template's intensity predicts the scan's exactly.
double correlationRatio(const Samples &samples, const Grid &scan, const Affine &templateWorldToScanWorld)
{
    // The whole chain from template voxel to scan grid voxel in one map, so that each sample costs
    // a single matrix product.
    const Affine m = compose(inverse(scan.affine), compose(templateWorldToScanWorld, samples.templateVoxelToWorld));
    std::array<double, kBins> sum{};
    std::array<double, kBins> squares{};
    std::array<double, kBins> count{};
    const std::size_t n = samples.at.size();
    for (std::size_t s = 0; s < n; ++s) {
        const auto &p = samples.at[s];
        const double x = m[0][0] * p[0] + m[0][1] * p[1] + m[0][2] * p[2] + m[0][3];
        const double y = m[1][0] * p[0] + m[1][1] * p[1] + m[1][2] * p[2] + m[1][3];
        const double z = m[2][0] * p[0] + m[2][1] * p[1] + m[2][2] * p[2] + m[2][3];
        // A point that lands outside the scan counts as 0 and is not skipped. The set of samples
        // is thus the same for every trial map, and a map cannot gain by pushing difficult points
        // off the scan.
        const double v = scan.sample(x, y, z);
        const std::size_t b = samples.bin[s];
        sum[b] += v;
        squares[b] += v * v;
        count[b] += 1;
    }
    double within = 0;
    double allSum = 0;
    double allSquares = 0;
    double all = 0;
    for (std::size_t b = 0; b < kBins; ++b) {
        // Sum of squared deviations from the bin's own mean. No assumption is made on how the
        // intensities correspond, so a scan with reversed contrast can score just as high;
        // templateBrainCorrelation() is the measure that keeps the sign.
        if (count[b] > 0)
            within += squares[b] - sum[b] * sum[b] / count[b];
        allSum += sum[b];
        allSquares += squares[b];
        all += count[b];
    }
    const double total = allSquares - allSum * allSum / std::max(1.0, all);
    // With 20 within the bins out of a total of 100 the ratio is 0.8. A scan that is flat over all
    // samples has nothing to predict and scores 0.
    return total > 1e-12 ? 1 - within / total : 0;
}

// Coordinate search: each parameter in turn is moved a step either way while that improves the cost; when a
// sweep improves nothing the steps halve, down to `finest` times their start.
double search(Parameters &parameters, const std::array<double, 12> &steps, int parameterCount, double finest,
              const auto &cost)
{
    // Larger is better for this cost. The parameters are changed in place and hold the best point
    // found at the end.
    double best = cost(parameters);
    std::array<double, 12> step = steps;
    // A finest of 1/8 gives four rounds, at 1, 1/2, 1/4 and 1/8 of the start steps. The step array
    // is halved at the end of each round and so keeps pace with size.
    for (double size = 1; size >= finest; size /= 2) {
        bool improved = true;
        // Up to eight sweeps a round: a gain in one parameter can open a gain in another that was
        // already tried.
        for (int sweep = 0; sweep < 8 && improved; ++sweep) {
            improved = false;
            // Parameters from parameterCount on are left as they are, which lets the caller free
            // them in stages.
            for (int q = 0; q < parameterCount; ++q) {
                const auto index = static_cast<std::size_t>(q);
                for (const double direction : {1.0, -1.0}) {
                    bool moved = false;
                    for (int repeat = 0; repeat < 4; ++repeat) {
                        Parameters trial = parameters;
                        trial.p[index] += direction * step[index];
                        const double value = cost(trial);
                        // The small margin stops the search from chasing rounding noise, and the
                        // negation rejects a NaN.
                        if (!(value > best + 1e-7))
                            break;
                        best = value;
                        parameters = trial;
                        moved = improved = true;
                    }
                    // If the positive direction helped, the negative one would mostly undo it and
                    // is not tried.
                    if (moved)
                        break;
                }
            }
        }
        for (double &s : step)
            s /= 2;
    }
    return best;
}

} // namespace

// Cofactors divided by the determinant. A map that flattens space, or one with NaN entries, has no
// usable inverse and throws std::runtime_error, not VolumeError.
Affine inverse(const Affine &m)
{
    const double d = determinant(m);
    if (!(std::fabs(d) > 1e-12))
        throw std::runtime_error("singular map");
    Affine r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
    // Undoes the translation: the inverse matrix applied to the offset, negated. It needs the 3 x
    // 3 part finished above.
    for (int row = 0; row < 3; ++row)
        r[row][3] = -(r[row][0] * m[0][3] + r[row][1] * m[1][3] + r[row][2] * m[2][3]);
    return r;
}

// Decodes the embedded template on the first call; call_once makes other threads wait for it. If
// decoding throws, the flag stays unset and the next call tries again. The static is assigned at
// the very end, so it is never seen half filled, and the reference stays valid for the life of the
// program.
const TemplateHead &templateHead()
{
    static TemplateHead head;
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr char magic[] = "MIRTMPL1";
        // Magic (8 bytes), three 32-bit dimensions and twelve 64-bit affine entries: 116 bytes,
        // followed by the zlib stream. The size is tested before the magic is read.
        constexpr std::size_t headerSize = 8 + 3 * 4 + 12 * 8;
        if (kBrainTemplateSize < headerSize || std::memcmp(kBrainTemplateData, magic, 8) != 0)
            throw std::runtime_error("the built-in template head is damaged");
        TemplateHead t;
        for (std::size_t a = 0; a < 3; ++a) {
            std::uint32_t value = 0;
            // Assembled from the highest byte down, so the little-endian data reads correctly on
            // any host: the bytes 91, 0, 0, 0 give 91.
            for (int b = 3; b >= 0; --b)
                value = (value << 8) | kBrainTemplateData[8 + 4 * a + static_cast<std::size_t>(b)];
            t.dims[a] = static_cast<int>(value);
        }
        for (std::size_t e = 0; e < 12; ++e) {
            std::uint64_t bits = 0;
            for (int b = 7; b >= 0; --b)
                bits = (bits << 8) | kBrainTemplateData[20 + 8 * e + static_cast<std::size_t>(b)];
            double value = 0;
            // Copies the bit pattern into the double without breaking the aliasing rules.
            std::memcpy(&value, &bits, sizeof value);
            t.affine[e / 4][e % 4] = value;
        }
        const std::size_t count = static_cast<std::size_t>(t.dims[0]) * static_cast<std::size_t>(t.dims[1]) *
                                  static_cast<std::size_t>(t.dims[2]);
        // One byte per voxel for the head, then one per voxel for the brain.
        std::vector<unsigned char> bytes(2 * count);
        uLongf size = static_cast<uLongf>(bytes.size());
        // The stream has to fill the buffer exactly. Too much data makes uncompress() fail, and
        // too little is caught by the comparison of the sizes.
        if (uncompress(bytes.data(), &size, kBrainTemplateData + headerSize,
                       static_cast<uLong>(kBrainTemplateSize - headerSize)) != Z_OK ||
            size != bytes.size())
            throw std::runtime_error("the built-in template head is damaged");
        // The head stays at 0..255, as samplesOf() expects, while the brain becomes a share of
        // 0..1 per voxel.
        t.head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        t.brain.resize(count);
        double brain = 0;
        for (std::size_t n = 0; n < count; ++n) {
            t.brain[n] = static_cast<float>(bytes[count + n]) / 255.0f;
            brain += t.brain[n];
        }
        // Voxels that are partly brain count partly: shares adding up to 175,000 voxels of 8 mm3
        // would be 1400 cm3.
        t.brainCm3 = brain * std::fabs(determinant(t.affine)) / 1000.0;
        head = std::move(t);
    });
    return head;
}

// Needs a volume with an invertible affine and positive spacing. brainAlone has to match what the
// scan shows, because a brain without its skull would otherwise be stretched towards the
// template's scalp.
HeadRegistration registerToTemplate(const Volume &volume, bool brainAlone)
{
    const TemplateHead &t = templateHead();
    // What the scan is compared with: the template's head, or its brain alone.
    std::vector<float> reference = t.head;
    if (brainAlone) {
        for (std::size_t n = 0; n < reference.size(); ++n)
            reference[n] *= t.brain[n] >= 0.5f ? 1.0f : 0.0f;
    }
    // Full resolution for the fine stage and blocks of two for the stages before it. Both keep the
    // 0..255 scale.
    const Grid template2 = templateGrid(reference, 1);
    const Grid template4 = templateGrid(reference, 2);
    // The brain and 16 mm around it (skull and scalp): where the finest stage looks.
    Grid envelope = templateGrid(t.brain, 2);
    {
        // Dilate by 4 voxels of 4 mm (city block).
        for (int pass = 0; pass < 4; ++pass) {
            // Each pass writes to a copy and reads the previous state. Done in place, a value
            // would spread along the whole row within one pass.
            Grid next = envelope;
            for (int k = 0; k < envelope.dims[2]; ++k)
                for (int j = 0; j < envelope.dims[1]; ++j)
                    for (int i = 0; i < envelope.dims[0]; ++i) {
                        float m = envelope.at(i, j, k);
                        for (const auto &d : {std::array{1, 0, 0}, std::array{-1, 0, 0}, std::array{0, 1, 0},
                                              std::array{0, -1, 0}, std::array{0, 0, 1}, std::array{0, 0, -1}}) {
                            const int a = i + d[0], b = j + d[1], c = k + d[2];
                            if (a >= 0 && b >= 0 && c >= 0 && a < envelope.dims[0] && b < envelope.dims[1] &&
                                c < envelope.dims[2])
                                m = std::max(m, envelope.at(a, b, c));
                        }
                        next.at(i, j, k) = m;
                    }
            envelope = std::move(next);
        }
    }
    // The envelope brought to the fine grid by nearest cell. It takes template2's dims so that
    // samplesOf() can use one index for both.
    Grid envelope2;
    envelope2.allocate(template2.dims);
    envelope2.affine = template2.affine;
    for (int k = 0; k < template2.dims[2]; ++k)
        for (int j = 0; j < template2.dims[1]; ++j)
            for (int i = 0; i < template2.dims[0]; ++i)
                envelope2.at(i, j, k) =
                    envelope.at(std::min(i / 2, envelope.dims[0] - 1), std::min(j / 2, envelope.dims[1] - 1),
                                std::min(k / 2, envelope.dims[2] - 1));

    // One intensity range for both scan grids, so the stages see the same scaling.
    const auto [low, high] = intensityRange(volume);
    const Grid scan4 = averaged(volume, 4, low, high);
    const Grid scan2 = averaged(volume, 2, low, high);

    // A separate copy at 0..1 for otsu(); template4 itself has to stay at 0..255 for the bins.
    Grid templateUnit = template4;
    for (float &v : templateUnit.values)
        v /= 255.0f;
    const Vec3 templateAnchor = headAnchor(templateUnit, otsu(templateUnit));
    const Vec3 scanAnchor = headAnchor(scan4, otsu(scan4));

    // Every second cell along each axis, an eighth of the grid, which keeps the many early
    // evaluations cheap.
    const Samples coarse = samplesOf(template4, nullptr, 2);
    const Samples middle = samplesOf(template4, nullptr, 1);
    const Samples fine = samplesOf(template2, &envelope2.values, 1, true);

    Parameters best;
    // Below what a correlation ratio gives, so the first trial is accepted.
    double bestValue = -1;
    // The head's tilt and height vary most between scans: start from the best of a few.
    for (const double pitch : {-0.35, -0.175, 0.0, 0.175, 0.35}) {
        // Together 5 x 3 x 3 = 45 starts, with tilts up to 0.35 rad, about 20 degrees. The search
        // only climbs uphill from where it begins, so a bad start could end on a wrong peak.
        for (const double dz : {-20.0, 0.0, 20.0}) {
            for (const double dy : {-15.0, 0.0, 15.0}) {
                Parameters trial;
                trial.p[3] = pitch;
                trial.p[2] = dz;
                trial.p[1] = dy;
                const double value = correlationRatio(coarse, scan4, mapOf(trial, templateAnchor, scanAnchor));
                if (value > bestValue) {
                    bestValue = value;
                    best = trial;
                }
            }
        }
    }
    // The returned function holds references to the samples, the scan grid and the anchors, so it
    // may not outlive them; here each is used within this call.
    const auto costOn = [&](const Samples &samples, const Grid &scan) {
        return [&samples, &scan, &templateAnchor, &scanAnchor](const Parameters &p) {
            return correlationRatio(samples, scan, mapOf(p, templateAnchor, scanAnchor));
        };
    };
    const std::array<double, 12> steps{8, 8, 8, 0.1, 0.1, 0.1, 0.08, 0.08, 0.08, 0.08, 0.08, 0.08};
    // Rigid first, then with scales, then with shears. Freeing all twelve at once could let scales
    // and shears make up for a wrong position. Here 8 mm steps shrink to 1 mm, and the
    // 12-parameter stage goes on to 0.5 mm.
    search(best, steps, 6, 1.0 / 8, costOn(coarse, scan4));
    search(best, steps, 9, 1.0 / 8, costOn(coarse, scan4));
    search(best, steps, 12, 1.0 / 16, costOn(middle, scan4));
    // Takes over at 0.5 mm, where the stage before ended, and goes down to 0.125 mm.
    std::array<double, 12> fineSteps = steps;
    for (double &s : fineSteps)
        s /= 16;
    HeadRegistration result;
    search(best, fineSteps, 12, 1.0 / 4, costOn(fine, scan2));
    // The similarity is judged over the whole head, where a scan of another thing differs most.
    result.similarity = costOn(middle, scan4)(best);

    const Affine templateToScanWorld = mapOf(best, templateAnchor, scanAnchor);
    // From the template's world to the scan's voxels, ready for voxel lookups without the scan's
    // affine.
    result.templateToVoxel = compose(inverse(volume.affine), templateToScanWorld);
    // Scan volume per template volume: three log scales of 0.08 give exp(0.24), about 1.27. The
    // absolute value is taken as a volume has no sign.
    result.volumeScale = std::fabs(determinant(templateToScanWorld));

    return result;
}

// Pearson correlation, sign included: positive where the scan is bright in the same places as the
// T1 template, negative when grey and white matter are reversed. The result does not depend on the
// scale or offset of either image's intensities.
double templateBrainCorrelation(const Volume &volume, const HeadRegistration &registration)
{
    const TemplateHead &t = templateHead();
    const Grid template2 = templateGrid(t.head, 1);
    const Grid brain2 = templateGrid(t.brain, 1);
    const auto [low, high] = intensityRange(volume);
    const Grid scan2 = averaged(volume, 2, low, high);
    // Recovers the world-to-world map, since the registration stores it with the scan's inverse
    // affine already applied. This holds for a volume with the affine that was registered, such as
    // a corrected copy.
    const Affine templateToScanWorld = compose(volume.affine, registration.templateToVoxel);
    double correlation = 0;
    // The scan against the template over the template's brain.
    {
        const Affine m = compose(inverse(scan2.affine), compose(templateToScanWorld, template2.affine));
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, count = 0;
        for (int k = 0; k < template2.dims[2]; ++k)
            for (int j = 0; j < template2.dims[1]; ++j)
                for (int i = 0; i < template2.dims[0]; ++i) {
                    // Takes voxels that are at least 90 % brain. The bright-to-dark step at the
                    // brain's edge would otherwise raise the correlation whatever the tissue
                    // contrast is.
                    if (!(brain2.values[static_cast<std::size_t>(
                              (i + 1) * brain2.stride[0] + (j + 1) * brain2.stride[1] + (k + 1) * brain2.stride[2])] >=
                          0.9f))
                        continue;
                    // The template's own array is not padded, hence the plain index here and the
                    // padded one for brain2 above.
                    const double a = t.head[static_cast<std::size_t>(i) +
                                            static_cast<std::size_t>(t.dims[0]) *
                                                (static_cast<std::size_t>(j) +
                                                 static_cast<std::size_t>(t.dims[1]) * static_cast<std::size_t>(k))];
                    const Vec3 v = apply(m, {double(i), double(j), double(k)});
                    const double b = scan2.sample(v[0], v[1], v[2]);
                    sa += a;
                    sb += b;
                    saa += a * a;
                    sbb += b * b;
                    sab += a * b;
                    count += 1;
                }
        // One point or a flat image has no defined correlation and gives 0, which the caller's
        // limit then treats as no match.
        if (count > 1) {
            const double cov = sab - sa * sb / count;
            const double va = saa - sa * sa / count;
            const double vb = sbb - sb * sb / count;
            correlation = va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
        }
    }
    return correlation;
}

// For each scan voxel the template's share of brain at that place, scaled to 0..255 and in the
// volume's order. It inverts the registration, so a singular map throws.
std::vector<std::uint8_t> brainPrior(const Volume &volume, const HeadRegistration &registration)
{
    const TemplateHead &t = templateHead();
    Grid brain = templateGrid(t.brain, 1);
    // Scan voxel to template voxel.
    const Affine m = compose(inverse(brain.affine), inverse(registration.templateToVoxel));
    std::vector<std::uint8_t> prior(volume.values.size(), 0);
    std::size_t n = 0;
    for (int k = 0; k < volume.dims[2]; ++k) {
        for (int j = 0; j < volume.dims[1]; ++j) {
            // The part of the map that is constant along a row is worked out once per row; the
            // inner loop adds the part that depends on i.
            const double bx = m[0][1] * j + m[0][2] * k + m[0][3];
            const double by = m[1][1] * j + m[1][2] * k + m[1][3];
            const double bz = m[2][1] * j + m[2][2] * k + m[2][3];
            for (int i = 0; i < volume.dims[0]; ++i, ++n) {
                // Scan voxels beyond the template's grid get 0, no brain expected.
                const float share = brain.sample(bx + m[0][0] * i, by + m[1][0] * i, bz + m[2][0] * i);
                // Adding 0.5 rounds to the nearest step: a share of 0.5 is 127.5 and becomes 128.
                prior[n] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(share * 255.0f + 0.5f), 0, 255));
            }
        }
    }
    return prior;
}

} // namespace server
