#include "tree/grow/oblivious_grower.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "tree/algorithms/histograms.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/oblivious_level_search.h"
#include "tree/grow/untaken_routes.h"
#include "tree/monotone_bounds.h"
#include "tree/node_ops.h"
#include "tree/predict/tree_adders.h"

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

// A tree being grown: its nodes, the row buffer and its current level.
struct ObliviousBuild {
    NodeArrays nodes;
    std::vector<uint32_t> rows;
    Level level;
    RowWeights weights{};  // what the rows weigh in pinning untaken routes
};

// The root alone, carrying its Newton value even when no level is grown.
ObliviousBuild root_build(const TreeBuildParams& p, std::size_t reservation) {
    ObliviousBuild b{node_arrays_with_capacity(reservation), std::vector<uint32_t>(p.rows.begin(), p.rows.end()),
                     Level{{RowRange{0, p.rows.size()}}, {0}, {ValueBounds{}}}};
    push_leaf_node(b.nodes);
    b.weights = with_tree_rows(single_output_weights(p.hessians, p.routes), b.rows);
    const PartSums root = sequential_sums(b.rows, p.gradients, p.hessians);
    write_leaf(b.nodes, 0, root.grad, root.hess, b.rows.size(), p.settings, ValueBounds{});
    return b;
}

// Whether a signed split moves its children's values apart by at least one standard error of
// their difference, each value's error taken from the spread of its rows' gradients. A signed
// level splits every node of the level, most of them not on their own best split, and the
// bounds keep only the differences that follow the sign: noise along the sign passes, noise
// against it is pooled, so under splits of no real gain every tree steepens the fit along the
// feature by noise, which no later tree, moving with the sign as each must, takes back.
bool signed_children_apart(std::span<const uint32_t> left_rows, std::span<const uint32_t> right_rows,
                           const TreeBuildParams& p, double left_value, double right_value) {
    const auto value_variance = [&](std::span<const uint32_t> rows) {
        const PartSums s = sequential_sums(rows, p.gradients, p.hessians);
        const double curvature = s.hess + p.settings.lambda_reg;
        return std::max(s.sq_grad - s.grad * s.grad / s.count, 0.0) / (curvature * curvature);
    };
    const double noise = std::sqrt(value_variance(left_rows) + value_variance(right_rows));
    return std::abs(left_value - right_value) >= noise;
}

// Applies the split to every node of the level it separates and whose children's values follow
// the split's monotone sign, apart beyond their noise where the split is signed; the other nodes
// take their rows into the next level as they are.
void apply_level(const BinnedData& binned, const TreeBuildParams& p, const SplitCandidate& split, ObliviousBuild& b) {
    const TreeSettings& s = p.settings;
    const int8_t sign = candidate_monotone_sign(split, p.monotone_signs);
    Level next;
    next.ranges.reserve(2 * b.level.ranges.size());
    next.nodes.reserve(2 * b.level.nodes.size());
    next.bounds.reserve(2 * b.level.bounds.size());
    const auto sums_of = [&](RowRange range) {
        return sum_node_gradients(p.gradients, p.hessians, std::span(b.rows).subspan(range.start, range.size()));
    };
    const auto place = [&](uint32_t node, RowRange range, GradHessSum cs, ValueBounds bounds) {
        write_leaf(b.nodes, node, cs.grad, cs.hess, range.size(), s, bounds);
        next.ranges.push_back(range);
        next.nodes.push_back(node);
        next.bounds.push_back(bounds);
    };
    for (std::size_t i = 0; i < b.level.ranges.size(); ++i) {
        const RowRange range = b.level.ranges[i];
        const uint32_t node = b.level.nodes[i];
        const auto node_rows = std::span(b.rows).subspan(range.start, range.size());
        // Every node of the level pins the routes its own rows left untaken.
        SplitCandidate own = clone_split_candidate(split);
        const std::size_t mid = range.start + pin_and_partition(own, binned, b.weights, node_rows).left_rows;
        if (mid == range.start || mid == range.end) {
            // The node keeps its rows and the record its one child with rows would get.
            place(node, range, sums_of(range), b.level.bounds[i]);
            continue;
        }
        const RowRange left{range.start, mid};
        const RowRange right{mid, range.end};
        const GradHessSum ls = sums_of(left);
        const GradHessSum rs = sums_of(right);
        const double left_value = node_value(ls.grad, ls.hess, left.size(), s.lambda_reg, s.l1_reg);
        const double right_value = node_value(rs.grad, rs.hess, right.size(), s.lambda_reg, s.l1_reg);
        const bool apart = sign == 0 || signed_children_apart(node_rows.subspan(0, mid - range.start),
                                                              node_rows.subspan(mid - range.start), p, left_value,
                                                              right_value);
        if (!apart || !values_follow_sign(sign, left_value, right_value, b.level.bounds[i])) {
            // Bounds would give both children one value, or the signed step between them is
            // noise: the node stays whole.
            place(node, range, sums_of(range), b.level.bounds[i]);
            continue;
        }
        const ChildPair c = set_split(b.nodes, node, node_split(own, b.nodes.values[node]));
        const std::pair<ValueBounds, ValueBounds> child =
            constrained_child_bounds(b.level.bounds[i], sign, left_value, right_value);
        place(c.left, left, ls, child.first);
        place(c.right, right, rs, child.second);
    }
    b.level = std::move(next);
}

