#include "tree/refit/shrinkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "refit_fixtures.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {
namespace {

using namespace refit_test;

TEST(Shrinkage, ScaleAndCountShrinkReachEveryOutput) {
    DecisionTree scaled = with_all_outputs();
    scale_tree_outputs(scaled, 0.5);
    EXPECT_EQ(scaled.values, std::vector<double>({0.25, 0.5, -0.25, 1.0, -1.0}));
    EXPECT_EQ(scaled.ramp_slopes, std::vector<double>(10, 0.5));
    EXPECT_EQ(scaled.quad_slopes, std::vector<double>(4, 0.5));
    EXPECT_EQ(scaled.cat_lookups[3]->bin_values, std::vector<double>({2.0, 4.0}));
    EXPECT_EQ(scaled.cat_lookups[3]->default_value, 1.0);

    // x = 2: leaf 1 (1 row) by 1/3, leaf 3 (2 rows) by 1/2, leaf 4 (6 rows) by 3/4; internal
    // nodes untouched.
    DecisionTree t = with_all_outputs();
    shrink_leaves_by_count(t, 2.0);
    EXPECT_DOUBLE_EQ(t.values[1], 1.0 / 3.0);
    EXPECT_EQ(t.values[3], 1.0);
    EXPECT_EQ(t.values[4], -1.5);
    EXPECT_EQ(t.values[0], 0.5);
    EXPECT_EQ(t.cat_lookups[3]->bin_values, std::vector<double>({2.0, 4.0}));
    EXPECT_EQ(t.cat_lookups[3]->default_value, 1.0);
    EXPECT_EQ(t.ramp_slopes, std::vector<double>({1, 1, 1.0 / 3.0, 1.0 / 3.0, 1, 1, 0.5, 0.5, 0.75, 0.75}));
    EXPECT_EQ(t.leaf_pair_slopes, std::vector<double>({1, 1.0 / 3.0, 1, 0.5, 0.75}));
    EXPECT_EQ(t.quad_slopes, std::vector<double>({1, 1.0 / 3.0, 1, 0.5}));

    // No effect for x <= 0, for leaves without rows, and where n / (n + x) >= 0.999999.
    for (double x : {0.0, -1.0}) {
        DecisionTree same = with_all_outputs();
        shrink_leaves_by_count(same, x);
        EXPECT_EQ(same.values, with_all_outputs().values);
    }
    DecisionTree big = with_all_outputs();
    big.node_count = {0, 0, 0, 2999997, 0};
    shrink_leaves_by_count(big, 3.0);
    EXPECT_EQ(big.values, with_all_outputs().values);
    big.node_count[3] = 2999996;
    shrink_leaves_by_count(big, 3.0);
    EXPECT_LT(big.values[3], 2.0);
}

// A ramp leaf is bounded as a whole at the codes its feature takes (twenty_rows: codes 0 .. 4);
// clamping its base alone would shift the whole line. Plain values and lookup entries clamp.
TEST(Shrinkage, StepLimitBoundsEveryOutput) {
    const BinnedData b = twenty_rows();
    DecisionTree ramp = single_leaf(-3.0);
    ramp.ramp_k = 1;
    ramp.ramp_features = {0};
    ramp.ramp_slopes = {1.5};
    clamp_tree_outputs(ramp, b, 1.0);
    EXPECT_DOUBLE_EQ(ramp.values[0], -1.0);
    EXPECT_DOUBLE_EQ(ramp.ramp_slopes[0], 0.5);

    DecisionTree inside = ramp;
    clamp_tree_outputs(inside, b, 1.0);
    EXPECT_EQ(inside.ramp_slopes, ramp.ramp_slopes);

    DecisionTree t = three_leaves();
    t.cat_lookups[3] = CatLookup{.feature = 0, .bin_values = {4.0, -8.0, 0.5}, .default_value = 2.0};
    clamp_tree_outputs(t, b, 1.0);
    EXPECT_EQ(t.values, std::vector<double>({0.5, 1.0, -0.5, 1.0, -1.0}));
    EXPECT_EQ(t.cat_lookups[3]->bin_values, std::vector<double>({1.0, -1.0, 0.5}));
    EXPECT_EQ(t.cat_lookups[3]->default_value, 1.0);

    DecisionTree off = three_leaves();
    clamp_tree_outputs(off, b, 0.0);
    EXPECT_EQ(off.values, three_leaves().values);
}

// A leaf with a ramp term on each of 70 features (codes 0 .. 4) and a pair term on features 0
// and 1: the extreme output is found without trying 2^70 corners. Features 2 .. 69 alternate
// +0.1 and -0.1 (13.6 up, 13.6 down at their top codes); with the ramps of features 0 and 1,
// the pair term gives 0.1 a - 0.1 b - a b, from 0.4 (a = 4, b = 0) down to -16 (a = b = 4), so
// the output spans -29.6 .. 14.
TEST(Shrinkage, StepLimitOfAWideLinearLeafFindsItsExtremeCorner) {
    const std::size_t width = 70;
    const BinnedData b = tree_test::binned_rows(
        std::vector<tree_test::TestFeature>(width, tree_test::TestFeature{{1.0, 2.0, 3.0, 4.0}}),
        {std::vector<double>(width, 1.0)});
    DecisionTree t = single_leaf(0.0);
    t.ramp_k = width;
    for (std::size_t f = 0; f < width; ++f) {
        t.ramp_features.push_back(static_cast<uint32_t>(f));
        t.ramp_slopes.push_back(f % 2 == 0 ? 0.1 : -0.1);
    }
    t.leaf_pair_features = {0, 1};
    t.leaf_pair_slopes = {-1.0};
    clamp_tree_outputs(t, b, 1.0);
    EXPECT_NEAR(t.leaf_pair_slopes[0], -1.0 / 29.6, 1e-14);
    EXPECT_NEAR(t.ramp_slopes[2], 0.1 / 29.6, 1e-14);
    DecisionTree inside = t;
    clamp_tree_outputs(inside, b, 1.0 + 1e-9);
    EXPECT_EQ(inside.ramp_slopes, t.ramp_slopes);
}

// three_leaves: root 0.5 (9 rows, H 9), leaf 1 at 1.0 (1 row, H 1), node 2 at -0.5 (8 rows,
// H 8) over leaves 3 at 2.0 (2 rows, H 2) and 4 at -2.0 (6 rows, H 6).
TEST(Shrinkage, TowardParentWalksFromTheRoot) {
    auto step = [](double n, double h, double v, double p, double c) {
        const double s = std::sqrt(std::max(h, n / 4.0) * ((v - p) * (v - p)));
        return n / (c / (std::min(12.0, s) + 1.0) + n);
    };
    const double c = 4.0;
    DecisionTree t = with_all_outputs();
    shrink_toward_parent(t, 0, t.values[0], c);
    const double d1 = step(1, 1, 1.0, 0.5, c);
    const double d2 = step(8, 8, -0.5, 0.5, c);
    const double v2 = 0.5 + (-0.5 - 0.5) * d2;
    const double d3 = step(2, 2, 2.0, v2, c);
    const double v3 = v2 + (2.0 - v2) * d3;
    EXPECT_EQ(t.values[0], 0.5);
    EXPECT_DOUBLE_EQ(t.values[1], 0.5 + 0.5 * d1);
    EXPECT_DOUBLE_EQ(t.values[2], v2);
    EXPECT_DOUBLE_EQ(t.values[3], v3);
    EXPECT_DOUBLE_EQ(t.cat_lookups[3]->bin_values[1], v3 + (8.0 - 2.0) * d3);
    EXPECT_DOUBLE_EQ(t.cat_lookups[3]->default_value, v3);
    EXPECT_DOUBLE_EQ(t.ramp_slopes[6], d3);
    EXPECT_DOUBLE_EQ(t.leaf_pair_slopes[3], d3);
    EXPECT_DOUBLE_EQ(t.quad_slopes[3], d3);
    EXPECT_EQ(t.ramp_slopes[0], 1.0);  // internal nodes own no terms to shrink

    // A node without rows takes its parent's new value; strength 0 keeps every node with rows.
    DecisionTree empty_leaf = three_leaves();
    empty_leaf.node_count[3] = 0;
    shrink_toward_parent(empty_leaf, 0, 0.5, c);
    EXPECT_EQ(empty_leaf.values[3], empty_leaf.values[2]);
    DecisionTree no_strength = three_leaves();
    no_strength.node_count[4] = 0;
    shrink_toward_parent(no_strength, 0, 0.5, 0.0);
    EXPECT_EQ(no_strength.values, std::vector<double>({0.5, 1.0, -0.5, 2.0, -0.5}));

    // The root keeps its value whatever parent value the walk starts from.
    DecisionTree far = three_leaves();
    shrink_toward_parent(far, 0, 100.0, c);
    EXPECT_EQ(far.values[0], 0.5);
    DecisionTree root_leaf = single_leaf(1.0);
    root_leaf.cat_lookups[0] = CatLookup{.feature = 0, .bin_values = {3.0}, .default_value = 2.0};
    shrink_toward_parent(root_leaf, 0, 100.0, c);
    EXPECT_EQ(root_leaf.values[0], 1.0);
    EXPECT_EQ(root_leaf.cat_lookups[0]->bin_values[0], 3.0);
    EXPECT_EQ(root_leaf.cat_lookups[0]->default_value, 2.0);

    DecisionTree outside = three_leaves();
    shrink_toward_parent(outside, 9, 0.0, c);
    EXPECT_EQ(outside.values, three_leaves().values);
}

TEST(Shrinkage, SignalToNoiseScalesValuesOnly) {
    const BinnedData b = twenty_rows();
    // Leaf 1: rows 0, 4, 8, 12, 16 (code 0); leaf 3: codes 1, 2; leaf 4: code 3.
    std::vector<double> q(20, 0.0);
    for (int r = 0; r < 20; ++r) {
        if (r % 4 == 0) q[r] = r % 8 == 0 ? 1.0 : -1.0;  // leaf 1: mean 1/5, variance > 0
        if (r % 4 == 1 || r % 4 == 2) q[r] = 2.0;          // leaf 3: all equal
        if (r % 4 == 3) q[r] = r < 10 ? 1.0 : -1.0;        // leaf 4: 3, 7 vs 11, 15, 19
    }
    DecisionTree t = with_all_outputs();
    std::vector<uint32_t> rows = first_rows(20);
    rows.erase(rows.begin() + 11);  // leaf 4 keeps rows 3, 7 (+1) and 15, 19 (-1)
    shrink_leaves_by_snr(t, b, q, rows, 2.0);
    auto factor = [](const std::vector<double>& xs) {
        double s = 0, sq = 0;
        for (double x : xs) s += x, sq += x * x;
        const double n = static_cast<double>(xs.size()), m = s / n;
        const double d = std::max(sq / n - m * m, 0.0) / n + m * m;
        return std::min(1.0, m * m / d);
    };
    EXPECT_DOUBLE_EQ(t.values[1], std::pow(factor({1, -1, 1, -1, 1}), 2.0) * 1.0);
    EXPECT_EQ(t.values[3], 2.0);  // equal quantities: factor 1
    EXPECT_EQ(t.values[4], 0.0);  // mean 0
    EXPECT_EQ(t.cat_lookups[3]->bin_values, std::vector<double>({4.0, 8.0}));
    EXPECT_EQ(t.ramp_slopes, with_all_outputs().ramp_slopes);

    // A leaf with one row is left alone; so is everything when the exponent is not positive.
    DecisionTree one = three_leaves();
    shrink_leaves_by_snr(one, b, q, std::vector<uint32_t>{0, 3}, 1.0);
    EXPECT_EQ(one.values, three_leaves().values);
    shrink_leaves_by_snr(one, b, q, rows, 0.0);
    EXPECT_EQ(one.values, three_leaves().values);
    EXPECT_THROW(shrink_leaves_by_snr(one, b, std::vector<double>(5, 1.0), rows, 1.0), InternalFailure);
}

TEST(Shrinkage, SiblingLeavesMoveTowardEachOther) {
    DecisionTree t = with_all_outputs();
    t.values[3] = 0.0;
    t.values[4] = 4.0;
    t.ramp_slopes[8] = 5.0;
    t.leaf_pair_slopes[4] = 3.0;
    smooth_sibling_leaves(t, 0.5);
    EXPECT_EQ(t.values[3], 1.0);
    EXPECT_EQ(t.values[4], 3.0);
    EXPECT_EQ(t.ramp_slopes, std::vector<double>({1, 1, 1, 1, 1, 1, 2, 1, 4, 1}));
    EXPECT_EQ(t.leaf_pair_slopes, std::vector<double>({1, 1, 1, 1.5, 2.5}));
    EXPECT_EQ(t.quad_slopes, with_all_outputs().quad_slopes);  // leaf 4 has no quadratic block
    DecisionTree quad = with_all_outputs();
    quad.quad_slopes.push_back(3.0);
    smooth_sibling_leaves(quad, 0.5);
    EXPECT_EQ(quad.quad_slopes, std::vector<double>({1, 1, 1, 1.5, 2.5}));
    EXPECT_EQ(t.cat_lookups[3]->bin_values, std::vector<double>({4.0, 8.0}));
    EXPECT_EQ(t.values[1], 1.0);  // its sibling is internal

    for (double x : {0.0, -0.3}) {
        DecisionTree same = three_leaves();
        smooth_sibling_leaves(same, x);
        EXPECT_EQ(same.values, three_leaves().values);
    }
}

TEST(Shrinkage, NewtonCapBoundsEveryNode) {
    DecisionTree t = with_all_outputs();
    t.values = {3.0, 1.0, -5.0, 2.0, -2.0};
    t.node_h_sum = {3.0, 0.0, 8.0, 0.0};  // node 4 lies past the list: H = 0
    cap_newton_decrement(t, 1.0, 2.0);
    // Bounds 2 / sqrt(H + 1): node 0 1.0, node 1 2.0, node 2 2/3, node 3 2.0, node 4 2.0.
    EXPECT_DOUBLE_EQ(t.values[0], 1.0);
    EXPECT_EQ(t.values[1], 1.0);
    EXPECT_DOUBLE_EQ(t.values[2], -2.0 / 3.0);
    EXPECT_EQ(t.values[3], 2.0);
    EXPECT_EQ(t.values[4], -2.0);
    EXPECT_DOUBLE_EQ(t.ramp_slopes[0], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(t.leaf_pair_slopes[2], 2.0 / 15.0);

    DecisionTree lookup_leaf = with_all_outputs();
    lookup_leaf.node_h_sum[3] = 3.0;
    cap_newton_decrement(lookup_leaf, 1.0, 0.5);
    EXPECT_DOUBLE_EQ(lookup_leaf.values[3], 0.25);
    EXPECT_DOUBLE_EQ(lookup_leaf.cat_lookups[3]->bin_values[1], 1.0);

    for (double cap : {0.0, -1.0}) {
        DecisionTree same = with_all_outputs();
        cap_newton_decrement(same, 1.0, cap);
        EXPECT_EQ(same.values, with_all_outputs().values);
    }
    DecisionTree no_sums = three_leaves();
    no_sums.node_h_sum.clear();
    cap_newton_decrement(no_sums, 1.0, 0.1);
    EXPECT_EQ(no_sums.values, three_leaves().values);
}

TEST(Shrinkage, SignAgreementScalesLeavesByTheirNetSign) {
    const BinnedData b = twenty_rows();
    std::vector<double> g(20);
    for (int r = 0; r < 20; ++r) {
        const int code = r % 4;
        if (code == 0) g[r] = r < 8 ? 1.0 : -1.0;                  // leaf 1: 2 up, 3 down
        if (code == 1 || code == 2) g[r] = r < 10 ? 0.5 : -0.5;    // leaf 3: 5 up, 5 down
        if (code == 3) g[r] = r == 3 ? std::nan("") : 2.0;          // leaf 4: 4 up, one NaN
    }
    DecisionTree t = with_all_outputs();
    scale_leaves_by_sign_agreement(t, b, g, 20, 2.0);
    EXPECT_DOUBLE_EQ(t.values[1], 1.0 * 0.04);
    EXPECT_EQ(t.values[3], 0.0);
    EXPECT_DOUBLE_EQ(t.values[4], -2.0 * 0.64);
    EXPECT_EQ(t.values[0], 0.5);
    EXPECT_EQ(t.cat_lookups[3]->bin_values, std::vector<double>({4.0, 8.0}));  // lookups stay
    EXPECT_EQ(t.ramp_slopes[6], 0.0);
    EXPECT_DOUBLE_EQ(t.leaf_pair_slopes[1], 0.04);

    // All of one sign: unchanged; gamma 1 takes the plain ratio.
    DecisionTree same = three_leaves();
    scale_leaves_by_sign_agreement(same, b, std::vector<double>(20, -1.0), 20, 3.0);
    EXPECT_EQ(same.values, three_leaves().values);
    DecisionTree linear = three_leaves();
    scale_leaves_by_sign_agreement(linear, b, g, 20, 1.0);
    EXPECT_DOUBLE_EQ(linear.values[1], 0.2);
    EXPECT_THROW(scale_leaves_by_sign_agreement(linear, b, g, 21, 1.0), InternalFailure);
}

// Leaves 1, 3 and 4 of three_leaves hold 5, 10 and 5 of the twenty rows and the values 1, 2 and
// -2: the factor minimising sum(g v + h v^2 / 2) over the rows is -sum(g v) / sum(h v^2), in [0, 1].
TEST(Shrinkage, DescentScaleMinimisesTheSecondOrderLossOfEveryRow) {
    const BinnedData b = twenty_rows();
    const DecisionTree t = three_leaves();
    auto gradients_times = [&](double k) {
        std::vector<double> g(20);
        for (int r = 0; r < 20; ++r) g[r] = k * t.values[r % 4 == 0 ? 1 : r % 4 == 3 ? 4 : 3];
        return g;
    };
    const std::vector<double> ones(20, 1.0);
    struct Case {
        double k;
        double scale;
    };
    // -k is the best factor: inside [0, 1] it is taken, outside the nearer end.
    for (const Case& c : {Case{-0.5, 0.5}, Case{-1.0, 1.0}, Case{-2.0, 1.0}, Case{1.0, 0.0}}) {
        EXPECT_DOUBLE_EQ(descent_scale(t, b, gradients_times(c.k), ones), c.scale) << c.k;
    }
    // No curvature: the tree keeps its scale.
    EXPECT_EQ(descent_scale(t, b, gradients_times(1.0), std::vector<double>(20, 0.0)), 1.0);

    // The rows a leaf cache records take its leaf: every row in leaf 3 (value 2) at g = -1 gives
    // 40 / 80, where their own leaves give 15 / 65.
    const std::vector<double> minus_ones(20, -1.0);
    EXPECT_DOUBLE_EQ(descent_scale(t, b, minus_ones, ones), 15.0 / 65.0);
    EXPECT_DOUBLE_EQ(descent_scale(t, b, minus_ones, ones, std::vector<uint32_t>(20, 3)), 0.5);
    EXPECT_DOUBLE_EQ(descent_scale(t, b, minus_ones, ones, std::vector<uint32_t>(20, kNoCachedLeaf)), 15.0 / 65.0);
}

}  // namespace
}  // namespace ornavex
