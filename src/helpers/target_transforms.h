// Target vectors recast for the boosting loop: centred ranks or signs, each row weighing 1.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ornavex {

struct TransformedTargets {
    std::vector<double> targets;
    std::vector<double> weights;  // 1.0 per row
};

// "rank": average 1-based rank (values within 1e-12 of a run's first value tie) minus
// (n + 1) / 2, NaN targets ranked last, each in a run of its own. "sign": 1, -1, or 0 within
// 1e-12 of zero (and for NaN). None for no targets or any other mode text.
std::optional<TransformedTargets> transform_targets(std::span<const double> targets, std::string_view mode);

}  // namespace ornavex
