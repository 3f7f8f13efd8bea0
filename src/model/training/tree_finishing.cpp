#include "model/training/tree_finishing.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/training/fold_ordered.h"
#include "model/training/repeated_rounds.h"
#include "model/training/gradient_adjustments.h"
#include "model/training/label_gap_bound.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "model/internals/eval_margins.h"
#include "model/training/round_build.h"
#include "model/training/round_schedules.h"
#include "model/training/tree_preparation.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
#include "model/refine/pass_loss.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_outputs.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// The loss's gradients and hessians at `margins`, times each row's sample weight.
void weighted_gradients_at(const OrnavexModel& m, const BoostingFit& fit, std::span<const double> margins,
                           std::span<double> g, std::span<double> h) {
    compute_gradients(m, fit.y, fit.weights, margins, g, h);
    if (fit.weights) apply_sample_weights(g, h, *fit.weights);
}

double round_share(const RoundValues& v) { return v.n_trees >= 2 ? 1.0 / static_cast<double>(v.n_trees) : 1.0; }

// What a "poisson" tree's rise is bounded on: row sets, or for a plain tree its leaves' sums
// where they are known already.
struct RiseInput {
    std::span<const LeafGradients> sets{};
    std::span<const NodeRiseSums> node_sums{};
};

void bound_rise(const OrnavexModel& m, BoostingFit& fit, const RiseInput& rise, const BoundSteps& steps,
                DecisionTree& tree, std::span<const double> unclipped) {
    if (rise.node_sums.empty()) {
        bound_moves_to_labels(m, fit, rise.sets, steps, tree, unclipped);
    } else {
        bound_moves_to_labels_by_sums(m, rise.node_sums, steps, tree);
    }
}

// The step a "poisson" tree's rise is bounded at. With several trees a round, each may raise
// its rows by its share of the bound. Under a monotone constraint the bound holds at the
// learning rate 1 too, so no leaf rises past the learning rate's share of the step that lands
// its rows on their labels (ln of labels over means): a leaf far below its labels has a Newton
// value near their ratio less 1, which outgrows that step, so the leaves with the larger gaps
// would close larger shares of them; along a constrained feature the tree would then steepen
// the fit past its labels, and no later tree, rising with the sign as each must, could take that
// back. A "binary" leaf's move, free or constrained, is bounded at the step itself, by a bound
// that reads the step. A free "poisson" leaf keeps the learning rate's step, and is held near its
// labels at the learning rate 1 too, so that a leaf far below them does not close its gap at a
// multiple of the learning rate (label_gap_bound.h).
BoundSteps rise_bound_steps(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v) {
    const double step = m.learning_rate * v.tree_weight / round_share(v);
    const double full = v.tree_weight / round_share(v);
    if (task_of(m) == Task::Binary) return {step, 0.0};
    if (!any_monotone_sign(fit.monotone)) return {step, full};
    return {std::max(step, full), 0.0};
}

// The order the bound broke, restored by moving leaves only the way that keeps its bound: a
// "poisson" bound lowers rises, so leaves are lowered; a "binary" one draws moves either way
// toward 0.
void restore_monotone_order(const OrnavexModel& m, std::span<const int8_t> monotone, DecisionTree& tree) {
    if (task_of(m) == Task::Binary) {
        restore_order_toward_zero(tree, monotone);
        return;
    }
    lower_into_monotone_order(tree, monotone);
}

// The rise (or "binary" move) bound, and the monotone clip around it.
void bound_in_monotone_order(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const RiseInput& rise,
                             DecisionTree& tree) {
    if (rises_bounded(m)) {
        const bool clip_moves_binary = task_of(m) == Task::Binary && any_monotone_sign(fit.monotone);
        const std::vector<double> unclipped =
            clip_moves_binary && tree_is_plain(tree) ? tree.values : std::vector<double>{};
        clip_tree_to_monotone_bounds(tree, fit.monotone, overlap_cut(m, v.flags));
        bound_rise(m, fit, rise, rise_bound_steps(m, fit, v), tree, unclipped);
        restore_monotone_order(m, fit.monotone, tree);
    }
    clip_tree_to_monotone_bounds(tree, fit.monotone, overlap_cut(m, v.flags));
}

// The most a round moves the margins by along a signed split's step: up to this learning rate a
// true-sign constraint costs a fit nothing against the free one.
constexpr double kSignedStepRate = 0.3;

// Every tree of a constrained fit moves with the sign along a constrained feature, so a step it
// puts between neighbouring values of that feature can grow in later trees but never shrink. At a
// learning rate of 0.5 the first trees' steps, each the gap between the means of two wide halves,
// stay in the fit as jumps its labels do not have, and the fit ends steeper than they are. So a
// round takes its signed steps at kSignedStepRate at most, its level and free splits at the full
// rate.
double signed_step_factor(const OrnavexModel& m, const RoundValues& v) {
    const double per_round = m.learning_rate * v.tree_weight / round_share(v);
    return per_round > kSignedStepRate ? kSignedStepRate / per_round : 1.0;
}

