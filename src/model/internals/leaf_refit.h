// Re-estimating, shrinking, capping and refining the leaves of trees after growth. The boosting
// loops call these on every new tree (in a fixed order) and on the whole ensemble at the end of
// a fit. The steps that need only the tree live with the tree (tree/refit) and are reached
// through this header too; the ones here read the model's settings or the whole ensemble.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "model/dataset.h"
#include "model/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/refit/leaf_experts.h"
#include "tree/refit/leaf_values.h"
#include "tree/refit/lookup_refit.h"
#include "tree/refit/shrinkage.h"
#include "tree/refit/stein_refit.h"
#include "tree/refit/weak_splits.h"

namespace ornavex {

// The categorical-tuple settings a fit hands its leaf-expert fits when tuple lookups are on.
using CatTupleSettings = CatTupleConfig;

// ---- Per-tree steps that read the model ------------------------------------------------------

// Whether a fit admits linear experts into its leaves: `expert_leaf_admission` on a "binary" or
// "regression" task with none of `prob_avg`, `honest`, `ramp`, `leaf_linear`,
// `leaf_quadratic`, no `leaf_correction`, `cat_lookup_smooth` <= 0, one tree per round and at
// least one feature that is not categorical. Pure.
bool expert_leaves_enabled(const OrnavexModel& model, std::span<const ByteBool> is_categorical);

// The robust leaf settings the loops hand refit_leaf_values_robust. The robust modes centre on
// per-row Newton targets, which are the residuals themselves only for "regression"; for the
// other losses a median, clip or trim of those targets is biased away from the loss's minimum
// (a logistic target is at least 1 in size however good the fit, so leaves push margins
// outward without end), so every other task gets all five off: the plain refit without L1.
struct RobustLeafSettings {
    double trim_pct = 0.0;
    double median_blend = 0.0;
    double mad_clip = 0.0;
    double kappa = 0.0;
    bool median = false;
};
RobustLeafSettings robust_leaf_settings(const OrnavexModel& model);

// Whether a loop re-estimates new trees with refit_leaf_values_robust: of robust_leaf_settings,
// `leaf_trim_pct`, `leaf_median_blend` or `leaf_mad_clip` above 0, `leaf_median`, or
// `leaf_adaptive_blend_kappa` other than 0; a NaN setting (a model file can carry one) counts as set.
bool robust_leaf_refit_requested(const OrnavexModel& model);

// The spread of the ensemble's node values is compared with the sampling variance of the new
// tree's leaf values, both in margin units, so the shrink does not depend on the label's units:
// dispersion x leaves / hessian sum, the Fisher variance of a Newton value at the tree's mean leaf
// hessian, the dispersion being sum(g^2) / sum(h) over `gradients` and `hessians` (about 1 for
// the log-likelihood losses, the residual variance for squared error; 1 when the sums give none),
// times share^2 for the share of the round its values already carry.
struct EbNoise {
    std::span<const double> gradients;
    std::span<const double> hessians;
    double share = 1.0;
};
double eb_leaf_noise(const DecisionTree& tree, const EbNoise& noise);

// The node values the empirical-Bayes shrink weighs a new tree against: every earlier tree's
// values as the shrink saw them (in the units of eb_leaf_noise: its Newton values with its round
// share and the learning-rate schedule), times the factor the shrink gave it. The steps that move
// stored values afterwards (max_delta_step's clamp, the monotone clip and line step, the
// "poisson" rise bound, the Newton-decrement cap, the other shrinks, the "rank" halvings, passes
// that rewrite trees) leave it alone: the spread of bounded values says nothing about the noise of
// unbounded ones, and a bound would shrink every later tree further, until the fit stalls. The
// count, sum and sum of squares of the finite values, summed in tree, then node order.
struct EbRecord {
    std::size_t count = 0;
    double sum = 0.0;
    double squares = 0.0;
};

// Adds the finite entries of `values`, each times `scale`, in order.
void record_eb_values(EbRecord& record, std::span<const double> values, double scale);

// A new tree's node values as the shrink saw them and the factor it gave them: what the record
// takes once the tree is stored. The values are empty without `leaf_eb`.
struct EbEstimate {
    std::vector<double> values;
    double factor = 1.0;
};

// The empirical-Bayes factor of a new tree: once `leaf_eb` is set, `trees` holds at least
// `leaf_eb_min_trees` trees and `record` at least 4 values of variance v, t / (t + eb_leaf_noise)
// with t = max(v, 0) * `leaf_eb_scale`, or 0.1 when t < 1e-12; 1 otherwise, and when the factor
// is within 1e-9 of 1.
double eb_shrink_factor(const OrnavexModel& model, const DecisionTree& tree, const EbRecord& record,
                        const EbNoise& noise);

// Sign-agreement scaling of a "binary" tree over the training rows 0 .. n_rows - 1 when
// `sign_confidence_gamma` > 0 (scale_leaves_by_sign_agreement); no effect otherwise.
void scale_by_sign_agreement(const OrnavexModel& model, DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> gradients, std::size_t n_rows);

// The gradients and hessians a new tree's leaves were fitted to, and the rows they were fitted on.
struct LeafFitRows {
    std::span<const double> gradients;
    std::span<const double> hessians;
    std::span<const uint32_t> rows;
};

// Keeps a new tree's lookups only when they pay on the evaluation rows: with
// `adaptive_leaf_experts`, `cat_lookup_smooth` > 0, a lookup entry in the tree and an
// evaluation set of 1 <= N <= margin count rows (and N labels), the losses of the margins plus
// step * the tree with (L_with) and without its lookups (L_without) are compared; the lookups
// stay when L_without is not finite, and are removed when L_with is not finite or L_without is
// within a small size-dependent margin of L_with (relative to the loss before the tree, its
// floors in the `gain_unit` of `fitted`).
void audit_cat_lookups(const OrnavexModel& model, DecisionTree& tree, const EvalSet* eval,
                       const BinnedData& binned, std::span<const double> eval_margins, double step,
                       const LeafFitRows& fitted);

// ---- Ensemble steps ----------------------------------------------------------------------

// The weak-split test both boosting loops apply after their refinement passes, with u the gain
// unit the statistic is counted in (objectives.h; 1 for every task but "regression"):
// lambda = max(`lambda_reg`, 1e-12) (1e-12 for NaN) and threshold
// min(max(`gamma`, 0) + u * (4 * `split_pessimism` + 0.75), 4 * u) (a NaN `gamma` counts as 0,
// a NaN sum gives 4 * u).
struct WeakSplitTest {
    double lambda;
    double threshold;
};
WeakSplitTest weak_split_test(const OrnavexModel& model, double gain_unit);

// collapse_weak_splits from the root of every tree with nodes, in tree order, under the
// model's weak-split test with u = `gain_unit`.
void collapse_weak_splits_in_ensemble(OrnavexModel& model, double gain_unit);

// collapse_weak_splits_in_ensemble, a tree that merged anything then within the Newton-decrement
// cap a new tree takes; undone when it merges anything and leaves the training loss
// `loss` above that of the ensemble with the trees `before_passes` (the trees before the passes
// it follows): the passes' trees are refitted together, and a merge in one of them can undo what
// the others were fitted to.
void collapse_weak_splits_within(OrnavexModel& model, const std::vector<DecisionTree>& before_passes,
                                 const std::function<double(const OrnavexModel&)>& loss, double gain_unit);

}  // namespace ornavex
