#include "tree/monotone_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/isotonic_fit.h"
#include "tree/refit/leaf_outputs.h"
#include "tree/refit/leaf_values.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

int8_t sign_of(std::span<const int8_t> signs, uint64_t feature) {
    if (feature >= signs.size()) return 0;
    return signs[feature] > 0 ? 1 : signs[feature] < 0 ? -1 : 0;
}

bool lookup_reads_constrained(const CatLookup& lookup, std::span<const int8_t> signs) {
    if (sign_of(signs, lookup.feature) != 0) return true;
    if (lookup_uses_feature2(lookup) && sign_of(signs, lookup.feature2) != 0) return true;
    return lookup_uses_feature3(lookup) && sign_of(signs, lookup.feature3) != 0;
}

void clip_leaf_lookup(DecisionTree& tree, std::size_t leaf, ValueBounds bounds, std::span<const int8_t> signs) {
    if (leaf >= tree.cat_lookups.size() || !tree.cat_lookups[leaf]) return;
    CatLookup& lookup = *tree.cat_lookups[leaf];
    if (lookup_reads_constrained(lookup, signs)) {
        tree.cat_lookups[leaf].reset();
        return;
    }
    for (double& v : lookup.bin_values) v = clip_to_bounds(v, bounds);
    lookup.default_value = clip_to_bounds(lookup.default_value, bounds);
}

struct PendingNode {
    std::size_t node;
    ValueBounds bounds;
};

// The lowest and highest node value of a subtree (NaN values left out).
struct ValueRange {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
};

// Every node's subtree range; children follow their parent, so a backward pass sees them first.
std::vector<ValueRange> subtree_ranges(const DecisionTree& tree, std::size_t n_nodes) {
    std::vector<ValueRange> ranges(n_nodes);
    for (std::size_t node = n_nodes; node-- > 0;) {
        ValueRange& r = ranges[node];
        r.low = std::fmin(r.low, tree.values[node]);
        r.high = std::fmax(r.high, tree.values[node]);
        if (tree.split_features[node] == kLeafFeature) continue;
        for (const uint32_t child : {tree.left_children[node], tree.right_children[node]}) {
            internal_check(child > node && child < n_nodes, "a tree node's children do not follow it");
            r.low = std::fmin(r.low, ranges[child].low);
            r.high = std::fmax(r.high, ranges[child].high);
        }
    }
    return ranges;
}

// Whether x lies beyond the step limit (never without one).
bool beyond_limit(double x, ValueBounds limit) { return x < limit.lower || x > limit.upper; }

double children_midpoint(ValueBounds node, double left_value, double right_value) {
    const double mid = 0.5 * (clip_to_bounds(left_value, node) + clip_to_bounds(right_value, node));
    // Two infinite values of opposite signs have no midpoint.
    return std::isnan(mid) ? clip_to_bounds(0.0, node) : mid;
}

std::pair<ValueBounds, ValueBounds> bounds_at_cut(ValueBounds node, int8_t sign, double cut) {
    const ValueBounds below{node.lower, cut};
    const ValueBounds above{cut, node.upper};
    return sign > 0 ? std::pair{below, above} : std::pair{above, below};
}

// Where a signed split of an existing tree cuts its node's bounds: the midpoint of its
// children's values, moved into the gap between the lower subtree's highest value and the
// upper one's lowest when there is one, so that a tree already in order keeps every value.
// Subtrees that overlap cut at the midpoint, or at the overlap's point nearest 0 (OverlapCut).
double cut_between_subtrees(ValueBounds node, int8_t sign, double left_value, double right_value, ValueRange left,
                            ValueRange right, OverlapCut overlap) {
    const double mid = children_midpoint(node, left_value, right_value);
    const ValueRange lower = sign > 0 ? left : right;
    const ValueRange upper = sign > 0 ? right : left;
    const double gap_low = clip_to_bounds(lower.high, node);
    const double gap_high = clip_to_bounds(upper.low, node);
    if (gap_low <= gap_high) return std::clamp(mid, gap_low, gap_high);
    // Every value beyond the cut lies on the far side of it from 0 or is pulled only to 0.
    if (overlap == OverlapCut::NearestZero && gap_high < gap_low) {
        return std::clamp(clip_to_bounds(0.0, node), gap_high, gap_low);
    }
    return mid;
}

