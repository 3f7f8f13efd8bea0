// Pieces every C++ benchmark uses: best-of timing, random complete trees, random codes and the
// fixed gradients of the grower benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "helpers/rng.h"
#include "tree/binning/binned_columns.h"
#include "tree/binned_data.h"
#include "tree/node_ops.h"

namespace ornavex::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gradients that depend on the first three features of a matrix of 256-bin codes, so a grown
// tree has real splits at every level.
inline void fixed_gradients(const BinnedData& b, std::vector<double>& g, std::vector<double>& h) {
    const uint64_t n = b.n_rows;
    Rng rng(7);
    g.resize(n);
    h.resize(n);
    for (uint64_t r = 0; r < n; ++r) {
        const double x0 = b.bin_indices[r] / 255.0;
        const double x1 = b.bin_indices[n + r] / 255.0;
        const double x2 = b.bin_indices[2 * n + r] / 255.0;
        g[r] = std::sin(6.0 * x0) + (x1 > 0.3 ? x2 : -x2) + 0.5 * (rng.next_f64() - 0.5);
        h[r] = 0.5 + 0.5 * rng.next_f64();
    }
}

// The split a grown tree's node holds, as the candidate the grower applied.
inline SplitCandidate candidate_of(const DecisionTree& t, uint32_t node) {
    SplitCandidate c;
    c.feature = t.split_features[node];
    c.split_bin = t.split_bins[node];
    c.missing_goes_left = t.missing_goes_left[node];
    c.is_cat_split = t.is_cat_split[node];
    c.cat_left_mask = t.cat_left_masks[node];
    return c;
}

// The fastest of `repeats` runs of `body`, in seconds.
template <class F>
double best_seconds(int repeats, F&& body) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// A complete tree of `depth` levels of random threshold splits and random leaf values.
inline DecisionTree random_complete_tree(Rng& rng, int depth, uint32_t n_features) {
    NodeArrays a = node_arrays_with_capacity(std::size_t{2} << depth);
    push_leaf_node(a);
    std::vector<uint32_t> level = {0};
    for (int d = 0; d < depth; ++d) {
        std::vector<uint32_t> next;
        for (uint32_t node : level) {
            const ChildPair c = set_split(a, node,
                                          NodeSplit{.feature = rng.gen_range_u32(0, n_features),
                                                    .bin = static_cast<uint16_t>(rng.gen_range_u32(32, 223)),
                                                    .missing_goes_left = rng.next_f64() < 0.5,
                                                    .mask = {}});
            next.push_back(c.left);
            next.push_back(c.right);
        }
        level = std::move(next);
    }
    for (uint32_t leaf : level) a.values[leaf] = rng.next_f64() - 0.5;
    return tree_from_node_arrays(std::move(a));
}

// Numeric features without missing values whose codes are uniform over 256 bins.
inline BinnedData random_byte_codes(uint64_t rows, uint64_t features, uint16_t bins, bool row_major) {
    BinnedData b;
    b.n_rows = rows;
    b.n_features = features;
    b.n_raw_features = features;
    b.bin_edges.assign(features, std::vector<double>(bins));
    b.is_categorical.assign(features, false);
    b.feature_has_missing.assign(features, false);
    b.feature_non_missing_count.assign(features, static_cast<uint32_t>(rows));
    b.non_missing_offsets.assign(features + 1, 0);
    b.bin_indices.resize(rows * features);
    Rng rng(42);
    for (auto& code : b.bin_indices) code = static_cast<uint16_t>(rng.next_u32() & 0xFF);
    if (row_major) ensure_row_major_bins(b);
    return b;
}

}  // namespace ornavex::bench
