// The bound on how far one "poisson" tree may raise its leaves' rows: never past their labels;
// and under a monotone sign, how far one "binary" tree may move its leaves' rows: never past the
// logit of their labels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"
#include "model/training/boosting_state.h"
#include "tree/decision_tree.h"

namespace ornavex {

// How far a set of rows lets a tree raise the part of a leaf that gives its rows one output:
// `Labels` to their labels where these lie above their means (the rows the leaf values were
// fitted on), `LabelsOrMeans` to the larger of 1.25 times their labels and their means (every
// training row, those a row sample left out included).
enum class RiseLimit { Labels, LabelsOrMeans };

// The gradients and hessians (sample weights included) of a set of rows at the margins the tree
// moves, and the rows. A "binary" bound reads the margins themselves (every training row's), with
// the fit's labels and weights, since its labels cannot be recovered from g and h.
struct LeafGradients {
    std::span<const double> gradients;
    std::span<const double> hessians;
    std::span<const uint32_t> rows;
    RiseLimit limit = RiseLimit::Labels;
    std::span<const double> margins{};
};

// Per node of a plain tree, the sums a set of rows gives: sum(h - g), its weighted labels, and
// sum(h), its weighted means.
struct NodeRiseSums {
    std::vector<double> labels;
    std::vector<double> means;
    RiseLimit limit = RiseLimit::Labels;
};

// Whether bound_moves_to_labels changes the model's trees: in a "poisson" fit, and in a "binary"
// fit with any monotone sign.
bool rises_bounded(const OrnavexModel& model, std::span<const int8_t> monotone);

// Whether a plain tree's bound can be taken from its leaves' gradient sums alone
// (bound_moves_to_labels_by_sums): "poisson" only.
bool rises_bounded_by_gradient_sums(const OrnavexModel& model);

// A "poisson" row's hessian is its weighted mean mu (floored) and h - g its weighted label, so a
// leaf's Newton value -G / (H + lambda) is about r - 1 for r = 1 - G / H, its labels over its
// means, where the step that lands the means on the labels is ln r: the Newton step grows
// linearly in r and, even after the learning rate, can carry the rows far past their labels. For
// a "poisson" fit, the tree's units (a leaf holding one value, each cell of a leaf's lookup and
// the lookup's default, a leaf with linear terms) are bounded on each set's rows in turn, as the
// tree stands after the sets before it (a lookup cell, and a lookup leaf's value on all its
// rows, always as LabelsOrMeans): a unit whose outputs at `step` raise
// sum(h * exp(step * output)) over its rows above the set's limit L (RiseLimit) is brought back
// onto it: a unit with one output takes at most ln(L / H) / step, a leaf with linear terms has
// every output scaled by the largest factor in [0, 1] that keeps the sum within L. Then a
// lookup's default and the cells no weighted row filled take their leaf's bounded value
// (hold_leaf_values), whatever rows they held. Every other unit, and fits of any other task, are
// left bit for bit as they were.
// A "binary" unit is bounded alike in logits, both ways: with W, Y and P its rows' weighted
// count, labels and probabilities, the step that lands them on their labels is about
// gap = logit(Y / W) - logit(P / W), and the Newton value (Y - P) / sum(w p (1 - p)) grows like
// 1 / p far from it. A set of fitted rows keeps step * output between 0 and gap where the output
// moves toward the labels; every training row keeps it within [min(0, gap - s), max(0, gap + s)],
// s = ln 1.25; a leaf with linear terms bounds its rows' weighted mean output.
// Where a set lists every training row, the rows the leaf cache records no leaf for are routed
// and recorded in it.
// `unclipped`: a plain "binary" tree's values before the monotone clip, whose own outputs alone the
// move range holds; a plain leaf the clip moved toward its labels, by no more than its logit gap to
// them, keeps the clip's value.
void bound_moves_to_labels(const OrnavexModel& model, BoostingFit& fit, std::span<const LeafGradients> sets,
                         double step, DecisionTree& tree, std::span<const double> unclipped = {});

// As bound_moves_to_labels for a plain tree (tree_is_plain) whose leaves' sums are known already,
// so that no row is read.
void bound_moves_to_labels_by_sums(const OrnavexModel& model, std::span<const NodeRiseSums> sums, double step,
                                 DecisionTree& tree);

}  // namespace ornavex