// Whether every split of the subtree binds a sign; a leaf counts as one.
std::vector<uint8_t> signed_subtrees(const DecisionTree& tree, std::span<const int8_t> signs, std::size_t n_nodes) {
    std::vector<uint8_t> all_signed(n_nodes, 1);
    for (std::size_t node = n_nodes; node-- > 0;) {
        if (tree.split_features[node] == kLeafFeature) continue;
        const uint32_t left = tree.left_children[node];
        const uint32_t right = tree.right_children[node];
        internal_check(left > node && right > node && left < n_nodes && right < n_nodes,
                       "a tree node's children do not follow it");
        all_signed[node] = split_monotone_sign(tree, node, signs) != 0 && all_signed[left] && all_signed[right];
    }
    return all_signed;
}

// The block's leaves in the order its signs set (the lower side of each split first), and its
// nodes in the order they are reached.
void chain_block(const DecisionTree& tree, std::span<const int8_t> signs, std::size_t root,
                 std::vector<std::size_t>& leaves, std::vector<std::size_t>& nodes) {
    std::vector<std::size_t> pending{root};
    while (!pending.empty()) {
        const std::size_t node = pending.back();
        pending.pop_back();
        nodes.push_back(node);
        if (tree.split_features[node] == kLeafFeature) {
            leaves.push_back(node);
            continue;
        }
        const bool rising = split_monotone_sign(tree, node, signs) > 0;
        pending.push_back(rising ? tree.right_children[node] : tree.left_children[node]);
        pending.push_back(rising ? tree.left_children[node] : tree.right_children[node]);
    }
}

// The block's leaves take the weighted non-decreasing fit of their values along the chain; its
// inner nodes, their values clipped into the range of their leaves.
void fit_block(DecisionTree& tree, std::span<const double> weights, std::span<const int8_t> signs, std::size_t root,
               std::vector<ValueRange>& ranges) {
    std::vector<std::size_t> leaves;
    std::vector<std::size_t> nodes;
    chain_block(tree, signs, root, leaves, nodes);
    std::vector<double> values;
    std::vector<double> leaf_weights;
    for (const std::size_t leaf : leaves) {
        values.push_back(tree.values[leaf]);
        leaf_weights.push_back(weights[leaf]);
    }
    const std::vector<double> fitted = nondecreasing_fit(values, leaf_weights);
    for (std::size_t k = 0; k < leaves.size(); ++k) tree.values[leaves[k]] = fitted[k];
    // Children follow their parent: from the last node reached back, each sees its children done.
    std::sort(nodes.begin(), nodes.end());
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        const std::size_t node = *it;
        if (tree.split_features[node] == kLeafFeature) {
            ranges[node] = {tree.values[node], tree.values[node]};
            continue;
        }
        const ValueRange left = ranges[tree.left_children[node]];
        const ValueRange right = ranges[tree.right_children[node]];
        ranges[node] = {std::fmin(left.low, right.low), std::fmax(left.high, right.high)};
        tree.values[node] = clip_to_bounds(tree.values[node], ValueBounds{ranges[node].low, ranges[node].high});
    }
}

// The leaves of the subtree at `root`. Children follow their parent, which bounds the walk.
std::vector<std::size_t> subtree_leaves(const DecisionTree& tree, std::size_t root) {
    const std::size_t n_nodes = tree.split_features.size();
    std::vector<std::size_t> leaves;
    std::vector<std::size_t> pending{root};
    while (!pending.empty()) {
        const std::size_t node = pending.back();
        pending.pop_back();
        if (tree.split_features[node] == kLeafFeature) {
            leaves.push_back(node);
            continue;
        }
        const uint32_t left = tree.left_children[node];
        const uint32_t right = tree.right_children[node];
        internal_check(left > node && right > node && left < n_nodes && right < n_nodes,
                       "a tree node's children do not follow it");
        pending.push_back(right);
        pending.push_back(left);
    }
    return leaves;
}

// A leaf's value clipped into its node's bounds, with the weight its refit gave it.
struct WeightedValue {
    double value;
    double weight;
};

