// When a round that moved no margin is followed by rounds that grow the same tree again: the
// single-output loop ends a "rank" fit there instead of storing that tree's zeros round after
// round.
#pragma once

#include "model/model.h"
#include "model/training/boosting_state.h"
#include "model/training/tree_preparation.h"

namespace ornavex {

// Whether every later round would grow the tree `s` of round `v` again once that tree has left
// the margins as they were. Conservative: true only when nothing a round draws, schedules or
// carries over can differ, that is one tree per round; every row (no subsample_rate below 1,
// use_bootstrap, GOSS, bagging_temperature, honest or audit rows, expert calibration rows) and
// every column (no colsample_bytree or colsample_bylevel below 1, feature_view_groups,
// cyclic_features, main_effect_interval or usage-weighted masks); no use of the tree's seed
// (extra_trees, random_strength, thermal, split_pessimism, signal_gate, the "adaptive"
// policy, interval_splits, sparse_oblique_splits, lookahead_alpha, jit_catpair_enabled,
// tuple lookups); no schedule (lambda_schedule, phase_schedule, a decaying learning rate,
// DART, ordered boosting) and no state carried between rounds (grad_momentum, adam_beta2,
// ortho_alpha, fold tracks, leaf_eb, leaf_correction, refine_every). Passes after the rounds
// that rewrite every stored tree (n_refine, n_leaf_splits) would make more of those trees, so
// they answer false as well.
bool later_rounds_repeat_tree(const OrnavexModel& model, const BoostingFit& fit, const RoundValues& v,
                              const TreeSample& s);

}  // namespace ornavex
