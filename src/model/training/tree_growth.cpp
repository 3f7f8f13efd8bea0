#include "model/training/tree_growth.h"

#include <cmath>

#include "helpers/failure.h"
#include "model/internals/expert_admission.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
#include "model/training/gradient_adjustments.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "tree/algorithms/histograms.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/honest_grower.h"
#include "tree/grow/leafwise_grower.h"
#include "tree/grow/oblivious_grower.h"
#include "tree/grow/tree_build_params.h"
#include "tree/monotone_bounds.h"
#include "tree/refit/lookup_refit.h"
#include "tree/refit/leaf_values.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

GrowthInputs sequential_inputs(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v,
                               const TreeSample& s) {
    return {.binned = fit.binned,
            .split_gradients = split_gradients(s.split, fit.gradients),
            .split_hessians = split_hessians(s.split, fit.hessians),
            .gradients = value_gradients(fit),
            .hessians = value_hessians(fit),
            .monotone = fit.monotone,
            .cat_tuples = fit.cat_tuples,
            .n_trees = v.n_trees,
            .values_at_other_margins = fit.loo.has_value(),
            .margins = fit.margins,
            .labels = fit.y,
            .routes = route_weighing(m, fit.weights)};
}

// The audited tree of a plain depth-wise policy is grown by the honest grower.
bool honest_eligible(const OrnavexModel& m, const TreeSample& s) {
    return s.settings.policy == GrowthPolicy::Depthwise && s.debias_mode != 0 && (m.honest || s.split_audit) &&
           !s.estimation.empty() && !s.settings.extra_trees;
}

// Whether the search of a tree of `policy` weighs its gain unit against a gain: a missing-value
// cost, a categorical ordering's noise or the adaptive split check. Elsewhere the unit is never
// read.
bool search_reads_gain_unit(const BinnedData& binned, GrowthPolicy policy) {
    return binned_may_have_missing(binned) || binned_has_categorical(binned) || policy == GrowthPolicy::Adaptive;
}

// Ranks, signs and centred labels score splits in their own units, while gamma, gain_penalty
// and split_contrast_penalty are set in the loss's: they are carried over by how the two sets
// of targets compare on the tree's rows (gains by squared gradient per hessian, the penalty on
// the children's values by squared gradient), so that they bite as they do on the gradients.
void carry_penalties_to_split_targets(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s,
                                      TreeSettings& t) {
    if (!s.flags.criterion_transform || s.rows.empty()) return;
    if (!(t.gamma != 0.0 || t.gain_penalty > 0.0 || m.split_contrast_penalty > 0.0)) return;
    const double own = squared_gradient_per_hessian(in.gradients, in.hessians, s.rows);
    const double split = squared_gradient_per_hessian(in.split_gradients, in.split_hessians, s.rows);
    const double own_hess = sum_node_gradients(in.gradients, in.hessians, s.rows).hess;
    const double split_hess = sum_node_gradients(in.split_gradients, in.split_hessians, s.rows).hess;
    const double gain_ratio = split / own;
    const double squared_ratio = gain_ratio * (split_hess / own_hess);
    if (!(std::isfinite(gain_ratio) && gain_ratio > 0.0 && std::isfinite(squared_ratio) && squared_ratio > 0.0)) {
        return;
    }
    t.gamma *= gain_ratio;
    t.gain_penalty *= squared_ratio;
    t.contrast_unit = gain_ratio;
}

// The tree's settings with the gain unit measured on what its search reads; a unit the search
// never reads stays 1, which spares a scan of the tree's rows. A search on other targets than the
// round's gradients speaks their units, in which the step limit means nothing (the tree is bounded
// again in Newton values, bound_refitted_values).
TreeSettings searched_settings(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s) {
    TreeSettings t = s.settings;
    if (s.flags.criterion_transform || s.flags.focus_active || s.flags.adam_reweight) t.step_limit = {};
    if (search_reads_gain_unit(in.binned, t.policy)) {
        t.gain_unit = gain_unit(m, in.split_gradients, in.split_hessians, s.rows);
    }
    carry_penalties_to_split_targets(m, in, s, t);
    return t;
}

