// The stops for a fit whose margins are not numbers: extreme but finite inputs (a huge learning
// rate, class weight or sample weight scale) can overflow the base score, the weight sums or the
// margins of a round, and every tree after that is NaN.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace ornavex {

// Whether every value is finite; a parallel scan in fixed chunks.
bool all_finite(std::span<const double> values);

// Throws a ValueError naming sample_weight when its sum overflows: every hessian sum of a root,
// and the weighted label mean, would be infinite.
void refuse_overflowing_weight_sum(const std::optional<std::vector<double>>& weights);

// Where a fit's start margins come from, as its refusal names them.
enum class StartMargins { InitScore, EvalInitScore, BaseScore, VerticalPrior };

// Throws a ValueError naming where the margins come from, the first entry that is not finite and
// what to change, when one is not.
void refuse_non_finite_start(std::span<const double> margins, StartMargins source);

// Throws a ValueError naming the round and the settings that can cause it when the margins
// hold an infinite or NaN value, or, for "poisson" (`exponential_link`), a margin whose mean
// exp(margin) is infinite. The fit's record is a copy, so the caller's model stays as it was.
void stop_if_margins_not_finite(std::span<const double> margins, std::size_t round, bool exponential_link = false);

}  // namespace ornavex
