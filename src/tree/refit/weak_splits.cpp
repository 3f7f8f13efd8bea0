#include "tree/refit/weak_splits.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// A hessian sum floored at 0, NaN counting as 0.
double hessian_mass(const DecisionTree& tree, std::size_t node) {
    const double h = entry_or_zero(tree.node_h_sum, node);
    return h > 0.0 ? h : 0.0;
}

uint32_t count_or_zero(const DecisionTree& tree, std::size_t node) {
    return node < tree.node_count.size() ? tree.node_count[node] : 0;
}

// Tests the split at `node` whose children l and r are leaves, and merges it when the two
// values are within the threshold; true when merged.
bool merge_if_weak(DecisionTree& tree, uint32_t node, uint32_t l, uint32_t r, double lambda, double threshold) {
    // The merged leaf keeps only a value: a child whose output is a lookup or carries terms
    // would lose them.
    if (node_has_own_terms(tree, l) || node_has_own_terms(tree, r)) return false;
    const double h_l = hessian_mass(tree, l);
    if (r >= tree.node_h_sum.size() || h_l <= 0.0) return false;
    const double h_r = hessian_mass(tree, r);
    if (h_r <= 0.0) return false;
    const double v_l = entry_or_zero(tree.values, l);
    const double v_r = entry_or_zero(tree.values, r);
    if (!std::isfinite(v_l) || !std::isfinite(v_r)) return false;
    const double w = 1.0 / (lambda + h_l) + 1.0 / (lambda + h_r);
    const double stat = (v_l - v_r) * (v_l - v_r) / std::max(w, 1e-12);
    if (!std::isfinite(stat) || !(stat <= threshold)) return false;

    internal_check(node < tree.values.size() && node < tree.left_children.size() &&
                       node < tree.right_children.size() && node < tree.is_cat_split.size() &&
                       node < tree.is_oblique_split.size(),
                   "tree lists shorter than its nodes");
    tree.values[node] = (v_r * h_r + v_l * h_l) / std::max(h_l + h_r, 1e-12);
    tree.split_features[node] = kLeafFeature;
    tree.left_children[node] = 0;
    tree.right_children[node] = 0;
    tree.is_cat_split[node] = false;
    tree.is_oblique_split[node] = false;
    if (node < tree.cat_lookups.size()) tree.cat_lookups[node].reset();
    if (node < tree.node_h_sum.size()) tree.node_h_sum[node] = std::max(h_l + h_r, 1e-12);
    if (node < tree.node_count.size()) {
        tree.node_count[node] =
            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{count_or_zero(tree, l)} + count_or_zero(tree, r),
                                                     UINT32_MAX));
    }
    clear_node_terms(tree, node);
    return true;
}

}  // namespace

bool collapse_weak_splits(DecisionTree& tree, uint32_t node, double lambda, double threshold) {
    // Post-order without recursion: trees can be deeper than a worker thread's stack. A node is
    // entered once to push its children and left once to test it against their results, which
    // sit on top of `results`, right above left.
    struct Step {
        uint32_t node;
        bool leaving;
        uint32_t left = 0;
        uint32_t right = 0;
    };
    const std::size_t n_nodes = tree.split_features.size();
    std::vector<Step> steps{{node, false}};
    std::vector<uint8_t> results;
    WalkBudget budget(n_nodes + 1);
    while (!steps.empty()) {
        const Step at = steps.back();
        steps.pop_back();
        if (at.leaving) {
            const bool right_single = results.back();
            results.pop_back();
            const bool left_single = results.back();
            results.back() =
                left_single && right_single && merge_if_weak(tree, at.node, at.left, at.right, lambda, threshold);
            continue;
        }
        budget.visit();
        if (at.node >= n_nodes || tree.split_features[at.node] == kLeafFeature) {
            results.push_back(1);
            continue;
        }
        const uint32_t l = at.node < tree.left_children.size() ? tree.left_children[at.node] : 0;
        const uint32_t r = at.node < tree.right_children.size() ? tree.right_children[at.node] : 0;
        if (l >= n_nodes || r >= n_nodes) {
            results.push_back(0);
            continue;
        }
        steps.push_back({at.node, true, l, r});
        steps.push_back({r, false});
        steps.push_back({l, false});
    }
    return results.back();
}

}  // namespace ornavex
