/*
 * Recasts targets as centred ranks or signs, with a weight of 1 or 0 per row. When sample weights
 * leave rows out, the counted targets are packed together, transformed on their own and scattered
 * back in the same order; otherwise the whole vector is transformed directly.
 */
#include "helpers/target_transforms.h"

#include <algorithm>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/sort.h"

namespace ornavex {

namespace {

std::vector<double> centred_ranks(std::span<const double> t) {
    const std::size_t n = t.size();
    const std::vector<std::size_t> order = argsort_stable(t, SortOrder::Ascending);
    std::vector<double> ranks(n, 0.0);
    std::size_t a = 0;
    while (a < n) {
        // Closeness is measured from the run's first value, not between neighbours, so a chain of
        // tiny steps cannot stretch one tie indefinitely.
        std::size_t e = a;
        while (e + 1 < n && std::fabs(t[order[e + 1]] - t[order[a]]) < kSignZeroBand) ++e;
        // The mean of 1-based ranks a + 1 to e + 1. Targets 5, 2, 5 get ranks 2.5, 1, 2.5, and
        // after subtracting the centre 2 they become 0.5, -1, 0.5.
        const double rank = static_cast<double>(a + e) / 2 + 1;
        for (std::size_t k = a; k <= e; ++k) ranks[order[k]] = rank;
        a = e + 1;
    }
    const double centre = static_cast<double>(n + 1) / 2;
    for (double& r : ranks) r -= centre;
    return ranks;
}

std::vector<double> signs(std::span<const double> t) {
    std::vector<double> out(t.size(), 0.0);
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] > kSignZeroBand) {
            out[i] = 1.0;
        } else if (t[i] < -kSignZeroBand) {
            out[i] = -1.0;
        }
    }
    return out;
}

std::vector<double> transformed(std::span<const double> t, TargetTransform transform) {
    return transform == TargetTransform::CentredRanks ? centred_ranks(t) : signs(t);
}

}  // namespace

std::optional<TransformedTargets> transform_targets(std::span<const double> targets, TargetTransform transform,
                                                    std::span<const double> sample_weights) {
    if (targets.empty()) return std::nullopt;
    const std::size_t n = targets.size();
    internal_check(sample_weights.empty() || sample_weights.size() == n,
                   "sample weights of another length than the targets");
    // True for an empty span as well, so past the return below sample_weights has an entry for
    // each row.
    const bool all_weigh = std::all_of(sample_weights.begin(), sample_weights.end(), row_weighs);
    if (all_weigh) return TransformedTargets{transformed(targets, transform), std::vector<double>(n, 1.0)};
    std::vector<double> kept;
    for (std::size_t i = 0; i < n; ++i) {
        if (row_weighs(sample_weights[i])) kept.push_back(targets[i]);
    }
    // If no row counts, this is empty and the result is all zeros, not nullopt.
    const std::vector<double> kept_out = transformed(kept, transform);
    TransformedTargets out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        if (!row_weighs(sample_weights[i])) continue;
        // k advances on the same test that filled kept, which pairs each output with its own row.
        out.targets[i] = kept_out[k++];
        out.weights[i] = 1.0;
    }
    return out;
}

}  // namespace ornavex
