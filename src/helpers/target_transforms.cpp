#include "helpers/target_transforms.h"

#include <cmath>

#include "helpers/sort.h"

namespace ornavex {

namespace {

std::vector<double> centred_ranks(std::span<const double> t) {
    const std::size_t n = t.size();
    const std::vector<std::size_t> order = argsort_stable(t, SortOrder::Ascending);
    std::vector<double> ranks(n, 0.0);
    std::size_t a = 0;
    while (a < n) {
        std::size_t e = a;
        while (e + 1 < n && std::fabs(t[order[e + 1]] - t[order[a]]) < kSignZeroBand) ++e;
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

}  // namespace

std::optional<TransformedTargets> transform_targets(std::span<const double> targets, TargetTransform transform) {
    if (targets.empty()) return std::nullopt;
    std::vector<double> out = transform == TargetTransform::CentredRanks ? centred_ranks(targets) : signs(targets);
    return TransformedTargets{std::move(out), std::vector<double>(targets.size(), 1.0)};
}

}  // namespace ornavex
