#include "model/training/tree_finishing.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "model/training/fold_ordered.h"
#include "model/training/gradient_adjustments.h"
#include "model/internals/eval_margins.h"
#include "model/training/round_schedules.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
#include "model/refine/pass_loss.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

double round_share(const RoundValues& v) { return v.n_trees >= 2 ? 1.0 / static_cast<double>(v.n_trees) : 1.0; }

// Everything that changes the tree before its outputs reach any margin.
void shape_outputs(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, DecisionTree& tree) {
    if (v.n_rounds != 1 && m.lr_decay < 1.0) scale_tree_outputs(tree, lr_decay_factor(m, v.round, v.n_rounds));
    if (v.step_multiplier < 1.0) scale_tree_outputs(tree, v.step_multiplier);
    if (m.max_delta_step > 0.0) {
        for (double& x : tree.values) x = std::min(std::max(x, -m.max_delta_step), m.max_delta_step);
    }
    if (m.hierarchical_shrinkage > 0.0 && !tree.values.empty()) {
        shrink_toward_parent(tree, 0, tree.values[0], m.hierarchical_shrinkage);
    }
    if (fit.count_shrink > 0.0) shrink_leaves_by_count(tree, fit.count_shrink);
    shrink_new_tree_eb(m, tree, fit.stored_values, {fit.gradients, fit.hessians, round_share(v)});
    smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
    scale_by_sign_agreement(m, tree, fit.binned, fit.gradients, fit.n_rows);
    cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
}

// Every track's gradients at its own margins, weighted as the round's are.
void compute_track_gradients(const OrnavexModel& m, const BoostingFit& fit, FoldTracks& f) {
    const std::size_t n = fit.n_rows;
    for (std::size_t k = 0; k < f.n_folds; ++k) {
        const std::span<double> g = std::span(f.gradients).subspan(k * n, n);
        const std::span<double> h = std::span(f.hessians).subspan(k * n, n);
        compute_gradients(m, fit.y, std::span<const double>(f.tracks).subspan(k * n, n), g, h);
        if (fit.weights) apply_sample_weights(g, h, *fit.weights);
    }
}

// Under the out-of-bag blend the tree's structure comes from the blended gradients, its leaf
// values from gradients at the training margins themselves: the fit then corrects its own
// errors. Leaf values fitted to the blend would move the margins toward the out-of-bag
// predictions, which no row's own label ever corrects, and the fit would drift without bound.
void refit_on_training_margins(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                               DecisionTree& tree) {
    OrderedBoost& ob = *fit.ordered;
    compute_gradients(m, fit.y, fit.margins, ob.gradients, ob.hessians);
    if (fit.weights) apply_sample_weights(ob.gradients, ob.hessians, *fit.weights);
    const std::vector<double> grown = tree.values;
    refit_leaf_values(tree, fit.binned, ob.gradients, ob.hessians, v.lambda, 0.0, m.l1_reg, s.rows, fit.leaf_cache);
    // Several trees of a round share its step, as the grown trees do: the leaves the refit
    // reached hold full Newton values, the others still their grown, shared ones.
    const double share = round_share(v);
    for (std::size_t j = 0; j < tree.values.size(); ++j) {
        if (tree.values[j] != grown[j]) tree.values[j] *= share;
    }
}

// Every tree moves each fold track by the track's own leaf values, and the stored tree takes
// their mean, so the tracks and the fit they average each correct their own errors; the round's
// gradients come from the tracks.
void move_fold_tracks(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, DecisionTree& tree,
                      double step) {
    FoldTracks& f = *fit.folds;
    // Several trees of a round share its step, as the grown trees do.
    const double share = round_share(v);
    compute_track_gradients(m, fit, f);
    const std::vector<double> values = fold_ordered_update(tree, fit.binned, f.gradients, f.hessians, v.lambda,
                                                           step * share, f.fold_of_row, f.n_folds, fit.leaf_cache,
                                                           f.tracks);
    set_mean_track_values(tree, values, f.n_folds, share);
}

