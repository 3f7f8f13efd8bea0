/*
 * Checks stein_refit_leaves against slow references that work out the same leaf values directly
 * from per-row sums. Rows come from a seeded stream and trees are split by hand, with made-up node
 * values so that a rewritten leaf stands out from its base. reference_sums gathers node totals and
 * a noise estimate; from these the flat reference pulls the leaves toward one pooled value, while
 * the level-wise one shrinks parent-to-child increments depth by depth. The remaining tests pin
 * the cases where little or nothing may move: small groups, small trees, near-zero noise and
 * leaves without rows.
 */
#include "tree/refit/stein_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers/rng.h"
#include "refit_fixtures.h"

namespace ornavex {
namespace {

using namespace refit_test;
using tree_test::split_numeric;

// Rows with codes 0 .. 3 in three numeric features, gradients and hessians from a fixed stream.
struct SteinRows {
    BinnedData binned;
    std::vector<double> g, h;
    std::vector<uint32_t> rows;
};

// The order of the draws is part of the data: an added or removed draw changes every later row. An
// exact fit draws nothing for g, so the same seed gives other features and hessians than a noisy
// set from the second row on.
SteinRows stein_rows(std::size_t n, uint64_t seed, bool exact_fit) {
    Rng rng(seed);
    std::vector<std::vector<double>> x(n);
    SteinRows s;
    for (std::size_t r = 0; r < n; ++r) {
        for (int f = 0; f < 3; ++f) x[r].push_back(static_cast<double>(rng.next_u64() % 4 + 1));
        s.h.push_back(0.2 + rng.next_f64());
        // An exact fit: g proportional to h within each code cell of feature 0.
        s.g.push_back(exact_fit ? (x[r][0] - 2.5) * s.h.back() : 3.0 * rng.next_f64() - 1.5 + 0.4 * x[r][0]);
    }
    s.binned = tree_test::binned_rows({{{1, 2, 3, 4}}, {{1, 2, 3, 4}}, {{1, 2, 3, 4}}}, x);
    for (std::size_t r = 0; r < n; ++r) s.rows.push_back(static_cast<uint32_t>(r));
    // Needs n > 3, or the repeated index would point past the data.
    s.rows.push_back(3);  // a row listed twice counts twice
    return s;
}

// Splits every node of `depth` levels: level d on feature d at bin 1; `partial` splits only
// the first node of the last level.
DecisionTree levels_tree(int depth, bool partial) {
    // Nodes are numbered in the order of the splits. A full tree of depth 3 has root 0, nodes 1
    // and 2, then 3 to 6, then leaves 7 to 14; the tests address nodes by these numbers.
    NodeArrays a = node_arrays_with_capacity(64);
    push_leaf_node(a);
    std::vector<uint32_t> level{0};
    for (int d = 0; d < depth; ++d) {
        std::vector<uint32_t> next;
        const bool last = d == depth - 1;
        for (std::size_t i = 0; i < level.size(); ++i) {
            if (partial && last && i > 0) break;
            const ChildPair c = split_numeric(a, level[i], static_cast<uint32_t>(d), 1, true);
            next.push_back(c.left);
            next.push_back(c.right);
        }
        level = next;
    }
    DecisionTree t = tree_from_node_arrays(std::move(a));
    // These values are unrelated to the gradients, so the tests can tell a refitted leaf from one
    // left alone.
    for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] = 0.1 * static_cast<double>(i) - 0.4;
    return t;
}

// Depth 1 holds 2 increments and depth 2 three (node 6 gets no rows: feature 1 at bin 3 sends
// every row left), so K = 5 does not yet close the first group; depth 3 joins it.
DecisionTree five_then_more() {
    NodeArrays a = node_arrays_with_capacity(16);
    push_leaf_node(a);
    split_numeric(a, 0, 0, 1, true);
    split_numeric(a, 1, 1, 1, true);
    split_numeric(a, 2, 1, 3, true);
    split_numeric(a, 3, 2, 1, true);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] = 0.05 * static_cast<double>(i);
    return t;
}

// ---- A brute-force reference, written from the definitions ---------------------------------

