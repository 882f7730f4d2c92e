/*
 * Turns a registered head scan into a brain mask, evens out the scan's intensity field and stores
 * the result in a compact file. extractBrain() thresholds the template prior and lets
 * keepOnePiece() clean it. estimateBiasField() fits a cubic polynomial to the logarithm of the
 * intensities inside a mask, and corrected() divides that field out; both rely on the term order
 * of kPowers and on scaled() positions, so stored coefficients depend on them too.
 * writeKeptBrain() and readKeptBrain() must agree on the order of the fields, and the reader
 * checks each value before it is used.
 */
#include "brain_extraction.h"

#include "private_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace server {

namespace {

// Keeps the largest 6-connected piece of the mask and fills the holes it encloses.
void keepOnePiece(std::vector<std::uint8_t> &mask, const std::array<int, 3> &dims)
{
    // Index distance to the next voxel along x, y and z: x runs fastest, so a 10 x 20 x 30 grid
    // gives 1, 10 and 200.
    const std::array<std::ptrdiff_t, 3> stride{1, dims[0], static_cast<std::ptrdiff_t>(dims[0]) * dims[1]};
    // Calls visit for the up to six voxels sharing a face with n. The bounds tests keep a step at
    // the end of a row from landing in the next row.
    const auto neighbours = [&](std::size_t n, auto &&visit) {
        const auto i = static_cast<std::ptrdiff_t>(n) % stride[1];
        const auto j = static_cast<std::ptrdiff_t>(n) / stride[1] % dims[1];
        const auto k = static_cast<std::ptrdiff_t>(n) / stride[2];
        if (i > 0)
            visit(n - 1);
        if (i + 1 < dims[0])
            visit(n + 1);
        if (j > 0)
            visit(n - static_cast<std::size_t>(stride[1]));
        if (j + 1 < dims[1])
            visit(n + static_cast<std::size_t>(stride[1]));
        if (k > 0)
            visit(n - static_cast<std::size_t>(stride[2]));
        if (k + 1 < dims[2])
            visit(n + static_cast<std::size_t>(stride[2]));
    };
    // Label the pieces (2, 3, ...) and find the largest.
    std::vector<std::uint32_t> piece(mask.size(), 0);
    // An explicit stack instead of recursion, since a piece can hold millions of voxels. Each
    // flood leaves it empty, so the outside pass below can use it again.
    std::vector<std::size_t> pending;
    std::uint32_t next = 0;
    std::uint32_t largest = 0;
    std::size_t largestSize = 0;
    for (std::size_t n = 0; n < mask.size(); ++n) {
        if (!mask[n] || piece[n])
            continue;
        // Numbers start at 1, so 0 in piece means background or not yet reached.
        ++next;
        std::size_t size = 0;
        piece[n] = next;
        pending.push_back(n);
        while (!pending.empty()) {
            const std::size_t p = pending.back();
            pending.pop_back();
            ++size;
            neighbours(p, [&](std::size_t q) {
                if (mask[q] && !piece[q]) {
                    // Marked when pushed, not when popped, so that a voxel enters the stack only
                    // once.
                    piece[q] = next;
                    pending.push_back(q);
                }
            });
        }
        // Of two pieces of equal size the one met first in voxel order stays.
        if (size > largestSize) {
            largestSize = size;
            largest = next;
        }
    }
    // Outside: what reaches the grid's faces without crossing the piece.
    std::vector<std::uint8_t> outside(mask.size(), 0);
    for (std::size_t n = 0; n < mask.size(); ++n) {
        const auto i = static_cast<std::ptrdiff_t>(n) % stride[1];
        const auto j = static_cast<std::ptrdiff_t>(n) / stride[1] % dims[1];
        const auto k = static_cast<std::ptrdiff_t>(n) / stride[2];
        const bool face = i == 0 || j == 0 || k == 0 || i + 1 == dims[0] || j + 1 == dims[1] || k + 1 == dims[2];
        // Smaller pieces count as passable here, so those the flood reaches are dropped together
        // with the background.
        if (face && piece[n] != largest) {
            outside[n] = 1;
            pending.push_back(n);
        }
    }
    while (!pending.empty()) {
        const std::size_t p = pending.back();
        pending.pop_back();
        neighbours(p, [&](std::size_t q) {
            if (!outside[q] && piece[q] != largest) {
                outside[q] = 1;
                pending.push_back(q);
            }
        });
    }
    // What the flood did not reach is the piece itself and its enclosed holes, including any small
    // piece inside a hole. For an empty mask largest stays 0, nothing is marked outside, and this
    // test keeps the result empty.
    for (std::size_t n = 0; n < mask.size(); ++n)
        mask[n] = largest != 0 && !outside[n];
}

} // namespace

