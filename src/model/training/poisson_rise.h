// The bound on how far one "poisson" tree may raise its leaves' rows: never past their labels.
#pragma once

#include <cstdint>
#include <span>

#include "model/model.h"
#include "model/training/boosting_state.h"
#include "tree/decision_tree.h"

namespace ornavex {

// For a "poisson" fit, each leaf of `tree` whose outputs, added at `step` to `margins`, raise the
// weighted mean sum(w * mu) of its listed rows (mu = exp(margin), capped as the gradients cap it)
// above both its value before and the labels' sum(w * y) is brought back: a leaf holding one value
// takes the step that lands the mean on the labels' (ln(sum y / sum mu) / step), or 0 when the
// labels' mean lies below the rows' already; a leaf with a lookup or linear terms has every output
// scaled by the largest factor in [0, 1] that keeps the mean within the larger of the two. Other
// leaves, and fits of any other task, are left bit for bit as they were.
void bound_poisson_rises(const OrnavexModel& model, const BoostingFit& fit, std::span<const double> margins,
                         std::span<const uint32_t> rows, double step, DecisionTree& tree);

}  // namespace ornavex
