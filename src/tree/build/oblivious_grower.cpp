#include "tree/build/oblivious_grower.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "tree/algorithms/histograms.h"
#include "tree/build/grow_steps.h"
#include "tree/build/oblivious_level_search.h"
#include "tree/monotone_bounds.h"
#include "tree/node_ops.h"

namespace ornavex {

namespace {

// The level search fans out from this much work over at least this many features.
constexpr uint64_t kParallelWork = 100000;
constexpr std::size_t kParallelFeatures = 4;
// The permutation audit needs this many rows to mean something.
constexpr std::size_t kAuditRows = 16;
constexpr uint64_t kAuditLevelMix = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kAuditSeedMix = 0xF1EA5EED0BADC0DEULL;

// The level's nodes, in level order; each holds rows. A node is split only where the level's
// split sends its rows both ways: elsewhere one child would take every row and the other none,
// which changes no training row's prediction. Such a node stays a leaf and takes its rows, in
// the same order, into the next level's search, as that one child would; so a tree holds at
// most 2 n - 1 nodes for n rows, whatever the depth.
struct Level {
    std::vector<RowRange> ranges;
    std::vector<uint32_t> nodes;
    std::vector<ValueBounds> bounds;  // each node's monotone bounds
};

// Sums over a node's rows in buffer order, one row after another.
PartSums sequential_sums(std::span<const uint32_t> rows, std::span<const double> gradients,
                         std::span<const double> hessians) {
    PartSums s;
    for (const uint32_t r : rows) {
        internal_check(r < gradients.size() && r < hessians.size(), "an oblivious row is beyond the gradients");
        s.grad += gradients[r];
        s.hess += hessians[r];
        s.sq_grad += gradients[r] * gradients[r];
        s.count += 1.0;
    }
    return s;
}

void write_leaf(NodeArrays& nodes, uint32_t node, double grad, double hess, std::size_t n, const TreeSettings& s,
                ValueBounds bounds) {
    nodes.values[node] = clip_to_bounds(node_value(grad, hess, n, s.lambda_reg, s.l1_reg), bounds);
    nodes.node_h_sum[node] = hess;
    nodes.node_count[node] = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// Gradients shuffled within each node of the level (one stream per level, nodes in order);
// hessians stay, so every node keeps its gradient sum and curvature.
std::vector<double> permuted_gradients(const TreeBuildParams& p, const Level& level, std::span<const uint32_t> rows,
                                       uint64_t level_index) {
    std::vector<double> out(p.gradients.begin(), p.gradients.end());
    Rng rng((level_index * kAuditLevelMix) ^ p.seed ^ kAuditSeedMix);
    std::vector<double> values;
    for (const RowRange& range : level.ranges) {
        if (range.size() < 2) continue;
        const auto node_rows = rows.subspan(range.start, range.size());
        values.clear();
        for (const uint32_t r : node_rows) values.push_back(out[r]);
        rng.shuffle(values);
        for (std::size_t j = 0; j < node_rows.size(); ++j) out[node_rows[j]] = values[j];
    }
    return out;
}

SplitCandidate as_candidate(const LevelSplit& split) {
    SplitCandidate c;
    c.feature = split.feature;
    c.split_bin = static_cast<uint16_t>(std::min<uint64_t>(split.split_bin, UINT16_MAX));
    c.missing_goes_left = split.missing_goes_left;
    c.is_cat_split = split.is_cat_split;
    c.cat_left_mask = split.cat_left_mask;
    return c;
}

NodeSplit node_split(const SplitCandidate& c, double value) {
    NodeSplit s;
    s.feature = static_cast<uint32_t>(c.feature);
    s.bin = c.split_bin;
    s.missing_goes_left = c.missing_goes_left;
    s.value = value;
    s.is_cat = c.is_cat_split;
    s.mask = c.cat_left_mask;
    return s;
}

}  // namespace

DecisionTree grow_oblivious(const BinnedData& binned, const TreeBuildParams& p) {
    const TreeSettings& s = p.settings;
    NodeArrays nodes = node_arrays_with_capacity(node_reservation(s.max_depth, p.rows.size()));
    push_leaf_node(nodes);
    std::vector<uint32_t> rows(p.rows.begin(), p.rows.end());
    const double mcw = floored_min_child_weight(s.min_child_weight);
    const std::vector<uint64_t> allowed = allowed_features(binned, p.feature_mask);
    const bool parallel = allowed.size() >= kParallelFeatures && sat_mul_u64(rows.size(), allowed.size()) >= kParallelWork;
    Level level{{RowRange{0, rows.size()}}, {0}, {ValueBounds{}}};
    std::vector<PartSums> sums;

    // The root carries its Newton value even when no level is grown.
    const PartSums root = sequential_sums(rows, p.gradients, p.hessians);
    write_leaf(nodes, 0, root.grad, root.hess, rows.size(), s, ValueBounds{});
    for (uint64_t depth = 0; depth < s.max_depth; ++depth) {
        // Statistics and provisional leaves: if growth stops here, these are the leaves.
        sums.clear();
        for (std::size_t i = 0; i < level.ranges.size(); ++i) {
            const RowRange range = level.ranges[i];
            sums.push_back(sequential_sums(std::span(rows).subspan(range.start, range.size()), p.gradients,
                                           p.hessians));
            write_leaf(nodes, level.nodes[i], sums.back().grad, sums.back().hess, range.size(), s, level.bounds[i]);
        }
        const std::size_t separable = separable_nodes(level.ranges);
        if (separable == 0 || !oblivious_level_fits(nodes.values.size(), separable)) break;

        const LevelScanContext context{.binned = &binned,
                                       .ranges = level.ranges,
                                       .rows = rows,
                                       .hessians = p.hessians,
                                       .node_sums = sums,
                                       .node_bounds = level.bounds,
                                       .monotone_signs = p.monotone_signs,
                                       .lambda_reg = s.lambda_reg,
                                       .min_child_weight = mcw,
                                       .l1_reg = s.l1_reg,
                                       .gamma = s.gamma,
                                       .gain_penalty = s.gain_penalty,
                                       .leaf_var_shrink = s.leaf_var_shrink,
                                       .extra_trees = s.extra_trees,
                                       .seed = p.seed,
                                       .level = depth};
        const LevelSplit best = best_level_split(context, allowed, p.gradients, parallel);
        if (best.score <= 0.0) break;
        if (rows.size() >= kAuditRows && binned.signal_gate > 0.0) {
            const std::vector<double> permuted = permuted_gradients(p, level, rows, depth);
            const LevelSplit null = best_level_split(context, allowed, permuted, parallel);
            if (std::max(null.score, 0.0) * binned.signal_gate > best.score) break;
        }

        const SplitCandidate split = as_candidate(best);
        const int8_t sign = candidate_monotone_sign(split, p.monotone_signs);
        Level next;
        next.ranges.reserve(2 * level.ranges.size());
        next.nodes.reserve(2 * level.nodes.size());
        next.bounds.reserve(2 * level.bounds.size());
        const auto sums_of = [&](RowRange range) {
            return sum_node_gradients(p.gradients, p.hessians, std::span(rows).subspan(range.start, range.size()));
        };
        const auto place = [&](uint32_t node, RowRange range, GradHessSum cs, ValueBounds bounds) {
            write_leaf(nodes, node, cs.grad, cs.hess, range.size(), s, bounds);
            next.ranges.push_back(range);
            next.nodes.push_back(node);
            next.bounds.push_back(bounds);
        };
        for (std::size_t i = 0; i < level.ranges.size(); ++i) {
            const RowRange range = level.ranges[i];
            const uint32_t node = level.nodes[i];
            const auto node_rows = std::span(rows).subspan(range.start, range.size());
            const std::size_t mid = range.start + partition_rows(binned, split, node_rows);
            if (mid == range.start || mid == range.end) {
                // The node keeps its rows and the record its one child with rows would get.
                place(node, range, sums_of(range), level.bounds[i]);
                continue;
            }
            const ChildPair c = set_split(nodes, node, node_split(split, nodes.values[node]));
            const RowRange left{range.start, mid};
            const RowRange right{mid, range.end};
            const GradHessSum ls = sums_of(left);
            const GradHessSum rs = sums_of(right);
            const std::pair<ValueBounds, ValueBounds> child = constrained_child_bounds(
                level.bounds[i], sign, node_value(ls.grad, ls.hess, left.size(), s.lambda_reg, s.l1_reg),
                node_value(rs.grad, rs.hess, right.size(), s.lambda_reg, s.l1_reg));
            place(c.left, left, ls, child.first);
            place(c.right, right, rs, child.second);
        }
        level = std::move(next);
    }
    return tree_from_node_arrays(std::move(nodes));
}

}  // namespace ornavex