bool row_in_node(const DecisionTree& t, const BinnedData& b, uint32_t row, uint32_t node) {
    uint32_t at = 0;
    while (true) {
        // Tested before the leaf check, so a row counts for every node on its path, internal ones
        // included, and for the leaf it ends in.
        if (at == node) return true;
        if (t.split_features[at] == kLeafFeature) return false;
        // Codes are stored feature by feature, n_rows to a feature.
        const uint16_t code = b.bin_indices[t.split_features[at] * b.n_rows + row];
        at = code <= t.split_bins[at] ? t.left_children[at] : t.right_children[at];
    }
}

// Per-node totals over the listed rows, with N the unshrunk Newton value. N is 0 for a node
// without hessian, and parent is -1 for the root.
struct Reference {
    std::vector<double> G, H, N;
    std::vector<int> depth, parent;
    double s2 = 0.0;
};

Reference reference_sums(const DecisionTree& t, const SteinRows& s, double lambda, bool non_regression) {
    const std::size_t n = t.split_features.size();
    Reference ref{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::vector<int>(n, 0),
                  std::vector<int>(n, -1)};
    for (std::size_t node = 0; node < n; ++node) {
        for (uint32_t r : s.rows) {
            if (!row_in_node(t, s.binned, r, static_cast<uint32_t>(node))) continue;
            ref.G[node] += s.g[r];
            ref.H[node] += s.h[r];
        }
        ref.N[node] = ref.H[node] > 0 ? -ref.G[node] / (ref.H[node] + lambda) : 0.0;
        if (t.split_features[node] != kLeafFeature) {
            for (uint32_t c : {t.left_children[node], t.right_children[node]}) {
                ref.parent[c] = static_cast<int>(node);
                // Relies on a parent having a lower index than its children: its depth must be
                // final before it is handed down.
                ref.depth[c] = ref.depth[node] + 1;
            }
        }
    }
    double num = 0.0, den = 0.0;
    for (uint32_t r : s.rows) {
        for (std::size_t l = 0; l < n; ++l) {
            if (t.split_features[l] != kLeafFeature || !row_in_node(t, s.binned, r, l) || ref.H[l] <= 0) continue;
            // The leaf's ratio G / H leaves out lambda, so rows with g exactly proportional to h
            // give a residual of zero whatever the regularisation.
            num += std::pow(s.g[r] - ref.G[l] / ref.H[l] * s.h[r], 2);
            den += s.h[r];
        }
    }
    ref.s2 = num / std::max(den, 1e-12);
    // Regression only gets a tiny floor; other tasks hold the noise between 0.02 and 2.
    ref.s2 = non_regression ? std::clamp(ref.s2, 0.02, 2.0) : std::max(ref.s2, 1e-12);
    return ref;
}

// Blends each leaf's grown value, not its Newton value, with the pooled value -sg / sw. Leaves
// without hessian neither count toward k nor change.
std::vector<double> reference_flat(const DecisionTree& t, const SteinRows& s, double lambda, bool non_regression) {
    const Reference ref = reference_sums(t, s, lambda, non_regression);
    std::vector<double> out = t.values;
    double k = 0, sg = 0, sw = 0, q = 0;
    for (std::size_t l = 0; l < out.size(); ++l) {
        if (t.split_features[l] != kLeafFeature || ref.H[l] <= 0) continue;
        k += 1;
        sg += ref.G[l];
        sw += ref.H[l] + lambda;
        q += ref.G[l] * ref.G[l] / (ref.H[l] + lambda);
    }
    // This equals the spread of the leaves' Newton values around the pooled value, weighted by H +
    // lambda. Rounding could take it just below zero, hence the max.
    const double B = std::max(q - sg * sg / sw, 0.0);
    // With k = 3 the factor is 1 and nothing moves; k = 4 takes s2 / B off it and k = 8 takes 5 s2
    // / B. Noise larger than the spread stops at 0, which gives every leaf the pooled value.
    const double f = std::max(0.0, 1.0 - (k - 3) * ref.s2 / std::max(B, 1e-12));
    for (std::size_t l = 0; l < out.size(); ++l) {
        if (t.split_features[l] == kLeafFeature && ref.H[l] > 0) out[l] = f * out[l] + (1 - f) * (-sg / sw);
    }
    return out;
}

