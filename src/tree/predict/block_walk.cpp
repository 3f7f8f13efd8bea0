/*
 * Flattens a tree into compact nodes and moves a whole block of rows down it one level per pass,
 * so that leaves[k] holds row k's current node during the walk and its leaf at the end. A plan is
 * built first, for codes or for raw values; it stays empty when some node does not fit the flat
 * form, and the walks reject an empty plan. Leaves point to themselves, so rows that finish early
 * take the remaining passes without a test. The walk on codes also needs the tree its plan came
 * from, because category masks are read there.
 */
#include "tree/predict/block_walk.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "helpers/failure.h"

namespace ornavex {

namespace {

// The planning code indexes these lists without further checks, so this has to pass first. The
// pair list is left out because is_pair_node takes a short one to mean that there is no pair.
bool lists_cover(const DecisionTree& t, std::size_t n) {
    return t.split_bins.size() >= n && t.left_children.size() >= n && t.right_children.size() >= n &&
           t.missing_goes_left.size() >= n && t.is_cat_split.size() >= n && t.cat_left_masks.size() >= n &&
           t.is_oblique_split.size() >= n;
}

bool is_pair_node(const DecisionTree& t, std::size_t i) {
    return i < t.cat_pair_feat2.size() && t.cat_pair_feat2[i] != kNoFeature;
}

// An internal node the block walk can take: a plain split whose children follow it as a pair.
bool walkable_split(const DecisionTree& t, std::size_t i, uint64_t n_features) {
    // With left > i the walk can only move forward, so it cannot loop. With left < n - 1 the right
    // child exists too: for n = 5, left is at most 3 and right at most 4. A split bin below the
    // missing code leaves room for the 1 that walk_node may add in 16 bits.
    const std::size_t n = t.split_features.size();
    const uint32_t left = t.left_children[i];
    return t.split_features[i] < n_features && left > i && left < n - 1 && t.right_children[i] == left + 1 &&
           t.split_bins[i] < kMissingBin && !t.is_oblique_split[i] && !is_pair_node(t, i);
}

BlockWalkNode walk_node(const DecisionTree& t, uint32_t i) {
    // The missing code is the largest 16-bit value, so no code exceeds this threshold and the row
    // stays at i. The walk still loads feature 0 for a leaf, which is why walk_depth refuses a
    // feature count of zero.
    if (t.split_features[i] == kLeafFeature) return {0, kMissingBin, 0, i, 0, 0};
    const bool missing_left = t.missing_goes_left[i];
    // Split bin 5 with missing going left becomes threshold 6 and offset 1: code 5 gives 6 and
    // goes left, code 6 gives 7 and goes right, and the missing code wraps to 0 and goes left.
    // With missing going right it stays threshold 5 and offset 0, and the missing code is above
    // it.
    return {t.split_features[i],
            static_cast<uint16_t>(t.split_bins[i] + (missing_left ? 1 : 0)),
            static_cast<uint16_t>(missing_left ? 1 : 0),
            t.left_children[i],
            static_cast<uint8_t>(t.is_cat_split[i] ? 1 : 0),
            static_cast<uint8_t>(missing_left ? 1 : 0)};
}

// Steps that bring every row to its leaf; none when some internal node is not a walkable split
// or `accepts(node)` refuses it.
template <class Accepts>
std::optional<uint32_t> walk_depth(const DecisionTree& tree, uint64_t n_features, Accepts accepts) {
    const std::size_t n = tree.split_features.size();
    if (n == 0 || n_features == 0 || !lists_cover(tree, n)) return std::nullopt;
    // Children have higher numbers than their parent, so depth[i] is final when the loop reaches i
    // and one forward pass is enough. If node 0 has children 1 and 2, and node 2 has children 3
    // and 4, the depths are 0, 1, 1, 2, 2 and the walk takes 2 steps.
    std::vector<uint32_t> depth(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (tree.split_features[i] == kLeafFeature) continue;
        // The order matters: `accepts` may index a per-feature list with the split feature, and
        // walkable_split is what proves that index in range.
        if (!walkable_split(tree, i, n_features) || !accepts(i)) return std::nullopt;
        const uint32_t left = tree.left_children[i];
        depth[left] = std::max(depth[left], depth[i] + 1);
        depth[left + 1] = std::max(depth[left + 1], depth[i] + 1);
    }
    return *std::max_element(depth.begin(), depth.end());
}

// A value's code is at most split bin s exactly when the value is at most edge s (the code is
// the count of edges below the value), and always when s is the last bin, which also takes
// the values above the last edge.
RawWalkNode raw_walk_node(const DecisionTree& t, const std::vector<std::vector<double>>& bin_edges, uint32_t i) {
    // Comparing with NaN is false and missing_right is 0, so whatever the value, the row stays at
    // i.
    if (t.split_features[i] == kLeafFeature) return {std::numeric_limits<double>::quiet_NaN(), 0, i, 0};
    const std::vector<double>& edges = bin_edges[t.split_features[i]];
    const std::size_t s = t.split_bins[i];
    // For edges {1, 2, 3}, split bin 1 gives threshold 2, while split bin 2, the last, gives
    // infinity and sends every value but NaN left.
    const double threshold = s + 1 < edges.size() ? edges[s] : std::numeric_limits<double>::infinity();
    return {threshold, t.split_features[i], t.left_children[i], static_cast<uint8_t>(t.missing_goes_left[i] ? 0 : 1)};
}

// The lower bound the codes come from gives the count of edges below a value only for sorted
// edges; a NaN edge would compare false both ways.
bool sorted_without_nan(std::span<const double> edges) {
    // The loop does not run for a single edge, so the first one needs its own NaN test.
    if (edges.empty() || std::isnan(edges[0])) return false;
    for (std::size_t k = 1; k < edges.size(); ++k) {
        // Negated so that a NaN on either side fails; equal neighbours pass.
        if (!(edges[k - 1] <= edges[k])) return false;
    }
    return true;
}

// The last code the block reads lies inside the matrix.
bool block_inside(std::size_t n_codes, const CodeLayout& layout, uint64_t first_row, std::size_t n_rows) {
    // The largest position belongs to the last row and the last feature. With 3 features, strides
    // 3 and 1 and 12 codes, rows 2 and 3 end at 3 * 3 + 2 = 11 and fit, while a third row would
    // end at 14. Each step is checked for overflow because a wrapped result could look small
    // enough.
    if (n_rows == 0) return true;
    uint64_t last_row = 0;
    uint64_t row_part = 0;
    uint64_t feature_part = 0;
    uint64_t last = 0;
    return layout.n_features > 0 && !__builtin_add_overflow(first_row, n_rows - 1, &last_row) &&
           !__builtin_mul_overflow(last_row, layout.row_stride, &row_part) &&
           !__builtin_mul_overflow(layout.n_features - 1, layout.feature_stride, &feature_part) &&
           !__builtin_add_overflow(row_part, feature_part, &last) && last < n_codes;
}

// `row_major`: the feature stride is 1, which keeps a multiplication off every step's chain of
// dependent loads.
template <bool with_masks, bool row_major>
void walk_block(const DecisionTree& tree, const BlockWalkPlan& plan, const uint16_t* codes, const CodeLayout& layout,
                uint64_t first_row, std::span<uint32_t> leaves) {
    const BlockWalkNode* nodes = plan.nodes.data();
    const uint64_t feature_stride = row_major ? 1 : layout.feature_stride;
    std::fill(leaves.begin(), leaves.end(), 0u);
    for (uint32_t step = 0; step < plan.depth; ++step) {
        for (std::size_t k = 0; k < leaves.size(); ++k) {
            const uint32_t i = leaves[k];
            const BlockWalkNode& w = nodes[i];
            const uint16_t b = codes[(first_row + k) * layout.row_stride + w.feature * feature_stride];
            // The sum is computed as an int, so the cast back to 16 bits is what wraps the missing
            // code plus 1 to 0. Without it missing would become 65536 and go right.
            uint32_t right = static_cast<uint16_t>(b + w.offset) > w.threshold;
            if constexpr (with_masks) {
                if (w.is_mask) {
                    // Masks are indexed by the plain code, not the shifted one, and the missing
                    // code is settled before the mask is read. Plan nodes keep the tree's
                    // numbering, so i fits both.
                    const bool left = b == kMissingBin ? w.missing_left : mask_sends_left(tree.cat_left_masks[i], b);
                    right = left ? 0 : 1;
                }
            }
            leaves[k] = w.left + right;
        }
    }
}

}  // namespace

BlockWalkPlan plan_block_walk(const DecisionTree& tree, uint64_t n_features) {
    BlockWalkPlan plan;
    const std::optional<uint32_t> depth = walk_depth(tree, n_features, [](std::size_t) { return true; });
    if (!depth) return plan;
    plan.depth = *depth;
    const std::size_t n = tree.split_features.size();
    plan.nodes.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        plan.nodes.push_back(walk_node(tree, i));
        // A mask flag on a leaf is ignored. Without any mask split the walk can use the loop that
        // has no mask test.
        plan.has_masks = plan.has_masks || (tree.split_features[i] != kLeafFeature && tree.is_cat_split[i]);
    }
    return plan;
}