// Everything that changes the tree before its outputs reach any margin. A "poisson" tree's rise
// (a constrained "binary" tree's move) is bounded on every row set its values stand for, on the
// outputs the monotone clip leaves (it drops the terms a constrained leaf cannot keep, and its
// cuts can raise a leaf); the order the bound breaks is then restored the one way that keeps the
// bound, so the final clip keeps every value.
EbEstimate shape_outputs(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const RiseInput& rise,
                         DecisionTree& tree) {
    if (v.n_rounds != 1 && m.lr_decay < 1.0) scale_tree_outputs(tree, lr_decay_factor(m, v.round, v.n_rounds));
    if (v.step_multiplier < 1.0) scale_tree_outputs(tree, v.step_multiplier);
    EbEstimate estimate;
    if (m.leaf_eb) estimate.values = tree.values;
    // Under max_delta_step the steps are cut before the limit: a leaf the limit holds is still
    // landing its rows, and a cut after it would only slow them.
    const bool step_limited = m.max_delta_step > 0.0;
    if (step_limited) damp_signed_steps(tree, fit.monotone, signed_step_factor(m, v));
    clamp_tree_outputs(tree, fit.binned, m.max_delta_step);
    if (m.hierarchical_shrinkage > 0.0 && !tree.values.empty()) {
        shrink_toward_parent(tree, 0, tree.values[0], m.hierarchical_shrinkage);
    }
    if (fit.count_shrink > 0.0) shrink_leaves_by_count(tree, fit.count_shrink);
    estimate.factor =
        eb_shrink_factor(m, tree, fit.eb_record, {value_gradients(fit), value_hessians(fit), round_share(v)});
    if (estimate.factor != 1.0) scale_tree_outputs(tree, estimate.factor);
    smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
    scale_by_sign_agreement(m, tree, fit.binned, value_gradients(fit), fit.n_rows);
    cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
    // The leaf refits of growth, the sibling smoothing and the sign agreement move leaves' values
    // alone: the cells no weighted row filled, and the defaults, follow before the bounds read
    // the tables.
    hold_leaf_values(tree);
    bound_in_monotone_order(m, fit, v, rise, tree);
    // Otherwise where the bounds leave them, as they would reach the margins: a "poisson" leaf far
    // below its labels rises by its bound, whose steps along the feature are those to cut.
    if (!step_limited && damp_signed_steps(tree, fit.monotone, signed_step_factor(m, v))) {
        stop_if_interrupted();
        bound_in_monotone_order(m, fit, v, rise, tree);
    }
    return estimate;
}

// The mean of the tracks' estimates, as the stored tree takes the mean of their values.
EbEstimate mean_estimate(std::span<const EbEstimate> tracks) {
    EbEstimate mean;
    if (tracks.empty() || tracks[0].values.empty()) return mean;
    mean.values.resize(tracks[0].values.size());
    for (std::size_t e = 0; e < mean.values.size(); ++e) {
        double sum = 0.0;
        for (const EbEstimate& t : tracks) sum += tree_entry(t.values, e) * t.factor;
        mean.values[e] = sum / static_cast<double>(tracks.size());
    }
    return mean;
}

// Every track's gradients at its own margins, weighted as the round's are.
void compute_track_gradients(const OrnavexModel& m, const BoostingFit& fit, FoldTracks& f) {
    const std::size_t n = fit.n_rows;
    for (std::size_t k = 0; k < f.n_folds; ++k) {
        const std::span<double> g = std::span(f.gradients).subspan(k * n, n);
        const std::span<double> h = std::span(f.hessians).subspan(k * n, n);
        weighted_gradients_at(m, fit, std::span<const double>(f.tracks).subspan(k * n, n), g, h);
    }
}

// Every row outside the round's rows flagged, as the fold a refit leaves out.
std::vector<uint8_t> rows_left_out(std::span<const uint32_t> rows, std::size_t n) {
    std::vector<uint8_t> left_out(n, 1);
    for (const uint32_t r : rows) left_out[r] = 0;
    return left_out;
}

// Under the out-of-bag blend the tree's structure comes from the blended gradients, its leaf
// models (values, lookup tables, expert terms) from gradients at the training margins
// themselves: the fit then corrects its own errors. Leaf models fitted to the blend would move
// the margins toward the out-of-bag predictions, which no row's own label ever corrects, and the
// fit would drift without bound.
void refit_on_training_margins(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                               DecisionTree& tree) {
    OrderedBoost& ob = *fit.ordered;
    weighted_gradients_at(m, fit, fit.margins, ob.gradients, ob.hessians);
    const std::vector<double> grown = tree.values;
    refit_leaf_values(tree, fit.binned, ob.gradients, ob.hessians, v.lambda, 0.0, m.l1_reg, s.rows, fit.leaf_cache);
    std::vector<std::size_t> reached;
    for (std::size_t j = 0; j < tree.values.size(); ++j) {
        if (tree.values[j] != grown[j]) reached.push_back(j);
    }
    const std::vector<std::size_t> modelled =
        refit_leaf_models(tree, fit.binned, ob.gradients, ob.hessians, v.lambda, rows_left_out(s.rows, fit.n_rows),
                          reached, fit.leaf_cache, {.smooth = m.cat_lookup_smooth, .min_hessian = m.min_child_weight});
    // Several trees of a round share its step, as the grown trees do: the leaves the refit
    // reached hold full Newton models, the others still their grown, shared ones.
    const double share = round_share(v);
    for (const std::size_t j : reached) tree.values[j] *= share;
    for (const std::size_t j : modelled) {
        if (j < tree.cat_lookups.size()) scale_lookup(tree.cat_lookups[j], share);
        scale_node_terms(tree, j, share);
    }
}