// The arguments of any grower for the tree: its settings, the split targets and its sample;
// estimation rows only for a grower that checks its splits on them.
TreeBuildParams grower_params(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s,
                              std::span<const uint32_t> estimation) {
    return {.settings = searched_settings(m, in, s),
            .gradients = in.split_gradients,
            .hessians = in.split_hessians,
            .rows = s.rows,
            .feature_mask = s.mask,
            .seed = s.seed,
            .monotone_signs = in.monotone,
            .forced_root_feature = std::nullopt,
            .estimation_rows = estimation,
            .routes = in.routes};
}

// A plain depth-wise tree checks its splits on the honest estimation rows only when asked to,
// and alone takes a forced root.
DecisionTree grow_depthwise_tree(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s,
                                 std::vector<uint32_t>& leaf_cache) {
    if (!honest_eligible(m, s)) {
        const bool arbitrate = m.honest && m.honest_arbitration && !honest_arbitration_switch_off(m);
        TreeBuildParams p = grower_params(m, in, s, arbitrate ? std::span<const uint32_t>(s.estimation)
                                                           : std::span<const uint32_t>{});
        p.forced_root_feature = s.forced_root;
        return grow_depthwise(in.binned, p, &leaf_cache);
    }
    const HonestTreeParams honest{.tree = grower_params(m, in, s, s.estimation), .combine_mode = s.debias_mode};
    return grow_depthwise_honest(in.binned, honest, &leaf_cache);
}

// The grower the tree's policy selects; it fills the leaf cache.
DecisionTree grow_by_policy(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s,
                            std::vector<uint32_t>& leaf_cache) {
    leaf_cache.clear();
    switch (s.settings.policy) {
        case GrowthPolicy::Depthwise:
        case GrowthPolicy::Adaptive:
        case GrowthPolicy::Other:
            return grow_depthwise_tree(m, in, s, leaf_cache);
        case GrowthPolicy::Leafwise:
        case GrowthPolicy::Trunk1Balanced:
            return grow_leafwise(in.binned, grower_params(m, in, s, {}), &leaf_cache);
        case GrowthPolicy::Oblivious:
            return grow_oblivious(in.binned, grower_params(m, in, s, {}), &leaf_cache);
    }
    internal_fail("a growth policy without a grower reached the tree growth");
}

// Honest trees with bagging weights take their values from unweighted gradients at the margins
// as they now stand.
void refresh_gradients(const OrnavexModel& m, BoostingFit& fit) {
    compute_gradients(m, fit.y, fit.weights, fit.margins, fit.gradients, fit.hessians);
    if (fit.weights) apply_sample_weights(fit.gradients, fit.hessians, *fit.weights);
}

// Whether the leaf values are fitted to other gradients than the split search read: taken at
// other margins, or without the Adam factors that reweighted the search's rows.
bool values_from_other_gradients(const GrowthInputs& in, const TreeSample& s) {
    return in.values_at_other_margins || s.flags.adam_reweight;
}