// The signed levels lie beneath the free ones, so each part of the free levels holds one chain
// of leaves that the signs order. The leaves take their own Newton values and then the closest
// values that follow the chain, weighted by their curvature: the bounds above only steered the
// search, and a chain fitted as a whole keeps more of every leaf.
DecisionTree with_leaves_in_order(const TreeBuildParams& p, ObliviousBuild b) {
    const TreeSettings& s = p.settings;
    std::vector<double> weights(b.nodes.values.size(), 0.0);
    for (std::size_t i = 0; i < b.level.ranges.size(); ++i) {
        const RowRange range = b.level.ranges[i];
        const PartSums sums =
            sequential_sums(std::span(b.rows).subspan(range.start, range.size()), p.gradients, p.hessians);
        write_leaf(b.nodes, b.level.nodes[i], sums.grad, sums.hess, range.size(), s, ValueBounds{});
        weights[b.level.nodes[i]] = node_curvature(sums.hess, range.size(), s.lambda_reg);
    }
    DecisionTree tree = tree_from_node_arrays(std::move(b.nodes));
    fit_signed_blocks_in_order(tree, weights, p.monotone_signs);
    return tree;
}

// The leaves' rows are final once growth ends: each takes its leaf's index in the cache.
void cache_row_leaves(const ObliviousBuild& b, uint64_t n_rows, std::vector<uint32_t>* leaf_cache) {
    if (!leaf_cache) return;
    leaf_cache->assign(n_rows, kNoCachedLeaf);
    for (std::size_t i = 0; i < b.level.ranges.size(); ++i) {
        const RowRange range = b.level.ranges[i];
        for (const uint32_t r : std::span(b.rows).subspan(range.start, range.size())) {
            internal_check(r < n_rows, "a tree row is beyond the leaf cache");
            (*leaf_cache)[r] = b.level.nodes[i];
        }
    }
}

}  // namespace

DecisionTree grow_oblivious(const BinnedData& binned, const TreeBuildParams& p, std::vector<uint32_t>* leaf_cache) {
    const TreeSettings& s = p.settings;
    const std::size_t reservation = node_reservation(s.max_depth, p.rows.size());
    ObliviousBuild b = root_build(p, reservation);
    const double mcw = floored_min_child_weight(s.min_child_weight);
    const std::vector<uint64_t> allowed = allowed_features(binned, p.feature_mask);
    const bool parallel = allowed.size() >= kParallelFeatures && sat_mul_u64(b.rows.size(), allowed.size()) >= kParallelWork;
    std::vector<SplitCandidate> levels;
    std::vector<PartSums> sums;
    for (uint64_t depth = 0; depth < s.max_depth; ++depth) {
        stop_if_interrupted();
        // Statistics and provisional leaves: if growth stops here, these are the leaves.
        sums.clear();
        for (std::size_t i = 0; i < b.level.ranges.size(); ++i) {
            const RowRange range = b.level.ranges[i];
            sums.push_back(sequential_sums(std::span(b.rows).subspan(range.start, range.size()), p.gradients,
                                           p.hessians));
            write_leaf(b.nodes, b.level.nodes[i], sums.back().grad, sums.back().hess, range.size(), s,
                       b.level.bounds[i]);
        }
        const std::size_t separable = separable_nodes(b.level.ranges);
        if (separable == 0 || !oblivious_level_fits(b.nodes.values.size(), separable)) break;

        const LevelScanContext context{.binned = &binned,
                                       .ranges = b.level.ranges,
                                       .rows = b.rows,
                                       .hessians = p.hessians,
                                       .node_sums = sums,
                                       .node_bounds = b.level.bounds,
                                       .monotone_signs = p.monotone_signs,
                                       .lambda_reg = s.lambda_reg,
                                       .min_child_weight = mcw,
                                       .l1_reg = s.l1_reg,
                                       .gamma = s.gamma,
                                       .gain_penalty = s.gain_penalty,
                                       .leaf_var_shrink = s.leaf_var_shrink,
                                       .gain_unit = s.gain_unit,
                                       .extra_trees = s.extra_trees,
                                       .seed = p.seed,
                                       .level = depth};
        const LevelSplit best = best_level_split(context, allowed, p.gradients, parallel);
        if (best.score <= 0.0) break;
        if (b.rows.size() >= kAuditRows && binned.signal_gate > 0.0) {
            const std::vector<double> permuted = permuted_gradients(p, b.level, b.rows, depth);
            const LevelSplit null = best_level_split(context, allowed, permuted, parallel);
            if (std::max(null.score, 0.0) * binned.signal_gate > best.score) break;
        }

        const SplitCandidate split = as_candidate(best);
        const auto first_constrained = std::find_if(levels.begin(), levels.end(), [&](const SplitCandidate& c) {
            return candidate_monotone_sign(c, p.monotone_signs) != 0;
        });
        if (first_constrained == levels.end() || candidate_monotone_sign(split, p.monotone_signs) != 0) {
            levels.push_back(split);
            apply_level(binned, p, split, b);
            continue;
        }
        // A free level goes above the constrained ones, whose bounds then split each part
        // of the free levels on its own: the tree is grown again in that order.
        levels.insert(first_constrained, split);
        b = root_build(p, reservation);
        for (const SplitCandidate& level_split : levels) apply_level(binned, p, level_split, b);
    }
    cache_row_leaves(b, binned.n_rows, leaf_cache);
    if (levels.empty() || candidate_monotone_sign(levels.back(), p.monotone_signs) == 0) {
        return tree_from_node_arrays(std::move(b.nodes));
    }
    return with_leaves_in_order(p, std::move(b));
}

}  // namespace ornavex
