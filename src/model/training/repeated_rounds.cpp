#include "model/training/repeated_rounds.h"

#include "model/setting_choices.h"
#include "model/setting_conflicts.h"

namespace ornavex {

namespace {

// The tree is grown on every training row and offered every column, the same ones each round.
bool same_rows_and_columns(const OrnavexModel& m, const RoundValues& v, const TreeSample& s) {
    const bool rows = m.subsample_rate >= 1.0 && !m.use_bootstrap && !v.goss && !bagging_weights_on(m) &&
                      !m.honest && !s.split_audit && s.estimation.empty() && s.calibration.empty() &&
                      !m.expert_leaf_admission;
    const bool columns = m.colsample_bytree >= 1.0 && m.colsample_bylevel >= 1.0 && m.feature_view_groups.empty() &&
                         !m.cyclic_features && m.main_effect_interval == 0 && m.diversity_penalty <= 0.0 &&
                         !s.forced_root;
    return rows && columns;
}

// Nothing the split search or the leaves read depends on the tree's seed, which every round
// draws afresh.
bool seed_unread(const OrnavexModel& m) {
    return !m.extra_trees && m.random_strength <= 0.0 && m.thermal <= 0.0 && m.split_pessimism <= 0.0 &&
           m.signal_gate <= 0.0 && growth_policy_of(m) != GrowthPolicy::Adaptive && !m.interval_splits &&
           !m.sparse_oblique_splits && m.lookahead_alpha <= 0.0 && !m.jit_catpair_enabled && !m.cat_tuple_lookups;
}

// No setting follows the round index and no state passes from one round to the next.
bool rounds_alike(const OrnavexModel& m, const BoostingFit& fit) {
    const bool scheduled = m.lambda_schedule > 0.0 || !fit.phases.empty() || !(m.lr_decay >= 1.0) ||
                           m.dart_rate > 0.0 || fit.ordered.has_value() || m.refine_every != 0;
    const bool carried = m.grad_momentum > 0.0 || adam_scaling_on(m) || m.ortho_alpha > 0.0 ||
                         fit.folds.has_value() || fit.loo.has_value() || m.leaf_eb || m.leaf_correction != 0 ||
                         fit.sibling.has_value();
    return !scheduled && !carried;
}

}  // namespace

bool later_rounds_repeat_tree(const OrnavexModel& m, const BoostingFit& fit, const RoundValues& v,
                              const TreeSample& s) {
    const bool one_tree = v.n_trees == 1 && fit.trees_per_round == 1;
    const bool passes_keep_trees = m.n_refine == 0 && m.n_leaf_splits == 0;
    return one_tree && passes_keep_trees && same_rows_and_columns(m, v, s) && seed_unread(m) && rounds_alike(m, fit);
}

}  // namespace ornavex
