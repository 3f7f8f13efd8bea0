#include "model/multiclass/class_tree_rounds.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "helpers/diagnostics.h"
#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/interrupts.h"
#include "helpers/saturating.h"
#include "model/internals/class_tree_post.h"
#include "model/internals/leaf_refit.h"
#include "model/multiclass/class_far_bound.h"
#include "model/multiclass/class_margins.h"
#include "model/multiclass/class_step.h"
#include "model/multiclass/honest_rows.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "model/training/column_masks.h"
#include "model/training/feature_scoring.h"
#include "model/training/fold_ordered.h"
#include "model/training/tree_preparation.h"
#include "model/training/sampling.h"
#include "tree/algorithms/split_gain.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/leafwise_grower.h"
#include "tree/grow/oblivious_grower.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_values.h"
#include "tree/refit/lookup_refit.h"

namespace ornavex {

namespace {

void compute_class_gradients(const OrnavexModel& m, MulticlassFit& fit, std::size_t k) {
    const std::size_t K = fit.n_classes;
    ServedMargins* served = fit.served ? &*fit.served : nullptr;
    for_each_row(fit.n_rows, [&](std::size_t i) {
        const ClassTarget target = class_target(m, fit, i, k);
        const ClassGradient c = class_gradient(target, fit.probabilities[i * K + k]);
        fit.gradients[i] = c.g;
        fit.hessians[i] = c.h;
        if (served == nullptr) return;
        const ClassGradient at_served = class_gradient(target, served->probabilities[i * K + k]);
        served->gradients[i] = at_served.g;
        served->hessians[i] = at_served.h;
    });
}

bool main_effect_round(const OrnavexModel& m, const MulticlassFit& fit, std::size_t r) {
    return fit.n_features != 0 && m.main_effect_interval != 0 && (r + 1) % m.main_effect_interval == 0;
}

bool grown_depthwise(GrowthPolicy policy) {
    return policy != GrowthPolicy::Leafwise && policy != GrowthPolicy::Trunk1Balanced &&
           policy != GrowthPolicy::Oblivious;
}

// The per-tree settings of a class tree: the model's, without feature-gain prior, leaf variance
// shrink or thermal noise, and without L1 for depth-wise trees; lookup smoothing off under
// adaptive experts. A main-effect tree is a plain shallow depth-wise tree.
TreeSettings class_tree_settings(const OrnavexModel& m, std::size_t r, std::size_t n_rounds, bool main_effect) {
    TreeSettings t = tree_settings(m, {.round = r, .n_rounds = n_rounds, .depth = m.max_depth, .lambda = m.lambda_reg});
    t.cat_lookup_smooth = m.adaptive_leaf_experts ? 0.0 : m.cat_lookup_smooth;
    t.leaf_var_shrink = 0.0;
    t.feature_gain_prior = {};
    t.thermal = 0.0;
    t.thermal_n_exp = 0.5;
    t.thermal_depth_gamma = 1.0;
    if (main_effect) {
        t.policy = GrowthPolicy::Depthwise;
        t.max_depth = std::max<uint64_t>(1, std::min(m.max_depth, m.main_effect_depth));
        t.extra_trees = false;
        t.sparse_oblique_splits = false;
        t.jit.enabled = false;
    }
    if (grown_depthwise(t.policy)) t.l1_reg = 0.0;
    return t;
}

// The oblivious grower leaves the leaf cache empty.
DecisionTree grow_by_class_policy(const BinnedData& binned, const TreeBuildParams& params,
                                  std::vector<uint32_t>& leaf_cache) {
    leaf_cache.clear();
    switch (params.settings.policy) {
        case GrowthPolicy::Leafwise:
        case GrowthPolicy::Trunk1Balanced:
            return grow_leafwise(binned, params, &leaf_cache);
        case GrowthPolicy::Oblivious:
            return grow_oblivious(binned, params);
        case GrowthPolicy::Depthwise:
        case GrowthPolicy::Adaptive:
        case GrowthPolicy::Other:
            return grow_depthwise(binned, params, &leaf_cache);
    }
    internal_fail("a growth policy without a grower reached the class tree growth");
}

TreeBuildParams class_tree_params(const OrnavexModel& m, const MulticlassFit& fit, const ClassTreeSample& s,
                                  std::size_t r, std::size_t n_rounds) {
    return {.settings = class_tree_settings(m, r, n_rounds, s.main_effect),
            .gradients = fit.gradients,
            .hessians = fit.hessians,
            .rows = s.growth,
            .feature_mask = s.mask,
            .seed = s.seed,
            .monotone_signs = fit.monotone,
            .forced_root_feature = std::nullopt,
            .estimation_rows = {}};
}

// Leaf re-estimation in its fixed order: Stein shrinkage, the honest refits, the lookup and
// expert leaves. Oblivious trees take their lookups from the symmetric fit, never the honest one.
void fit_class_leaves(const OrnavexModel& m, const MulticlassFit& fit, const ClassTreeSample& s,
                      GrowthPolicy policy, DecisionTree& tree, std::span<const double> g, std::span<const double> h) {
    const bool oblivious = policy == GrowthPolicy::Oblivious;
    if (m.stein_leaves && !stein_leaves_switch_off(m)) {
        stein_refit_leaves(tree, fit.binned, g, h, m.lambda_reg, s.growth, true, m.stein_levels);
    }
    if (m.honest) {
        const RobustLeafSettings r = robust_leaf_settings(m);
        refit_leaf_values_robust(tree, fit.binned, g, h, m.lambda_reg, m.honest_tau, r.trim_pct, r.median_blend,
                                 r.mad_clip, r.kappa, s.estimation, r.median);
        if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts && !oblivious) {
            refit_lookup_leaves(tree, fit.binned, g, h, m.lambda_reg, m.cat_lookup_smooth, m.min_child_weight,
                                s.estimation);
        }
    }
    if (m.adaptive_leaf_experts) {
        const RowList& rows = m.honest && !s.estimation.empty() ? s.estimation : s.growth;
        fit_adaptive_leaf_experts(tree, fit.binned, g, h, m.lambda_reg, m.gamma, m.min_child_weight,
                                  m.cat_lookup_smooth, rows, m.adaptive_cat_lookup_smooth, kNatGainUnit,
                                  fit.monotone, fit.cat_tuples);
    } else if (m.cat_lookup_smooth > 0.0 && oblivious) {
        fit_oblivious_lookup_leaves(tree, fit.binned, g, h, m.lambda_reg, m.gamma, m.min_child_weight,
                                    m.cat_lookup_smooth, s.growth);
    }
}

// The scalings, shrinkages and caps of a class tree; returns what the empirical-Bayes record takes
// if the tree is stored.
EbEstimate shape_class_tree(const OrnavexModel& m, const MulticlassFit& fit, std::size_t r, std::size_t n_rounds,
                            DecisionTree& tree, std::span<const double> g, std::span<const double> h) {
    EbEstimate estimate = post_process_class_tree(m, fit.binned, tree, r, n_rounds, fit.trees_per_round,
                                                  fit.trees_per_round_factor, fit.count_shrink);
    const double share = fit.trees_per_round > 1 ? fit.trees_per_round_factor : 1.0;
    shrink_class_tree(m, tree, fit.eb_record, {g, h, share}, estimate);
    clip_tree_to_monotone_bounds(tree, fit.monotone);
    return estimate;
}

// The tree the model stores where served margins are kept: the grown structure refitted at the
// served margins, shaped at their gradients. The grown tree itself moves F.
DecisionTree served_class_tree(const OrnavexModel& m, const MulticlassFit& fit, const ClassTreeSample& s,
                               std::size_t r, std::size_t n_rounds, const DecisionTree& grown,
                               std::span<const uint32_t> leaves, EbEstimate& estimate) {
    DecisionTree tree = refit_at_served_margins(m, fit, s, r, n_rounds, grown, leaves);
    estimate = shape_class_tree(m, fit, r, n_rounds, tree, fit.served->gradients, fit.served->hessians);
    return tree;
}

// Sum over rows of |own fold copy - F| in class 0: how far the fold copies have drifted.
double track_divergence(const MulticlassFit& fit) {
    const ClassFolds& f = *fit.folds;
    const std::size_t K = fit.n_classes;
    double sum = 0.0;
    for (std::size_t i = 0; i < fit.n_rows; ++i) {
        sum += std::fabs(f.copies[(f.fold_of_row[i] * fit.n_rows + i) * K] - fit.margins[i * K]);
    }
    return sum;
}

// Class k's gradients at every fold copy, from the copies' probabilities at the top of the round;
// a copy's own fold's rows are left out, as its leaf values never read them.
void compute_copy_gradients(const OrnavexModel& m, const MulticlassFit& fit, ClassFolds& f, std::size_t k) {
    const std::size_t K = fit.n_classes;
    const std::size_t n = fit.n_rows;
    for_each_row(n, [&](std::size_t i) {
        const ClassTarget target = class_target(m, fit, i, k);
        for (std::size_t c = 0; c < f.n_folds; ++c) {
            if (c == f.fold_of_row[i]) continue;
            const ClassGradient g = class_gradient(target, f.probabilities[(c * n + i) * K + k]);
            f.gradients[c * n + i] = g.g;
            f.hessians[c * n + i] = g.h;
        }
    });
}

// Before the tree is shaped: each fold copy fits its own leaf values, and the tree takes their
// mean, so the copies and the fit they average each correct their own errors.
FoldTrackModels fit_fold_copies(const OrnavexModel& m, MulticlassFit& fit, DecisionTree& tree, double l1_reg,
                                std::span<const uint32_t> leaf_cache, std::size_t k) {
    ClassFolds& f = *fit.folds;
    compute_copy_gradients(m, fit, f, k);
    FoldTrackModels tracks = fit_fold_track_models(
        tree, fit.binned, f.gradients, f.hessians, m.lambda_reg, l1_reg, f.fold_of_row, f.n_folds, leaf_cache,
        {.smooth = m.cat_lookup_smooth, .min_hessian = m.min_child_weight});
    set_mean_track_values(tree, tracks.trees);
    return tracks;
}

// Each fold copy moves by its own leaf values, at the share of the step the stored tree takes.
void move_fold_copies(const OrnavexModel& m, MulticlassFit& fit, const FoldTrackModels& tracks, double share,
                      std::size_t r, std::size_t k) {
    const double step = m.learning_rate * m.multiclass_tree_lr_scale * fit.trees_per_round_factor;
    move_fold_tracks(tracks, fit.binned, step * share, fit.folds->copies, {fit.n_classes, k});
    if (k == 0 && r < 3 && fit.fold_ordered_debug) {
        write_stderr(format_text("[fob-debug] round={} k=0 track-divergence={}\n", r,
                                 format_fixed(track_divergence(fit), 6)));
    }
}

// After the tree is shaped and takes its share of the step: training margins, evaluation
// margins, the gradient of the class's next tree. `stored` is the tree the model keeps: with
// served margins kept it is the served tree, which moves them and the evaluation margins while F
// moves by the grown tree's leave-one-out values (at the same share); else it is the grown tree.
void apply_class_tree(const OrnavexModel& m, MulticlassFit& fit, const ClassTreeSample& s, const DecisionTree& tree,
                      const DecisionTree& stored, std::span<const uint32_t> leaves, std::size_t k, std::size_t t,
                      double share) {
    const std::size_t K = fit.n_classes;
    const double step = m.learning_rate * m.multiclass_tree_lr_scale;
    if (fit.served) add_class_leaf_output(stored, fit.binned, leaves, fit.served->margins, {K, k, m.learning_rate});
    if (!fit.stored_margins.empty()) add_class_leaf_output(stored, fit.binned, leaves, fit.stored_margins, {K, k, m.learning_rate});
    if (m.honest) {
        add_class_leaf_output(tree, fit.binned, leaves, fit.margins, {K, k, m.learning_rate});
    } else {
        const LooScaling scaling{m.lambda_reg, fit.trees_per_round_factor * share, fit.count_shrink};
        add_class_tree_output_loo(tree, fit.binned, leaves, fit.margins, {K, k, step}, fit.gradients, fit.hessians, s.rows,
                                  scaling, served_follow(m, fit, stored, scaling.factor));
    }
    if (fit.eval != nullptr) {
        const EvalSet& e = *fit.eval;
        add_class_tree_to_eval_margins(stored, e, fit.binned, fit.eval_margins, {K, k, m.learning_rate});
    }
    if (t + 1 < fit.trees_per_round && m.ncl_lambda > 0.0) {
        // The next tree fits what this one leaves: a margin step v moves the gradient by about
        // h x v. Without the hessian the step would be divided by p (1 - p) and grow as the
        // classes separate; beyond the whole output the next tree would undo this one.
        const double share = std::min(1.0, fit.trees_per_round_factor * m.ncl_lambda);
        ServedMargins* served = fit.served ? &*fit.served : nullptr;
        for_each_row(fit.n_rows, [&](std::size_t i) {
            const double v = output_of_leaf_binned(tree, leaves[i], fit.binned, i);
            fit.gradients[i] += fit.hessians[i] * v * share;
            if (served == nullptr) return;
            const double u = output_of_leaf_binned(stored, leaves[i], fit.binned, i);
            served->gradients[i] += served->hessians[i] * u * share;
        });
    }
}

void grow_class_tree(OrnavexModel& m, MulticlassFit& fit, const RowList& subset, std::size_t r, std::size_t n_rounds,
                     std::size_t k, std::size_t t, std::optional<uint64_t> dominant) {
    const ClassTreeSample s = draw_tree_sample(m, fit, subset, r, t, dominant);
    std::vector<uint32_t> leaf_cache;
    DecisionTree tree = grow_fitted_class_tree(m, fit, s, r, n_rounds, leaf_cache);
    std::optional<FoldTrackModels> tracks;
    if (fit.folds) {
        // The copies' values take the L1 shrink the class tree's own values take.
        tracks = fit_fold_copies(m, fit, tree, class_tree_settings(m, r, n_rounds, s.main_effect).l1_reg, leaf_cache, k);
    }
    const std::vector<uint32_t> leaves = training_row_leaves(tree, fit.binned, fit.n_rows, leaf_cache);
    std::optional<DecisionTree> served;
    EbEstimate served_estimate;
    if (fit.served) served = served_class_tree(m, fit, s, r, n_rounds, tree, leaves, served_estimate);
    // Each step after growth reads every row (of many classes' margins): on many rows they take a
    // good part of a second together.
    stop_if_interrupted();
    const EbEstimate estimate = shape_class_tree(m, fit, r, n_rounds, tree, fit.gradients, fit.hessians);
    const RowList& fitted = m.honest ? s.estimation : s.growth;
    const MovedClass own[] = {{k, 1.0}};
    bound_far_class_leaves(m, fit, {fit.probabilities, fitted}, leaves, own,
                           m.learning_rate * m.multiclass_tree_lr_scale, tree);
    if (served) {
        bound_far_class_leaves(m, fit, {fit.served->probabilities, fitted}, leaves, own, m.learning_rate, *served);
    }
    const double share = class_tree_share(m, fit, served ? *served : tree, leaves, k, m.learning_rate);
    if (share != 1.0) {
        scale_tree_outputs(tree, share);
        if (served) scale_tree_outputs(*served, share);
    }
    stop_if_interrupted();
    if (tracks) move_fold_copies(m, fit, *tracks, share, r, k);
    apply_class_tree(m, fit, s, tree, served ? *served : tree, leaves, k, t, share);
    m.dart_tree_weights.push_back(1.0);
    // Entry t of the in-sample list belongs to tree t.
    if (records_tree_samples(m)) m.tree_in_sample.push_back(s.in_bag);
    const EbEstimate& stored = served ? served_estimate : estimate;
    record_eb_values(fit.eb_record, stored.values, stored.factor);
    m.trees.push_back(std::move(served ? *served : tree));
}

}  // namespace