RawWalkPlan plan_raw_block_walk(const DecisionTree& tree, const std::vector<std::vector<double>>& bin_edges,
                                std::span<const uint8_t> edges_usable) {
    RawWalkPlan plan;
    // The length of edges_usable serves as the feature count, so an accepted split feature is a
    // valid index into it.
    const std::optional<uint32_t> depth = walk_depth(tree, edges_usable.size(), [&](std::size_t i) {
        return !tree.is_cat_split[i] && edges_usable[tree.split_features[i]] != 0;
    });
    if (!depth) return plan;
    plan.depth = *depth;
    const std::size_t n = tree.split_features.size();
    plan.nodes.reserve(n);
    for (uint32_t i = 0; i < n; ++i) plan.nodes.push_back(raw_walk_node(tree, bin_edges, i));
    return plan;
}

std::vector<uint8_t> raw_walk_features_usable(const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<ByteBool>& is_categorical,
                                              std::span<const uint8_t> needed) {
    std::vector<uint8_t> usable(needed.size(), 0);
    for (std::size_t f = 0; f < needed.size(); ++f) {
        // A feature beyond the end of is_categorical counts as numeric.
        const bool categorical = f < is_categorical.size() && is_categorical[f];
        usable[f] = needed[f] && f < bin_edges.size() && !categorical && sorted_without_nan(bin_edges[f]) ? 1 : 0;
    }
    return usable;
}

