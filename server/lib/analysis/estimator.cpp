/*
 * Turns a T1 scan into tissue labels, refuses scans that cannot be judged, and maps the tissue
 * share to an age and a risk category. findBrain drives the first part: geometry check, segment()
 * on the whole volume, measureBrain(), registration to the template, then either the volume as it
 * is or an extracted, bias-corrected brain that is segmented again. The checks throw VolumeError,
 * so a Brain that is returned has passed them. brainAgeFor() takes the resulting parenchymal
 * fraction and inverts a yearly loss curve, and riskCategory() weighs that age against a test
 * score. The functions keep no state between calls.
 */
#include "estimator.h"

#include "brain_extraction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace server {

// Measured with segment() on ../shared/data/mni152_t1_1mm_brain.nii.gz (the e2e test checks that this volume
// comes out at the reference age).
const double kReferenceParenchymalFraction = 0.8237322088;

namespace {

// Fine enough that a bin is about a thousandth of the masked range; segment() clusters these bins
// instead of the voxels, so an iteration costs the same for a scan of any size.
constexpr int kBins = 1024;

// Takes its own copy because nth_element reorders the values. The rank is truncated, so the result
// is a value that occurs in the data: for four values and a fraction of 0.5 the rank 1.5 becomes
// 1, the second smallest. Empty input gives 0.
double percentile(std::vector<float> values, double fraction)
{
    if (values.empty())
        return 0.0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    float *const first = values.data();
    std::nth_element(first, first + at, first + values.size());
    return first[at];
}

} // namespace

// The labelled voxels alone make up the total, so Background has no influence. With 20 CSF, 50
// grey and 30 white voxels the result is 80 / 100 = 0.8.
double Segmentation::parenchymalFraction() const
{
    const double total = static_cast<double>(csf + grey + white);
    return total > 0 ? static_cast<double>(grey + white) / total : 0.0;
}