// The rows track k's values are fitted on, for the bound on a "poisson" rise.
std::vector<uint32_t> rows_outside_fold(std::span<const uint8_t> fold_of_row, std::size_t k) {
    std::vector<uint32_t> rows;
    for (std::size_t i = 0; i < fold_of_row.size(); ++i) {
        if (fold_of_row[i] != k) rows.push_back(static_cast<uint32_t>(i));
    }
    return rows;
}

// The sums a plain track tree's rise is bounded on: its leaves' rows outside its fold, which its
// values were fitted on, and all its leaves' rows, its fold's included, which it moves too.
std::vector<NodeRiseSums> track_rise_sums(const FoldTrackModels& t, std::size_t k, std::size_t n_folds) {
    const std::size_t n_nodes = t.fitted_gradients.size() / n_folds;
    NodeRiseSums fitted{std::vector<double>(n_nodes), std::vector<double>(n_nodes), RiseLimit::Labels};
    NodeRiseSums every{std::vector<double>(n_nodes), std::vector<double>(n_nodes), RiseLimit::LabelsOrMeans};
    for (std::size_t node = 0; node < n_nodes; ++node) {
        const std::size_t c = node * n_folds + k;
        fitted.labels[node] = t.fitted_hessians[c] - t.fitted_gradients[c];
        fitted.means[node] = t.fitted_hessians[c];
        every.labels[node] = fitted.labels[node] + (t.fold_hessians[c] - t.fold_gradients[c]);
        every.means[node] = fitted.means[node] + t.fold_hessians[c];
    }
    return {std::move(fitted), std::move(every)};
}

// Every track's copy of the tree, fitted on the rows outside its fold and shaped as a stored
// tree is, so that each track moves by what a stored tree keeps after its step limits; the
// stored tree takes their mean, so the tracks and the fit they average each correct their own
// errors. The round's gradients come from the tracks.
FoldTrackModels fit_fold_tracks(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, DecisionTree& tree,
                                EbEstimate& estimate) {
    FoldTracks& f = *fit.folds;
    compute_track_gradients(m, fit, f);
    FoldTrackModels tracks = fit_fold_track_models(
        tree, fit.binned, f.gradients, f.hessians, v.lambda, m.l1_reg, f.fold_of_row, f.n_folds, fit.leaf_cache,
        {.smooth = m.cat_lookup_smooth, .min_hessian = m.min_child_weight});
    // Several trees of a round share its step, as the grown trees do.
    const double share = round_share(v);
    std::vector<EbEstimate> estimates(tracks.trees.size());
    for (std::size_t k = 0; k < tracks.trees.size(); ++k) {
        DecisionTree& track = tracks.trees[k];
        if (share != 1.0) scale_tree_outputs(track, share);
        if (!rises_bounded(m)) {
            estimates[k] = shape_outputs(m, fit, v, {}, track);
        } else if (tree_is_plain(track) && rises_bounded_by_gradient_sums(m)) {
            const std::vector<NodeRiseSums> sums = track_rise_sums(tracks, k, f.n_folds);
            estimates[k] = shape_outputs(m, fit, v, {.node_sums = sums}, track);
        } else {
            // The track moves its fold's rows too, which its values were not fitted on.
            const std::span<const double> g = std::span<const double>(f.gradients).subspan(k * fit.n_rows, fit.n_rows);
            const std::span<const double> h = std::span<const double>(f.hessians).subspan(k * fit.n_rows, fit.n_rows);
            const std::span<const double> at = std::span<const double>(f.tracks).subspan(k * fit.n_rows, fit.n_rows);
            const std::vector<uint32_t> rows = rows_outside_fold(f.fold_of_row, k);
            const LeafGradients sets[] = {{g, h, rows, RiseLimit::Labels, at},
                                          {g, h, fit.all_rows, RiseLimit::LabelsOrMeans, at}};
            estimates[k] = shape_outputs(m, fit, v, {.sets = sets}, track);
        }
    }
    set_mean_track_values(tree, tracks.trees);
    estimate = mean_estimate(estimates);
    return tracks;
}

// Whether the tree's values were fitted on every training row at its own weight: no row sample,
// hold-out or in-place reweighting (GOSS, bagging_temperature) left a row out or reshaped it.
bool fitted_on_every_row(const OrnavexModel& m, const RoundValues& v, std::span<const uint32_t> rows,
                         std::span<const uint32_t> sample_pool) {
    if (v.goss || bagging_weights_on(m)) return false;
    return std::equal(rows.begin(), rows.end(), sample_pool.begin(), sample_pool.end());
}

// The row sets a new tree's rise is bounded on, and the gradients at the served margins that the
// set of every row reads where GOSS or bagging_temperature reweighted the round's own in place.
struct RiseSets {
    std::vector<LeafGradients> sets;
    std::vector<double> gradients;
    std::vector<double> hessians;
};

