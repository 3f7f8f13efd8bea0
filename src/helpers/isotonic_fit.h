// The weighted least-squares fit of a sequence by a non-decreasing one: runs of values that
// fall are pooled into their weighted mean, left to right, until the means rise.
#pragma once

#include <span>
#include <vector>

namespace ornavex {

// The non-decreasing sequence closest to `values` in the `weights`-weighted squared distance
// (weights as long as the values, at or above 0; a pool of zero total weight takes its plain
// mean). Every pool's mean is summed left to right, so the result is exact and repeatable, and
// an already non-decreasing input comes back unchanged. A NaN value pools with nothing.
std::vector<double> nondecreasing_fit(std::span<const double> values, std::span<const double> weights);

}  // namespace ornavex
