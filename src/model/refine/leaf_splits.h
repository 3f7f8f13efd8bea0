// One more level of splits on finished trees: every leaf with enough rows is split by the
// ordinary split search on its own rows, and the single-output loop's passes that drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"
#include "model/refine/refine_terms.h"
#include "tree/binned_data.h"
#include "tree/grow/tree_build_params.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Splits every leaf of `tree` that holds at least 2 rows in `leaf_rows` (one row list per node;
// nodes beyond the list have none) and hessian mass at least max(min_hessian, 1e-10), when the
// best split's gain is finite and positive. The children are appended in candidate order and get
// ridge-damped Newton values -G / (lambda / sqrt(max(n, 1)) + H + lambda); the split leaf keeps
// its value, loses its lookup. `gain_unit` is the search's. Routes no row of a leaf took follow
// the side its rows weigh more in by `routes`. Returns the number of leaves split.
std::size_t add_leaf_splits(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                            std::span<const double> hessians, RouteWeighing routes, double lambda, double min_hessian,
                            double cat_smooth, double gain_unit, std::span<const std::vector<uint32_t>> leaf_rows);

// add_leaf_splits with every leaf's rows (leaves[r] the leaf of training row r), the model's
// `lambda_reg`, `min_child_weight` and `cat_smooth`, and the loss's gain unit over all
// rows. The gradients are those at the ensemble's margins, the tree included, and the split
// takes a tree's step: each new child holds its parent's value plus `share` (the tree's share of
// its round) times its Newton value, within `max_delta_step`, and a tree that split takes the
// Newton-decrement cap a new tree takes. `routes` as add_leaf_splits takes them.
std::size_t split_leaves_on_rows(const OrnavexModel& model, DecisionTree& tree, const BinnedData& binned,
                                 std::span<const uint32_t> leaves, std::span<const double> gradients,
                                 std::span<const double> hessians, RouteWeighing routes, double share);

// The single-output loop's `n_leaf_splits` passes over the trained ensemble: each pass extends
// every tree in order on the gradients of the ensemble from the fit's starting margins `start`
// (weighted as prediction weights trees), keeping a tree's split only when it
// lowers the fit's own training loss (sample weights `weights`), then runs one refinement pass;
// the passes stop after one that changes nothing or gains too little (pass_gain_worth_another),
// and the host may stop them between trees. Each tree's step is its share of its round
// (`round_shares`, see round_share_of).
void run_leaf_split_passes(OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                           std::optional<std::span<const double>> weights, std::span<const double> start,
                           std::span<const double> round_shares = {}, LinearTerms linear = LinearTerms::AsSet);

}  // namespace ornavex