// The gradients and rows the new tree's leaf values were fitted to: under the out-of-bag blend
// those at the training margins on the round's rows (refit_on_training_margins); an honest leaf
// blends its estimation rows' value with its structure rows' one, and stands for both sets. Where
// a sample left rows out, every training row at the served margins bounds the tree last, so that
// rows it was not fitted on never rise past their labels.
void own_leaf_gradients(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                        RiseSets& r) {
    if (!rises_bounded(m)) return;
    std::span<const double> g = value_gradients(fit);
    std::span<const double> h = value_hessians(fit);
    const std::span<const double> at = fit.margins;
    if (fit.ordered && fit.ordered->blended_round) {
        g = fit.ordered->gradients;
        h = fit.ordered->hessians;
        r.sets.push_back({g, h, s.rows, RiseLimit::Labels, at});
    } else {
        r.sets.push_back({g, h, leaf_rows(m, s), RiseLimit::Labels, at});
        if (r.sets[0].rows.data() != s.rows.data()) r.sets.push_back({g, h, s.rows, RiseLimit::Labels, at});
    }
    if (!bounds_left_out_rows(m, fit.monotone) || fitted_on_every_row(m, v, r.sets[0].rows, fit.sample_pool)) return;
    if (v.goss || bagging_weights_on(m)) {
        r.gradients.resize(fit.n_rows);
        r.hessians.resize(fit.n_rows);
        weighted_gradients_at(m, fit, fit.margins, r.gradients, r.hessians);
        g = r.gradients;
        h = r.hessians;
    }
    r.sets.push_back({g, h, fit.all_rows, RiseLimit::LabelsOrMeans, at});
}

// Lookups the audit took from the stored tree leave the tracks too.
void drop_audited_lookups(const DecisionTree& tree, FoldTrackModels& tracks) {
    for (DecisionTree& track : tracks.trees) {
        for (std::size_t j = 0; j < track.cat_lookups.size(); ++j) {
            if (j >= tree.cat_lookups.size() || !tree.cat_lookups[j]) track.cat_lookups[j].reset();
        }
    }
}

// The leave-one-out track moves by leave-one-out values of its own gradients: the round's, or
// under the out-of-bag blend fresh ones at the track itself, since a track moved by values of
// the blend's gradients would drift toward the out-of-bag predictions.
void move_track(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                const DecisionTree& tree, double step) {
    LeaveOneOutTrack& loo = *fit.loo;
    std::span<const double> g = fit.gradients;
    std::span<const double> h = fit.hessians;
    if (fit.ordered && fit.ordered->blended_round) {
        OrderedBoost& ob = *fit.ordered;
        weighted_gradients_at(m, fit, loo.margins, ob.gradients, ob.hessians);
        g = ob.gradients;
        h = ob.hessians;
    }
    // The tree's values carry the round's 1/k; so must its leave-one-out values. They keep within
    // max_delta_step and the newton_decrement_cap bound as the stored values do: a track moved by
    // steps the limit never held runs ahead of the served margins by up to the Newton step over
    // the limit each tree, and the trees, answering to errors the served model no longer showed,
    // stopped splitting while it still had them. A tree that splits on a signed feature moves the track as the served tree
    // does: from margins far off the labels, leave-one-out steps the clip and the bounds never
    // held carried the track to them while the served margins crept toward them. Elsewhere the
    // track keeps its own steps: without a sign the trees its head start grows serve the fit as
    // well or better, and a sign no tree splits on leaves the fit the free one.
    const bool constrained = any_monotone_sign(fit.monotone);
    move_leave_one_out_track(tree, fit.binned, loo.margins, g, h, step,
                             {.lambda = v.lambda, .factor = round_share(v), .shrink = fit.count_shrink}, s.sample,
                             fit.leaf_cache,
                             {.served = constrained && splits_a_signed_feature(tree, fit.monotone),
                              .bounds = stored_output_bounds(m, 1.0)});
}

void update_training_margins(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                             const DecisionTree& tree, double step) {
    add_tree_output_cached(tree, fit.binned, fit.leaf_cache, fit.margins, step);
    if (fit.loo) move_track(m, fit, v, s, tree, step);
}

// The monotone clip cuts each signed split between its children's values, so under a sign an
// inner node must stand for its leaves, or the clip holds every leaf beneath it at a value the
// leaves have left (a correction's inner nodes hold 0, a corrected tree's the uncorrected
// values) and the leaves on one side of the cut keep their steps while the others lose them,
// steepening the fit along the constrained feature where no later tree can flatten it. Each
// inner node moves by the mean of the steps in `c`'s leaves that `moved` marks (the others 0),
// weighted by their hessian sums, as its rows' Newton step taken together would.
void shift_inner_values(DecisionTree& tree, const DecisionTree& c, std::span<const uint8_t> moved) {
    const std::size_t n = c.values.size();
    std::vector<double> h(n, 0.0), weighted(n, 0.0);
    for (std::size_t node = n; node-- > 0;) {
        if (is_leaf_node(c, node)) {
            h[node] = tree_entry(c.node_h_sum, node);
            weighted[node] = moved[node] ? h[node] * c.values[node] : 0.0;
            continue;
        }
        for (const uint32_t child : {c.left_children[node], c.right_children[node]}) {
            h[node] += h[child];
            weighted[node] += weighted[child];
        }
        // Inner values only are written, so `c` may be `tree`.
        if (h[node] > 0.0) tree.values[node] += weighted[node] / h[node];
    }
}

