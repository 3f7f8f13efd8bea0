#include "model/training/tree_growth.h"

#include <span>

#include "helpers/failure.h"
#include "model/internals/expert_admission.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
#include "model/training/gradient_adjustments.h"
#include "model/setting_choices.h"
#include "tree/build/depthwise_grower.h"
#include "tree/build/honest_grower.h"
#include "tree/build/leafwise_grower.h"
#include "tree/build/oblivious_grower.h"
#include "tree/build/tree_build_params.h"
#include "tree/refit/lookup_refit.h"
#include "tree/refit/shrinkage.h"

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

// A plain depth-wise tree checks its splits on the honest estimation rows only when asked to.
DecisionTree grow_depthwise_tree(const OrnavexModel& m, const BoostingFit& fit, const TreeSample& s) {
    if (!honest_eligible(m, s)) {
        const bool arbitrate = m.honest && m.honest_arbitration;
        return grow_depthwise(fit.binned, grower_params(fit, s, arbitrate ? std::span<const uint32_t>(s.estimation)
                                                                         : std::span<const uint32_t>{}));
    }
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

// Honest trees with bagging weights take their values from unweighted gradients at the margins
// as they now stand.
void refresh_gradients(const OrnavexModel& m, BoostingFit& fit) {
    compute_gradients(m, fit.y, fit.margins, fit.gradients, fit.hessians);
    if (fit.weights) apply_sample_weights(fit.gradients, fit.hessians, *fit.weights);
}

// Honest trees take their values from the estimation rows alone.
void refit_robustly(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                    DecisionTree& tree) {
    if (m.honest) {
        refit_leaf_values_robust(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, m.honest_tau,
                                 m.leaf_trim_pct, m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa,
                                 s.estimation, m.leaf_median);
        if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts && s.settings.policy != GrowthPolicy::Oblivious) {
            refit_lookup_leaves(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, m.cat_lookup_smooth,
                                m.min_child_weight, s.estimation);
        }
    } else if (robust_leaf_refit_requested(m)) {
        refit_leaf_values_robust(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, 0.0, m.leaf_trim_pct,
                                 m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa, s.rows,
                                 m.leaf_median);
    }
}

// Leaf re-estimation in its fixed order, from the round's own gradients.
void reestimate_leaves(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v, const TreeSample& s,
                       DecisionTree& tree) {
    if (m.stein_leaves && !m.honest) {
        stein_refit_leaves(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, s.rows, task_of(m) != Task::Regression,
                           m.stein_levels);
    }
    if (v.flags.criterion_transform || v.flags.focus_active || s.split_audit) {
        const std::span<const uint32_t> rows = s.split_audit ? s.sample : s.rows;
        refit_leaf_values(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, 0.0, m.l1_reg, rows);
    }
    if (m.bagging_temperature > 0.0 && m.honest) refresh_gradients(m, fit);
    refit_robustly(m, fit, v, s, tree);
    if (m.adaptive_leaf_experts) {
        const bool on_estimation = m.honest && !s.estimation.empty();
        fit_adaptive_leaf_experts(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, m.gamma,
                                  m.min_child_weight, m.cat_lookup_smooth, on_estimation ? s.estimation : s.rows,
                                  m.adaptive_cat_lookup_smooth, fit.leaf_cache, fit.cat_tuples);
    } else if (m.cat_lookup_smooth > 0.0 && s.settings.policy == GrowthPolicy::Oblivious) {
        fit_oblivious_lookup_leaves(tree, fit.binned, fit.gradients, fit.hessians, v.lambda, m.gamma,
                                    m.min_child_weight, m.cat_lookup_smooth, s.rows);
    }
    if (!s.calibration.empty()) {
        admit_expert_leaves(m, tree, fit.binned, fit.gradients, fit.hessians, fit.margins, fit.y, s.rows,
                            s.calibration);
    }
    if (v.n_trees >= 2) scale_tree_outputs(tree, 1.0 / static_cast<double>(v.n_trees));
}

}  // namespace

DecisionTree grow_round_tree(const OrnavexModel& m, BoostingFit& fit, const RoundValues& v,
                             const TreeSample& s) {
    DecisionTree tree = grow_by_policy(m, fit, s);
    reestimate_leaves(m, fit, v, s, tree);
    return tree;
}

}  // namespace ornavex
