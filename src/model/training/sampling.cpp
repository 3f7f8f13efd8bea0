/*
 * Turns a model's settings into a tree count and into lists of row or item indices, drawing on the
 * caller's random stream. Fractions become counts through sample_count, and antithetic_row_subsets
 * picks between overlapping windows and one sample_rows call per tree. The samplers work on pool
 * values, not positions, so a pool already thinned by weighted_rows stays thinned. Shuffles run on
 * a copy and leave the pool as it was.
 */
#include "model/training/sampling.h"

#include <algorithm>
#include <numeric>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "helpers/target_transforms.h"

namespace ornavex {

namespace {

// Row indices are 32-bit, so every row of 0..n-1 must fit.
void check_row_count(std::size_t n) {
    // Exactly 2^32 rows still pass, because the largest index is then 2^32 - 1.
    internal_check(n <= (std::size_t{1} << 32), "row sampling: more rows than 32-bit indices can name");
}

RowList identity_rows(std::size_t n) {
    RowList rows(n);
    std::iota(rows.begin(), rows.end(), uint32_t{0});
    return rows;
}

// Overlapping windows of one shuffled row order, so the trees of a round see rows spread
// evenly and no row is left out of every tree.
std::vector<RowList> window_subsets(Rng& rng, std::span<const uint32_t> pool, std::size_t k, double rate) {
    const std::size_t n = pool.size();
    if (n == 0) return std::vector<RowList>(k);
    // At least one row, and for n >= 2 at most n - 1, so each window leaves a row out: with n =
    // 10, a rate of 0.99 gives 9 and a rate of 0.05 gives 1.
    const std::size_t length = std::min(std::max<std::size_t>(sample_count(rate, n), 1), std::max<std::size_t>(n - 1, 1));
    RowList order(pool.begin(), pool.end());
    if (n >= 2) rng.shuffle(order);
    std::vector<RowList> lists(k);
    for (std::size_t h = 0; h < k; ++h) {
        // Multiplying before dividing spreads the rounding around the order: n = 10 and k = 4
        // start at 0, 2, 5 and 7, where h * (n / k) would bunch them at 0, 2, 4 and 6.
        const std::size_t start = checked_mul_size(h, n) / k;
        lists[h].reserve(length);
        for (std::size_t j = 0; j < length; ++j) lists[h].push_back(order[(start + j) % n]);
    }
    return lists;
}

}  // namespace

std::size_t trees_per_round(const OrnavexModel& model, std::size_t n_features) {
    const std::size_t planned = std::max<std::size_t>(model.n_trees_per_round, 1);
    if (!model.cyclic_features) return planned;
    const std::size_t cap = model.cyclic_max_features_per_round;
    // A cap of 0 means no cap; the outer maximum keeps one tree when there are no features.
    const std::size_t per_feature = std::max<std::size_t>(cap != 0 ? std::min(cap, n_features) : n_features, 1);
    if (!(model.adaptive_cyclic_order && model.cyclic_feature_reuse)) return per_feature;
    const std::size_t revisits = model.cyclic_revisit_trees != 0 ? model.cyclic_revisit_trees : planned;
    return per_feature + std::min<std::size_t>(revisits, 16);
}

std::size_t sample_count(double fraction, std::size_t count) {
    // The product is rounded as a double before the cut, so 0.29 of 100 gives 28, not 29.
    return saturating_f64_to_usize(fraction * static_cast<double>(count));
}

RowList weighted_rows(std::optional<std::span<const double>> weights, std::size_t n) {
    check_row_count(n);
    if (!weights) return identity_rows(n);
    internal_check(weights->size() >= n, "sample weights shorter than the rows");
    RowList rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (row_weighs((*weights)[i])) rows.push_back(static_cast<uint32_t>(i));
    }
    return rows;
}

RowList sample_rows(bool bootstrap, Rng& rng, std::span<const uint32_t> pool, double rate) {
    const std::size_t n = pool.size();
    const std::size_t k = sample_count(rate, n);
    if (k >= n && !bootstrap) return RowList(pool.begin(), pool.end());
    if (bootstrap) {
        // An empty pool gives an empty list here, so the loop never draws from an empty range.
        RowList rows(std::min(k, n));
        for (uint32_t& row : rows) row = pool[rng.gen_range_size(0, n)];
        return rows;
    }
    RowList rows(pool.begin(), pool.end());
    rng.partial_shuffle(rows, k);
    rows.resize(k);
    return rows;
}

std::vector<RowList> antithetic_row_subsets(const OrnavexModel& model, Rng& rng, std::span<const uint32_t> pool,
                                            std::size_t k) {
    const double rate = model.subsample_rate;
    if (k <= 1) return {sample_rows(model.use_bootstrap, rng, pool, rate)};
    // The negated comparisons let a NaN rate through, which window_subsets raises to one row per
    // tree. A rate of 0 must not get there, since it stands for empty lists.
    if (model.antithetic_subtrees && !model.use_bootstrap && !(rate <= 0.0) && !(rate >= 1.0)) {
        return window_subsets(rng, pool, k, rate);
    }
    std::vector<RowList> lists;
    lists.reserve(k);
    for (std::size_t h = 0; h < k; ++h) lists.push_back(sample_rows(model.use_bootstrap, rng, pool, rate));
    return lists;
}

std::vector<uint32_t> sample_index_subset(bool with_replacement, Rng& rng, std::span<const uint32_t> items,
                                          double fraction) {
    const std::size_t m = items.size();
    if (m == 0) return {};
    // Unlike sample_rows, a tiny or zero fraction still keeps one item.
    const std::size_t k = std::max<std::size_t>(sample_count(fraction, m), 1);
    if (k >= m && !with_replacement) return {items.begin(), items.end()};
    const std::size_t take = std::min(k, m);
    if (with_replacement) {
        std::vector<uint32_t> subset(take);
        for (uint32_t& item : subset) item = items[rng.gen_range_size(0, m)];
        return subset;
    }
    std::vector<uint32_t> subset(items.begin(), items.end());
    rng.partial_shuffle(subset, take);
    subset.resize(take);
    return subset;
}

}  // namespace ornavex