// Unlike the flat form this ignores the grown values: leaves are rebuilt from the root's Newton
// value plus shrunk increments along the path.
std::vector<double> reference_levels(const DecisionTree& t, const SteinRows& s, double lambda, bool non_regression) {
    const Reference ref = reference_sums(t, s, lambda, non_regression);
    const std::size_t n = t.split_features.size();
    const int deepest = *std::max_element(ref.depth.begin(), ref.depth.end());
    std::vector<double> factor(deepest + 1, 1.0);
    // Consecutive depths pool until a group has more than 5 increments or the tree ends. With rows
    // in every node, the full three-level tree closes at 2 + 4 = 6, and depth 3 stands alone with
    // K = 8 and factor 1 - 6 s2 / S. In five_then_more 2 + 3 = 5 is not enough, so the two
    // increments of depth 3 join and K = 7.
    for (int first = 1; first <= deepest;) {
        int last = first;
        double K = 0, S = 0;
        for (;; ++last) {
            for (std::size_t i = 0; i < n; ++i) {
                // An empty node has N = 0, so counting it would add a false jump from its parent
                // to S.
                if (ref.depth[i] != last || ref.parent[i] < 0 || ref.H[i] <= 0) continue;
                K += 1;
                S += (ref.H[i] + lambda) * std::pow(ref.N[i] - ref.N[ref.parent[i]], 2);
            }
            if (K > 5 || last == deepest) break;
        }
        // Fewer than three increments are too few to shrink, so such a group keeps factor 1.
        const double f = K >= 3 ? std::max(0.0, 1.0 - (K - 2) * ref.s2 / std::max(S, 1e-12)) : 1.0;
        for (int d = first; d <= last; ++d) factor[d] = f;
        first = last + 1;
    }
    std::vector<double> rebuilt(n);
    std::vector<double> out = t.values;
    for (std::size_t i = 0; i < n; ++i) {  // parents come first in node order
        // The increment is the raw N difference, but it is added to the parent's rebuilt value, so
        // shrinkage higher up carries down to the leaves.
        rebuilt[i] = i == 0 ? ref.N[0]
                            : rebuilt[ref.parent[i]] + (ref.N[i] - ref.N[ref.parent[i]]) * factor[ref.depth[i]];
        if (t.split_features[i] == kLeafFeature && ref.H[i] > 0) out[i] = rebuilt[i];
    }
    return out;
}

void expect_values_near(const std::vector<double>& got, const std::vector<double>& want) {
    // The size check must be fatal, since the loop indexes both vectors by the length of the
    // first.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "node " << i;
}

TEST(SteinRefit, BothVariantsMatchAReferenceOnThreeLevels) {
    const SteinRows s = stein_rows(200, 5, false);
    const std::vector<DecisionTree> trees = {levels_tree(3, false), levels_tree(3, true), five_then_more()};
    for (std::size_t which = 0; which < trees.size(); ++which) {
        for (bool non_regression : {false, true}) {
            SCOPED_TRACE(testing::Message() << "tree " << which << ", non-regression " << non_regression);
            const DecisionTree& base = trees[which];
            DecisionTree flat = base, levels = base;
            // The last argument picks the variant: false is flat, true is level-wise.
            stein_refit_leaves(flat, s.binned, s.g, s.h, 0.7, s.rows, non_regression, false);
            stein_refit_leaves(levels, s.binned, s.g, s.h, 0.7, s.rows, non_regression, true);
            expect_values_near(flat.values, reference_flat(base, s, 0.7, non_regression));
            expect_values_near(levels.values, reference_levels(base, s, 0.7, non_regression));
            EXPECT_NE(flat.values, base.values);
            EXPECT_NE(levels.values, base.values);
            EXPECT_EQ(flat.values[0], base.values[0]);  // internal nodes keep their values
            EXPECT_EQ(levels.values[1], base.values[1]);
        }
    }
}