// The leaves of the subtree at `root` that hold rows: their hessian sum plus their ridge, as the
// refit's denominator; a small leaf, which the ridge held near 0, weighs as much as it held.
std::vector<WeightedValue> refit_weighted_leaves(const DecisionTree& tree, std::size_t root, ValueBounds bounds,
                                                 double lambda) {
    std::vector<WeightedValue> out;
    for (const std::size_t leaf : subtree_leaves(tree, root)) {
        const double h_sum = entry_or_zero(tree.node_h_sum, leaf);
        const double count = leaf < tree.node_count.size() ? static_cast<double>(tree.node_count[leaf]) : 0.0;
        const double value = clip_to_bounds(tree.values[leaf], bounds);
        if (!(h_sum > 0.0) || !(count > 0.0) || std::isnan(value)) continue;
        out.push_back({value, h_sum + leaf_ridge(lambda, count)});
    }
    return out;
}

// The slope at c of half the weighted squared moves that bring the lower side's leaves above c
// down to it and the upper side's leaves below c up to it; it rises with c.
double pooling_slope(std::span<const WeightedValue> lower, std::span<const WeightedValue> upper, double c) {
    double slope = 0.0;
    for (const WeightedValue& l : lower) slope -= l.weight * std::max(l.value - c, 0.0);
    for (const WeightedValue& u : upper) slope += u.weight * std::max(c - u.value, 0.0);
    return slope;
}

constexpr int kPoolingBisections = 64;

// Where a signed split whose children fall against its sign cuts its node's bounds: the weighted
// mean of the leaves across the cut, found where the pooling slope changes sign.
double pooling_cut(const DecisionTree& tree, std::size_t node, int8_t sign, ValueBounds bounds, double lambda) {
    const std::size_t left = tree.left_children[node];
    const std::size_t right = tree.right_children[node];
    const std::vector<WeightedValue> lower = refit_weighted_leaves(tree, sign > 0 ? left : right, bounds, lambda);
    const std::vector<WeightedValue> upper = refit_weighted_leaves(tree, sign > 0 ? right : left, bounds, lambda);
    if (lower.empty() || upper.empty()) return tree.values[node];
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (const WeightedValue& u : upper) low = std::fmin(low, u.value);
    for (const WeightedValue& l : lower) high = std::fmax(high, l.value);
    // Leaves already apart: the children's midpoint moved into the gap.
    if (!(low < high)) return std::clamp(children_midpoint(bounds, tree.values[left], tree.values[right]), high, low);
    for (int k = 0; k < kPoolingBisections; ++k) {
        const double mid = 0.5 * (low + high);
        (pooling_slope(lower, upper, mid) < 0.0 ? low : high) = mid;
    }
    return 0.5 * (low + high);
}

// The node count, after checking that the value and child lists hold every node.
std::size_t checked_node_count(const DecisionTree& tree) {
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(tree.values.size() >= n_nodes && tree.left_children.size() >= n_nodes &&
                       tree.right_children.size() >= n_nodes,
                   "tree lists shorter than its node count");
    return n_nodes;
}

// Walks the tree from the root with each node's bounds, clipping its value into them: a leaf then
// goes to at_leaf(leaf, bounds), a split node's children take child_bounds(node, bounds, left,
// right) (a pair, left first). Children follow their parent, which bounds the walk.
template <class AtLeaf, class ChildBounds>
void clip_top_down(DecisionTree& tree, AtLeaf&& at_leaf, ChildBounds&& child_bounds) {
    const std::size_t n_nodes = checked_node_count(tree);
    std::vector<PendingNode> pending{{0, ValueBounds{}}};
    std::size_t visited = 0;
    while (!pending.empty()) {
        internal_check(++visited <= n_nodes, "a tree node is reached twice");
        const PendingNode at = pending.back();
        pending.pop_back();
        tree.values[at.node] = clip_to_bounds(tree.values[at.node], at.bounds);
        if (tree.split_features[at.node] == kLeafFeature) {
            at_leaf(at.node, at.bounds);
            continue;
        }
        const uint32_t left = tree.left_children[at.node];
        const uint32_t right = tree.right_children[at.node];
        internal_check(left > at.node && right > at.node && left < n_nodes && right < n_nodes,
                       "a tree node's children do not follow it");
        const auto [left_bounds, right_bounds] = child_bounds(at.node, at.bounds, left, right);
        pending.push_back({right, right_bounds});
        pending.push_back({left, left_bounds});
    }
}