// Stein shrinkage on `stein_g`/`stein_h`, or, when the split search saw other gradients than the
// round's, the refit on `refit_rows` and the shrinkage of its values from the round's gradients
// on those rows; the refit takes the rows' leaves from the grower's cache. Values fitted to other
// gradients than the split search's (taken at other margins, or without the Adam factors) are
// re-estimated first, and the shrinkage then answers to those gradients too, as the lookup tables
// do to other margins.
void refit_grown_leaves(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s,
                        std::span<const double> stein_g, std::span<const double> stein_h,
                        std::span<const uint32_t> refit_rows, std::span<const uint32_t> leaf_cache, DecisionTree& tree) {
    const double lambda = s.settings.lambda_reg;
    const bool refit = s.flags.criterion_transform || s.flags.focus_active || s.split_audit;
    const bool other_gradients = values_from_other_gradients(in, s);
    if (other_gradients) {
        // Each leaf keeps the rule its value would have had from the round's gradients.
        if (refit) {
            refit_leaf_values(tree, in.binned, in.gradients, in.hessians, lambda, 0.0, m.l1_reg, refit_rows, leaf_cache);
        } else {
            reestimate_grown_values(tree, in.binned, in.gradients, in.hessians, lambda, s.settings.l1_reg, s.rows,
                                    leaf_cache);
        }
        stein_g = in.gradients;
        stein_h = in.hessians;
    }
    // Shrinking before the refit would be undone by it.
    const bool refit_first = refit && !other_gradients;
    if (refit_first) {
        refit_leaf_values(tree, in.binned, in.gradients, in.hessians, lambda, 0.0, m.l1_reg, refit_rows, leaf_cache);
    }
    if (m.stein_leaves && !stein_leaves_switch_off(m)) {
        stein_refit_leaves(tree, in.binned, refit_first ? in.gradients : stein_g,
                           refit_first ? in.hessians : stein_h, lambda, refit_first ? refit_rows : s.rows,
                           task_of(m) != Task::Regression, m.stein_levels);
    }
    if (in.values_at_other_margins && m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts &&
        s.settings.policy != GrowthPolicy::Oblivious) {
        refit_lookup_leaves(tree, in.binned, in.gradients, in.hessians, lambda, m.cat_lookup_smooth, m.min_child_weight,
                            refit_rows);
    }
    // Oblivious trees take their shared tables in finish_leaves instead.
    if (lookups_after_growth(m, s.flags) && s.settings.policy != GrowthPolicy::Oblivious) {
        fit_leaf_lookups(tree, in.binned, in.gradients, in.hessians, s.settings.lambda_reg, m.gamma,
                         m.min_child_weight, m.cat_lookup_smooth, refit_rows);
    }
}

// Honest trees take their values from the estimation rows alone.
void refit_robustly(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s, DecisionTree& tree) {
    const RobustLeafSettings r = robust_leaf_settings(m);
    if (m.honest) {
        refit_leaf_values_robust(tree, in.binned, in.gradients, in.hessians, s.settings.lambda_reg, m.honest_tau,
                                 r.trim_pct, r.median_blend, r.mad_clip, r.kappa, s.estimation, r.median);
        if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts && s.settings.policy != GrowthPolicy::Oblivious) {
            refit_lookup_leaves(tree, in.binned, in.gradients, in.hessians, s.settings.lambda_reg,
                                m.cat_lookup_smooth, m.min_child_weight, s.estimation);
        }
    } else if (robust_leaf_refit_requested(m)) {
        refit_leaf_values_robust(tree, in.binned, in.gradients, in.hessians, s.settings.lambda_reg, 0.0, r.trim_pct,
                                 r.median_blend, r.mad_clip, r.kappa, s.rows, r.median);
    }
}

// Leaves refitted from the round's gradients after a search on transformed targets hold Newton
// values, while the inner nodes still speak the targets' units (signs or ranks), which every
// reader of an inner value (the monotone bounds, hierarchical shrinkage, the ensemble spread of
// leaf_eb) would mix with the leaves': the inner nodes take the Newton values of the same rows.
// Under monotone constraints the same holds after a search on rows the Adam factors reweighted.
// Honest leaves hold the estimation rows' values; inner nodes those rows reach follow them.
void refit_inner_values(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s,
                        std::span<const uint32_t> value_rows, std::span<const uint32_t> leaf_cache,
                        DecisionTree& tree) {
    if (!s.flags.criterion_transform && !(s.flags.adam_reweight && any_monotone_sign(in.monotone))) return;
    const double lambda = s.settings.lambda_reg;
    refit_split_node_values(tree, in.binned, in.gradients, in.hessians, lambda, m.l1_reg, value_rows, leaf_cache);
    if (m.honest && !s.estimation.empty()) {
        refit_split_node_values(tree, in.binned, in.gradients, in.hessians, lambda, m.l1_reg, s.estimation,
                                leaf_cache);
    }
}

