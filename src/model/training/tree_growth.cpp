#include "model/training/tree_growth.h"

#include <span>

#include "helpers/failure.h"
#include "model/internals/leaf_refit.h"
#include "model/setting_choices.h"
#include "tree/build/depthwise_grower.h"
#include "tree/build/honest_grower.h"
#include "tree/build/leafwise_grower.h"
#include "tree/build/oblivious_grower.h"
#include "tree/build/tree_build_params.h"

namespace ornavex {

namespace {

// The audited tree of a plain depth-wise policy is grown by the honest grower.
bool honest_eligible(const OrnavexModel& m, const TreeSample& s) {
    return s.settings.policy == GrowthPolicy::Depthwise && s.debias_mode != 0 && (m.honest || s.split_audit) &&
           !s.estimation.empty() && !s.settings.extra_trees;
}

// The arguments of any grower for the tree: its settings, the split targets and its sample;
// estimation rows only for a grower that checks its splits on them.
TreeBuildParams grower_params(const BoostingFit& fit, const TreeSample& s, std::span<const uint32_t> estimation) {
    return {.settings = s.settings,
            .gradients = split_gradients(s.split, fit.gradients),
            .hessians = split_hessians(s.split, fit.hessians),
            .rows = s.rows,
            .feature_mask = s.mask,
            .seed = s.seed,
            .monotone_signs = fit.monotone,
            .forced_root_feature = std::nullopt,
            .estimation_rows = estimation};
}

DecisionTree grow_depthwise_tree(const OrnavexModel& m, const BoostingFit& fit, const TreeSample& s) {
    if (!honest_eligible(m, s)) return grow_depthwise(fit.binned, grower_params(fit, s, {}));
    const HonestTreeParams honest{.tree = grower_params(fit, s, s.estimation), .combine_mode = s.debias_mode};
    return grow_depthwise_honest(fit.binned, honest);
}

// The grower the tree's policy selects; only the leaf-wise grower fills the leaf cache.
DecisionTree grow_by_policy(const OrnavexModel& m, BoostingFit& fit, const TreeSample& s) {
    fit.leaf_cache.clear();
    switch (s.settings.policy) {
        case GrowthPolicy::Depthwise:
        case GrowthPolicy::Adaptive:
        case GrowthPolicy::Other:
            return grow_depthwise_tree(m, fit, s);
        case GrowthPolicy::Leafwise:
        case GrowthPolicy::Trunk1Balanced:
            return grow_leafwise(fit.binned, grower_params(fit, s, {}), &fit.leaf_cache);
        case GrowthPolicy::Oblivious:
            return grow_oblivious(fit.binned, grower_params(fit, s, {}));
    }
    internal_fail("a growth policy without a grower reached the tree growth");
}

// Leaf re-estimation in its fixed order, from the round's own gradients.
void reestimate_leaves(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                       DecisionTree& tree) {
    if (m.stein_leaves && !m.honest) {
        stein_refit_leaves(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, s.rows, task_of(m) != Task::Regression,
                           m.stein_levels);
    }
    if (v.flags.criterion_transform || v.flags.focus_active || s.split_audit) {
        const std::span<const uint32_t> rows = s.split_audit ? s.sample : s.rows;
        refit_leaf_values(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, 0.0, m.l1_reg, rows);
    }
    if (robust_leaf_refit_requested(m)) {
        refit_leaf_values_robust(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, 0.0, m.leaf_trim_pct,
                                 m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa, s.rows,
                                 m.leaf_median);
    }
    if (m.adaptive_leaf_experts) {
        fit_adaptive_leaf_experts(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, m.gamma,
                                  m.min_child_weight, m.cat_lookup_smooth, s.rows, m.adaptive_cat_lookup_smooth,
                                  fit.leaf_cache, fit.cat_tuples);
    } else if (m.cat_lookup_smooth > 0.0 && s.settings.policy == GrowthPolicy::Oblivious) {
        fit_oblivious_lookup_leaves(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, m.gamma,
                                    m.min_child_weight, m.cat_lookup_smooth, s.rows);
    }
}

}  // namespace

DecisionTree grow_round_tree(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v,
                             const TreeSample& s) {
    DecisionTree tree = grow_by_policy(m, fit, s);
    reestimate_leaves(m, fit, v, s, tree);
    return tree;
}

}  // namespace ornavex
