/*
 * Picks the values at given ranks from a span that is only read. One shared histogram of counts
 * and extremes serves all fractions, then each fraction walks the counts to its bin and gathers
 * that bin's members. Counting and gathering must use the same binOf, or the rank within a bin
 * would not fit its members.
 */
#include "quantiles.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace server {

std::vector<double> quantiles(std::span<const float> values, const std::vector<double> &fractions)
{
    std::vector<double> result(fractions.size(), 0.0);
    if (values.empty())
        return result;
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    const double low = *lowest;
    const double high = *highest;
    // Equal values leave no range to divide, and the scale below would divide by zero.
    if (!(high > low)) {
        std::fill(result.begin(), result.end(), low);
        return result;
    }

    // Bins of equal width over [low, high]; the bin of a value never decreases as the value grows.
    constexpr std::size_t kBins = std::size_t{1} << 16;
    const double scale = static_cast<double>(kBins) / (high - low);
    const auto binOf = [low, scale](float value) {
        // The highest value can land on kBins, one past the end, so it is pulled into the last
        // bin.
        return std::min(kBins - 1, static_cast<std::size_t>((static_cast<double>(value) - low) * scale));
    };
    std::vector<std::size_t> counts(kBins, 0);
    std::vector<float> binLowest(kBins, std::numeric_limits<float>::max());
    std::vector<float> binHighest(kBins, std::numeric_limits<float>::lowest());
    for (const float value : values) {
        const std::size_t bin = binOf(value);
        ++counts[bin];
        binLowest[bin] = std::min(binLowest[bin], value);
        binHighest[bin] = std::max(binHighest[bin], value);
    }

    std::vector<float> members;
    for (std::size_t f = 0; f < fractions.size(); ++f) {
        // With 5 values, 0.5 gives rank 2 and 0.99 gives 3.96, cut to 3.
        const auto rank =
            static_cast<std::size_t>(std::clamp(fractions[f], 0.0, 1.0) * static_cast<double>(values.size() - 1));
        std::size_t bin = 0;
        std::size_t before = 0;
        // The counts sum to n and rank is at most n - 1, so the walk ends inside the table.
        while (before + counts[bin] <= rank)
            before += counts[bin++];
        if (binLowest[bin] == binHighest[bin]) { // one value fills the bin (the background's zeros, say)
            result[f] = binLowest[bin];
            continue;
        }
        members.clear();
        members.reserve(counts[bin]);
        for (const float value : values) {
            if (binOf(value) == bin)
                members.push_back(value);
        }
        const auto at = members.begin() + static_cast<std::ptrdiff_t>(rank - before);
        std::nth_element(members.begin(), at, members.end());
        result[f] = *at;
    }
    return result;
}

} // namespace server