// A tree of the tree's structure whose leaves hold the regularised Newton steps, over all
// training rows, from the leaf values the tree stands for (its values over `scale`) at the
// gradients where those values land (`at`), shared and shaped as a new tree's values.
DecisionTree leaf_correction(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const DecisionTree& tree,
                             std::span<const double> g, std::span<const double> h, std::span<const double> at,
                             double scale) {
    DecisionTree c = tree;
    std::vector<double> from(tree.values.size());
    for (std::size_t node = 0; node < c.values.size(); ++node) {
        from[node] = tree.values[node] / scale;
        if (node < c.cat_lookups.size()) c.cat_lookups[node].reset();
        clear_node_terms(c, node);
    }
    newton_leaf_steps(c, fit.binned, g, h, v.lambda, m.l1_reg, from, fit.sample_pool);
    if (m.leaf_var_shrink > 0.0) shrink_leaves_by_snr(c, fit.binned, g, fit.sample_pool, m.leaf_var_shrink);
    if (v.n_trees >= 2) scale_tree_outputs(c, round_share(v));
    if (any_monotone_sign(fit.monotone)) shift_inner_values(c, c, std::vector<uint8_t>(c.values.size(), 1));
    const LeafGradients lg{g, h, fit.sample_pool, RiseLimit::Labels, at, true};
    shape_outputs(m, fit, v, {.sets = {&lg, 1}}, c);
    return c;
}

// A constrained "poisson" tree is bounded from where its rows stood, but its correction only from
// where the tree's values land, and the clip of the corrected tree can raise leaves: tree and
// correction together may carry a leaf's rows past its labels along the constrained feature, so
// the corrected tree is bounded again on every training row from the margins before the tree.
bool bounds_corrected_rise(const OrnavexModel& m, const BoostingFit& fit) {
    return any_monotone_sign(fit.monotone) && rises_bounded_by_gradient_sums(m);
}

// The tree with the correction's step on the leaves `moved` marks, within the step limit, the
// Newton-decrement cap and the monotone bounds (with a constrained "poisson" rise bound on `before`).
DecisionTree corrected_tree(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const DecisionTree& tree,
                            const DecisionTree& c, std::span<const uint8_t> moved, const LeafGradients& before) {
    DecisionTree corrected = tree;
    for (std::size_t node = 0; node < c.values.size(); ++node) {
        if (is_leaf_node(c, node) && moved[node]) shift_node_outputs(corrected, node, c.values[node]);
    }
    if (any_monotone_sign(fit.monotone)) shift_inner_values(corrected, c, moved);
    clamp_tree_outputs(corrected, fit.binned, m.max_delta_step);
    cap_newton_decrement(corrected, m.lambda_reg, m.newton_decrement_cap);
    if (bounds_corrected_rise(m, fit)) {
        bound_in_monotone_order(m, fit, v, {.sets = {&before, 1}}, corrected);
    } else {
        clip_tree_to_monotone_bounds(corrected, fit.monotone, overlap_cut(m, v.flags));
    }
    return corrected;
}

// Rows summed per leaf in fixed chunks, combined in order.
constexpr std::size_t kLeafLossChunk = 4096;

// The training loss at two sets of margins, and per node of a tree the change of the loss of the
// rows `leaves` puts in it.
struct LeafLossChanges {
    std::vector<double> change;
    double before = 0.0;
    double after = 0.0;
};

LeafLossChanges leaf_loss_changes(const FitLoss& loss, const BoostingFit& fit, std::span<const uint32_t> leaves,
                                  std::size_t n_nodes, std::span<const double> before, std::span<const double> after) {
    const std::size_t n = fit.n_rows;
    std::vector<double> loss_before(n), loss_after(n);
    row_losses(loss, fit.y, before, loss_before);
    row_losses(loss, fit.y, after, loss_after);
    const auto parts = parallel_chunks(n, kLeafLossChunk, [&](std::size_t begin, std::size_t end) {
        LeafLossChanges part{std::vector<double>(n_nodes, 0.0)};
        for (std::size_t r = begin; r < end; ++r) {
            part.change[leaves[r]] += loss_after[r] - loss_before[r];
            part.before += loss_before[r];
            part.after += loss_after[r];
        }
        return part;
    });
    LeafLossChanges total{std::vector<double>(n_nodes, 0.0)};
    for (const LeafLossChanges& part : parts) {
        for (std::size_t j = 0; j < n_nodes; ++j) total.change[j] += part.change[j];
        total.before += part.before;
        total.after += part.after;
    }
    return total;
}

// A leaf at its fixed point still moves by rounding, which may lower a loss sum by rounding too:
// a leaf's step must gain more than this share of the fit's loss to count.
constexpr double kCorrectionRoundingShare = 1e-12;

// Marks the leaves whose step gains more than rounding: (how many it marks, how many leaves).
std::pair<std::size_t, std::size_t> mark_gaining_leaves(const DecisionTree& c, const LeafLossChanges& l,
                                                        std::vector<uint8_t>& moved) {
    const double least_gain = kCorrectionRoundingShare * std::abs(l.before);
    std::size_t leaves = 0;
    std::size_t gaining = 0;
    for (std::size_t node = 0; node < moved.size(); ++node) {
        if (!is_leaf_node(c, node)) continue;
        moved[node] = l.change[node] < -least_gain ? 1 : 0;
        ++leaves;
        gaining += moved[node];
    }
    return {gaining, leaves};
}

// fit.margins with the tree's step replaced by the corrected tree's.
void corrected_margins(const BoostingFit& fit, const DecisionTree& tree, const DecisionTree& corrected,
                       double step, std::vector<double>& out) {
    out = fit.margins;
    add_tree_output(tree, fit.binned, out, -step);
    add_tree_output(corrected, fit.binned, out, step);
}

