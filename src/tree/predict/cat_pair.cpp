/*
 * Turns the two values at a pair node into a position in each feature's bucket map, then tests one
 * bit of a 64-bit mask for the resulting cell. Bin codes and raw rows differ just in how they
 * obtain the two positions; route_cell makes the decision for both. Whatever cannot be placed in a
 * cell comes back undecided, and the caller chooses what happens then.
 */
#include "tree/predict/cat_pair.h"

#include <optional>

#include "helpers/failure.h"
#include "tree/predict/code_rows.h"
#include "tree/predict/raw_values.h"

namespace ornavex {

namespace {

// The node's pair data; every list must cover the node, whatever the row holds.
struct PairNode {
    const std::vector<uint8_t>& map_a;
    const std::vector<uint8_t>& map_b;
    uint64_t cell_mask;
    uint64_t k;
};

PairNode pair_node(const DecisionTree& tree, uint32_t node) {
    return {tree_entry(tree.cat_pair_bucket_map_a, node), tree_entry(tree.cat_pair_bucket_map_b, node),
            tree_entry(tree.cat_pair_cell_mask, node), tree_entry(tree.cat_pair_k_buckets, node)};
}

// The decision for bucket-map positions a and b of two present values.
PairRoute route_cell(const PairNode& p, uint64_t a, uint64_t b) {
    // The second bucket must be below k, or it would run into another bucket's cells. With k = 4,
    // buckets 1 and 2 give cell 6, but buckets 1 and 5 would give 9, the cell of buckets 2 and 1.
    if (a >= p.map_a.size() || b >= p.map_b.size() || p.map_b[b] >= p.k) return PairRoute::Undecided;
    const uint64_t cell = p.k * p.map_a[a] + p.map_b[b];
    // The mask has 64 bits, and shifting by 64 or more is undefined.
    if (cell >= 64) return PairRoute::Undecided;
    return ((p.cell_mask >> cell) & 1) ? PairRoute::Left : PairRoute::Right;
}

uint16_t routing_code(const FeatureMajorRow& codes, uint64_t feature) {
    const auto code = codes.find(feature);
    // A feature outside the matrix is an internal failure, unlike the missing code, which is an
    // ordinary value here.
    internal_check(code.has_value(), "routing feature outside the code matrix");
    return *code;
}

PairRoute route_on_codes(const DecisionTree& tree, uint32_t node, const FeatureMajorRow& codes) {
    const uint16_t a = routing_code(codes, tree_entry(tree.split_features, node));
    const uint16_t b = routing_code(codes, tree_entry(tree.cat_pair_feat2, node));
    const PairNode p = pair_node(tree, node);
    if (a == kMissingBin || b == kMissingBin) return PairRoute::Undecided;
    return route_cell(p, a, b);
}

std::optional<uint64_t> pair_level(const BinnedData& binned, uint64_t feature, std::span<const double> row) {
    return category_match(binned, feature, raw_feature_value(row, binned, feature, AbsentFeature::Fails));
}

}  // namespace

PairRoute route_cat_pair_bins(const DecisionTree& tree, uint32_t node, std::span<const uint16_t> codes,
                              uint64_t stride, uint64_t row) {
    return route_on_codes(tree, node, FeatureMajorRow(codes, stride, row));
}

PairRoute route_cat_pair_raw(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                             std::span<const double> row) {
    const auto a = pair_level(binned, tree_entry(tree.split_features, node), row);
    const auto b = pair_level(binned, tree_entry(tree.cat_pair_feat2, node), row);
    const PairNode p = pair_node(tree, node);
    if (!a || !b) return PairRoute::Undecided;
    return route_cell(p, *a, *b);
}

}  // namespace ornavex
