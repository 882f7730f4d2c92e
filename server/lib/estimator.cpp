/*
 * Sorts the voxels of a volume into background, CSF, grey and white matter by brightness alone,
 * then turns tissue fractions into ages. Segmentation puts a threshold under the brain, clusters
 * the brighter voxels into three classes through a histogram, and counts each class. The age
 * estimate inverts a curve that adds up yearly volume loss from a reference age, so the loss
 * formula and the reference fraction together fix the result.
 */
#include "estimator.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace server {

// Measured with segment() on ../shared/data/mni152_t1_1mm_brain.nii.gz (the e2e test checks that this volume
// comes out at the reference age).
const double kReferenceParenchymalFraction = 0.8237322088;

namespace {

constexpr int kBins = 1024;

// Takes its own copy because nth_element reorders the values. The rank is cut down to a whole
// index: 200 values at 0.99 give 197.01, so index 197.
double percentile(std::vector<float> values, double fraction)
{
    if (values.empty())
        return 0.0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

} // namespace

double Segmentation::parenchymalFraction() const
{
    // With 20 CSF, 50 grey and 30 white voxels this is 0.8. Without tissue it is 0, which
    // brainAgeFor maps to its oldest age.
    const double total = static_cast<double>(csf + grey + white);
    return total > 0 ? static_cast<double>(grey + white) / total : 0.0;
}

Segmentation segment(const Volume &volume)
{
    Segmentation result;
    result.labels.assign(volume.values.size(), Background);
    if (volume.values.empty())
        return result;

    // The mask: everything brighter than 5 % of the way from the darkest voxel to the 99th percentile.
    const float lowest = *std::min_element(volume.values.begin(), volume.values.end());
    const double high = percentile(volume.values, 0.99);
    // A volume of one single brightness has no range to split and stays all background.
    if (!(high > lowest))
        return result;
    const double threshold = lowest + 0.05 * (high - lowest);

    // k-means in one dimension over a histogram of the masked intensities (clipped at the 99th percentile).
    std::array<std::int64_t, kBins> histogram{};
    const double width = (high - threshold) / kBins;
    auto binOf = [&](float value) {
        // Clipping before the cast puts brighter voxels into the last bin and keeps the position
        // within the range of an int.
        const double position = (std::min<double>(value, high) - threshold) / width;
        return std::clamp(static_cast<int>(position), 0, kBins - 1);
    };
    std::int64_t masked = 0;
    for (const float value : volume.values) {
        if (value > threshold) {
            ++histogram[static_cast<std::size_t>(binOf(value))];
            ++masked;
        }
    }
    if (masked == 0 || width <= 0)
        return result;

    auto binCentre = [&](int bin) { return threshold + (bin + 0.5) * width; };
    // Start from the 1/6, 3/6 and 5/6 quantiles of the masked intensities.
    std::array<double, 3> centres{};
    {
        std::int64_t seen = 0;
        int next = 0;
        for (int bin = 0; bin < kBins && next < 3; ++bin) {
            seen += histogram[static_cast<std::size_t>(bin)];
            // Whole-number form of the quantile test: with 60 masked voxels the centres fall where
            // the count reaches 10, 30 and 50. One crowded bin can pass several of these, hence a
            // loop.
            while (next < 3 && seen * 6 >= masked * (2 * next + 1))
                centres[static_cast<std::size_t>(next++)] = binCentre(bin);
        }
    }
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
                if (std::fabs(value - centres[c]) < std::fabs(value - centres[best]))
                    best = c;
            }
            sums[best] += value * static_cast<double>(count);
            counts[best] += count;
        }
        std::array<double, 3> moved = centres;
        for (std::size_t c = 0; c < 3; ++c) {
            // A class that attracted no bin keeps its centre, which avoids dividing by zero.
            if (counts[c] > 0)
                moved[c] = sums[c] / static_cast<double>(counts[c]);
        }
        // The order gives the classes their meaning, darkest first as CSF. Exact equality works as
        // the stop test because an unchanged assignment repeats the same sums.
        std::sort(moved.begin(), moved.end());
        const bool settled = moved == centres;
        centres = moved;
        if (settled)
            break;
    }

    // Class boundaries halfway between the sorted centres.
    const double csfGrey = (centres[0] + centres[1]) / 2;
    const double greyWhite = (centres[1] + centres[2]) / 2;
    for (std::size_t n = 0; n < volume.values.size(); ++n) {
        const float value = volume.values[n];
        if (!(value > threshold))
            continue;
        if (value < csfGrey) {
            result.labels[n] = Csf;
            ++result.csf;
        } else if (value < greyWhite) {
            result.labels[n] = GreyMatter;
            ++result.grey;
        } else {
            result.labels[n] = WhiteMatter;
            ++result.white;
        }
    }
    return result;
}

double yearlyVolumeLoss(double age)
{
    // The floor holds up to about age 41.7; at 65 the loss is 0.00456 a year.
    return std::max(0.0010, 0.0015 + 0.000153 * (age - 45.0));
}

namespace {
// log of the BPF at age a relative to the reference: the integral of log(1 - r(t)) from the reference age to a.
double logShrinkTo(double age)
{
    constexpr double step = 0.01;
    double sum = 0;
    // Below the reference age the walk goes backwards and the sum turns positive, since younger
    // brains have lost less.
    const double direction = age >= kReferenceAge ? 1.0 : -1.0;
    for (double t = kReferenceAge; direction * (age - t) > 1e-12; t += direction * step) {
        // The last step is shortened to end exactly at the age asked for, and each step uses the
        // loss at its middle.
        const double span = std::min(step, std::fabs(age - t));
        sum += direction * span * std::log(1.0 - yearlyVolumeLoss(t + direction * span / 2));
    }
    return sum;
}
} // namespace

double brainAgeFor(double bpf)
{
    constexpr double youngest = 18.0;
    constexpr double oldest = 100.0;
    if (!(bpf > 0))
        return oldest;
    // The curve falls steadily with age, so the target has one matching age, found by bisection;
    // targets beyond either end take that end's age.
    const double target = std::log(bpf / kReferenceParenchymalFraction);
    if (target >= logShrinkTo(youngest))
        return youngest;
    if (target <= logShrinkTo(oldest))
        return oldest;
    double low = youngest;
    double high = oldest;
    for (int n = 0; n < 60; ++n) {
        const double middle = (low + high) / 2;
        if (logShrinkTo(middle) > target)
            low = middle;
        else
            high = middle;
    }
    return std::round((low + high) / 2 * 10) / 10;
}

std::optional<std::string> riskCategory(std::optional<int> mmse, double brainAge, int actualAge)
{
    if (!mmse)
        return std::nullopt;
    // The score decides first: 23 or less gives AD whatever the age gap. The gap matters from 27
    // up, where a brain age of 70.0 against 60 gives MCI and 69.9 gives CN.
    if (*mmse <= 23)
        return std::string(kRiskAd);
    if (*mmse <= 26)
        return std::string(kRiskMci);
    if (brainAge - actualAge >= 10.0)
        return std::string(kRiskMci);
    return std::string(kRiskCn);
}

} // namespace server