// Each pass takes a Newton step on the tree's leaves from the values they hold, at the margins
// without the tree plus those values (so a later pass still moves a loss that is not quadratic),
// and adds it as a new tree's values would be added: shared, shaped, and with the tree's outputs
// within the step limit and the Newton-decrement cap. The leaves' rows are disjoint, so each
// leaf keeps its step only where it lowers its own rows' training loss: judged as a whole, the
// steps that pull back the leaves a row sample made too large, which at the learning rate's
// share raise the loss, would refuse the others with them. Where leaves are coupled ("rank" pairs
// span leaves, and the monotone clip of a partly corrected tree may move other leaves), the pass
// is kept only when it lowers the training loss as a whole too.
void run_leaf_corrections(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, DecisionTree& tree,
                          std::span<const double> margins_before, double step) {
    const double scale = new_tree_scale(m, v);
    if (m.leaf_correction == 0 || !(scale > 0.0)) return;
    const std::size_t n = fit.n_rows;
    const FitLoss loss = fit_loss(m, fit.y, fit.weights, fit.margins);
    const bool coupled = loss.kind == PassLoss::PairRank || any_monotone_sign(fit.monotone);
    // The passes move values only: every row stays in its leaf.
    const std::vector<uint32_t> leaf_of_row = leaves_of_rows(tree, fit.binned, fit.all_rows, fit.leaf_cache);
    std::vector<double> g(n), h(n), landing(n), candidate(n), g_before, h_before;
    if (bounds_corrected_rise(m, fit)) {
        g_before.resize(n);
        h_before.resize(n);
        weighted_gradients_at(m, fit, margins_before, g_before, h_before);
    }
    const LeafGradients before{g_before, h_before, fit.sample_pool, RiseLimit::Labels, margins_before};
    for (uint64_t pass = 0; pass < m.leaf_correction; ++pass) {
        landing.assign(margins_before.begin(), margins_before.end());
        add_tree_output(tree, fit.binned, landing, 1.0 / scale);
        weighted_gradients_at(m, fit, landing, g, h);
        const DecisionTree c = leaf_correction(m, fit, v, tree, g, h, landing, scale);
        std::vector<uint8_t> moved(c.values.size(), 1);
        DecisionTree corrected = corrected_tree(m, fit, v, tree, c, moved, before);
        corrected_margins(fit, tree, corrected, step, candidate);
        const LeafLossChanges changes =
            leaf_loss_changes(loss, fit, leaf_of_row, c.values.size(), fit.margins, candidate);
        const auto [gaining, leaves] = mark_gaining_leaves(c, changes, moved);
        if (gaining == 0) break;
        if (gaining == leaves) {
            if (!(changes.after < changes.before)) break;
        } else if (coupled) {
            corrected = corrected_tree(m, fit, v, tree, c, moved, before);
            corrected_margins(fit, tree, corrected, step, candidate);
            if (!margins_lower_loss(loss, fit.y, fit.margins, candidate)) break;
        } else {
            // Uncoupled leaves keep their corrected outputs; the others' rows keep their margins.
            corrected = corrected_tree(m, fit, v, tree, c, moved, before);
            for_each_row(n, [&](std::size_t r) {
                if (!moved[leaf_of_row[r]]) candidate[r] = fit.margins[r];
            });
        }
        tree = std::move(corrected);
        fit.margins.swap(candidate);
    }
}

// Splits on the self-score column become score splits; then the evaluation margins take the tree.
void update_eval_margins(BoostingFit& fit, DecisionTree& tree, double step) {
    bool converted = false;
    if (fit.self_score_column) {
        const uint64_t col = *fit.self_score_column;
        converted = convert_score_splits(tree, col, tree_entry(fit.binned.bin_edges, col));
    }
    if (fit.eval == nullptr) return;
    add_tree_to_eval_margins(tree, *fit.eval, fit.binned, fit.eval_margins, step, converted);
}

// Halvings a "rank" tree may take before it is stored as zeros.
constexpr int kRankTreeHalvings = 10;

// A "rank" row's gradient is that of its own pair's loss in its own margin alone, so a Newton
// step on it can raise the loss of the pairs as a whole: trees that split on the running score
// stretch the scores, and every mis-ordered pair then costs more. The largest of 1, 1/2, 1/4, ...
// whose share of the tree's step leaves the pair loss no higher, or 0 past the last halving.
double rank_tree_factor(const BoostingFit& fit, const DecisionTree& tree, double step) {
    std::vector<double> steps(fit.n_rows, 0.0);
    add_tree_output_cached(tree, fit.binned, fit.leaf_cache, steps, step);
    double factor = 1.0;
    for (int k = 0; k <= kRankTreeHalvings; ++k) {
        stop_if_interrupted();
        if (step_keeps_loss(*fit.pair_loss, fit.y, fit.margins, steps)) return factor;
        factor *= 0.5;
        for (double& s : steps) s *= 0.5;
    }
    return 0.0;
}

// The tree, and the fold tracks' trees that stand for it, take the share of the step that keeps
// the pair loss from rising. Returns whether every share was refused.
bool limit_rank_step(const BoostingFit& fit, DecisionTree& tree, std::optional<FoldTrackModels>& tracks,
                     double step) {
    const double factor = rank_tree_factor(fit, tree, step);
    if (factor == 1.0) return false;
    scale_tree_outputs(tree, factor);
    if (tracks) {
        for (DecisionTree& track : tracks->trees) scale_tree_outputs(track, factor);
    }
    return factor == 0.0;
}

