// Scaling, shrinking, smoothing and capping the outputs of one fitted tree in place. A leaf's
// outputs are its value, its lookup (entries and default) and its slots of the leaf linear
// terms; the feature lists of the terms never change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Multiplies every output of the tree by `factor`: values (internal nodes included), ramp,
// leaf-pair and quadratic slopes, and each present lookup's table and default value.
void scale_tree_outputs(DecisionTree& tree, double factor);

// The factor in [0, 1] that, multiplying the tree's values, lowers most the second-order loss of
// the rows 0 .. n - 1, n the gradients' count: the sum of g v + h v^2 / 2, v the value of the
// row's leaf; 0 when every positive factor raises it, 1 when no row's leaf value has curvature.
// Sums run per leaf in row order; rows take their leaves from `leaf_cache` as training_row_leaves does.
double descent_scale(const DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                     std::span<const double> hessians, std::span<const uint32_t> leaf_cache = {});

// v kept within [-max_delta_step, max_delta_step] when max_delta_step is positive.
double within_step_limit(double v, double max_delta_step);

// The bound cap_newton_decrement keeps a node's value within, cap / sqrt(H + lambda) with H its
// node_h_sum (0 past its end); 0 (none) when cap <= 0 or H + lambda <= 1e-12.
double newton_decrement_bound(const DecisionTree& tree, std::size_t node, double lambda, double cap);

// The bounds a stored tree's outputs keep: max_delta_step's `limit` (at the caller's scale) and
// newton_decrement_cap's `cap` with its lambda; 0: none.
struct OutputBounds {
    double limit = 0.0;
    double cap = 0.0;
    double cap_lambda = 0.0;
};

// The bound on a node's output: the tighter of the limit and newton_decrement_bound; 0: none.
inline double node_output_bound(const DecisionTree& tree, std::size_t node, OutputBounds b) {
    if (!(b.cap > 0.0)) return b.limit;
    const double bound = newton_decrement_bound(tree, node, b.cap_lambda, b.cap);
    if (!(b.limit > 0.0)) return bound;
    return bound > 0.0 ? std::min(b.limit, bound) : b.limit;
}

// clamp_tree_outputs for one node; a node outside the tree is left alone.
void clamp_node_outputs(DecisionTree& tree, const BinnedData& binned, std::size_t node, double bound);

// Bounds every output of the tree to [-bound, bound]: a node's value, and its lookup's entries
// and default, are clamped; a node with linear terms is scaled as a whole (value and slots) so
// that its value plus terms stays within the bound at every bin code its features can take
// (the exact extreme of the ramp and distinct-feature pair terms, a triangle bound on the rest).
// No effect when bound <= 0.
void clamp_tree_outputs(DecisionTree& tree, const BinnedData& binned, double bound);

// The largest |output| any node of the tree can give, as clamp_tree_outputs measures it: its
// value, its lookup's entries and default, and its value plus linear terms at every bin code.
double largest_tree_output(const DecisionTree& tree, const BinnedData& binned);

// Shrinks each leaf with n = node_count > 0 rows toward zero by n / (n + pseudo_count), unless
// that factor is at least 0.999999: its value, lookup table and default, and its ramp,
// leaf-pair and quadratic slots. No effect when pseudo_count <= 0 or the tree has no nodes.
void shrink_leaves_by_count(DecisionTree& tree, double pseudo_count);

// Walking down from `start_node` (callers pass the root and its value), each node moves from
// its value v toward its parent's new value p: to p + (v - p) * d with
// d = n / (strength / (min(12, s) + 1) + n), n its row count and s = |v - p| * sqrt(max(H, n / 4))
// (H its hessian sum floored at 0); d = 0 for a node without rows and d = 1 for the root. A leaf's
// lookup entries and default move with its value (new + (e - v) * d) and its linear slots are
// multiplied by d. A start node outside the values does nothing.
void shrink_toward_parent(DecisionTree& tree, uint32_t start_node, double parent_value, double strength);

// Per leaf reached by at least 2 listed rows, with mean m and variance var of per_row over them:
// value *= f^exponent, f = min(1, m^2 / (var / n + m^2)) (1 when that denominator is at most
// 1e-30). Only values change. No effect when exponent <= 0; a row beyond per_row is an internal
// failure.
void shrink_leaves_by_snr(DecisionTree& tree, const BinnedData& binned, std::span<const double> per_row,
                          std::span<const uint32_t> rows, double exponent);

// Pulls each pair of sibling leaves toward each other by x / 2 of their difference, both from
// the old values, and their ramp, leaf-pair and quadratic slots alike where both blocks exist;
// lookups stay. No effect when x <= 0 or the tree has no values.
void smooth_sibling_leaves(DecisionTree& tree, double x);

// Bounds every node (internal ones too) with H + lambda > 1e-12, H its node_h_sum (0 past the
// list), to |value| <= cap / sqrt(H + lambda), scaling its lookup and linear slots with its
// value. No effect when cap <= 0 or the tree has no values or no node_h_sum entries.
void cap_newton_decrement(DecisionTree& tree, double lambda, double cap);

// The largest factor the tree's values can all be multiplied by while every node that
// cap_newton_decrement bounds stays within cap / sqrt(H + lambda); +infinity when no nonzero
// value is bounded.
double largest_newton_scale(const DecisionTree& tree, double lambda, double cap);

// Routes rows 0 .. n_rows - 1 and multiplies each reached leaf's value and linear slots (not its
// lookup) by (|s| / c)^gamma, c its rows and s their net gradient sign (0 and NaN count 0).
// Fewer gradients than rows is an internal failure.
void scale_leaves_by_sign_agreement(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                                    std::size_t n_rows, double gamma);

}  // namespace ornavex
