#include "model/training/sampling.h"

#include <algorithm>
#include <numeric>

#include "helpers/failure.h"
#include "helpers/saturating.h"

namespace ornavex {

namespace {

// Row indices are 32-bit, so every row of 0..n-1 must fit.
void check_row_count(std::size_t n) {
    internal_check(n <= (std::size_t{1} << 32), "row sampling: more rows than 32-bit indices can name");
}

RowList identity_rows(std::size_t n) {
    RowList rows(n);
    std::iota(rows.begin(), rows.end(), uint32_t{0});
    return rows;
}

// Overlapping windows of one shuffled row order, so the trees of a round see rows spread
// evenly and no row is left out of every tree.
std::vector<RowList> window_subsets(Rng& rng, std::size_t n, std::size_t k, double rate) {
    if (n == 0) return std::vector<RowList>(k);
    const std::size_t length = std::min(std::max<std::size_t>(sample_count(rate, n), 1), std::max<std::size_t>(n - 1, 1));
    RowList order = identity_rows(n);
    if (n >= 2) rng.shuffle(order);
    std::vector<RowList> lists(k);
    for (std::size_t h = 0; h < k; ++h) {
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
    const std::size_t per_feature = std::max<std::size_t>(cap != 0 ? std::min(cap, n_features) : n_features, 1);
    if (!(model.adaptive_cyclic_order && model.cyclic_feature_reuse)) return per_feature;
    const std::size_t revisits = model.cyclic_revisit_trees != 0 ? model.cyclic_revisit_trees : planned;
    return per_feature + std::min<std::size_t>(revisits, 16);
}

std::size_t sample_count(double fraction, std::size_t count) {
    return saturating_f64_to_usize(fraction * static_cast<double>(count));
}

RowList sample_rows(bool bootstrap, Rng& rng, std::size_t n, double rate) {
    check_row_count(n);
    const std::size_t k = sample_count(rate, n);
    if (k >= n && !bootstrap) return identity_rows(n);
    if (bootstrap) {
        RowList rows(std::min(k, n));
        for (uint32_t& row : rows) row = static_cast<uint32_t>(rng.gen_range_size(0, n));
        return rows;
    }
    RowList rows = identity_rows(n);
    rng.partial_shuffle(rows, k);
    rows.resize(k);
    return rows;
}

std::vector<RowList> antithetic_row_subsets(const OrnavexModel& model, Rng& rng, std::size_t n_rows,
                                            std::size_t k) {
    check_row_count(n_rows);
    const double rate = model.subsample_rate;
    if (k <= 1) return {sample_rows(model.use_bootstrap, rng, n_rows, rate)};
    if (model.antithetic_subtrees && !model.use_bootstrap && !(rate <= 0.0) && !(rate >= 1.0)) {
        return window_subsets(rng, n_rows, k, rate);
    }
    std::vector<RowList> lists;
    lists.reserve(k);
    for (std::size_t h = 0; h < k; ++h) lists.push_back(sample_rows(model.use_bootstrap, rng, n_rows, rate));
    return lists;
}

std::vector<uint32_t> sample_index_subset(bool with_replacement, Rng& rng, std::span<const uint32_t> items,
                                          double fraction) {
    const std::size_t m = items.size();
    if (m == 0) return {};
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