// The labels have the volume's size on every return. When nothing can be separated they stay
// Background and the three counts stay 0; findBrain and checkEstimable recognise a blank volume by
// that zero sum.
Segmentation segment(const Volume &volume)
{
    Segmentation result;
    result.labels.assign(volume.values.size(), Background);
    if (volume.values.empty())
        return result;

    // The mask: everything brighter than 5 % of the way from the darkest voxel to the 99th percentile.
    // The per-voxel loops work on raw pointers, so that debug builds check uploads in reasonable time too.
    const float *const values = volume.values.data();
    const std::size_t count = volume.values.size();
    const float lowest = *std::min_element(values, values + count);
    const double high = percentile(volume.values, 0.99);
    // Equal for a constant volume, and also when fewer than about 1 % of the voxels are brighter
    // than the darkest one. Written with a negation so that a NaN ends here too.
    if (!(high > lowest))
        return result;
    // With a darkest voxel of 0 and a 99th percentile of 1000 the threshold is 50.
    const double threshold = lowest + 0.05 * (high - lowest);

    // k-means in one dimension over a histogram of the masked intensities (clipped at the 99th percentile).
    std::array<std::int64_t, kBins> histogram{};
    // Continuing with 50 and 1000, each bin covers 950 / 1024, about 0.93 intensity units.
    const double width = (high - threshold) / kBins;
    std::int64_t *const bins = histogram.data();
    std::int64_t masked = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const double value = values[n];
        if (value > threshold) {
            const int bin = static_cast<int>(((value < high ? value : high) - threshold) / width);
            // A value clipped to high divides out to kBins itself, one past the end, so it is put
            // into the last bin.
            ++bins[bin < 0 ? 0 : bin > kBins - 1 ? kBins - 1 : bin];
            ++masked;
        }
    }
    if (masked == 0 || width <= 0)
        return result;

    // Stands for all voxels of a bin in the clustering; the error is at most half a bin width.
    auto binCentre = [&](int bin) { return threshold + (bin + 0.5) * width; };
    // Start from the 1/6, 3/6 and 5/6 quantiles of the masked intensities.
    std::array<double, 3> centres{};
    {
        std::int64_t seen = 0;
        int next = 0;
        for (int bin = 0; bin < kBins && next < 3; ++bin) {
            seen += histogram[static_cast<std::size_t>(bin)];
            // Integer form of seen / masked >= (2 * next + 1) / 6: with 600 masked voxels the
            // centres are set when 100, 300 and 500 have been passed. It is a loop because one
            // crowded bin can pass several quantiles at once, and then these centres start equal.
            while (next < 3 && seen * 6 >= masked * (2 * next + 1))
                centres[static_cast<std::size_t>(next++)] = binCentre(bin);
        }
    }
    // Lloyd's iteration on the bins: assign each to its nearest centre, then move each centre to
    // its class mean. It usually settles early; the limit bounds the time if it does not.
    for (int iteration = 0; iteration < 100; ++iteration) {
        std::array<double, 3> sums{};
        std::array<std::int64_t, 3> counts{};
        for (int bin = 0; bin < kBins; ++bin) {
            const std::int64_t count = histogram[static_cast<std::size_t>(bin)];
            if (count == 0)
                continue;
            const double value = binCentre(bin);
            std::size_t best = 0;
            for (std::size_t c = 1; c < 3; ++c) {
                // The strict comparison gives a tie to the lower class, so equal centres leave all
                // their bins to the first of them.
                if (std::fabs(value - centres[c]) < std::fabs(value - centres[best]))
                    best = c;
            }
            sums[best] += value * static_cast<double>(count);
            counts[best] += count;
        }
        // A class that received no voxels keeps its old centre; this avoids a division by zero.
        std::array<double, 3> moved = centres;
        for (std::size_t c = 0; c < 3; ++c) {
            if (counts[c] > 0)
                moved[c] = sums[c] / static_cast<double>(counts[c]);
        }
        // The meaning of a class is its rank (darkest is CSF), and the boundaries below need
        // ascending centres.
        std::sort(moved.begin(), moved.end());
        // Exact equality is enough as a test: once no bin changes class, the same sums give the
        // same means bit for bit.
        const bool settled = moved == centres;
        centres = moved;
        if (settled)
            break;
    }

    // Class boundaries halfway between the sorted centres.
    const double csfGrey = (centres[0] + centres[1]) / 2;
    // A voxel brighter than the 99th percentile was clipped in the histogram but is compared here
    // with its own value. No centre lies above that percentile, so such a voxel becomes white
    // matter.
    const double greyWhite = (centres[1] + centres[2]) / 2;
    std::uint8_t *const labels = result.labels.data();
    for (std::size_t n = 0; n < count; ++n) {
        // The same test as for the histogram, so csf + grey + white equals masked.
        const float value = values[n];
        if (!(value > threshold))
            continue;
        if (value < csfGrey) {
            labels[n] = Csf;
            ++result.csf;
        } else if (value < greyWhite) {
            labels[n] = GreyMatter;
            ++result.grey;
        } else {
            labels[n] = WhiteMatter;
            ++result.white;
        }
    }
    return result;
}

