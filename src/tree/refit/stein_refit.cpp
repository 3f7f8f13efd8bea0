/*
 * Refits leaf values by positive-part shrinkage, comparing how far node values spread with the
 * noise of the rows inside the leaves. Rows are routed to leaves and their gradients and hessians
 * summed per node; those sums yield the noise level and then the shrink factors. The flat variant
 * blends each leaf with one pooled value, while the level-wise variant shrinks the steps from
 * parent to child and adds them up again from the root. The level-wise variant needs the tree's
 * shape before summing, since rows also count toward every ancestor. Only node values are written.
 */
#include "tree/refit/stein_refit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// Marks the root and unreachable nodes in TreeShape::parent, and ends the upward walk that sums
// rows.
constexpr uint32_t kNoParent = 0xFFFFFFFF;

// Gradient and hessian sums indexed by node. In the flat variant only leaves are filled; in the
// level-wise one an inner node holds the sums of its whole subtree.
struct NodeSums {
    std::vector<double> g;
    std::vector<double> h;
};

// A node without positive hessian mass counts as 0, which also avoids dividing by zero when lambda
// is 0.
double newton_value(const NodeSums& s, std::size_t node, double lambda) {
    return s.h[node] > 0.0 ? -s.g[node] / (s.h[node] + lambda) : 0.0;
}

// 1 - x floored at 0, NaN counting as 0.
double positive_part_factor(double x) {
    const double f = 1.0 - x;
    return std::isnan(f) ? 0.0 : std::max(0.0, f);
}

// Squared residuals per unit of hessian, measured around each leaf's own ratio g / h without
// lambda. Two rows in one leaf with gradients 1 and 3 and hessians 1 leave residuals -1 and 1, so
// the level is 2 / 2 = 1.
double noise_level(std::span<const uint32_t> rows, std::span<const uint32_t> leaves, const NodeSums& s,
                   std::span<const double> gradients, std::span<const double> hessians, bool non_regression) {
    double squares = 0.0;
    double weight = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const uint32_t l = leaves[i];
        if (!(s.h[l] > 0.0)) continue;
        const double residual = gradients[rows[i]] - (s.g[l] / s.h[l]) * hessians[rows[i]];
        squares += residual * residual;
        weight += hessians[rows[i]];
    }
    const double s2 = squares / std::max(weight, 1e-12);
    // The lower limits keep the level positive, so some shrinkage remains even when the rows fit
    // their leaves exactly. The upper limit of 2 applies to non_regression alone.
    return non_regression ? std::min(2.0, std::max(0.02, s2)) : std::max(s2, 1e-12);
}

// Flat variant: every leaf with rows pulled toward the pooled leaf value.
void shrink_flat(DecisionTree& tree, const NodeSums& s, double lambda, double s2) {
    std::size_t k = 0;
    double sg = 0.0;
    double sw = 0.0;
    double q = 0.0;
    for (std::size_t l = 0; l < s.h.size(); ++l) {
        if (!is_leaf_node(tree, l) || !(s.h[l] > 0.0)) continue;
        ++k;
        sg += s.g[l];
        sw += s.h[l] + lambda;
        q += s.g[l] * s.g[l] / (s.h[l] + lambda);
    }
    // The factor uses k - 3, which is positive from four leaves on.
    if (k < 4) return;
    // Equals the sum of (h + lambda) * (v - pooled)^2 over the leaves, with v = -g / (h + lambda),
    // without a second pass. Rounding may make it slightly negative, hence the floor.
    const double spread = std::max(q - sg * sg / std::max(sw, 1e-12), 0.0);
    // Five leaves, s2 = 1 and spread 8 give f = 1 - 2 / 8 = 0.75. A spread no larger than (k - 3)
    // * s2 gives 0, which sets every leaf with rows to the pooled value.
    const double f = positive_part_factor(static_cast<double>(k - 3) * s2 / std::max(spread, 1e-12));
    if (f >= 1.0) return;
    const double pooled = -sg / std::max(sw, 1e-12);
    for (std::size_t l = 0; l < s.h.size(); ++l) {
        if (!is_leaf_node(tree, l) || !(s.h[l] > 0.0)) continue;
        // Blends the value stored in the tree, not one recomputed from the sums, so earlier
        // changes to a leaf are carried along.
        tree.values[l] = f * tree.values[l] + (1.0 - f) * pooled;
    }
}

// Parent and depth of every node reachable from the root; others keep kNoParent.
struct TreeShape {
    std::vector<uint32_t> parent;
    std::vector<uint32_t> depth;
    std::vector<uint32_t> by_depth;  // reachable nodes ordered by depth, then index
    uint32_t max_depth = 0;
};

TreeShape tree_shape(const DecisionTree& tree) {
    const std::size_t n_nodes = tree.split_features.size();
    TreeShape shape;
    shape.parent.assign(n_nodes, kNoParent);
    shape.depth.assign(n_nodes, 0);
    std::vector<uint8_t> reached(n_nodes, 0);
    std::vector<uint32_t> stack{0};
    WalkBudget budget(n_nodes);
    while (!stack.empty()) {
        const uint32_t node = stack.back();
        stack.pop_back();
        budget.visit();
        reached[node] = 1;
        shape.max_depth = std::max(shape.max_depth, shape.depth[node]);
        if (is_leaf_node(tree, node)) continue;
        for (uint32_t child : {tree_entry(tree.left_children, node), tree_entry(tree.right_children, node)}) {
            // Must come before the writes below, which index by child.
            internal_check(child < n_nodes, "child beyond the tree's nodes");
            shape.parent[child] = node;
            shape.depth[child] = shape.depth[node] + 1;
            stack.push_back(child);
        }
    }
    // Counting sort by depth. Counts are stored one slot late, so the running sum turns start[d]
    // into the first position of depth d. A root with two leaves gives 0, 1, 2 and then 0, 1, 3;
    // the last entry is the number of reachable nodes.
    std::vector<std::size_t> start(std::size_t{shape.max_depth} + 2, 0);
    for (std::size_t n = 0; n < n_nodes; ++n) {
        if (reached[n]) ++start[shape.depth[n] + 1];
    }
    for (std::size_t d = 0; d + 1 < start.size(); ++d) start[d + 1] += start[d];
    shape.by_depth.resize(start.back());
    for (uint32_t n = 0; n < n_nodes; ++n) {
        if (reached[n]) shape.by_depth[start[shape.depth[n]]++] = n;
    }
    return shape;
}

