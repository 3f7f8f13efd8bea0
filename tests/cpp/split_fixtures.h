// Small random binned matrices and gradients for the histogram and split-search tests.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

#include "helpers/rng.h"
#include "tree/binned_data.h"

namespace ornavex::split_test {

struct FeatureShape {
    uint16_t bins = 2;  // bin count of the slot (levels + 1 for a categorical feature)
    bool categorical = false;
    double missing_share = 0.0;  // probability that a row's code is missing
};

// A matrix whose codes are uniform over each feature's bins, with the non-missing index and
// the row-major copy filled in as binning would leave them.
inline BinnedData random_binned(uint64_t n_rows, const std::vector<FeatureShape>& shapes, uint64_t seed) {
    Rng rng(seed);
    BinnedData b;
    b.n_rows = n_rows;
    b.n_features = shapes.size();
    b.n_raw_features = shapes.size();
    b.non_missing_offsets.push_back(0);
    for (const auto& s : shapes) {
        const std::size_t edges = s.categorical ? s.bins - 1u : s.bins;
        std::vector<double> e(edges);
        std::iota(e.begin(), e.end(), 0.0);
        b.bin_edges.push_back(e);
        b.is_categorical.push_back(s.categorical);
        uint32_t present = 0;
        const std::size_t column = b.bin_indices.size();
        for (uint64_t r = 0; r < n_rows; ++r) {
            const bool missing = s.missing_share > 0.0 && rng.next_f64() < s.missing_share;
            b.bin_indices.push_back(missing ? kMissingBin : static_cast<uint16_t>(rng.gen_range_u32(0, s.bins)));
            present += missing ? 0 : 1;
        }
        const bool has_missing = present < n_rows;
        b.feature_has_missing.push_back(has_missing);
        b.feature_non_missing_count.push_back(present);
        if (has_missing) {
            for (uint64_t r = 0; r < n_rows; ++r) {
                const uint16_t c = b.bin_indices[column + r];
                if (c == kMissingBin) continue;
                b.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
                b.non_missing_bin_values.push_back(c);
            }
        }
        b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
    }
    b.row_major_bins.resize(b.bin_indices.size());
    for (uint64_t f = 0; f < b.n_features; ++f) {
        for (uint64_t r = 0; r < n_rows; ++r) b.row_major_bins[r * b.n_features + f] = b.bin_indices[f * n_rows + r];
    }
    return b;
}

// Gradients in [-1, 1) and hessians in [0.1, 1.1); with `integral` both are small integers,
// so every sum is exact whatever its order.
struct GradHess {
    std::vector<double> grad;
    std::vector<double> hess;
};

inline GradHess random_grad_hess(uint64_t n_rows, uint64_t seed, bool integral = false) {
    Rng rng(seed);
    GradHess out;
    for (uint64_t r = 0; r < n_rows; ++r) {
        if (integral) {
            out.grad.push_back(static_cast<double>(rng.gen_range_u32(0, 9)) - 4.0);
            out.hess.push_back(static_cast<double>(rng.gen_range_u32(1, 4)));
        } else {
            out.grad.push_back(2.0 * rng.next_f64() - 1.0);
            out.hess.push_back(0.1 + rng.next_f64());
        }
    }
    return out;
}

// Gives every categorical feature lookup codes equal to its bin codes (levels + 1 codes), as
// binning leaves them; numeric features get none.
inline void add_lookup_codes(BinnedData& b) {
    b.cll_hash_bins.assign(b.bin_indices.size(), kMissingBin);
    b.cll_is_categorical.clear();
    b.cll_n_bins.clear();
    for (uint64_t f = 0; f < b.n_features; ++f) {
        const bool categorical = b.is_categorical[f];
        b.cll_is_categorical.push_back(categorical);
        b.cll_n_bins.push_back(categorical ? b.bin_edges[f].size() + 1 : 0);
        if (!categorical) continue;
        for (uint64_t r = 0; r < b.n_rows; ++r) b.cll_hash_bins[f * b.n_rows + r] = b.bin_indices[f * b.n_rows + r];
    }
}

inline std::vector<uint32_t> all_rows(uint64_t n_rows) {
    std::vector<uint32_t> rows(n_rows);
    std::iota(rows.begin(), rows.end(), 0u);
    return rows;
}

// Every row with probability `share`, ascending.
inline std::vector<uint32_t> row_subset(uint64_t n_rows, double share, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < n_rows; ++r) {
        if (rng.next_f64() < share) rows.push_back(r);
    }
    return rows;
}

// One node over every row of a matrix, with the sums of its rows' statistics.
struct Node {
    BinnedData b;
    GradHess gh;
    std::vector<uint32_t> rows;
    double g = 0.0, h = 0.0;
};

// Recomputes the node's sums after its statistics changed.
inline void sum_node(Node& n) {
    n.g = n.h = 0.0;
    for (uint32_t r : n.rows) {
        n.g += n.gh.grad[r];
        n.h += n.gh.hess[r];
    }
}

inline Node random_node(uint64_t n_rows, const std::vector<FeatureShape>& shapes, uint64_t seed) {
    Node n{random_binned(n_rows, shapes, seed), random_grad_hess(n_rows, seed + 1), all_rows(n_rows)};
    sum_node(n);
    return n;
}

}  // namespace ornavex::split_test
