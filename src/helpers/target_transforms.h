// Target vectors recast for the boosting loop: centred ranks or signs, each row weighing 1.
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <vector>

namespace ornavex {

struct TransformedTargets {
    std::vector<double> targets;
    std::vector<double> weights;  // 1.0 per row, 0.0 per row of no sample weight
};

enum class TargetTransform { CentredRanks, Signs };

// Targets within this of zero take the sign 0, and ranks this close tie.
inline constexpr double kSignZeroBand = 1e-12;

// Centred ranks: average 1-based rank (values within 1e-12 of a run's first value tie) minus
// (n + 1) / 2, NaN targets ranked last, each in a run of its own. Signs: 1, -1, or 0 within
// 1e-12 of zero (and for NaN). None for no targets.
// With `sample_weights` (none, or as many as the targets), a row whose weight is not above 0 takes target
// 0 and weight 0 and the others are ranked among themselves, n their count: a row the loss does
// not weigh must not shift the search's targets or weigh in it.
std::optional<TransformedTargets> transform_targets(std::span<const double> targets, TargetTransform transform,
                                                    std::span<const double> sample_weights = {});

// Whether a sample weight counts a row at all: finite and above 0, as the gradients weigh it.
inline bool row_weighs(double weight) { return std::isfinite(weight) && weight > 0.0; }

}  // namespace ornavex
