// Target vectors recast for the boosting loop: centred ranks or signs, each row weighing 1.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace ornavex {

struct TransformedTargets {
    std::vector<double> targets;
    std::vector<double> weights;  // 1.0 per row
};

enum class TargetTransform { CentredRanks, Signs };

// Targets within this of zero take the sign 0, and ranks this close tie.
inline constexpr double kSignZeroBand = 1e-12;

// Centred ranks: average 1-based rank (values within 1e-12 of a run's first value tie) minus
// (n + 1) / 2, NaN targets ranked last, each in a run of its own. Signs: 1, -1, or 0 within
// 1e-12 of zero (and for NaN). None for no targets.
std::optional<TransformedTargets> transform_targets(std::span<const double> targets, TargetTransform transform);

}  // namespace ornavex