ClassTreeSample draw_tree_sample(const OrnavexModel& m, MulticlassFit& fit, RowList rows, std::size_t r, std::size_t t,
                                 std::optional<uint64_t> dominant) {
    ClassTreeSample s;
    s.rows = std::move(rows);
    s.main_effect = t == 0 && dominant.has_value();
    s.mask = s.main_effect ? single_feature_mask(fit.n_features, *dominant)
                           : feature_view_mask(m, fit.rng, fit.n_features, r, t);
    if (m.honest) {
        HonestRows h = split_honest_rows(m, fit.rng, s.rows, fit.sample_pool, fit.n_rows);
        s.growth = std::move(h.growth);
        s.estimation = std::move(h.estimation);
        s.in_bag = std::move(h.in_bag);
    } else {
        s.growth = s.rows;
    }
    s.seed = fit.rng.next_u64();
    return s;
}

DecisionTree refit_at_served_margins(const OrnavexModel& m, const MulticlassFit& fit, const ClassTreeSample& s,
                                     std::size_t r, std::size_t n_rounds, const DecisionTree& grown,
                                     std::span<const uint32_t> leaves) {
    const ServedMargins& served = *fit.served;
    const TreeSettings t = class_tree_settings(m, r, n_rounds, s.main_effect);
    DecisionTree tree = grown;
    // An oblivious tree's tables all come from the leaf fit at F, which keeps a table wherever
    // it finds none better: dropped here, the fit at the served gradients sets every one.
    if (t.policy == GrowthPolicy::Oblivious) tree.cat_lookups.assign(tree.cat_lookups.size(), std::nullopt);
    set_grown_node_values(tree, leaves, served.gradients, served.hessians, t.lambda_reg, t.l1_reg, s.growth);
    if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts && t.policy != GrowthPolicy::Oblivious) {
        refit_lookup_leaves(tree, fit.binned, served.gradients, served.hessians, t.lambda_reg, m.cat_lookup_smooth,
                            m.min_child_weight, s.growth);
    }
    fit_class_leaves(m, fit, s, t.policy, tree, served.gradients, served.hessians);
    return tree;
}

