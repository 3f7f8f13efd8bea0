// How many trees a boosting round grows and which training rows each of them sees. None of
// these keeps a stream of its own: each advances the caller's stream, and the order of its
// draws is part of its contract because the caller's later draws follow from the same stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "helpers/rng.h"
#include "model/model.h"

namespace ornavex {

using RowList = std::vector<uint32_t>;

// Trees grown per round, at least 1: `n_trees_per_round`, or with `cyclic_features` one per
// feature (at most `cyclic_max_features_per_round` when set) plus up to 16 revisit trees when
// `adaptive_cyclic_order` and `cyclic_feature_reuse` are both on. Pure.
std::size_t trees_per_round(const OrnavexModel& model, std::size_t n_features);

// floor(fraction x count) as a count: 0 for a negative or NaN product, saturating above.
std::size_t sample_count(double fraction, std::size_t count);

// The rows trees are grown and refitted on: 0..n-1 without weights, else those of positive
// sample weight, in order. A row the loss does not weigh is no row of any sample, so it counts
// in no row count, draw or leaf.
RowList weighted_rows(std::optional<std::span<const double>> weights, std::size_t n);

// The rows of one tree out of the n rows of `pool`, k = sample_count(rate, n) of them:
// - k >= n without bootstrap: the pool in order, no draw;
// - bootstrap: min(k, n) entries at draws from [0, n) in draw order, repeats allowed;
// - otherwise a partial Fisher-Yates over the pool (for j < k swap j with a draw from [j, n))
//   and its first k entries.
// k = 0 gives no rows and no draw.
RowList sample_rows(bool bootstrap, Rng& rng, std::span<const uint32_t> pool, double rate);

// The row lists of the k trees of a round (one list when k <= 1) out of `pool`, from
// `subsample_rate`, `use_bootstrap` and `antithetic_subtrees`. With antithetic subtrees, k >= 2,
// no bootstrap and a rate strictly inside (0, 1) (or NaN): windows of one shuffled order of the
// pool, spread evenly around it (tree h starts at position h * n / k); otherwise k independent
// sample_rows draws in tree order. An empty pool gives k empty lists.
std::vector<RowList> antithetic_row_subsets(const OrnavexModel& model, Rng& rng, std::span<const uint32_t> pool,
                                            std::size_t k);

// A subset of `items` (their values) with k = max(1, sample_count(fraction, m)) entries, m the
// item count: all items in order without a draw when k >= m and no replacement; else
// min(k, m) positions drawn from [0, m) with replacement, or the first k after a partial
// Fisher-Yates. Empty only for empty items.
std::vector<uint32_t> sample_index_subset(bool with_replacement, Rng& rng, std::span<const uint32_t> items,
                                          double fraction);

}  // namespace ornavex
