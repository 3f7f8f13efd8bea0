// Re-estimating the leaf values of one tree from a chosen row set and per-row gradients and
// hessians: the plain Newton refit and its robust forms. Only `values`, `node_h_sum` and
// `node_count` of leaves change (of split nodes too where a function says so); a node without
// usable rows keeps all three, and lookups and linear terms are never touched. Rows are taken
// in list order; a row beyond the gradients or hessians is an internal failure.
//
// Shared terms: the ridge for c counted rows is max(10 / c, 1) * lambda, and with
// blend_count > 0 the new value v becomes m * v + (1 - m) * current, m = c / (blend_count + c).
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The ridge for `count` counted rows.
double leaf_ridge(double lambda, double count);

// -S(G) / (H + ridge for `count`), S the soft threshold by `l1_penalty` when it is > 0.
double plain_leaf_value(double g_sum, double h_sum, double count, double lambda, double l1_penalty);

// Each leaf with H > 0 over its rows gets -S(G) / (H + ridge), S the soft threshold by
// `l1_penalty` when it is > 0, blended by its row count n; node_h_sum := H, node_count := n.
// Rows take their leaves from `leaf_cache` as leaves_of_rows does.
void refit_leaf_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                       std::span<const double> hessians, double lambda, double blend_count, double l1_penalty,
                       std::span<const uint32_t> rows, std::span<const uint32_t> leaf_cache = {});

// Every split node with H > 0 over the listed rows beneath it takes the value refit_leaf_values
// gives a leaf of those sums, node_h_sum := H, node_count := n; leaves are left alone. After a
// refit from other gradients than the search's, the inner nodes then speak the leaves' units.
void refit_split_node_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                             std::span<const double> hessians, double lambda, double l1_penalty,
                             std::span<const uint32_t> rows, std::span<const uint32_t> leaf_cache = {});

// Every node's value as the growers set it, from the listed rows below it at other gradients:
// node_value(G, H, n) over its rows (a split node's sums its children's), node_h_sum := H.
// `leaves` holds the leaf of every row; counts and internal structure are left alone.
void set_grown_node_values(DecisionTree& tree, std::span<const uint32_t> leaves, std::span<const double> gradients,
                           std::span<const double> hessians, double lambda, double l1_penalty,
                           std::span<const uint32_t> rows);

// Every leaf that `rows` reach takes the grower's own value of its sums over them, node_value
// with `lambda` and `l1_reg`, and node_h_sum := H, node_count := n; other nodes keep theirs. Sums
// run in list order; rows take their leaves from `leaf_cache` as leaves_of_rows does. The values
// a grower would give the tree's leaves from these gradients.
void reestimate_grown_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                             std::span<const double> hessians, double lambda, double l1_reg,
                             std::span<const uint32_t> rows, std::span<const uint32_t> leaf_cache = {});

// The regularised Newton step of each leaf with H > 0 over its rows from the value from[leaf] that
// the gradients were taken at: -S(G + ridge * from) / (H + ridge), a step toward the minimiser of
// the leaf's loss plus its ridge; every other node gets 0. node_h_sum := H, node_count := n.
void newton_leaf_steps(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                       std::span<const double> hessians, double lambda, double l1_penalty,
                       std::span<const double> from, std::span<const uint32_t> rows);

// How a leaf's (gradient, hessian) pairs become its value, chosen once per call by the first
// rule that holds: `leaf_mad_clip` > 0 clips the Newton targets to a band around their
// weighted median; `leaf_median` or `leaf_median_blend` > 0 blends the median target with
// the mean (weight 1 for `leaf_median`, else min(1, blend)); a negative kappa is the plain
// refit without L1; a positive kappa moves the mean toward the median as it strays;
// `leaf_trim_pct` > 0 drops the largest |g| from 10 rows on; otherwise the plain refit without
// L1. Every estimated leaf gets node_count := its row count, whatever the mode counted.
void refit_leaf_values_robust(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                              std::span<const double> hessians, double lambda, double blend_count,
                              double leaf_trim_pct, double leaf_median_blend, double leaf_mad_clip,
                              double leaf_adaptive_blend_kappa, std::span<const uint32_t> rows, bool leaf_median);

}  // namespace ornavex
