// Positive-part James-Stein shrinkage of a new tree's leaf values, from the gradient and
// hessian sums of the rows it was grown on.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Node sums G, H count a row once per listing; a node's Newton value is -G / (H + lambda) when
// H > 0, else 0. The noise s2 is the squared residual g - (G_l / H_l) h of every row whose leaf
// has H_l > 0 over their hessian sum, kept in [0.02, 2] when `non_regression`, else at least
// 1e-12.
//
// Flat (`by_levels` false): with k >= 4 leaves of H > 0, each of them moves to
// f * value + (1 - f) * m, m the pooled Newton value and f = max(0, 1 - (k - 3) s2 / B), B the
// weighted spread of the leaf Newton values around m. Level-wise: each leaf of H > 0 is rebuilt
// as the root's Newton value plus the parent-to-child Newton increments along its path, each
// increment shrunk by the factor of its depth group; groups gather depths from depth 1 until
// they hold more than 5 increments (or the deepest depth), and a group of K >= 3 increments
// with weighted square sum S has factor max(0, 1 - (K - 2) s2 / S), else 1. Trees with no rows,
// fewer than 4 nodes (level-wise) or fewer than 4 leaves with rows (flat) are left alone;
// internal nodes, leaves without rows, lookups and linear terms never change.
void stein_refit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                        std::span<const double> hessians, double lambda, std::span<const uint32_t> rows,
                        bool non_regression, bool by_levels);

}  // namespace ornavex
