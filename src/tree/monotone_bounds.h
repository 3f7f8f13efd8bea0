// The bounds that make a tree monotone in its constrained features. A threshold split on a
// feature of sign s > 0 bounds its left subtree above and its right subtree below by the
// midpoint of its two children's values (the other way round for s < 0); a split on any other
// feature hands its node's bounds to both children. Every node's value (and a leaf's lookup)
// lies within its bounds, so raising a constrained feature's present value never moves a row
// to a leaf of lower (s > 0) or higher (s < 0) output. Only the sign of an entry counts.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "tree/decision_tree.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Whether any entry constrains its feature.
bool any_monotone_sign(std::span<const int8_t> signs);

// Whether the entry of `feature` constrains it (a feature beyond the list is free).
bool constrains_feature(std::span<const int8_t> signs, uint64_t feature);

// x moved into the bounds; a NaN x counts as 0 within finite bounds and stays NaN without any.
double clip_to_bounds(double x, ValueBounds bounds);

// Whether two child values, each clipped into the node's bounds first, follow the sign: the
// right one at least the left one for sign > 0, at most for sign < 0; any pair for sign 0.
bool values_follow_sign(int8_t sign, double left_value, double right_value, ValueBounds bounds);

// The bounds of a split's two children, left then right, given its node's bounds, the sign that
// binds the split and the children's values (each clipped into the node's bounds first); a
// split of sign 0 hands the node's bounds to both, and so does a signed split a child of which
// has a value beyond the step limit `limit` (the clip after the limit's clamp orders such a
// split's subtrees, keeping them where they are in order already).
std::pair<ValueBounds, ValueBounds> constrained_child_bounds(ValueBounds node, int8_t sign, double left_value,
                                                             double right_value, ValueBounds limit = {});

// The sign that binds node `node`'s split: the entry of its feature for a numeric threshold
// split, 0 for a leaf and every other kind of split.
int8_t split_monotone_sign(const DecisionTree& tree, std::size_t node, std::span<const int8_t> signs);

// Whether some split of the tree binds a sign (split_monotone_sign is not 0).
bool splits_a_signed_feature(const DecisionTree& tree, std::span<const int8_t> signs);

// The same for a split candidate about to be written into a node.
int8_t candidate_monotone_sign(const SplitCandidate& candidate, std::span<const int8_t> signs);

// Refits each block of signed splits (a subtree rooted at a signed split with no other kind of
// split beneath): the signs order its leaves in a chain (the lower side of each split first),
// the leaves take the non-decreasing fit of their values along it weighted by `weights` (one
// per node), and its inner nodes their values clipped into their own leaves' range. Every
// signed split of such a block then has its lower subtree wholly below its upper one, which the
// clip below keeps as it is. Nothing changes when no sign is set.
void fit_signed_blocks_in_order(DecisionTree& tree, std::span<const double> weights, std::span<const int8_t> signs);

// Bounds a tree whose values were refitted from other gradients than its split search saw, as a
// grower bounds the tree it grows: top-down, each node's value is clipped into its bounds, and a
// signed split cuts them at the midpoint of its children's values when these follow its sign.
// Children out of order are pooled: the cut is the value the leaves that fall across it take
// together (the lower side's above it, the upper side's below it, each clipped into the node's
// bounds), their mean weighted by their hessian sums plus the ridge `lambda` gives their row
// counts, as their refit weighed them; the node's own value when a side has no leaf of weight.
// Every node's value must be in one unit (its rows' Newton value), node_h_sum and node_count
// those of the same rows; children in order, one of whose values lies beyond the step limit
// `limit` (in the same unit), hand their node's bounds on (constrained_child_bounds). Nothing
// changes when no sign is set.
void bound_refit_tree(DecisionTree& tree, std::span<const int8_t> signs, double lambda, ValueBounds limit = {});

// Restores the order clip_tree_to_monotone_bounds keeps, by lowering outputs only: bottom-up,
// each signed split caps every output of its lower subtree (values, lookup entries and
// defaults) at the lowest output of its upper one, and every inner node's value is then clipped
// into its subtree's leaf outputs. A bound that only lowers leaves (the "poisson" rise bound)
// holds on afterwards, and the clip then keeps every value. Nothing changes when no sign is set.
void lower_into_monotone_order(DecisionTree& tree, std::span<const int8_t> signs);

// The order a bound that draws moves toward 0 broke, restored the way that keeps the bound: a
// tree that raises its rows as a whole (its root's value at least 0) is lowered into order, one
// that lowers them raised into it, as the mirrored tree would be lowered.
void restore_order_toward_zero(DecisionTree& tree, std::span<const int8_t> signs);

// Where a signed split whose subtrees' values overlap against its sign cuts its node's bounds:
// at its children's midpoint, or at the point of the overlap nearest 0, so that every value the
// cut moves moves toward 0 and stops there at the latest (a step that only does less than its
// leaves asked for).
enum class OverlapCut : uint8_t { ChildrenMidpoint, NearestZero };

// Takes every step a signed split puts between a node's value and its child's at `factor`: each
// node's outputs move by the sum of (factor - 1) x those steps on its path, so the steps the tree
// puts along a constrained feature shrink while its level and its free splits stay.
// Whether it moved any output.
bool damp_signed_steps(DecisionTree& tree, std::span<const int8_t> signs, double factor);

// Clips every node value of the tree into the bounds above, top-down, and every lookup table
// into its leaf's bounds. A signed split whose lower subtree's values already lie wholly below
// its upper subtree's cuts within that gap (at the point nearest its children's midpoint), so a
// tree in that order keeps its values; one whose subtrees overlap cuts as `overlap` says (cut
// nearest 0, the subtrees' ranges take in their lookup entries and defaults too). A
// lookup reading a constrained feature is dropped (its leaf keeps its value), and so are the
// leaves' ramp, pair and quadratic terms, whose slopes would move a leaf's output off its
// bounds. Nothing changes when no sign is set.
void clip_tree_to_monotone_bounds(DecisionTree& tree, std::span<const int8_t> signs,
                                  OverlapCut overlap = OverlapCut::ChildrenMidpoint);

}  // namespace ornavex