namespace {

// The 20 monomials x^a y^b z^c with a + b + c <= 3, in a fixed order.
constexpr std::array<std::array<int, 3>, kBiasTerms> kPowers{
    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
     {3, 0, 0}, {0, 3, 0}, {0, 0, 3}, {2, 1, 0}, {2, 0, 1}, {1, 2, 0}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {1, 1, 1}}};

// Maps a voxel index to -1..1: in a row of 181 voxels, 0 gives -1, 90 gives 0 and 180 gives 1. A
// grid one voxel thick gives 0, which avoids dividing by zero.
double scaled(int index, int size)
{
    return size > 1 ? 2.0 * index / (size - 1) - 1.0 : 0.0;
}

// Fills out in the order of kPowers: the entry {2, 1, 0} becomes x * x * y. The powers are
// tabulated once, so each term costs two multiplications.
void monomials(double x, double y, double z, std::array<double, kBiasTerms> &out)
{
    const std::array<double, 4> px{1, x, x * x, x * x * x};
    const std::array<double, 4> py{1, y, y * y, y * y * y};
    const std::array<double, 4> pz{1, z, z * z, z * z * z};
    for (std::size_t t = 0; t < kBiasTerms; ++t)
        out[t] = px[static_cast<std::size_t>(kPowers[t][0])] * py[static_cast<std::size_t>(kPowers[t][1])] *
                 pz[static_cast<std::size_t>(kPowers[t][2])];
}

// Solves the symmetric positive system a x = b by Gaussian elimination with partial pivoting; false if singular.
bool solve(std::array<std::array<double, kBiasTerms>, kBiasTerms> a, std::array<double, kBiasTerms> b,
           std::array<double, kBiasTerms> &x)
{
    constexpr std::size_t n = kBiasTerms;
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < n; ++r) {
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                pivot = r;
        }
        // Written as a negated comparison so that a NaN pivot also counts as singular. The matrix
        // and right side are copies and x is not written yet, so a failure leaves the caller's
        // data as it was.
        if (!(std::fabs(a[pivot][c]) > 1e-12))
            return false;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double f = a[r][c] / a[c][c];
            // Columns left of c are already eliminated, so the row update can start at c.
            for (std::size_t k = c; k < n; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    // Back substitution from the last row up: each x[c] needs only the later ones, already solved.
    // The decrement inside the condition lets the unsigned counter reach 0 without wrapping in the
    // body.
    for (std::size_t c = n; c-- > 0;) {
        double sum = b[c];
        for (std::size_t k = c + 1; k < n; ++k)
            sum -= a[c][k] * x[k];
        x[c] = sum / a[c][c];
    }
    return true;
}

} // namespace