namespace {

constexpr int kProfileLayers = 24; // 1 mm layers: 12 mm of rim and 12 mm beneath it
constexpr int kRimLayers = 12;

// The fall of the depth profile beneath its outer layers (see BrainMeasures::rimDrop). Works on the grid padded
// by one voxel on every side, so that neighbours need no bounds checks: the padding is outside. The loops work on
// raw pointers: debug builds check uploads in reasonable time too.
double rimDropOf(const Volume &volume, const Segmentation &segmentation, double whiteMean)
{
    const std::array<int, 3> &dims = volume.dims;
    // Signed, so that the index arithmetic in at() also works for coordinate -1, the padding.
    const std::ptrdiff_t px = dims[0] + 2;
    const std::ptrdiff_t py = dims[1] + 2;
    const std::size_t padded = static_cast<std::size_t>(px * py * (dims[2] + 2));
    // Distance in the padded buffer to the next voxel along i, j and k. The volume and the labels
    // are not padded and are addressed through volume.index() instead.
    const std::array<std::size_t, 3> stride{1, static_cast<std::size_t>(px), static_cast<std::size_t>(px * py)};
    const auto at = [&](int i, int j, int k) {
        return static_cast<std::size_t>((i + 1) + px * ((j + 1) + py * static_cast<std::ptrdiff_t>(k + 1)));
    };
    std::array<int, 3> step{};
    // Voxel edges in whole hundredths of a millimetre: 0.94 mm becomes 94. The lower limit of 1
    // makes every step cost something, and integers keep the distances free of rounding drift.
    for (std::size_t axis = 0; axis < 3; ++axis)
        step[axis] = std::clamp(static_cast<int>(std::lround(volume.spacing[axis] * 100)), 1, 1000);

    // Outside: the padding and the voxels outside the mask that reach it without crossing the mask. The head is
    // the rest: the mask with its enclosed holes.
    enum : std::uint8_t { Head = 0, Open = 1, Outside = 2 };
    // Starting with everything Outside settles the padding, which the loops below do not write.
    std::vector<std::uint8_t> stateBuffer(padded, Outside);
    std::uint8_t *const state = stateBuffer.data();
    const std::uint8_t *const labels = segmentation.labels.data();
    std::vector<std::size_t> pending;
    for (int k = 0; k < dims[2]; ++k) {
        for (int j = 0; j < dims[1]; ++j) {
            const std::size_t row = at(0, j, k);
            const std::uint8_t *source = labels + volume.index(0, j, k);
            // A background voxel on a face of the grid touches the padding, so it is outside at
            // once and seeds the fill.
            const bool faceRow = j == 0 || k == 0 || j + 1 == dims[1] || k + 1 == dims[2];
            for (int i = 0; i < dims[0]; ++i) {
                const std::size_t p = row + static_cast<std::size_t>(i);
                if (source[i] != Background) {
                    state[p] = Head;
                } else if (faceRow || i == 0 || i + 1 == dims[0]) {
                    pending.push_back(p); // stays Outside
                } else {
                    // Undecided: either the fill reaches it, or it is an enclosed hole and counts
                    // as head from then on.
                    state[p] = Open;
                }
            }
        }
    }
    // Flood fill through the six face neighbours with an explicit stack, which cannot exhaust the
    // call stack on a large volume. A voxel is marked before it is pushed, so it is pushed at most
    // once. The padding is never Open and therefore never pushed, which keeps p - offset and p +
    // offset inside the buffer.
    while (!pending.empty()) {
        const std::size_t p = pending.back();
        pending.pop_back();
        for (const std::size_t offset : stride) {
            if (state[p - offset] == Open) {
                state[p - offset] = Outside;
                pending.push_back(p - offset);
            }
            if (state[p + offset] == Open) {
                state[p + offset] = Outside;
                pending.push_back(p + offset);
            }
        }
    }

    // Depth below the head's surface in hundredths of a millimetre (city block), capped past the profile's depth.
    // Two sweeps give the exact city-block distance to the outside; a shortest path to the nearest outside voxel
    // crosses only the head, so this is the depth within the head too. The sweeps run between the first and the
    // last voxel of the grid: the padding around them is outside.
    const int cap = kProfileLayers * 100 + 1;
    // Outside voxels keep depth 0, the source of the distances. The largest stored value is the
    // cap, 2401, which fits 16 bits.
    std::vector<std::uint16_t> depthBuffer(padded, 0);
    std::uint16_t *const depth = depthBuffer.data();
    const std::size_t first = at(0, 0, 0);
    const std::size_t last = at(dims[0] - 1, dims[1] - 1, dims[2] - 1);
    // The forward sweep reads the three neighbours with lower indices, which are final for this
    // sweep already. It finds the paths that come from lower i, j and k; the backward sweep adds
    // the others.
    for (std::size_t p = first; p <= last; ++p) {
        if (state[p] == Outside)
            continue;
        int value = cap;
        for (std::size_t axis = 0; axis < 3; ++axis)
            value = std::min(value, depth[p - stride[axis]] + step[axis]);
        depth[p] = static_cast<std::uint16_t>(value);
    }
    // The test compares before the decrement, so the body runs from last down to first and the
    // unsigned index does not wrap, whatever first is.
    for (std::size_t p = last + 1; p-- > first;) {
        if (state[p] == Outside)
            continue;
        int value = depth[p];
        for (std::size_t axis = 0; axis < 3; ++axis)
            value = std::min(value, depth[p + stride[axis]] + step[axis]);
        depth[p] = static_cast<std::uint16_t>(value);
    }

    std::array<double, kProfileLayers + 1> sums{};
    std::array<std::int64_t, kProfileLayers + 1> counts{};
    for (int k = 0; k < dims[2]; ++k) {
        for (int j = 0; j < dims[1]; ++j) {
            const std::uint16_t *row = depth + at(0, j, k);
            const float *values = volume.values.data() + volume.index(0, j, k);
            for (int i = 0; i < dims[0]; ++i) {
                const int value = row[i];
                // 0 is outside the head; the cap means deeper than the 24 layers that are
                // profiled.
                if (value == 0 || value >= cap)
                    continue;
                // Rounds up: depths 1 to 100 fall in layer 1, 101 in layer 2 and 2400 in layer 24.
                // Layer 0 stays empty, which is why the arrays have one element more.
                const auto layer = static_cast<std::size_t>((value + 99) / 100);
                sums[layer] += values[i];
                ++counts[layer];
            }
        }
    }
    double drop = 0;
    // Compares each rim layer with up to 12 layers beneath it. A rim at 0.90 of the white mean
    // over a layer at 0.50 gives a drop of 0.40, above kMaxRimDrop; a profile that rises all the
    // way inwards leaves 0. Layers without voxels are passed over, as thick slices can leave gaps.
    for (std::size_t outer = 1; outer <= kRimLayers; ++outer) {
        if (counts[outer] == 0)
            continue;
        const double rim = sums[outer] / static_cast<double>(counts[outer]) / whiteMean;
        for (std::size_t inner = outer + 1; inner <= outer + kRimLayers && inner <= kProfileLayers; ++inner) {
            if (counts[inner] > 0)
                drop = std::max(drop, rim - sums[inner] / static_cast<double>(counts[inner]) / whiteMean);
        }
    }
    return drop;
}

// All four numbers are always passed, and printf ignores those the pattern does not use. A pattern
// may hold at most four conversions, each for a double; an integer conversion would be undefined
// behaviour. Text beyond 239 characters is cut.
std::string format(const char *pattern, double a, double b = 0, double c = 0, double d = 0)
{
    char text[240];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

} // namespace

// Expects the segmentation made from this same volume. An empty volume or labels of another size
// give all zeros, and an all-background segmentation leaves them at zero too. The variance needs
// the mean, hence a second pass over the voxels.
BrainMeasures measureBrain(const Volume &volume, const Segmentation &segmentation)
{
    BrainMeasures measures;
    const std::size_t count = volume.values.size();
    if (count == 0 || segmentation.labels.size() != count)
        return measures;
    const float *const values = volume.values.data();
    const std::uint8_t *const labels = segmentation.labels.data();
    std::int64_t masked = 0;
    double sum = 0;
    double whiteSum = 0;
    std::int64_t white = 0;
    for (std::size_t n = 0; n < count; ++n) {
        if (labels[n] == Background)
            continue;
        ++masked;
        sum += values[n];
        if (labels[n] == WhiteMatter) {
            whiteSum += values[n];
            ++white;
        }
    }
    // Voxel count times voxel volume: 1,500,000 voxels of 1 mm3 are 1500 cm3.
    measures.tissueCm3 =
        static_cast<double>(masked) * volume.spacing[0] * volume.spacing[1] * volume.spacing[2] / 1000.0;
    if (masked == 0)
        return measures;

    const double mean = sum / static_cast<double>(masked);
    double variance = 0;
    for (std::size_t n = 0; n < count; ++n) {
        if (labels[n] != Background)
            variance += (values[n] - mean) * (values[n] - mean);
    }
    variance /= static_cast<double>(masked);
    double squaredSteps = 0;
    std::int64_t pairs = 0;
    std::int64_t equal = 0;
    // Goes row by row so that the last voxel of one row is not paired with the first of the next.
    // A pair counts when both voxels are tissue.
    for (std::size_t row = 0; row < count; row += static_cast<std::size_t>(volume.dims[0])) {
        for (std::size_t n = row; n + 1 < row + static_cast<std::size_t>(volume.dims[0]); ++n) {
            if (labels[n] == Background || labels[n + 1] == Background)
                continue;
            const double difference = static_cast<double>(values[n]) - values[n + 1];
            squaredSteps += difference * difference;
            equal += difference == 0;
            ++pairs;
        }
    }
    // With a variance of 100 and a mean squared step of 40 the correlation is 1 - 40 / 200 = 0.8.
    // A mask of constant intensity has no variance and counts as fully correlated; its pairs are
    // then all equal, and that measure shows it.
    if (pairs > 0) {
        // For independent values the mean squared step is twice the variance: correlation 0.
        measures.neighbourCorrelation =
            variance > 0 ? 1 - squaredSteps / static_cast<double>(pairs) / (2 * variance) : 1;
        measures.equalNeighbours = static_cast<double>(equal) / static_cast<double>(pairs);
    }
    // Without a positive white mean the profile cannot be expressed as a share of it, so rimDrop
    // keeps its 0.
    const double whiteMean = white > 0 ? whiteSum / static_cast<double>(white) : 0;
    if (whiteMean > 0)
        measures.rimDrop = rimDropOf(volume, segmentation, whiteMean);
    return measures;
}

namespace {

// The checks that need no segmentation: a 3-D T1 scan's voxel size and a head's extent.
void checkGeometry(const Volume &volume)
{
    const std::array<double, 3> &edge = volume.spacing;
    for (const double value : edge) {
        // The negated range test refuses a NaN edge as well.
        if (!(value >= kMinVoxelEdgeMm && value <= kMaxVoxelEdgeMm))
            throw VolumeError(format("the voxels measure %g x %g x %g mm; the estimate needs a 3-D T1 scan with voxel "
                                     "edges from 0.2 to 3 mm",
                                     edge[0], edge[1], edge[2]));
    }
    // Number of voxels times edge: 60 slices of 1.5 mm cover 90 mm and are refused.
    const std::array<double, 3> extent{volume.dims[0] * edge[0], volume.dims[1] * edge[1], volume.dims[2] * edge[2]};
    if (std::min({extent[0], extent[1], extent[2]}) < kMinExtentMm)
        throw VolumeError(
            format("the volume covers only %g x %g x %g mm; a brain needs at least 100 mm along each axis", extent[0],
                   extent[1], extent[2]));
}

} // namespace

// The order decides which reason the user reads. Noise and label maps are named before the rim and
// volume tests, whose measures mean little for them. The return value is nothing; passing means no
// exception.
void checkEstimable(const Volume &volume, const Segmentation &segmentation)
{
    checkGeometry(volume);
    if (segmentation.csf + segmentation.grey + segmentation.white == 0)
        throw VolumeError("the volume has no contrast (it is blank or constant): no brain to measure");
    const BrainMeasures measures = measureBrain(volume, segmentation);
    // A negative correlation is refused like noise, and the message shows it as 0.00.
    if (measures.neighbourCorrelation < kMinNeighbourCorrelation)
        throw VolumeError(format("neighbouring voxels are unrelated (correlation %.2f, a brain scan has 0.5 or more): "
                                 "the volume is noise, not a brain",
                                 std::max(0.0, measures.neighbourCorrelation)));
    if (measures.equalNeighbours > kMaxEqualNeighbours)
        throw VolumeError(format("%.0f %% of neighbouring voxels have the same value: the volume is a label map or a "
                                 "mask, not a T1-weighted scan",
                                 measures.equalNeighbours * 100));
    if (measures.rimDrop >= kMaxRimDrop)
        throw VolumeError("the brain is wrapped in bright tissue outside a dark layer, as the scalp outside the "
                          "skull: the volume is not brain-extracted (the estimate needs the brain alone)");
    if (measures.tissueCm3 > kMaxBrainCm3)
        throw VolumeError(format("the tissue takes %.0f cm3, more than a brain (at most 2500 cm3): the volume is not "
                                 "brain-extracted (the estimate needs the brain alone)",
                                 measures.tissueCm3));
    if (measures.tissueCm3 < kMinBrainCm3)
        throw VolumeError(
            format("the brain takes %.0f cm3, less than an adult human brain (at least 800 cm3)", measures.tissueCm3));
}

namespace {

// What a registration to the template says of a scan that is no head at all (a phantom, another body part).
void checkHeadLike(const HeadRegistration &registration)
{
    // The volume of the template's brain once fitted to the scan. If the template's were 1400 cm3,
    // a scale of 1.2 would give 1680 and pass, while 1.6 would give 2240 and be refused.
    const double fittedCm3 = templateHead().brainCm3 * registration.volumeScale;
    if (fittedCm3 < kMinExtractedCm3 || fittedCm3 > kMaxExtractedCm3)
        throw VolumeError(format("the volume does not look like a head: the template head fits it only when its brain "
                                 "takes %.0f cm3 (an adult human brain takes %.0f to %.0f cm3)",
                                 fittedCm3, kMinExtractedCm3, kMaxExtractedCm3));
    if (registration.similarity < kMinTemplateSimilarity)
        throw VolumeError(format("the volume does not look like a head or a brain: it matches the template head by "
                                 "%.2f at best (a head scan matches by %.2f or more)",
                                 registration.similarity, kMinTemplateSimilarity));
}

// Both limits are themselves accepted. The message gives the rest of the mask as fluid, since the
// fraction has CSF as its complement.
void checkParenchymalFraction(double bpf)
{
    if (bpf < kMinParenchymalFraction || bpf > kMaxParenchymalFraction)
        throw VolumeError(format("the brain is %.2f tissue and %.2f fluid; an adult brain is %.2f to %.2f tissue", bpf,
                                 1 - bpf, kMinParenchymalFraction, kMaxParenchymalFraction));
}

// The sign picks the message: a negative correlation means reversed contrast, a small positive one
// means that hardly any brain pattern was found. Both are below the limit and refused.
void checkT1Brain(double correlation)
{
    if (correlation < kMinBrainCorrelation)
        throw VolumeError(format(correlation < 0
                                     ? "the tissue contrast is not T1: grey matter is brighter than white matter "
                                       "(correlation with a T1 brain %.2f); the estimate needs a T1-weighted scan"
                                     : "the volume shows no brain where a brain would be (correlation with a T1 "
                                       "brain %.2f, a T1-weighted brain has %.2f or more)",
                                 correlation, kMinBrainCorrelation));
}

} // namespace

Brain findBrain(const Volume &volume, FoundBrain *found)
{
    checkGeometry(volume);
    Brain brain;
    brain.segmentation = segment(volume);
    // Refers to brain.segmentation, which the extraction path overwrites further down. Anything
    // needed about the whole head has to be read before that, as measures is.
    const Segmentation &whole = brain.segmentation;
    if (whole.csf + whole.grey + whole.white == 0)
        throw VolumeError("the volume has no contrast (it is blank or constant): no brain to measure");
    const BrainMeasures measures = measureBrain(volume, whole);
    // checkEstimable repeats these two tests on the same input, so it is certain to throw here and
    // the wording stays in one place.
    if (measures.neighbourCorrelation < kMinNeighbourCorrelation || measures.equalNeighbours > kMaxEqualNeighbours)
        checkEstimable(volume, whole); // refused with the reason
    // Either sign of a head, a dark layer under a bright rim or too much tissue, sends the scan to
    // extraction instead of refusing it.
    const bool alone = measures.rimDrop < kMaxRimDrop && measures.tissueCm3 <= kMaxBrainCm3;
    FoundBrain local;
    // The results are written as they are found, so a caller that passed a struct can still read
    // the earlier ones after a VolumeError.
    FoundBrain &report = found ? *found : local;
    report.alone = alone;
    report.registration = registerToTemplate(volume, alone);
    checkHeadLike(report.registration);
    if (alone) {
        // The brain alone, as uploaded.
        report.brainCorrelation = templateBrainCorrelation(volume, report.registration);
        checkT1Brain(report.brainCorrelation);
        // Tested after the registration, so something that is no brain gets that reason first.
        // checkEstimable throws here: the earlier limits have been passed and the volume limit is
        // the one left.
        if (measures.tissueCm3 < kMinBrainCm3)
            checkEstimable(volume, whole);
        checkParenchymalFraction(whole.parenchymalFraction());
        // The mask is still empty, which is how Brain::extracted() tells this path from the other.
        return brain;
    }
    brain.mask = extractBrain(volume, report.registration);
    brain.bias = estimateBiasField(volume, brain.mask);
    // The correlation has to be taken from flat before it is moved into maskedVolume() below. The
    // registration made on the uncorrected volume is used again for it.
    Volume flat = corrected(volume, brain.bias);
    report.brainCorrelation = templateBrainCorrelation(flat, report.registration);
    checkT1Brain(report.brainCorrelation);
    brain.segmentation = segment(maskedVolume(std::move(flat), brain.mask));
    const Segmentation &inside = brain.segmentation;
    if (inside.csf + inside.grey + inside.white == 0)
        throw VolumeError("the brain could not be extracted: the mask holds no tissue");
    const double voxelCm3 = volume.spacing[0] * volume.spacing[1] * volume.spacing[2] / 1000.0;
    // Counts the mask's voxels, not the labelled ones: dark voxels inside the mask can end as
    // Background in the segmentation but still belong to the brain's volume.
    report.brainCm3 = static_cast<double>(std::count(brain.mask.begin(), brain.mask.end(), std::uint8_t{1})) * voxelCm3;
    if (report.brainCm3 < kMinExtractedCm3 || report.brainCm3 > kMaxExtractedCm3)
        throw VolumeError(format("the brain found takes %.0f cm3; an adult human brain takes %.0f to %.0f cm3",
                                 report.brainCm3, kMinExtractedCm3, kMaxExtractedCm3));
    checkParenchymalFraction(inside.parenchymalFraction());
    return brain;
}

// The floor of 0.10 % holds up to an age of about 41.7. At 45 the loss is 0.15 %, at 70 it is
// 0.0015 + 0.000153 * 25 = 0.53 %.
double yearlyVolumeLoss(double age)
{
    return std::max(0.0010, 0.0015 + 0.000153 * (age - 45.0));
}

namespace {
// log of the BPF at age a relative to the reference: the integral of log(1 - r(t)) from the reference age to a.
double logShrinkTo(double age)
{
    constexpr double step = 0.01;
    double sum = 0;
    // Below the reference age the integral runs backwards. The logarithm is negative, so the sum
    // is positive there: a younger brain is larger than the reference.
    const double direction = age >= kReferenceAge ? 1.0 : -1.0;
    for (double t = kReferenceAge; direction * (age - t) > 1e-12; t += direction * step) {
        // The last step is cut to end at the requested age. The rate is taken in the middle of the
        // span, which is exact for a straight line up to the curvature of the logarithm.
        const double span = std::min(step, std::fabs(age - t));
        sum += direction * span * std::log(1.0 - yearlyVolumeLoss(t + direction * span / 2));
    }
    return sum;
}
} // namespace

// Inverts logShrinkTo, which falls steadily with age. The reference fraction gives a target of 0
// and age 25; a fraction of 0.80 gives about -0.029 and an age near 49.5.
double brainAgeFor(double bpf)
{
    constexpr double youngest = 18.0;
    constexpr double oldest = 100.0;
    // Also catches NaN and keeps the logarithm below defined.
    if (!(bpf > 0))
        return oldest;
    const double target = std::log(bpf / kReferenceParenchymalFraction);
    // Reached from a fraction of about 0.8295 upwards. The two range tests also guarantee that the
    // bisection starts with the target between its ends.
    if (target >= logShrinkTo(youngest))
        return youngest;
    if (target <= logShrinkTo(oldest))
        return oldest;
    double low = youngest;
    double high = oldest;
    for (int n = 0; n < 60; ++n) {
        const double middle = (low + high) / 2;
        // A value above the target means less shrinkage than measured, so the age sought is
        // higher. Sixty halvings of 82 years leave an interval far smaller than the 0.1 year kept.
        if (logShrinkTo(middle) > target)
            low = middle;
        else
            high = middle;
    }
    return std::round((low + high) / 2 * 10) / 10;
}

// The score decides first; the ages are compared when it is 27 or more. They can raise the
// category but not lower it.
std::optional<std::string> riskCategory(std::optional<int> mmse, double brainAge, int actualAge)
{
    if (!mmse)
        return std::nullopt;
    if (*mmse <= 23)
        return std::string(kRiskAd);
    if (*mmse <= 26)
        return std::string(kRiskMci);
    // The limit is inclusive: with an actual age of 61 a brain age of 71.0 gives MCI and 70.9
    // gives CN.
    if (brainAge - actualAge >= 10.0)
        return std::string(kRiskMci);
    return std::string(kRiskCn);
}

} // namespace server
