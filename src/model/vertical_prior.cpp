/*
 * Evaluates a fitted prior for one row by finding each value's slot and adding that slot's effect
 * to the base value.
 */
#include "model/vertical_prior.h"

#include <algorithm>
#include <cmath>

#include "tree/binning/bin_codes.h"

namespace ornavex {

std::size_t prior_bin(std::span<const double> edges, double v) {
    // With edges 1, 2 and 4, the value 2 gets slot 1, 5 gets slot 3 and NaN gets slot 4.
    return std::isfinite(v) ? lower_bound_position(edges, v) : edges.size() + 1;
}

double vertical_prior_value(const VerticalPrior& prior, std::span<const double> row) {
    double v = prior.mean;
    const std::size_t n = std::min({prior.edges.size(), prior.effects.size(), row.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double>& effects = prior.effects[i];
        if (effects.size() < 2) continue;
        const std::size_t slot = prior_bin(prior.edges[i], row[i]);
        if (slot < effects.size()) v = v + effects[slot];
    }
    return v;
}

}  // namespace ornavex