// The shrink factor of every depth: depths are gathered into groups from depth 1 on, a group
// closing once it holds more than 5 increments or reaches the deepest depth.
std::vector<double> depth_factors(const TreeShape& shape, const NodeSums& s, double lambda, double s2) {
    std::vector<double> factor(std::size_t{shape.max_depth} + 1, 1.0);
    std::size_t pos = 0;
    while (pos < shape.by_depth.size() && shape.depth[shape.by_depth[pos]] == 0) ++pos;
    uint32_t depth = 1;
    while (depth <= shape.max_depth) {
        const uint32_t first = depth;
        std::size_t k = 0;
        double squares = 0.0;
        bool closed = false;
        while (!closed) {
            for (; pos < shape.by_depth.size() && shape.depth[shape.by_depth[pos]] == depth; ++pos) {
                const uint32_t n = shape.by_depth[pos];
                if (!(s.h[n] > 0.0)) continue;
                // The step from the parent's Newton value to the node's own, both taken from the
                // sums and not from the tree's stored values.
                const double d = newton_value(s, n, lambda) - newton_value(s, shape.parent[n], lambda);
                ++k;
                squares += (s.h[n] + lambda) * d * d;
            }
            // Small depths are pooled so that a factor rests on enough steps. In a full tree with
            // rows everywhere, depths 1 and 2 give 2 + 4 = 6 steps and form one group, and depth 3
            // with its 8 steps forms the next.
            closed = k > 5 || depth == shape.max_depth;
            ++depth;
        }
        // Fewer than three steps leave the group unshrunk, as k - 2 must be positive. Six steps
        // with s2 = 1 and squares = 16 give 1 - 4 / 16 = 0.75.
        const double f =
            k >= 3 ? positive_part_factor(static_cast<double>(k - 2) * s2 / std::max(squares, 1e-12)) : 1.0;
        // `depth` already points one past the group's last depth, so the fill covers exactly the
        // group.
        std::fill(factor.begin() + first, factor.begin() + depth, f);
    }
    return factor;
}

// Level-wise variant: every leaf with rows rebuilt from the root along shrunk increments.
void shrink_by_levels(DecisionTree& tree, const TreeShape& shape, const NodeSums& s, double lambda, double s2) {
    const std::vector<double> factor = depth_factors(shape, s, lambda, s2);
    std::vector<double> rebuilt(tree.split_features.size(), 0.0);
    // Depth order guarantees that rebuilt[p] is final before a child reads it.
    for (uint32_t n : shape.by_depth) {
        if (n == 0) {
            rebuilt[n] = newton_value(s, 0, lambda);
            continue;
        }
        const uint32_t p = shape.parent[n];
        // With Newton values 1, 3, 4 down a path and factor 0.5 at both depths, the rebuilt values
        // are 1, 2 and 2.5. Factors of 1 would give back the node's own Newton value, up to
        // rounding.
        rebuilt[n] = rebuilt[p] + (newton_value(s, n, lambda) - newton_value(s, p, lambda)) * factor[shape.depth[n]];
    }
    for (uint32_t n : shape.by_depth) {
        if (is_leaf_node(tree, n) && s.h[n] > 0.0) tree.values[n] = rebuilt[n];
    }
}

}  // namespace

void stein_refit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                        std::span<const double> hessians, double lambda, std::span<const uint32_t> rows,
                        bool non_regression, bool by_levels) {
    const std::size_t n_nodes = tree.split_features.size();
    // A binary tree with fewer than 4 nodes has at most two steps, too few for any group to
    // shrink, so the level-wise variant leaves its values alone.
    if (rows.empty() || n_nodes == 0 || (by_levels && n_nodes < 4)) return;
    check_rows_inside(rows, gradients, hessians);
    internal_check(tree.values.size() >= n_nodes, "tree values shorter than its nodes");
    // leaves[i] belongs to rows[i], not to row i; the loops below rely on this pairing.
    const std::vector<uint32_t> leaves = leaves_of_rows(tree, binned, rows);
    NodeSums s{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0)};
    if (!by_levels) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            s.g[leaves[i]] += gradients[rows[i]];
            s.h[leaves[i]] += hessians[rows[i]];
        }
        shrink_flat(tree, s, lambda, noise_level(rows, leaves, s, gradients, hessians, non_regression));
        return;
    }
    const TreeShape shape = tree_shape(tree);
    // Each row adds to every node on its path, root and leaf included.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (uint32_t n = leaves[i]; n != kNoParent; n = shape.parent[n]) {
            s.g[n] += gradients[rows[i]];
            s.h[n] += hessians[rows[i]];
        }
    }
    // The leaf sums that noise_level reads match those of the flat variant, because a leaf
    // collects just its own rows.
    shrink_by_levels(tree, shape, s, lambda, noise_level(rows, leaves, s, gradients, hessians, non_regression));
}

}  // namespace ornavex
