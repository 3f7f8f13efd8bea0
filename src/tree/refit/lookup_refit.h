// Refitting the category-mode lookup leaves of one tree from a chosen row set.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Every node with a category-mode lookup (numeric-mode lookups and nodes without one are left
// alone): with n > 0 rows and H > 0 its value becomes -G / (H + lambda + lambda / sqrt(n)),
// else it keeps its value v. The table is rebuilt with K = its old size: every entry starts
// at v, and an entry whose rows (by their lookup codes; rows with a missing code, a code
// outside the lookup matrix or a cell past the table are skipped) fill it (Hb > 0 and
// Hb >= min_hessian: lookup_cell_filled) gets (smooth * v - Hb * Gb / (Hb + lambda)) /
// (Hb + smooth) when smooth > 0, else -Gb / (Hb + lambda); the others are marked as holding v.
// The default becomes v and n_coarse_bins 0; features and strides stay.
// A row beyond the gradients or hessians is an internal failure.
void refit_lookup_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                         std::span<const double> hessians, double lambda, double smooth, double min_hessian,
                         std::span<const uint32_t> rows);

// Every leaf reached by 2+ of the listed rows takes the table of its best lookup column over
// those rows (find_best_cat_lookup_feature, a positive gain of its smoothed cells on rows it was
// not fitted to), built around its value by build_cat_lookup; other nodes keep what they had.
void fit_leaf_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                      std::span<const double> hessians, double lambda, double gamma, double min_child_weight,
                      double smooth, std::span<const uint32_t> rows);

}  // namespace ornavex