// The lowest and highest output of a leaf: its value and, with a lookup, its entries and default.
ValueRange leaf_output_range(const DecisionTree& tree, std::size_t leaf) {
    ValueRange r{tree.values[leaf], tree.values[leaf]};
    if (leaf >= tree.cat_lookups.size() || !tree.cat_lookups[leaf]) return r;
    const CatLookup& lookup = *tree.cat_lookups[leaf];
    for (const double v : lookup.bin_values) {
        r.low = std::fmin(r.low, v);
        r.high = std::fmax(r.high, v);
    }
    r.low = std::fmin(r.low, lookup.default_value);
    r.high = std::fmax(r.high, lookup.default_value);
    return r;
}

// Every output of the leaves under `root` at most `cap`.
void cap_subtree_outputs(DecisionTree& tree, std::size_t root, double cap) {
    for (const std::size_t leaf : subtree_leaves(tree, root)) {
        tree.values[leaf] = std::fmin(tree.values[leaf], cap);
        if (leaf >= tree.cat_lookups.size() || !tree.cat_lookups[leaf]) continue;
        CatLookup& lookup = *tree.cat_lookups[leaf];
        for (double& v : lookup.bin_values) v = std::fmin(v, cap);
        lookup.default_value = std::fmin(lookup.default_value, cap);
    }
}

// Every node's range of its subtree's leaf outputs; children follow their parent.
std::vector<ValueRange> subtree_leaf_ranges(const DecisionTree& tree, std::size_t n_nodes) {
    std::vector<ValueRange> ranges(n_nodes);
    for (std::size_t node = n_nodes; node-- > 0;) {
        if (tree.split_features[node] == kLeafFeature) {
            ranges[node] = leaf_output_range(tree, node);
            continue;
        }
        const ValueRange left = ranges[tree.left_children[node]];
        const ValueRange right = ranges[tree.right_children[node]];
        ranges[node] = {std::fmin(left.low, right.low), std::fmax(left.high, right.high)};
    }
    return ranges;
}

// Every node's subtree range of node values and leaf outputs (lookup entries and defaults too).
std::vector<ValueRange> subtree_output_ranges(const DecisionTree& tree, std::size_t n_nodes) {
    std::vector<ValueRange> ranges = subtree_ranges(tree, n_nodes);
    const std::vector<ValueRange> outputs = subtree_leaf_ranges(tree, n_nodes);
    for (std::size_t node = 0; node < n_nodes; ++node) {
        ranges[node].low = std::fmin(ranges[node].low, outputs[node].low);
        ranges[node].high = std::fmax(ranges[node].high, outputs[node].high);
    }
    return ranges;
}

}  // namespace

void lower_into_monotone_order(DecisionTree& tree, std::span<const int8_t> signs) {
    if (!any_monotone_sign(signs) || tree.split_features.empty()) return;
    const std::size_t n_nodes = checked_node_count(tree);
    // Leaf output ranges per subtree; children follow their parent, so a backward pass sees them
    // done. Capping a whole subtree at one value keeps every order within it.
    std::vector<ValueRange> ranges(n_nodes);
    for (std::size_t node = n_nodes; node-- > 0;) {
        if (tree.split_features[node] == kLeafFeature) {
            ranges[node] = leaf_output_range(tree, node);
            continue;
        }
        const uint32_t left = tree.left_children[node];
        const uint32_t right = tree.right_children[node];
        internal_check(left > node && right > node && left < n_nodes && right < n_nodes,
                       "a tree node's children do not follow it");
        const int8_t sign = split_monotone_sign(tree, node, signs);
        if (sign != 0) {
            const uint32_t lower = sign > 0 ? left : right;
            const double cap = ranges[sign > 0 ? right : left].low;
            if (ranges[lower].high > cap) {
                cap_subtree_outputs(tree, lower, cap);
                ranges[lower] = {std::fmin(ranges[lower].low, cap), cap};
            }
        }
        ranges[node] = {std::fmin(ranges[left].low, ranges[right].low),
                        std::fmax(ranges[left].high, ranges[right].high)};
    }
    // Inner values after their leaves' final caps, which a later ancestor may still have lowered.
    const std::vector<ValueRange> leaf_ranges = subtree_leaf_ranges(tree, n_nodes);
    for (std::size_t node = 0; node < n_nodes; ++node) {
        if (tree.split_features[node] == kLeafFeature) continue;
        tree.values[node] = clip_to_bounds(tree.values[node], {leaf_ranges[node].low, leaf_ranges[node].high});
    }
}