// Alternates two steps: sort the field-free intensities into three classes, then fit the field by
// least squares to what the classes do not explain. Working in logarithms turns the multiplicative
// field into a sum, which makes the fit linear. A mask of the wrong size or too few samples gives
// an empty field, which corrected() takes as no change.
BiasField estimateBiasField(const Volume &volume, const std::vector<std::uint8_t> &mask)
{
    BiasField field;
    if (mask.size() != volume.values.size())
        return field;
    // About 60,000 voxels of the brain, on a regular lattice: plenty for 20 coefficients.
    std::int64_t inside = 0;
    for (const std::uint8_t m : mask)
        inside += m != 0;
    // The cast rounds down, so the lattice is rather too fine than too coarse: 1,500,000 voxels
    // give a cube root of 2.92, hence step 2 and about 187,500 samples. Small masks use each
    // voxel.
    const int step = std::max(1, static_cast<int>(std::cbrt(static_cast<double>(inside) / 60000.0)));
    struct Sample {
        std::array<double, kBiasTerms> basis;
        double logValue;
    };
    std::vector<Sample> samples;
    for (int k = 0; k < volume.dims[2]; k += step) {
        for (int j = 0; j < volume.dims[1]; j += step) {
            for (int i = 0; i < volume.dims[0]; i += step) {
                const std::size_t n = volume.index(i, j, k);
                // The logarithm needs a positive value; the negated test skips NaN too.
                if (!mask[n] || !(volume.values[n] > 0))
                    continue;
                Sample sample{};
                monomials(scaled(i, volume.dims[0]), scaled(j, volume.dims[1]), scaled(k, volume.dims[2]),
                          sample.basis);
                sample.logValue = std::log(static_cast<double>(volume.values[n]));
                samples.push_back(sample);
            }
        }
    }
    if (samples.size() < 1000)
        return field;

    std::array<double, kBiasTerms> coefficients{};
    std::vector<double> value(samples.size());
    // The coefficients start at zero, so the first round classifies the plain logarithms.
    for (int iteration = 0; iteration < 8; ++iteration) {
        // The intensities without the field so far, in three classes (CSF, grey, white) by k-means.
        for (std::size_t s = 0; s < samples.size(); ++s) {
            double f = 0;
            for (std::size_t t = 0; t < kBiasTerms; ++t)
                f += coefficients[t] * samples[s].basis[t];
            value[s] = samples[s].logValue - f;
        }
        std::vector<double> sorted = value;
        std::array<double, 3> centre{};
        for (std::size_t c = 0; c < 3; ++c) {
            // Starts the centres at the 1/6, 3/6 and 5/6 quantiles: of 60,000 samples, those
            // ranked 10,000, 30,000 and 50,000. They therefore begin in ascending order, with
            // class 0 the darkest.
            const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * (2 * c + 1) / 6);
            std::nth_element(sorted.begin(), at, sorted.end());
            centre[c] = *at;
        }
        std::vector<std::uint8_t> label(samples.size());
        std::array<double, 3> spread{};
        for (int round = 0; round < 10; ++round) {
            std::array<double, 3> sum{};
            std::array<double, 3> squares{};
            std::array<double, 3> count{};
            for (std::size_t s = 0; s < samples.size(); ++s) {
                std::size_t best = 0;
                for (std::size_t c = 1; c < 3; ++c) {
                    if (std::fabs(value[s] - centre[c]) < std::fabs(value[s] - centre[best]))
                        best = c;
                }
                label[s] = static_cast<std::uint8_t>(best);
                sum[best] += value[s];
                squares[best] += value[s] * value[s];
                count[best] += 1;
            }
            for (std::size_t c = 0; c < 3; ++c) {
                // A class that drew no samples keeps its former centre and spread instead of
                // dividing by zero.
                if (count[c] > 0) {
                    centre[c] = sum[c] / count[c];
                    // Rounding can make the variance of a very narrow class slightly negative,
                    // hence the floor of 0 before the root.
                    spread[c] = std::sqrt(std::max(0.0, squares[c] / count[c] - centre[c] * centre[c]));
                }
            }
        }
        // The field is what is left of grey and white matter once each class's own intensity is taken away;
        // voxels far from their class's intensity (vessels, partial volumes) do not count.
        std::array<std::array<double, kBiasTerms>, kBiasTerms> normal{};
        std::array<double, kBiasTerms> right{};
        for (std::size_t s = 0; s < samples.size(); ++s) {
            const std::size_t c = label[s];
            // Class 0, the darkest, is left out of the fit; of the other two, samples up to two
            // standard deviations from the centre count.
            if (c == 0 || std::fabs(value[s] - centre[c]) > 2 * spread[c])
                continue;
            // Taken from the original logarithm, not from value, so each round fits the whole
            // field anew rather than a correction to the last one.
            const double residual = samples[s].logValue - centre[c];
            const auto &basis = samples[s].basis;
            for (std::size_t a = 0; a < kBiasTerms; ++a) {
                right[a] += basis[a] * residual;
                // Only the upper triangle is summed, as the matrix is symmetric; the loop after
                // this one mirrors it for solve().
                for (std::size_t b = a; b < kBiasTerms; ++b)
                    normal[a][b] += basis[a] * basis[b];
            }
        }
        for (std::size_t a = 0; a < kBiasTerms; ++a) {
            for (std::size_t b = 0; b < a; ++b)
                normal[a][b] = normal[b][a];
        }
        std::array<double, kBiasTerms> next{};
        // A singular system ends the fit with the coefficients of the round before. In the first
        // round these are all zero, a field of 1 everywhere.
        if (!solve(normal, right, next))
            break;
        coefficients = next;
    }
    // The field averages 1 over the brain: the brain's intensities keep their scale.
    double mean = 0;
    for (const Sample &sample : samples) {
        for (std::size_t t = 0; t < kBiasTerms; ++t)
            mean += coefficients[t] * sample.basis[t];
    }
    // Term 0 is the constant, so taking the mean off it brings the sampled logarithm to an average
    // of 0, that is, a geometric mean of 1 for the field.
    coefficients[0] -= mean / static_cast<double>(samples.size());
    field.coefficients.assign(coefficients.begin(), coefficients.end());
    return field;
}

