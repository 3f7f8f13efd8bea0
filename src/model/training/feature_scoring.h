// Ranking features by how much one split on them could lower the loss under the current
// gradients, without growing a tree, and picking the one feature that clearly dominates. Both
// boosting loops use it for main-effect trees, cyclic partners and the
// negative-correlation tree count. Pure: no generator, no change to the model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// Split gain of feature f from its per-bin G and H (hessians floored at 1e-12; bins and totals
// count every non-missing code; a bin joins the sum when its H > 1e-12; lambda floored at
// 1e-12): sum over bins of G^2 / (H + lambda) - G^2 / (H + lambda) of the totals, 0 unless
// positive. With pessimism > 0 (or NaN), at least 64 rows and both fixed hash halves of the rows
// weighing something, the score is capped by twice the weaker half's gain and shrunk the more
// the more bins the feature has. 0 for f beyond the features, no rows or fewer than two bins.
double feature_gain_score(const BinnedData& binned, uint64_t f, std::span<const double> gradients,
                          std::span<const double> hessians, double pessimism, double lambda);

using FeatureScore = std::pair<uint64_t, double>;

// The top feature of the finite positive scores (the excluded feature left out) when it beats
// the threshold and the runner-up by the required ratio: 1.03 when its share of the total is at
// least min(0.22, max(0.045, 2 / n)), else 1.75. Ties in score go to the lower feature.
std::optional<uint64_t> pick_dominant_feature(std::vector<FeatureScore> scores, std::optional<uint64_t> excluded,
                                              double threshold);

// feature_gain_score of every feature in index order, then pick_dominant_feature.
std::optional<uint64_t> choose_dominant_feature(const BinnedData& binned, std::span<const double> gradients,
                                                std::span<const double> hessians, std::optional<uint64_t> excluded,
                                                double threshold, double pessimism, double lambda);

// The feature whose pure interaction with the cyclic feature c is strongest: both features cut
// into K = `cyclic_partner_bins` coarse bins, the K x K grid's gain minus both coarse main-effect
// gains. A candidate must beat max(`cyclic_partner_min_pressure_ratio`, 0) x the gain score of c
// strictly; ties go to the lower index. None for categorical features, features of fewer than
// two bins, c itself, or fewer than two features.
std::optional<uint64_t> choose_cyclic_partner(const OrnavexModel& model, const BinnedData& binned, uint64_t c,
                                              std::span<const double> gradients, std::span<const double> hessians,
                                              double lambda);

}  // namespace ornavex
