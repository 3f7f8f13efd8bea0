// The bound on how far one "poisson" tree may raise its leaves' rows: never past their labels;
// and under a monotone sign, how far one "binary" tree may move its leaves' rows: never past the
// logit of their labels.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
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
    // Margins where a tree lands at the full step (a leaf correction's), which from a far start lie
    // far past many leaves' labels: a "binary" unit there keeps a bound on either side (LabelPrior).
    bool at_full_step = false;
};

// Per node of a plain tree, the sums a set of rows gives: sum(h - g), its weighted labels, and
// sum(h), its weighted means.
struct NodeRiseSums {
    std::vector<double> labels;
    std::vector<double> means;
    RiseLimit limit = RiseLimit::Labels;
};

// The steps a tree's units are bounded at: `margins`, the step the margins take the tree at (or,
// under a monotone sign, at least the tree's share of a round); and `full`, the tree's share of a
// round at the learning rate 1, at which a free "poisson" tree's units are also held near the
// labels of the rows they were fitted on (0: not held so).
struct BoundSteps {
    double margins = 0.0;
    double full = 0.0;
};

// A "binary" set's sums over all its listed rows (w y, w, w p (1 - p), rows) and the ridge: every
// unit's label rate is read with pseudo-rows at the set's rate (prior_weight).
struct LabelPrior {
    double labels = 0.0;
    double weights = 0.0;
    double hessians = 0.0;
    double rows = 0.0;
    double lambda = 0.0;
    // Whether a unit whose own labels and those read with pseudo-rows lie on either side of its
    // probability keeps each one's bound toward its own side. Otherwise each range is open on the
    // side the other bounds, and the unit's move is free: a leaf of a few rows of one class then
    // follows the monotone clip wherever it pools it, which a tree fitted at the margins it moves
    // needs (held in place, its order restore would hold its neighbours too), but the Newton values
    // of a correction, taken where the tree lands at the full step, run to tens of logits.
    bool bounded_either_side = false;
};

// The range a "binary" unit's move (step times its output) is kept in, or none where the set does
// not bound it: rows a leaf was fitted on bound a move toward their labels at the logit gap,
// every training row bounds a move either way at the gap widened by kLeftOutSlack (a move away
// from labels not at all).
struct MoveRange {
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
};

// A "binary" unit's sums over a set's rows: sum(w y), sum(w p), sum(w) and sum(w p (1 - p)) (a
// "poisson" lookup leaf's hold its labels and means alone, as UnitSums gives them).
struct BinaryUnit {
    double labels = 0.0;
    double means = 0.0;
    double weights = 0.0;
    double hessians = 0.0;
};

// The prior with one row of weight w, label y and probability p added; a part's sums added.
void add_prior_row(LabelPrior& prior, double w, double y, double p);
void add_prior(LabelPrior& total, const LabelPrior& part);

// The factor in [0, 1] on a unit's outputs that brings its rows' weighted mean move back into
// the range; 1 where it lies inside.
double factor_into_range(double mean_move, const MoveRange& range);

// The range a free "binary" unit of fitted rows keeps to: a constrained one's, where its Newton
// step outgrows its logit gap; none near its labels, whose values (fitted by whatever rule the
// leaf kind has) stand as they are.
std::optional<MoveRange> free_move_range(const BinaryUnit& u, const LabelPrior& prior, double rate);

// Whether a plain tree moves no row by as much as free_move_range keeps for any unit at `step`,
// so that the range holds no output back and no row need be read. Near the labels this is nearly
// every tree: at a step of 0.1, a leaf far from its labels keeps a move of 0.897 logits.
bool moves_within_far_ranges(const DecisionTree& tree, double step);

// Whether bound_moves_to_labels changes the model's trees: in a "poisson" or "binary" fit.
bool rises_bounded(const OrnavexModel& model);

// Whether the sets of every training row (RiseLimit::LabelsOrMeans) bound the tree too: in a
// "poisson" fit, and in a "binary" fit with any monotone sign.
bool bounds_left_out_rows(const OrnavexModel& model, std::span<const int8_t> monotone);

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
// left bit for bit as they were. Far below its labels the Newton value r - 1 outgrows ln r by
// a factor that grows with r: from start margins far below the labels the first trees close
// their gaps at a multiple of the learning rate and magnify the leaf-to-leaf noise as much,
// scattering the served values beyond what later trees take back. So where `steps.full` is
// given, a unit of a set of fitted rows (RiseLimit Labels) is also held, at that step, within a
// quarter of a log unit above its rows' labels: it closes at most the learning rate's share of
// its log gap (and of that slack), as a constrained leaf does, while a leaf whose Newton value
// lies within the slack of ln r (r below about 1.9) keeps its value. A leaf with linear terms
// that this hold binds has the spread of its rows' outputs about their weighted mean narrowed
// first by 1 / r (narrow_unit_spread): its terms' Newton steps spread the rows by their rates'
// differences, where the log gaps differ by those over r, so held as a whole it would keep a
// spread, and its terms' noise, r times too wide.
// A constrained "binary" unit is bounded alike in logits, both ways: with W, Y and P its rows' weighted
// count, labels and probabilities, the step that lands them on their labels is about
// gap = logit(Y / W) - logit(P / W), and the Newton value (Y - P) / sum(w p (1 - p)) grows like
// 1 / p far from it. A set of fitted rows keeps step * output between 0 and gap where the output
// moves toward the labels; every training row keeps it within [min(0, gap - s), max(0, gap + s)],
// s = ln 1.25; a leaf with linear terms bounds its rows' weighted mean output.
// A free "binary" fit far from its labels has the "poisson" fault at either end: its Newton value
// grows like 1 / p (1 - p), and at a learning rate of 0.5 a leaf 4 logits below its labels is
// carried some 20 logits past them. So each unit of a set of fitted rows keeps the move range a
// constrained unit of those rows keeps, which holds the Newton step itself wherever that grows no
// faster than the logit gap (near the labels); sets of every row do not bind a free fit. A
// "binary" leaf with linear terms keeps its spread: narrowed by the curvature at its means over
// that at its labels, as a "poisson" one's is, it made free fits from 3 logits off their base
// rate no better (held-out log loss 0.2 to 0.4 % higher on average over 24 cells with leaf
// experts), whose few early-stopped trees must learn that spread while still far.
// Where a set lists every training row, the rows the leaf cache records no leaf for are routed
// and recorded in it.
// `unclipped`: a plain "binary" tree's values before the monotone clip, whose own outputs alone the
// move range holds; a plain leaf the clip moved toward its labels, by no more than its logit gap to
// them, keeps the clip's value.
void bound_moves_to_labels(const OrnavexModel& model, BoostingFit& fit, std::span<const LeafGradients> sets,
                           const BoundSteps& steps, DecisionTree& tree, std::span<const double> unclipped = {});

// As bound_moves_to_labels for a plain tree (tree_is_plain) whose leaves' sums are known already,
// so that no row is read.
void bound_moves_to_labels_by_sums(const OrnavexModel& model, std::span<const NodeRiseSums> sums,
                                   const BoundSteps& steps, DecisionTree& tree);

}  // namespace ornavex