Volume corrected(Volume volume, const BiasField &field)
{
    if (field.coefficients.size() != kBiasTerms)
        return volume;
    std::array<double, kBiasTerms> basis{};
    // Counts along with the three loops, which must therefore keep x innermost to match the order
    // of the values.
    std::size_t n = 0;
    for (int k = 0; k < volume.dims[2]; ++k) {
        for (int j = 0; j < volume.dims[1]; ++j) {
            // Along a row the field's logarithm is a cubic in x.
            std::array<double, 4> cubic{};
            const double y = scaled(j, volume.dims[1]);
            const double z = scaled(k, volume.dims[2]);
            monomials(1, y, z, basis);
            for (std::size_t t = 0; t < kBiasTerms; ++t)
                cubic[static_cast<std::size_t>(kPowers[t][0])] +=
                    field.coefficients[t] * basis[t]; // basis at x = 1 is the y-z part alone
            for (int i = 0; i < volume.dims[0]; ++i, ++n) {
                const double x = scaled(i, volume.dims[0]);
                // Horner's form: three multiplications per voxel instead of all 20 terms.
                const double f = cubic[0] + x * (cubic[1] + x * (cubic[2] + x * cubic[3]));
                // Multiplying by exp(-f) divides by the field: at f = 0.1 a value of 1000 becomes
                // about 905.
                volume.values[n] = static_cast<float>(volume.values[n] * std::exp(-f));
            }
        }
    }
    return volume;
}

std::vector<std::uint8_t> extractBrain(const Volume &volume, const HeadRegistration &registration)
{
    const std::vector<std::uint8_t> prior = brainPrior(volume, registration);
    std::vector<std::uint8_t> mask(prior.size(), 0);
    // 128 is half of the byte range, so a voxel is kept where the prior reaches about one half.
    for (std::size_t n = 0; n < prior.size(); ++n)
        mask[n] = prior[n] >= 128;
    keepOnePiece(mask, volume.dims);
    return mask;
}
Volume maskedVolume(Volume volume, const std::vector<std::uint8_t> &mask)
{
    if (volume.values.empty() || mask.size() != volume.values.size())
        return volume;
    // Searched over the whole volume before anything is overwritten; it may be negative, so 0
    // would not always serve as background.
    const float lowest = *std::min_element(volume.values.begin(), volume.values.end());
    float *const values = volume.values.data();
    for (std::size_t n = 0; n < mask.size(); ++n) {
        if (!mask[n])
            values[n] = lowest;
    }
    return volume;
}