// The bounds the search kept speak the targets' units: the tree is bounded again in the Newton
// values refit_inner_values gave it. Bounds move leaves off their rows' values, and what is left
// of a tree may fit no more than the noise of a row sample: the bounded tree is scaled back until
// it no longer raises the loss of the training rows, those the sample left out included.
void bound_refitted_values(const GrowthInputs& in, const TreeSample& s, std::span<const uint32_t> leaf_cache,
                           DecisionTree& tree) {
    if (!(s.flags.criterion_transform || s.flags.adam_reweight) || !any_monotone_sign(in.monotone)) return;
    bound_refit_tree(tree, in.monotone, s.settings.lambda_reg, s.settings.step_limit);
    const double scale = descent_scale(tree, in.binned, in.gradients, in.hessians, leaf_cache);
    if (scale < 1.0) scale_tree_outputs(tree, scale);
}

// The robust refit, the leaf models and the round average, from the round's own gradients.
void finish_leaves(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s,
                   std::span<const uint32_t> value_rows, std::span<const uint32_t> leaf_cache, DecisionTree& tree) {
    refit_robustly(m, in, s, tree);
    refit_inner_values(m, in, s, value_rows, leaf_cache, tree);
    bound_refitted_values(in, s, leaf_cache, tree);
    if (m.adaptive_leaf_experts) {
        const bool on_estimation = m.honest && !s.estimation.empty();
        const std::span<const uint32_t> rows = on_estimation ? s.estimation : s.rows;
        fit_adaptive_leaf_experts(tree, in.binned, in.gradients, in.hessians, s.settings.lambda_reg, m.gamma,
                                  m.min_child_weight, m.cat_lookup_smooth, rows, m.adaptive_cat_lookup_smooth,
                                  gain_unit(m, in.gradients, in.hessians, rows), in.monotone, in.cat_tuples);
    } else if (m.cat_lookup_smooth > 0.0 && s.settings.policy == GrowthPolicy::Oblivious) {
        fit_oblivious_lookup_leaves(tree, in.binned, in.gradients, in.hessians, s.settings.lambda_reg, m.gamma,
                                    m.min_child_weight, m.cat_lookup_smooth, s.rows, leaf_cache);
    }
    if (!s.calibration.empty()) {
        admit_expert_leaves(m, tree, in.binned, in.gradients, in.hessians, in.margins, in.labels, s.rows,
                            s.calibration);
    }
    if (in.n_trees >= 2) scale_tree_outputs(tree, 1.0 / static_cast<double>(in.n_trees));
}

}  // namespace

DecisionTree grow_round_tree(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s) {
    const GrowthInputs in = sequential_inputs(m, fit, v, s);
    DecisionTree tree = grow_by_policy(m, in, s, fit.leaf_cache);
    const std::span<const uint32_t> value_rows = s.split_audit ? s.sample : s.rows;
    refit_grown_leaves(m, in, s, in.gradients, in.hessians, value_rows, fit.leaf_cache, tree);
    if (bagging_weights_on(m) && m.honest) refresh_gradients(m, fit);
    finish_leaves(m, in, s, value_rows, fit.leaf_cache, tree);
    return tree;
}

DecisionTree grow_task_tree(const OrnavexModel& m, const GrowthInputs& in, const TreeSample& s,
                            std::vector<uint32_t>& leaf_cache) {
    DecisionTree tree = grow_by_policy(m, in, s, leaf_cache);
    RowList audited;
    if (s.split_audit) {
        audited = s.rows;
        audited.insert(audited.end(), s.estimation.begin(), s.estimation.end());
    }
    const std::span<const uint32_t> value_rows =
        s.split_audit ? std::span<const uint32_t>(audited) : std::span<const uint32_t>(s.rows);
    refit_grown_leaves(m, in, s, in.split_gradients, in.split_hessians, value_rows, leaf_cache, tree);
    finish_leaves(m, in, s, value_rows, leaf_cache, tree);
    return tree;
}

}  // namespace ornavex