// A single leaf without a table or linear terms adds one value to every row: every pair's
// difference, and so every "rank" gradient, stays as it was.
bool adds_one_value_to_every_row(const DecisionTree& tree) {
    const bool single_leaf = tree.split_features.size() == 1 && tree.split_features[0] == kLeafFeature;
    const bool table = !tree.cat_lookups.empty() && tree.cat_lookups[0].has_value();
    return single_leaf && !table && !leaf_has_linear_terms(tree, 0);
}

// A "rank" tree that moves no pair: refused outright, or a level shift, which orders nothing
// (the running-score splits read the level, so a shift counts only without them).
bool moves_no_pair(const OrnavexModel& m, const BoostingFit& fit, DecisionTree& tree,
                   std::optional<FoldTrackModels>& tracks, double step) {
    const bool refused = limit_rank_step(fit, tree, tracks, step);
    return refused || (!m.self_score_splits && adds_one_value_to_every_row(tree));
}

// Whether the tree's values were fitted on a sample of the training rows or on reweighted ones:
// subsample_rate, bootstrap, bagging weights, GOSS, honest estimation rows, fold tracks and
// ordered boosting's rounds.
bool values_from_row_sample(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v) {
    return m.subsample_rate < 1.0 || m.use_bootstrap || bagging_weights_on(m) || v.goss || m.honest ||
           fit.folds.has_value() || fit.ordered.has_value();
}

// Halvings of the line step before a bounded tree is stored as zeros.
constexpr int kDescentHalvings = 10;

// Rows summed on one thread before the per-leaf sums are combined in chunk order, and the fewest
// rows per leaf a chunk holds, so the partial sums never outweigh the rows they add up.
constexpr std::size_t kLeafSlopeChunk = 1 << 14;
constexpr std::size_t kLeafSlopeRowsPerLeaf = 8;

// Per node of a plain tree, over every training row at the fit's margins: the logistic loss's
// sum(w (p - y)) and sum(w p (1 - p)), w each row's weight in the fit's loss.
struct LeafSlopes {
    std::vector<double> excess;
    std::vector<double> hessians;
};

LeafSlopes logistic_leaf_slopes(const FitLoss& loss, const BoostingFit& fit, const DecisionTree& tree) {
    const std::size_t n_nodes = tree.values.size();
    const std::vector<double> weights = fit_row_weights(loss, fit.y);
    const std::size_t chunk = std::max(kLeafSlopeChunk, kLeafSlopeRowsPerLeaf * n_nodes);
    const std::vector<LeafSlopes> parts = parallel_chunks(fit.n_rows, chunk, [&](std::size_t begin, std::size_t end) {
        LeafSlopes s{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0)};
        for (std::size_t r = begin; r < end; ++r) {
            const uint32_t leaf = cached_or_walked_leaf(tree, fit.binned, fit.leaf_cache, r);
            if (leaf >= n_nodes || weights[r] == 0.0) continue;
            const double p = logistic(fit.margins[r]);
            s.excess[leaf] += weights[r] * (p - fit.y[r]);
            s.hessians[leaf] += weights[r] * p * (1.0 - p);
        }
        return s;
    });
    LeafSlopes total{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0)};
    for (const LeafSlopes& part : parts) {
        for (std::size_t node = 0; node < n_nodes; ++node) {
            total.excess[node] += part.excess[node];
            total.hessians[node] += part.hessians[node];
        }
    }
    return total;
}

// Whether a plain "binary" tree's move cannot raise the loss of the training rows: with E and H a
// leaf's logistic sums (LeafSlopes), a move d changes the loss of its rows by at most
// E d + H (e^|d| - 1 - |d|), since along it no row's p (1 - p) grows faster than e^|d|; where
// these bounds add up to at most 0 over the leaves, so does the change. Near the labels a
// leaf's Newton step at a learning rate of at most 1 lies well within its reach, and so does a
// move the binary bound keeps: such a tree is kept whole without a pass of the loss.
bool tree_move_lowers_logistic_loss(const FitLoss& loss, const BoostingFit& fit, const DecisionTree& tree,
                                    double step) {
    if (!tree_is_plain(tree) || fit.leaf_cache.size() != fit.n_rows) return false;
    const bool kept = fit.leaf_excess.size() == tree.values.size() && fit.leaf_hessians.size() == tree.values.size();
    const LeafSlopes s = kept ? LeafSlopes{fit.leaf_excess, fit.leaf_hessians} : logistic_leaf_slopes(loss, fit, tree);
    double change = 0.0;
    for (std::size_t node = 0; node < tree.values.size(); ++node) {
        if (!is_leaf_node(tree, node)) continue;
        const double d = std::fabs(step * tree.values[node]);
        change += step * tree.values[node] * s.excess[node] + s.hessians[node] * (std::expm1(d) - d);
    }
    return change <= 0.0;
}