bool any_monotone_sign(std::span<const int8_t> signs) {
    for (const int8_t s : signs) {
        if (s != 0) return true;
    }
    return false;
}

bool constrains_feature(std::span<const int8_t> signs, uint64_t feature) { return sign_of(signs, feature) != 0; }

double clip_to_bounds(double x, ValueBounds bounds) {
    // Unbounded nodes keep a NaN, so that the fit's finite-margin check still names it.
    if (std::isnan(x)) {
        if (std::isinf(bounds.lower) && std::isinf(bounds.upper)) return x;
        x = 0.0;
    }
    return x < bounds.lower ? bounds.lower : x > bounds.upper ? bounds.upper : x;
}

bool values_follow_sign(int8_t sign, double left_value, double right_value, ValueBounds bounds) {
    if (sign == 0) return true;
    const double left = clip_to_bounds(left_value, bounds);
    const double right = clip_to_bounds(right_value, bounds);
    return sign > 0 ? right >= left : left >= right;
}

std::pair<ValueBounds, ValueBounds> constrained_child_bounds(ValueBounds node, int8_t sign, double left_value,
                                                             double right_value, ValueBounds limit) {
    if (sign == 0 || beyond_limit(left_value, limit) || beyond_limit(right_value, limit)) return {node, node};
    return bounds_at_cut(node, sign, children_midpoint(node, left_value, right_value));
}

int8_t split_monotone_sign(const DecisionTree& tree, std::size_t node, std::span<const int8_t> signs) {
    const uint32_t feature = tree_entry(tree.split_features, node);
    if (feature == kLeafFeature || feature == kScoreSplitFeature) return 0;
    if (node < tree.is_oblique_split.size() && tree.is_oblique_split[node]) return 0;
    if (node < tree.is_cat_split.size() && tree.is_cat_split[node]) return 0;
    if (node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature) return 0;
    return sign_of(signs, feature);
}

bool splits_a_signed_feature(const DecisionTree& tree, std::span<const int8_t> signs) {
    for (std::size_t node = 0; node < tree.split_features.size(); ++node) {
        if (split_monotone_sign(tree, node, signs) != 0) return true;
    }
    return false;
}

int8_t candidate_monotone_sign(const SplitCandidate& candidate, std::span<const int8_t> signs) {
    if (candidate.is_oblique_split || candidate.is_cat_split || candidate.is_cat_pair_split) return 0;
    return sign_of(signs, candidate.feature);
}

namespace {

// Each node's mean value over the leaves beneath it, weighted by their hessian sums (their
// counts where the tree keeps no sums; alike where it keeps neither). Children follow their
// parents, so one pass from the last node up finds every child's mean before its parent's.
std::vector<double> subtree_means(const DecisionTree& tree, std::size_t n_nodes) {
    std::vector<double> mean(n_nodes, 0.0);
    std::vector<double> weight(n_nodes, 0.0);
    for (std::size_t node = n_nodes; node-- > 0;) {
        if (is_leaf_node(tree, node)) {
            const double h = entry_or_zero(tree.node_h_sum, node);
            const double n = node < tree.node_count.size() ? static_cast<double>(tree.node_count[node]) : 0.0;
            mean[node] = tree.values[node];
            weight[node] = h > 0.0 ? h : n;
            continue;
        }
        const uint32_t left = tree.left_children[node];
        const uint32_t right = tree.right_children[node];
        internal_check(left > node && left < n_nodes && right > node && right < n_nodes,
                       "a tree node's children do not follow it");
        weight[node] = weight[left] + weight[right];
        mean[node] = weight[node] > 0.0 ? (weight[left] * mean[left] + weight[right] * mean[right]) / weight[node]
                                        : 0.5 * (mean[left] + mean[right]);
    }
    return mean;
}

}  // namespace

