#include "tree/monotone_bounds.h"

#include <cmath>
#include <vector>

#include "tree/refit/leaf_outputs.h"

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

}  // namespace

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
                                                             double right_value) {
    if (sign == 0) return {node, node};
    double mid = 0.5 * (clip_to_bounds(left_value, node) + clip_to_bounds(right_value, node));
    // Two infinite values of opposite signs have no midpoint.
    if (std::isnan(mid)) mid = clip_to_bounds(0.0, node);
    const ValueBounds below{node.lower, mid};
    const ValueBounds above{mid, node.upper};
    return sign > 0 ? std::pair{below, above} : std::pair{above, below};
}

int8_t split_monotone_sign(const DecisionTree& tree, std::size_t node, std::span<const int8_t> signs) {
    const uint32_t feature = tree_entry(tree.split_features, node);
    if (feature == kLeafFeature || feature == kScoreSplitFeature) return 0;
    if (node < tree.is_oblique_split.size() && tree.is_oblique_split[node]) return 0;
    if (node < tree.is_cat_split.size() && tree.is_cat_split[node]) return 0;
    if (node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature) return 0;
    return sign_of(signs, feature);
}

int8_t candidate_monotone_sign(const SplitCandidate& candidate, std::span<const int8_t> signs) {
    if (candidate.is_oblique_split || candidate.is_cat_split || candidate.is_cat_pair_split) return 0;
    return sign_of(signs, candidate.feature);
}

void clip_tree_to_monotone_bounds(DecisionTree& tree, std::span<const int8_t> signs) {
    const std::size_t n_nodes = tree.split_features.size();
    if (!any_monotone_sign(signs) || n_nodes == 0) return;
    internal_check(tree.values.size() >= n_nodes && tree.left_children.size() >= n_nodes &&
                       tree.right_children.size() >= n_nodes,
                   "tree lists shorter than its node count");
    std::vector<PendingNode> pending{{0, ValueBounds{}}};
    std::size_t visited = 0;
    while (!pending.empty()) {
        internal_check(++visited <= n_nodes, "a tree node is reached twice");
        const PendingNode at = pending.back();
        pending.pop_back();
        tree.values[at.node] = clip_to_bounds(tree.values[at.node], at.bounds);
        if (tree.split_features[at.node] == kLeafFeature) {
            clip_leaf_lookup(tree, at.node, at.bounds, signs);
            clear_node_terms(tree, at.node);
            continue;
        }
        const uint32_t left = tree.left_children[at.node];
        const uint32_t right = tree.right_children[at.node];
        // Children follow their parent, which bounds the walk.
        internal_check(left > at.node && right > at.node && left < n_nodes && right < n_nodes,
                       "a tree node's children do not follow it");
        const auto [left_bounds, right_bounds] = constrained_child_bounds(
            at.bounds, split_monotone_sign(tree, at.node, signs), tree.values[left], tree.values[right]);
        pending.push_back({right, right_bounds});
        pending.push_back({left, left_bounds});
    }
}

}  // namespace ornavex