DecisionTree grow_fitted_class_tree(const OrnavexModel& m, const MulticlassFit& fit, const ClassTreeSample& s,
                                    std::size_t r, std::size_t n_rounds, std::vector<uint32_t>& leaf_cache) {
    const TreeBuildParams params = class_tree_params(m, fit, s, r, n_rounds);
    DecisionTree tree = grow_by_class_policy(fit.binned, params, leaf_cache);
    fit_class_leaves(m, fit, s, params.settings.policy, tree, fit.gradients, fit.hessians);
    return tree;
}

std::optional<uint64_t> round_main_effect(const OrnavexModel& m, const MulticlassFit& fit, std::size_t r) {
    if (!main_effect_round(m, fit, r)) return std::nullopt;
    return choose_dominant_feature(fit.binned, fit.gradients, fit.hessians, std::nullopt, m.gamma, m.split_pessimism,
                                   m.lambda_reg);
}

void run_class_tree_round(OrnavexModel& m, MulticlassFit& fit, std::size_t r, std::size_t n_rounds) {
    for (std::size_t k = 0; k < fit.n_classes; ++k) {
        stop_if_interrupted();
        compute_class_gradients(m, fit, k);
        const std::vector<RowList> subsets = antithetic_row_subsets(m, fit.rng, fit.sample_pool, fit.trees_per_round);
        const std::optional<uint64_t> dominant = round_main_effect(m, fit, r);
        for (std::size_t t = 0; t < fit.trees_per_round; ++t) {
            // A round of many classes on many rows takes seconds: the host may stop it between trees.
            stop_if_interrupted();
            grow_class_tree(m, fit, subsets[t], r, n_rounds, k, t, dominant);
        }
    }
}

}  // namespace ornavex