namespace {

// The first form kept no bias field; the second keeps its coefficients after the counts.
constexpr char kBrainMagic[] = "MIRBRAIN";
// Both marks are eight characters long, and readKeptBrain() relies on that when it compares and
// skips them with one length.
constexpr char kBrainMagicWithField[] = "MIRBRAI2";

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. Small numbers such as short runs take a single byte.
void putNumber(std::string &out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Reads what putNumber() wrote and moves at past it. Answers false when the input ends inside a
// number or a tenth byte still announces another.
bool getNumber(const std::string &in, std::size_t &at, std::uint64_t &value)
{
    value = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

} // namespace

void writeKeptBrain(const std::filesystem::path &file, const KeptBrain &brain)
{
    std::string bytes(kBrainMagicWithField);
    for (const int d : brain.dims)
        putNumber(bytes, static_cast<std::uint64_t>(d));
    for (const std::int64_t count : brain.tissue)
        putNumber(bytes, static_cast<std::uint64_t>(count));
    putNumber(bytes, brain.bias.coefficients.size());
    for (const double coefficient : brain.bias.coefficients) {
        // The bit pattern is stored instead of a decimal text, so the coefficient comes back
        // exactly.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &coefficient, sizeof bits);
        putNumber(bytes, bits);
    }
    putNumber(bytes, brain.mask.empty() ? 0 : 1);
    if (!brain.mask.empty()) {
        // Alternating runs, outside first.
        std::uint8_t current = 0;
        std::uint64_t run = 0;
        for (const std::uint8_t value : brain.mask) {
            // Voxels 0 0 1 1 1 0 are written as 2, 3, 1. A mask that begins inside starts with a
            // run of 0, which keeps the meaning of odd and even runs fixed.
            if ((value != 0) != (current != 0)) {
                putNumber(bytes, run);
                current = value != 0;
                run = 0;
            }
            ++run;
        }
        // The last run has no change of value after it to trigger its writing.
        putNumber(bytes, run);
    }
    replacePrivateFile(file, bytes);
}

std::optional<KeptBrain> readKeptBrain(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string magic(kBrainMagic);
    const auto broken = [] { return VolumeError("the record's brain file is damaged"); };
    // A file shorter than the mark compares unequal to both and is refused as damaged.
    const bool withField = bytes.compare(0, magic.size(), kBrainMagicWithField) == 0;
    if (!withField && bytes.compare(0, magic.size(), magic) != 0)
        throw broken();
    std::size_t at = magic.size();
    KeptBrain brain;
    std::uint64_t total = 1;
    for (int &d : brain.dims) {
        std::uint64_t value = 0;
        // With each side at most 2^20 the product is at most 2^60, so total cannot overflow.
        if (!getNumber(bytes, at, value) || value == 0 || value > 1u << 20)
            throw broken();
        d = static_cast<int>(value);
        total *= value;
    }
    for (std::int64_t &count : brain.tissue) {
        std::uint64_t value = 0;
        if (!getNumber(bytes, at, value) || value > total)
            throw broken();
        count = static_cast<std::int64_t>(value);
    }
    if (withField) {
        std::uint64_t terms = 0;
        // Only 0 or 20 terms pass, the two sizes that corrected() handles as no field and as a
        // full one.
        if (!getNumber(bytes, at, terms) || (terms != 0 && terms != kBiasTerms))
            throw broken();
        for (std::uint64_t t = 0; t < terms; ++t) {
            std::uint64_t bits = 0;
            double coefficient = 0;
            if (!getNumber(bytes, at, bits))
                throw broken();
            std::memcpy(&coefficient, &bits, sizeof coefficient);
            if (!std::isfinite(coefficient) || std::fabs(coefficient) > 20)
                throw broken();
            brain.bias.coefficients.push_back(coefficient);
        }
    }
    std::uint64_t masked = 0;
    // The size is limited before the mask is allocated from it.
    if (!getNumber(bytes, at, masked) || masked > 1 || total > std::uint64_t{1} << 34)
        throw broken();
    if (!masked) {
        if (at != bytes.size())
            throw broken();
        return brain;
    }
    brain.mask.assign(static_cast<std::size_t>(total), 0);
    std::uint64_t filled = 0;
    std::uint8_t current = 0;
    while (at < bytes.size()) {
        std::uint64_t run = 0;
        // filled never exceeds total, so the subtraction cannot wrap, and a run that passes stays
        // within the mask.
        if (!getNumber(bytes, at, run) || run > total - filled)
            throw broken();
        if (current)
            std::fill_n(brain.mask.begin() + static_cast<std::ptrdiff_t>(filled), run, std::uint8_t{1});
        filled += run;
        // Flips after a run of 0 too, which is how a mask that begins inside is read back.
        current = !current;
    }
    // The runs must cover the grid exactly; a file cut off between two runs is caught here.
    if (filled != total)
        throw broken();
    return brain;
}

// Any non-zero value counts as inside, and with unequal sizes only the common beginning is
// compared. Masks of 3 and 5 voxels that share 2 give 2 * 2 / 8 = 0.5.
double dice(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b)
{
    std::int64_t both = 0;
    std::int64_t inA = 0;
    std::int64_t inB = 0;
    for (std::size_t n = 0; n < std::min(a.size(), b.size()); ++n) {
        inA += a[n] != 0;
        inB += b[n] != 0;
        both += a[n] != 0 && b[n] != 0;
    }
    return inA + inB > 0 ? 2.0 * static_cast<double>(both) / static_cast<double>(inA + inB) : 1.0;
}

} // namespace server
