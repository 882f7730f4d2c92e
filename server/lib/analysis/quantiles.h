#pragma once

#include <span>
#include <vector>

namespace server {

// For each fraction, the value of rank floor(fraction * (n - 1)) among the n values: exactly the element that
// sorting them would put there (0 when there are none). Two passes over the values build a histogram that narrows
// each rank to one bin; only that bin's values are then ordered, so a volume is neither copied nor sorted. The
// values must be finite, as a loaded volume's are.
std::vector<double> quantiles(std::span<const float> values, const std::vector<double> &fractions);

} // namespace server