// Monotone bounds move a sampled tree's leaves off the values its rows gave them, and a split
// is kept only while its sampled children follow the sign: every tree then pushes the rows its
// sample left out along the constrained direction, and the errors this leaves run against the
// constraint, where no later bounded tree can take them back. A bounded "binary" tree, or one
// refitted after a search on other targets (split_criterion), may raise the loss too: where its
// children fall against their sign they take their pooled value, weighed by their hessians,
// under which a side whose rows lie far past their labels (p near 0 or 1) weighs next to nothing
// and is dragged along against its own gradient, round after round where "sign" or "auc" grows
// one partition every round, or once a fit of a few hundred rows nears its labels, while the
// second-order check of the refit still sees a descent. So the step of a sampled tree, and of
// such a tree where it makes the loss climb, is cut back to where it lowers the fit's own loss
// on every training row most: the line minimum along its outputs (never more than the full
// step), halved further until the loss does not rise. "rank" steps are judged by their pair loss
// instead.
double monotone_descent_factor(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v,
                               const TreeSample& sample, const DecisionTree& tree, double step) {
    const bool sampled = values_from_row_sample(m, fit, v);
    const bool pooled_by_hessians = sample.flags.criterion_transform || task_of(m) == Task::Binary;
    if (!any_monotone_sign(fit.monotone) || task_of(m) == Task::Rank || !(sampled || pooled_by_hessians)) {
        return 1.0;
    }
    const FitLoss loss = fit_loss(m, fit.y, fit.weights, fit.margins);
    if (!sampled && loss.kind == PassLoss::Logistic && tree_move_lowers_logistic_loss(loss, fit, tree, step)) {
        return 1.0;
    }
    std::vector<double> steps(fit.n_rows, 0.0);
    add_tree_output_cached(tree, fit.binned, fit.leaf_cache, steps, step);
    if (!sampled && step_keeps_loss(loss, fit.y, fit.margins, steps)) return 1.0;
    double factor = loss_step_along(loss, fit.y, {}, fit.margins, steps);
    if (factor == 1.0) return factor;
    for (double& s : steps) s *= factor;
    for (int k = 0; k <= kDescentHalvings; ++k) {
        stop_if_interrupted();
        if (step_keeps_loss(loss, fit.y, fit.margins, steps)) return factor;
        factor *= 0.5;
        for (double& s : steps) s *= 0.5;
    }
    return 0.0;
}

// The tree, and the fold tracks' trees that stand for it, take the share of the step that
// monotone_descent_factor allows.
void limit_monotone_step(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v,
                         const TreeSample& sample, DecisionTree& tree, std::optional<FoldTrackModels>& tracks,
                         double step) {
    const double factor = monotone_descent_factor(m, fit, v, sample, tree, step);
    if (factor == 1.0) return;
    scale_tree_outputs(tree, factor);
    if (tracks) {
        for (DecisionTree& track : tracks->trees) scale_tree_outputs(track, factor);
    }
}

}  // namespace

void finish_tree(OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s, DecisionTree tree) {
    const double weight = v.tree_weight;
    const double step = m.learning_rate * weight;
    std::optional<FoldTrackModels> tracks;
    EbEstimate estimate;
    fit.leaf_excess.clear();
    fit.leaf_hessians.clear();
    if (fit.folds) tracks = fit_fold_tracks(m, fit, v, tree, estimate);
    if (fit.ordered && fit.ordered->blended_round) refit_on_training_margins(m, fit, v, s, tree);
    // The steps from here to the next round each read every row, some of them several times (a
    // constrained tree's bounds on each row set, its line search and step halvings): on a million
    // rows they take a good part of a second together, so the host may stop the fit between them.
    // A fold-ordered tree is already the mean of shaped tracks.
    if (!tracks) {
        RiseSets rise;
        own_leaf_gradients(m, fit, v, s, rise);
        stop_if_interrupted();
        estimate = shape_outputs(m, fit, v, {.sets = rise.sets}, tree);
    }
    audit_cat_lookups(m, tree, fit.eval, fit.binned, fit.eval_margins, step,
                      {value_gradients(fit), value_hessians(fit), leaf_rows(m, s)});
    stop_if_interrupted();
    limit_monotone_step(m, fit, v, s, tree, tracks, step);
    stop_if_interrupted();
    if (fit.pair_loss && moves_no_pair(m, fit, tree, tracks, step) && later_rounds_repeat_tree(m, fit, v, s)) {
        // The tree orders nothing anew, and every later round would grow it again.
        fit.nothing_left_to_learn = true;
        return;
    }
    if (tracks) {
        drop_audited_lookups(tree, *tracks);
        move_fold_tracks(*tracks, fit.binned, step, fit.folds->tracks);
    }
    const std::vector<double> margins_before = m.leaf_correction > 0 ? fit.margins : std::vector<double>{};
    update_training_margins(m, fit, v, s, tree, step);
    run_leaf_corrections(m, fit, v, tree, margins_before, step);
    update_eval_margins(fit, tree, step);
    if (m.dart_rate > 0.0) record_dart_tree(fit.dart, tree, fit.binned);
    m.dart_tree_weights.push_back(weight);
    if (fit.ordered) accumulate_out_of_bag(*fit.ordered, tree, fit.binned, step, s.in_bag);
    if (m.ortho_alpha > 0.0) fit.round_fitted_rows.push_back(ortho_fitted_rows(leaf_rows(m, s), fit.n_rows));
    if (fit.sibling) fit.sibling->in_bag.push_back(fit.ordered ? s.in_bag : std::vector<uint64_t>{});
    // Entry t of the in-sample list belongs to tree t.
    if (records_tree_samples(m)) {
        m.tree_in_sample.push_back(s.honest_out_of_bag || s.keeps_in_sample ? s.in_bag : std::vector<uint64_t>{});
    }
    fit.round_shares.push_back(round_share(v));
    record_eb_values(fit.eb_record, estimate.values, estimate.factor);
    m.trees.push_back(std::move(tree));
}

}  // namespace ornavex