bool damp_signed_steps(DecisionTree& tree, std::span<const int8_t> signs, double factor) {
    if (!any_monotone_sign(signs) || factor >= 1.0 || tree.split_features.empty()) return false;
    const std::size_t n_nodes = checked_node_count(tree);
    const std::vector<double> mean = subtree_means(tree, n_nodes);
    struct Visit {
        std::size_t node;
        double shift;
    };
    std::vector<Visit> pending{{0, 0.0}};
    WalkBudget budget(n_nodes);
    bool moved = false;
    while (!pending.empty()) {
        const Visit at = pending.back();
        pending.pop_back();
        if (at.node >= n_nodes) continue;
        budget.visit();
        if (at.shift != 0.0) {
            shift_node_outputs(tree, at.node, at.shift);
            moved = true;
        }
        if (is_leaf_node(tree, at.node)) continue;
        const bool signed_split = split_monotone_sign(tree, at.node, signs) != 0;
        for (const uint32_t child : {tree.left_children[at.node], tree.right_children[at.node]}) {
            const double step = mean[child] - mean[at.node];
            pending.push_back({child, at.shift + (signed_split ? (factor - 1.0) * step : 0.0)});
        }
    }
    return moved;
}

void clip_tree_to_monotone_bounds(DecisionTree& tree, std::span<const int8_t> signs, OverlapCut overlap) {
    if (!any_monotone_sign(signs) || tree.split_features.empty()) return;
    const std::size_t n_nodes = checked_node_count(tree);
    // A cut nearest 0 reads every output the clip moves, lookup entries too, so that none passes 0.
    const std::vector<ValueRange> ranges = overlap == OverlapCut::NearestZero ? subtree_output_ranges(tree, n_nodes)
                                                                              : subtree_ranges(tree, n_nodes);
    clip_top_down(
        tree,
        [&](std::size_t leaf, ValueBounds bounds) {
            clip_leaf_lookup(tree, leaf, bounds, signs);
            clear_node_terms(tree, leaf);
        },
        [&](std::size_t node, ValueBounds bounds, uint32_t left, uint32_t right) {
            const int8_t sign = split_monotone_sign(tree, node, signs);
            if (sign == 0) return std::pair{bounds, bounds};
            return bounds_at_cut(bounds, sign,
                                 cut_between_subtrees(bounds, sign, tree.values[left], tree.values[right],
                                                      ranges[left], ranges[right], overlap));
        });
}

void bound_refit_tree(DecisionTree& tree, std::span<const int8_t> signs, double lambda, ValueBounds limit) {
    if (!any_monotone_sign(signs) || tree.split_features.empty()) return;
    clip_top_down(
        tree, [](std::size_t, ValueBounds) {},
        [&](std::size_t node, ValueBounds bounds, uint32_t left, uint32_t right) {
            const int8_t sign = split_monotone_sign(tree, node, signs);
            if (values_follow_sign(sign, tree.values[left], tree.values[right], bounds)) {
                return constrained_child_bounds(bounds, sign, tree.values[left], tree.values[right], limit);
            }
            return bounds_at_cut(bounds, sign, pooling_cut(tree, node, sign, bounds, lambda));
        });
}

void fit_signed_blocks_in_order(DecisionTree& tree, std::span<const double> weights, std::span<const int8_t> signs) {
    const std::size_t n_nodes = tree.split_features.size();
    if (!any_monotone_sign(signs) || n_nodes == 0) return;
    internal_check(tree.values.size() >= n_nodes && weights.size() >= n_nodes && tree.left_children.size() >= n_nodes &&
                       tree.right_children.size() >= n_nodes,
                   "tree lists shorter than its node count");
    const std::vector<uint8_t> all_signed = signed_subtrees(tree, signs, n_nodes);
    std::vector<ValueRange> ranges(n_nodes);
    std::vector<std::size_t> pending{0};
    while (!pending.empty()) {
        const std::size_t node = pending.back();
        pending.pop_back();
        if (tree.split_features[node] == kLeafFeature) continue;
        if (all_signed[node]) {
            fit_block(tree, weights, signs, node, ranges);
            continue;
        }
        pending.push_back(tree.right_children[node]);
        pending.push_back(tree.left_children[node]);
    }
}

void restore_order_toward_zero(DecisionTree& tree, std::span<const int8_t> signs) {
    if (tree.values.empty() || tree.values[0] >= 0.0) {
        lower_into_monotone_order(tree, signs);
        return;
    }
    std::vector<int8_t> mirrored(signs.begin(), signs.end());
    for (int8_t& sign : mirrored) sign = static_cast<int8_t>(-sign);
    scale_tree_outputs(tree, -1.0);
    lower_into_monotone_order(tree, mirrored);
    scale_tree_outputs(tree, -1.0);
}

}  // namespace ornavex