void leaf_indices_block(const DecisionTree& tree, const BlockWalkPlan& plan, std::span<const uint16_t> codes,
                        const CodeLayout& layout, uint64_t first_row, std::span<uint32_t> leaves) {
    // A tree of one leaf still has a filled plan, with one node and depth 0, and every row gets
    // leaf 0.
    internal_check(!plan.nodes.empty(), "block walk without a walk plan");
    internal_check(block_inside(codes.size(), layout, first_row, leaves.size()), "row block outside the code matrix");
    const bool row_major = layout.feature_stride == 1;
    if (plan.has_masks) {
        if (row_major) return walk_block<true, true>(tree, plan, codes.data(), layout, first_row, leaves);
        return walk_block<true, false>(tree, plan, codes.data(), layout, first_row, leaves);
    }
    if (row_major) return walk_block<false, true>(tree, plan, codes.data(), layout, first_row, leaves);
    walk_block<false, false>(tree, plan, codes.data(), layout, first_row, leaves);
}

void leaf_indices_raw_block(const RawWalkPlan& plan, std::span<const double> rows, uint64_t width,
                            uint64_t first_row, std::span<uint32_t> leaves) {
    internal_check(!plan.nodes.empty(), "block walk without a walk plan");
    // Raw rows are described as a row-major layout so that the same bounds check serves them. A
    // width of 0 fails for any block that has rows.
    internal_check(block_inside(rows.size(), CodeLayout{width, 1, width}, first_row, leaves.size()),
                   "row block outside the row matrix");
    const RawWalkNode* nodes = plan.nodes.data();
    const double* block = rows.data() + first_row * width;
    std::fill(leaves.begin(), leaves.end(), 0u);
    for (uint32_t step = 0; step < plan.depth; ++step) {
        for (std::size_t k = 0; k < leaves.size(); ++k) {
            const RawWalkNode& w = nodes[leaves[k]];
            const double v = block[k * width + w.feature];
            // A NaN value is never above the threshold, so it goes right only through the second
            // term. Both terms are 0 or 1, which makes the result the step from the left child to
            // the right one.
            const uint32_t right = static_cast<uint32_t>(v > w.threshold) | (w.missing_right & std::isnan(v));
            leaves[k] = w.left + right;
        }
    }
}

}  // namespace ornavex
