/*
 * Grows a tree held as parallel lists, one entry or pair of entries per node, and routes binned
 * rows by a candidate split. A split first appends two blank leaves at the end of every list, then
 * overwrites the entries of the node being split, so children have higher numbers than their
 * parent. The children start with value 0 and no row statistics, which are left for the caller to
 * fill. Routing reads only the candidate and the row's bin codes, so it must happen before the
 * candidate's lists are moved into a node.
 */
#include "tree/node_ops.h"

#include <limits>

#include "helpers/failure.h"
#include "tree/predict/code_rows.h"

namespace ornavex {

namespace {

// Two separate statements fix the order of the appends, which makes the right child's number the
// left one's plus 1.
ChildPair append_children(NodeArrays& nodes) {
    const uint32_t left = push_leaf_node(nodes);
    const uint32_t right = push_leaf_node(nodes);
    return {left, right};
}

// A node that existed before the children were appended: splitting one of the new children
// with its own children would make it its own parent.
void check_split_node(const ChildPair& children, uint32_t node) {
    // With 5 nodes before the call the children are 5 and 6, so 4 is the highest number accepted;
    // a test against the list size would by now let 5 and 6 through.
    internal_check(node < children.left, "split of a node that does not exist");
}

// Returns a real reference, so it can't be used on a std::vector<bool>. The reference lasts only
// until the list grows, which is why the splits append their children before they write.
template <class V>
auto& slot(V& list, std::size_t i) {
    internal_check(i < list.size(), "node list shorter than the node count");
    return list[i];
}

// The check comes before the narrowing: 2^32 + 3 would otherwise turn into feature 3 unnoticed.
uint32_t node_feature(uint64_t feature) {
    internal_check(feature < kScoreSplitFeature, "split feature does not fit a node");
    return static_cast<uint32_t>(feature);
}

// The node's feature is the first of the pair, whose codes index map a; map b belongs to
// cat_pair_feat2. The bin, flags and category mask are reset so that nothing marks the node as
// another kind of split.
ChildPair apply_cat_pair_candidate(NodeArrays& nodes, uint32_t node, SplitCandidate&& c, double value) {
    const ChildPair children = append_children(nodes);
    check_split_node(children, node);
    slot(nodes.split_features, node) = node_feature(c.feature);
    slot(nodes.split_bins, node) = 0;
    slot(nodes.values, node) = value;
    slot(nodes.left_children, node) = children.left;
    slot(nodes.right_children, node) = children.right;
    slot(nodes.missing_goes_left, node) = c.missing_goes_left;
    slot(nodes.is_oblique_split, node) = false;
    slot(nodes.is_cat_split, node) = false;
    slot(nodes.cat_left_masks, node).clear();
    slot(nodes.cat_pair_feat2, node) = c.cat_pair_feat2;
    slot(nodes.cat_pair_bucket_map_a, node) = std::move(c.cat_pair_bucket_map_a);
    slot(nodes.cat_pair_bucket_map_b, node) = std::move(c.cat_pair_bucket_map_b);
    slot(nodes.cat_pair_cell_mask, node) = c.cat_pair_cell_mask;
    slot(nodes.cat_pair_k_buckets, node) = c.cat_pair_k_buckets;
    return children;
}

uint16_t training_code(const FeatureMajorRow& row, uint64_t feature) {
    const auto code = row.find(feature);
    internal_check(code.has_value(), "candidate feature outside the bin matrix");
    return *code;
}

// A missing code in either feature in use sends the row the default way, without a partial sum. An
// empty first slot does the same, whatever the second holds.
bool oblique_goes_left(const SplitCandidate& c, const FeatureMajorRow& row) {
    const uint32_t f1 = c.oblique_features[0];
    if (f1 == kNoFeature) return c.missing_goes_left;
    const uint16_t b1 = training_code(row, f1);
    if (b1 == kMissingBin) return c.missing_goes_left;
    // Codes 3 and 5 with weights 0.5 and -1 give 1.5 - 5 = -3.5, which goes left at a threshold of
    // -3. Products and sum are taken in double.
    double p = static_cast<double>(b1) * static_cast<double>(c.oblique_weights[0]);
    const uint32_t f2 = c.oblique_features[1];
    if (f2 != kNoFeature) {
        const uint16_t b2 = training_code(row, f2);
        if (b2 == kMissingBin) return c.missing_goes_left;
        p = p + static_cast<double>(b2) * static_cast<double>(c.oblique_weights[1]);
    }
    return p <= static_cast<double>(c.oblique_threshold);
}

bool cat_pair_goes_left(const SplitCandidate& c, const FeatureMajorRow& row) {
    const uint16_t a = training_code(row, c.feature);
    const uint16_t b = training_code(row, c.cat_pair_feat2);
    // The size tests must stand before the read of map b. Its bucket must be below k, or it would
    // spill into the next row of cells: with k = 4, buckets 1 and 5 would give cell 9, which is
    // that of buckets 2 and 1.
    if (a == kMissingBin || b == kMissingBin || a >= c.cat_pair_bucket_map_a.size() ||
        b >= c.cat_pair_bucket_map_b.size() || c.cat_pair_bucket_map_b[b] >= c.cat_pair_k_buckets) {
        return c.missing_goes_left;
    }
    const unsigned cell = unsigned{c.cat_pair_k_buckets} * c.cat_pair_bucket_map_a[a] + c.cat_pair_bucket_map_b[b];
    // With k = 8, buckets 3 and 5 give cell 29 and so bit 29 of the mask. A shift by 64 or more
    // would be undefined, so such cells take the default way.
    if (cell >= 64) return c.missing_goes_left;
    return (c.cat_pair_cell_mask >> cell) & 1;
}

}  // namespace

// Every list must grow here together, the two oblique lists by two entries, or later nodes would
// read their neighbours' entries.
uint32_t push_leaf_node(NodeArrays& nodes) {
    const std::size_t n = nodes.split_features.size();
    internal_check(n < std::numeric_limits<uint32_t>::max(), "tree has too many nodes");
    nodes.split_features.push_back(kLeafFeature);
    nodes.split_bins.push_back(0);
    nodes.values.push_back(0.0);
    nodes.left_children.push_back(0);
    nodes.right_children.push_back(0);
    nodes.missing_goes_left.push_back(true);
    nodes.is_oblique_split.push_back(false);
    nodes.is_cat_split.push_back(false);
    nodes.cat_left_masks.emplace_back();
    nodes.oblique_features.insert(nodes.oblique_features.end(), 2, kNoFeature);
    nodes.oblique_weights.insert(nodes.oblique_weights.end(), 2, 0.0f);
    nodes.oblique_thresholds.push_back(0.0f);
    nodes.cat_lookups.emplace_back();
    nodes.node_h_sum.push_back(0.0);
    nodes.node_count.push_back(0);
    nodes.cat_pair_feat2.push_back(kNoFeature);
    nodes.cat_pair_bucket_map_a.emplace_back();
    nodes.cat_pair_bucket_map_b.emplace_back();
    nodes.cat_pair_cell_mask.push_back(0);
    nodes.cat_pair_k_buckets.push_back(0);
    return static_cast<uint32_t>(n);
}

ChildPair set_split(NodeArrays& nodes, uint32_t node, NodeSplit split) {
    const ChildPair children = append_children(nodes);
    check_split_node(children, node);
    slot(nodes.split_features, node) = split.feature;
    slot(nodes.split_bins, node) = split.bin;
    slot(nodes.values, node) = split.value;
    slot(nodes.left_children, node) = children.left;
    slot(nodes.right_children, node) = children.right;
    slot(nodes.missing_goes_left, node) = split.missing_goes_left;
    slot(nodes.is_oblique_split, node) = split.is_oblique;
    slot(nodes.is_cat_split, node) = split.is_cat;
    slot(nodes.cat_left_masks, node) = std::move(split.mask);
    // Node 3 has its pair at 6 and 7. Widening before doubling keeps the index from wrapping at 32
    // bits for node numbers from 2^31 up.
    slot(nodes.oblique_features, 2 * std::size_t{node}) = split.oblique_features[0];
    slot(nodes.oblique_features, 2 * std::size_t{node} + 1) = split.oblique_features[1];
    slot(nodes.oblique_weights, 2 * std::size_t{node}) = split.oblique_weights[0];
    slot(nodes.oblique_weights, 2 * std::size_t{node} + 1) = split.oblique_weights[1];
    slot(nodes.oblique_thresholds, node) = split.oblique_threshold;
    return children;
}

// A categorical pair takes its own path because NodeSplit has no place for bucket maps. For the
// other kinds the feature number is checked even when the split is oblique and routes by
// oblique_features alone.
ChildPair apply_split_candidate(NodeArrays& nodes, uint32_t node, SplitCandidate&& candidate, double value) {
    if (candidate.is_cat_pair_split) return apply_cat_pair_candidate(nodes, node, std::move(candidate), value);
    return set_split(nodes, node,
                     NodeSplit{.feature = node_feature(candidate.feature),
                               .bin = candidate.split_bin,
                               .missing_goes_left = candidate.missing_goes_left,
                               .is_oblique = candidate.is_oblique_split,
                               .value = value,
                               .oblique_threshold = candidate.oblique_threshold,
                               .oblique_features = candidate.oblique_features,
                               .oblique_weights = candidate.oblique_weights,
                               .is_cat = candidate.is_cat_split,
                               .mask = std::move(candidate.cat_left_mask)});
}

bool candidate_goes_left(const SplitCandidate& candidate, const BinnedData& binned, uint64_t row) {
    const FeatureMajorRow codes(binned.bin_indices, binned.n_rows, row);
    if (candidate.is_oblique_split) return oblique_goes_left(candidate, codes);
    if (candidate.is_cat_pair_split) return cat_pair_goes_left(candidate, codes);
    const uint16_t b = training_code(codes, candidate.feature);
    // The missing code must be caught before it is compared as an ordinary bin. With split_bin 4,
    // codes 0 to 4 go left and 5 goes right.
    if (b == kMissingBin) return candidate.missing_goes_left;
    if (candidate.is_cat_split) return mask_sends_left(candidate.cat_left_mask, b);
    return b <= candidate.split_bin;
}

// Lets a caller keep a candidate whose lists apply_split_candidate would otherwise take.
SplitCandidate clone_split_candidate(const SplitCandidate& candidate) { return candidate; }

}  // namespace ornavex
