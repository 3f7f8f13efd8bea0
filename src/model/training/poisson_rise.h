// The bound on how far one "poisson" tree may raise its leaves' rows: never past their labels.
#pragma once

#include <cstdint>
#include <span>

#include "model/model.h"
#include "model/training/boosting_state.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The gradients and hessians (sample weights included) a tree's leaf values were fitted to, and
// the rows they were fitted on.
struct LeafGradients {
    std::span<const double> gradients;
    std::span<const double> hessians;
    std::span<const uint32_t> rows;
};

// Whether bound_poisson_rises changes the model's trees: in a "poisson" fit only.
bool rises_bounded(const OrnavexModel& model);

// A "poisson" row's hessian is its weighted mean mu (floored) and h - g its weighted label, so a
// leaf's Newton value -G / (H + lambda) is about r - 1 for r = 1 - G / H, its labels over its
// means, where the step that lands the means on the labels is ln r: the Newton step grows
// linearly in r and, even after the learning rate, can carry the rows far past their labels. For
// a "poisson" fit, each leaf of `tree` with r > 1 whose outputs at `step` raise
// sum(h * exp(step * output)) over its listed rows above H - G is brought back onto it: a leaf
// holding one value takes ln r / step, a leaf with a lookup or linear terms has every output
// scaled by the largest factor in [0, 1] that keeps the sum within H - G. Every other leaf (a
// leaf with r <= 1 rises only by a pull toward its earlier values), and fits of any other task,
// are left bit for bit as they were. Each set of `sets` bounds the tree in turn, as it stands
// after the sets before it.
void bound_poisson_rises(const OrnavexModel& model, const BoostingFit& fit, std::span<const LeafGradients> sets,
                         double step, DecisionTree& tree);

}  // namespace ornavex