// In the partial tree depths 1 and 2 (6 increments) close the first group, and the two
// leaves of depth 3 form a group of 2 that keeps its increments.
TEST(SteinRefit, ASmallLastDepthGroupStaysUnshrunk) {
    const SteinRows s = stein_rows(200, 6, false);
    DecisionTree t = levels_tree(3, true);
    const uint32_t l = t.left_children[3], r = t.right_children[3];
    stein_refit_leaves(t, s.binned, s.g, s.h, 0.7, s.rows, true, true);
    // The sums depend only on the splits and the rows, so a fresh tree of the same shape serves.
    // Both leaves share a rebuilt parent, which cancels in the difference and leaves the factor
    // times the raw difference; equality therefore means a factor of 1.
    const Reference ref = reference_sums(levels_tree(3, true), s, 0.7, true);
    EXPECT_NEAR(t.values[l] - t.values[r], ref.N[l] - ref.N[r], 1e-12);
}

// With g proportional to h in every leaf the residual noise is 0: "regression" keeps it at
// 1e-12 and barely shrinks, every other task clamps it to 0.02.
TEST(SteinRefit, NoiseIsClampedUnlessRegression) {
    const SteinRows s = stein_rows(200, 7, true);
    NodeArrays a = node_arrays_with_capacity(8);
    push_leaf_node(a);
    // The root parts codes 0 and 1 from 2 and 3, and the next two splits separate each pair.
    // Leaves 3 to 6 then hold one code each, with g / h at -1.5, -0.5, 0.5 and 1.5.
    split_numeric(a, 0, 0, 1, true);
    split_numeric(a, 1, 0, 0, true);
    split_numeric(a, 2, 0, 2, true);
    DecisionTree base = tree_from_node_arrays(std::move(a));
    base.values.assign(base.values.size(), 0.3);
    for (bool non_regression : {false, true}) {
        DecisionTree t = base;
        stein_refit_leaves(t, s.binned, s.g, s.h, 0.5, s.rows, non_regression, false);
        expect_values_near(t.values, reference_flat(base, s, 0.5, non_regression));
        // With four leaves the weight of the pooled value is s2 / B, so a noise of 0.02 moves the
        // leaf visibly while 1e-12 leaves it within 1e-9.
        const double moved = std::fabs(t.values[3] - 0.3);
        if (non_regression) {
            EXPECT_GT(moved, 1e-6);
        } else {
            EXPECT_LT(moved, 1e-9);
        }
    }
}

TEST(SteinRefit, SmallTreesAndLeavesWithoutRowsStayAsGrown) {
    const SteinRows s = stein_rows(100, 8, false);
    // Three leaves with rows: the flat variant leaves them; three nodes: the level-wise too.
    DecisionTree three = three_leaves();
    stein_refit_leaves(three, s.binned, s.g, s.h, 1.0, s.rows, true, false);
    EXPECT_EQ(three.values, three_leaves().values);
    DecisionTree stump = levels_tree(1, false);
    stein_refit_leaves(stump, s.binned, s.g, s.h, 1.0, s.rows, true, true);
    EXPECT_EQ(stump.values, levels_tree(1, false).values);
    DecisionTree no_rows = levels_tree(3, false);
    // With no rows every node's hessian is zero, so there is nothing to estimate from.
    stein_refit_leaves(no_rows, s.binned, s.g, s.h, 1.0, {}, true, true);
    EXPECT_EQ(no_rows.values, levels_tree(3, false).values);

    // Rows of feature 0 code 0 only: the leaves under the root's right side keep their values.
    std::vector<uint32_t> left_rows;
    for (uint32_t r = 0; r < 100; ++r) {
        // Feature 0 comes first in bin_indices, so entry r is row r's code, and codes up to 1 go
        // left at the root.
        if (s.binned.bin_indices[r] <= 1) left_rows.push_back(r);
    }
    for (bool by_levels : {false, true}) {
        DecisionTree t = levels_tree(3, false);
        stein_refit_leaves(t, s.binned, s.g, s.h, 1.0, left_rows, true, by_levels);
        const DecisionTree base = levels_tree(3, false);
        // Leaves 11 to 14 lie under node 2, which none of these rows reach; leaf 7 lies under node
        // 1 and has to move.
        for (uint32_t leaf = 11; leaf < 15; ++leaf) EXPECT_EQ(t.values[leaf], base.values[leaf]) << by_levels;
        EXPECT_NE(t.values[7], base.values[7]);
    }
}

}  // namespace
}  // namespace ornavex
