#include "model/training/tree_finishing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "model/training/fold_ordered.h"
#include "model/training/gradient_adjustments.h"
#include "model/training/round_schedules.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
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

// The fold tracks follow every tree, whichever way the training margins take it in: the round's
// gradients come from the tracks, and tracks left behind would hand every round the same ones.
void update_training_margins(BoostingFit& fit, const RoundValues& v, const TreeSample& s, const DecisionTree& tree,
                             double step) {
    if (fit.leave_one_out_margins) {
        // The tree's values carry the round's 1/k; so must its leave-one-out values.
        add_tree_output_loo(tree, fit.binned, fit.margins, fit.gradients, fit.hessians, step, v.lambda,
                            fit.count_shrink, s.sample, round_share(v), fit.leaf_cache);
    } else if (!fit.leaf_cache.empty()) {
        add_tree_output_cached(tree, fit.binned, fit.leaf_cache, fit.margins, step);
    } else {
        add_tree_output(tree, fit.binned, fit.margins, step);
    }
    if (fit.folds) {
        FoldTracks& f = *fit.folds;
        fold_ordered_update(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, step, f.fold_of_row, f.n_folds,
                            fit.leaf_cache, f.tracks);
    }
}

// Refits the tree on all rows against gradients taken at margins that already contain it.
void run_leaf_corrections(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, DecisionTree& tree,
                          double step) {
    if (m.leaf_correction == 0) return;
    std::vector<double> g(fit.n_rows);
    std::vector<double> h(fit.n_rows);
    for (uint64_t pass = 0; pass < m.leaf_correction; ++pass) {
        compute_gradients(m, fit.y, fit.margins, g, h);
        if (fit.weights) apply_sample_weights(g, h, *fit.weights);
        add_tree_output(tree, fit.binned, fit.margins, -step);
        refit_leaf_values(tree, fit.binned, g, h, v.lambda, 0.0, m.l1_reg, fit.all_rows);
        if (m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0) {
            fit_adaptive_leaf_experts(tree, fit.binned, g, h, v.lambda, m.gamma, m.min_child_weight,
                                      m.cat_lookup_smooth, fit.all_rows, m.adaptive_cat_lookup_smooth, fit.cat_tuples);
        }
        if (m.leaf_var_shrink > 0.0) {
            shrink_leaves_by_snr(tree, fit.binned, fit.gradients, fit.all_rows, m.leaf_var_shrink);
        }
        add_tree_output(tree, fit.binned, fit.margins, step);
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
    const EvalSet& e = *fit.eval;
    if (converted) {
        add_tree_output_bins_with_score(tree, e.bins, e.n_rows, fit.eval_margins, step, e.cll_bins);
    } else {
        add_tree_output_bins(tree, e.bins, e.n_rows, fit.eval_margins, step, e.cll_bins);
    }
}

}  // namespace

void finish_tree(OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s, DecisionTree tree) {
    shape_outputs(m, fit, v, tree);
    const double weight = v.tree_weight;
    const double step = m.learning_rate * weight;
    audit_cat_lookups(m, tree, fit.eval, fit.eval_margins, step);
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
