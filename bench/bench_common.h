// Pieces every C++ benchmark uses: best-of timing, random complete trees and random codes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "helpers/rng.h"
#include "tree/binning/binned_columns.h"
#include "tree/binned_data.h"
#include "tree/node_ops.h"

namespace ornavex::bench {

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
