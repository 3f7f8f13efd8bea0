// Small hand-built bin matrices and trees for the tree tests. Codes are made here by a
// reference coder written from the new-row binning rules, independent of the code under test.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "helpers/saturating.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/node_ops.h"

namespace ornavex::tree_test {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

struct TestFeature {
    std::vector<double> edges;  // upper edges, or levels when categorical
    bool categorical = false;
    bool hashed_lookup = false;  // a numeric column with hashed lookup codes
};

inline uint16_t reference_code(const TestFeature& f, double v) {
    if (f.edges.empty() || std::isnan(v)) return kMissingBin;
    for (std::size_t i = 0; i < f.edges.size(); ++i) {
        if (f.categorical ? f.edges[i] == v : v <= f.edges[i]) return static_cast<uint16_t>(i);
    }
    return f.categorical ? kMissingBin : static_cast<uint16_t>(f.edges.size() - 1);
}

inline uint16_t reference_hash_code(double v) {
    const auto key = static_cast<uint64_t>(saturating_f64_to_i64(v));
    return static_cast<uint16_t>((key * 0x9E3779B97F4A7C15ull) >> 56);
}

inline uint16_t reference_lookup_code(const TestFeature& f, double v) {
    if (f.categorical) return reference_code(f, v);
    if (f.hashed_lookup) return std::isnan(v) ? kMissingBin : reference_hash_code(v);
    return 0;
}

// A matrix of the given rows (row-major raw values) coded feature-major, with lookup codes.
inline BinnedData binned_rows(const std::vector<TestFeature>& features, const std::vector<std::vector<double>>& rows) {
    BinnedData b;
    b.n_features = features.size();
    b.n_raw_features = features.size();
    b.n_rows = rows.size();
    for (std::size_t f = 0; f < features.size(); ++f) {
        b.bin_edges.push_back(features[f].edges);
        b.is_categorical.push_back(features[f].categorical);
        b.cll_is_categorical.push_back(features[f].categorical || features[f].hashed_lookup);
        b.cll_n_bins.push_back(features[f].categorical ? features[f].edges.size() + 1
                                                       : (features[f].hashed_lookup ? 256 : 0));
        for (const auto& row : rows) {
            b.bin_indices.push_back(reference_code(features[f], row[f]));
            b.cll_hash_bins.push_back(reference_lookup_code(features[f], row[f]));
        }
    }
    return b;
}

inline std::vector<uint16_t> row_major_codes(const BinnedData& b) {
    std::vector<uint16_t> out(b.bin_indices.size());
    for (std::size_t r = 0; r < b.n_rows; ++r) {
        for (std::size_t f = 0; f < b.n_features; ++f) out[r * b.n_features + f] = b.bin_indices[f * b.n_rows + r];
    }
    return out;
}

// ---- Splits written with the node operations -----------------------------------------

inline ChildPair split_numeric(NodeArrays& a, uint32_t node, uint32_t feature, uint16_t bin, bool missing_left) {
    return set_split(a, node, NodeSplit{.feature = feature, .bin = bin, .missing_goes_left = missing_left, .mask = {}});
}

inline ChildPair split_mask(NodeArrays& a, uint32_t node, uint32_t feature, std::vector<uint64_t> mask,
                            bool missing_left) {
    return set_split(a, node,
                     NodeSplit{.feature = feature, .missing_goes_left = missing_left, .is_cat = true,
                               .mask = std::move(mask)});
}

inline ChildPair split_oblique(NodeArrays& a, uint32_t node, uint32_t f1, float w1, uint32_t f2, float w2,
                               float threshold, bool missing_left) {
    return set_split(a, node,
                     NodeSplit{.feature = f1,
                               .missing_goes_left = missing_left,
                               .is_oblique = true,
                               .oblique_threshold = threshold,
                               .oblique_features = {f1, f2},
                               .oblique_weights = {w1, w2},
                               .mask = {}});
}

inline SplitCandidate pair_candidate(uint32_t fa, uint32_t fb, uint8_t k, std::vector<uint8_t> map_a,
                                     std::vector<uint8_t> map_b, uint64_t cell_mask, bool missing_left) {
    SplitCandidate c;
    c.feature = fa;
    c.cat_pair_feat2 = fb;
    c.is_cat_pair_split = true;
    c.cat_pair_k_buckets = k;
    c.cat_pair_bucket_map_a = std::move(map_a);
    c.cat_pair_bucket_map_b = std::move(map_b);
    c.cat_pair_cell_mask = cell_mask;
    c.missing_goes_left = missing_left;
    return c;
}

// A mask with the given bins set.
inline std::vector<uint64_t> mask_of(std::initializer_list<unsigned> bins) {
    std::vector<uint64_t> mask;
    for (unsigned b : bins) {
        if (mask.size() <= b / 64) mask.resize(b / 64 + 1, 0);
        mask[b / 64] |= uint64_t{1} << (b % 64);
    }
    return mask;
}

// A node's leaf value; for split nodes, the value it had before the split.
inline void set_value(NodeArrays& a, uint32_t node, double v) { a.values[node] = v; }

// A root split on feature 0 at `bin` (missing values left) into leaves 1 and 2 of the given values.
inline DecisionTree two_leaf_tree(uint16_t bin, double left_value, double right_value) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, bin, true);
    set_value(a, 1, left_value);
    set_value(a, 2, right_value);
    return tree_from_node_arrays(std::move(a));
}

// A tree of `n_nodes` nodes (odd; more than sixteen bits can number), every value 1: the root
// sends feature 0 codes up to 10 and missing codes to leaf 1, and its right side is a chain of
// the same split that such rows never reach.
inline DecisionTree unreachable_chain_tree(std::size_t n_nodes) {
    NodeArrays a = node_arrays_with_capacity(n_nodes);
    push_leaf_node(a);
    uint32_t chain = split_numeric(a, 0, 0, 10, true).right;
    while (a.split_features.size() < n_nodes) chain = split_numeric(a, chain, 0, 10, true).right;
    DecisionTree tree = tree_from_node_arrays(std::move(a));
    tree.values.assign(tree.values.size(), 1.0);
    return tree;
}

}  // namespace ornavex::tree_test
