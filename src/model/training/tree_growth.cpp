#include "model/training/tree_growth.h"

#include <span>

#include "model/internals/leaf_refit.h"
#include "model/training/loop_setup.h"
#include "tree/build/depthwise_grower.h"
#include "tree/build/honest_grower.h"
#include "tree/build/tree_build_params.h"

namespace ornavex {

namespace {

bool honest_eligible(const OrnavexModel& m, const TreeSample& s) {
    return m.grow_policy == "depthwise" && s.debias_mode != 0 && (m.honest || s.split_audit) &&
           !s.estimation.empty() && !m.extra_trees;
}

DecisionTree grow_plain(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v, const TreeSample& s) {
    const TreeBuildParams p{
        .gradients = split_gradients(s.split, fit.gradients),
        .hessians = split_hessians(s.split, fit.hessians),
        .lambda_reg = v.lambda,
        .l1_reg = m.l1_reg,
        .gamma = m.gamma,
        .min_child_weight = m.min_child_weight,
        .colsample_bylevel = m.colsample_bylevel,
        .random_strength = m.random_strength,
        .cat_smooth = m.cat_smooth,
        .cat_lookup_smooth = m.cat_lookup_smooth,
        .rows = s.rows,
        .max_depth = v.depth,
        .feature_mask = s.mask,
        .seed = s.seed,
        .monotone_signs = fit.monotone,
        .gain_penalty = m.gain_penalty,
        .extra_trees = m.extra_trees,
        .lookahead_alpha = m.lookahead_alpha,
        .leaf_statistics = leaf_statistics(m),
        .sparse_oblique_splits = m.sparse_oblique_splits,
        .interval_splits = m.interval_splits,
        .forced_root_feature = std::nullopt,
        .adaptive = m.grow_policy == "adaptive",
        .leaf_var_shrink = m.leaf_var_shrink,
        .jit = jit_config(m),
        .estimation_rows = {},
        .feature_gain_prior = m.feature_gain_prior,
        .thermal = m.thermal,
        .thermal_n_exp = m.thermal_n_exp,
        .thermal_depth_gamma = m.thermal_depth_gamma,
    };
    return grow_depthwise(fit.binned, p);
}

DecisionTree grow_honest(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v, const TreeSample& s) {
    const HonestTreeParams p{
        .gradients = split_gradients(s.split, fit.gradients),
        .hessians = split_hessians(s.split, fit.hessians),
        .lambda_reg = v.lambda,
        .gamma = m.gamma,
        .min_child_weight = m.min_child_weight,
        .colsample_bylevel = m.colsample_bylevel,
        .random_strength = m.random_strength,
        .cat_smooth = m.cat_smooth,
        .lookup_smooth = lookup_smoothing(m),
        .gain_penalty = m.gain_penalty,
        .rows = s.rows,
        .estimation_rows = s.estimation,
        .max_depth = v.depth,
        .feature_mask = s.mask,
        .seed = s.seed,
        .monotone_signs = fit.monotone,
        .extra_trees = m.extra_trees,
        .combine_mode = s.debias_mode,
        .leaf_statistics = leaf_statistics(m),
    };
    return grow_depthwise_honest(fit.binned, p);
}

bool robust_refit_requested(const OrnavexModel& m) {
    return m.leaf_trim_pct > 0.0 || m.leaf_median || m.leaf_median_blend > 0.0 || m.leaf_mad_clip > 0.0 ||
           m.leaf_adaptive_blend_kappa != 0.0;
}

// Leaf re-estimation in its fixed order, from the round's own gradients.
void reestimate_leaves(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                       DecisionTree& tree) {
    if (m.stein_leaves && !m.honest) {
        stein_refit_leaves(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, s.rows, m.task != "regression",
                           m.stein_levels);
    }
    if (v.flags.criterion_transform || v.flags.focus_active || s.split_audit) {
        const std::span<const uint32_t> rows = s.split_audit ? s.sample : s.rows;
        refit_leaf_values(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, 0.0, m.l1_reg, rows);
    }
    if (robust_refit_requested(m)) {
        refit_leaf_values_robust(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, 0.0, m.leaf_trim_pct,
                                 m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa, s.rows,
                                 m.leaf_median);
    }
    if (m.adaptive_leaf_experts) {
        fit_adaptive_leaf_experts(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, m.gamma,
                                  m.min_child_weight, m.cat_lookup_smooth, s.rows, m.adaptive_cat_lookup_smooth, {},
                                  fit.cat_tuples);
    }
}

}  // namespace

DecisionTree grow_round_tree(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v,
                             const TreeSample& s) {
    DecisionTree tree = honest_eligible(m, s) ? grow_honest(m, fit, v, s) : grow_plain(m, fit, v, s);
    reestimate_leaves(m, fit, v, s, tree);
    return tree;
}

}  // namespace ornavex
