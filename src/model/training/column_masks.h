// The features a tree may split on (one byte per feature, 1 = allowed), and the usage
// statistics that steer the choice away from features recent trees leaned on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "helpers/rng.h"
#include "model/model.h"

namespace ornavex {

using FeatureMask = std::vector<uint8_t>;

// A random `colsample_bytree` share of the n features (at least one). With
// `diversity_penalty` > 0 and a `feature_usage_ema` of n entries the share is drawn by Gumbel
// top-k, each feature's log-weight lowered by diversity_penalty x its usage relative to the
// most used; otherwise by a shuffle of 0..n-1. All ones without a draw when
// `colsample_bytree` >= 1 and `diversity_penalty` <= 0.
FeatureMask tree_feature_mask(const OrnavexModel& model, Rng& rng, std::size_t n);

// With usable `feature_view_groups` (n entries, some non-zero): the shared group 0 plus view
// group (tree + max(n_trees_per_round, 1) x round) mod G + 1, thinned by `colsample_bytree`,
// always holding at least one shared and one own-group feature. Otherwise, or when the shared
// or own group is empty, tree_feature_mask. Round and tree index are 0-based.
FeatureMask feature_view_mask(const OrnavexModel& model, Rng& rng, std::size_t n, std::size_t round,
                              std::size_t tree_in_round);

// Only feature f of the n features; all zeros when f is not one of them.
FeatureMask single_feature_mask(std::size_t n, uint64_t f);

// Recomputes `feature_usage_ema` (n entries) from the model's trees: tree t of N (0 = oldest)
// adds (1 - d) d^(N-1-t) to every feature it splits on, once per tree, d = `diversity_decay`.
// Does nothing unless `diversity_penalty` > 0.
void update_feature_usage_ema(OrnavexModel& model, std::size_t n);

}  // namespace ornavex