void update_training_margins(BoostingFit& fit, const RoundValues& v, const TreeSample& s, const DecisionTree& tree,
                             double step) {
    if (fit.leave_one_out_margins) {
        // The tree's values carry the round's 1/k; so must its leave-one-out values.
        const bool refitted = fit.ordered && fit.ordered->blended_round;
        add_tree_output_loo(tree, fit.binned, fit.margins, refitted ? fit.ordered->gradients : fit.gradients,
                            refitted ? fit.ordered->hessians : fit.hessians, step, v.lambda, fit.count_shrink,
                            s.sample, round_share(v), fit.leaf_cache);
    } else if (!fit.leaf_cache.empty()) {
        add_tree_output_cached(tree, fit.binned, fit.leaf_cache, fit.margins, step);
    } else {
        add_tree_output(tree, fit.binned, fit.margins, step);
    }
}

// Re-estimates the new tree on all training rows against the gradients at the margins without
// it, the margins it was grown at, so its values keep the units they were grown in (a refit at
// margins that hold the tree would fit only what it left over). A pass is kept only when it
// lowers the training loss.
void run_leaf_corrections(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, DecisionTree& tree,
                          double step) {
    if (m.leaf_correction == 0) return;
    const std::size_t n = fit.n_rows;
    const FitLoss loss = fit_loss(m, fit.y, fit.weights, fit.margins);
    std::vector<double> g(n), h(n), without(fit.margins), candidate(n);
    add_tree_output(tree, fit.binned, without, -step);
    for (uint64_t pass = 0; pass < m.leaf_correction; ++pass) {
        compute_gradients(m, fit.y, without, g, h);
        if (fit.weights) apply_sample_weights(g, h, *fit.weights);
        DecisionTree corrected = tree;
        refit_leaf_values(corrected, fit.binned, g, h, v.lambda, 0.0, m.l1_reg, fit.all_rows);
        if (m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0) {
            fit_adaptive_leaf_experts(corrected, fit.binned, g, h, v.lambda, m.gamma, m.min_child_weight,
                                      m.cat_lookup_smooth, fit.all_rows, m.adaptive_cat_lookup_smooth, fit.cat_tuples);
        }
        if (m.leaf_var_shrink > 0.0) {
            shrink_leaves_by_snr(corrected, fit.binned, fit.gradients, fit.all_rows, m.leaf_var_shrink);
        }
        candidate = without;
        add_tree_output(corrected, fit.binned, candidate, step);
        if (!margins_lower_loss(loss, fit.y, fit.margins, candidate)) break;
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

}  // namespace

void finish_tree(OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s, DecisionTree tree) {
    const double weight = v.tree_weight;
    const double step = m.learning_rate * weight;
    if (fit.folds) move_fold_tracks(m, fit, v, tree, step);
    if (fit.ordered && fit.ordered->blended_round) refit_on_training_margins(m, fit, v, s, tree);
    shape_outputs(m, fit, v, tree);
    audit_cat_lookups(m, tree, fit.eval, fit.binned, fit.eval_margins, step);
    update_training_margins(fit, v, s, tree, step);
    run_leaf_corrections(m, fit, v, tree, step);
    update_eval_margins(fit, tree, step);
    if (m.dart_rate > 0.0) record_dart_tree(fit.dart, tree, fit.binned);
    m.dart_tree_weights.push_back(weight);
    if (fit.ordered) accumulate_out_of_bag(*fit.ordered, tree, fit.binned, step, s.in_bag);
    if (fit.sibling) fit.sibling->in_bag.push_back(fit.ordered ? s.in_bag : std::vector<uint64_t>{});
    // Entry t of the in-sample list belongs to tree t.
    if (m.n_refine != 0) {
        m.tree_in_sample.push_back(s.honest_out_of_bag || s.keeps_in_sample ? s.in_bag : std::vector<uint64_t>{});
    }
    m.trees.push_back(std::move(tree));
}

}  // namespace ornavex
