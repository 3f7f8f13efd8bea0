#include "tree/refit/leaf_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "tree/predict/tree_adders.h"
#include "refit_fixtures.h"

namespace ornavex {
namespace {

using namespace refit_test;

// Twenty rows' gradients rising from -3 and hessians from 0.25.
std::pair<std::vector<double>, std::vector<double>> sloped_gradients() {
    std::vector<double> g(20), h(20);
    for (int r = 0; r < 20; ++r) {
        g[r] = 0.5 * r - 3.0;
        h[r] = 0.25 + 0.05 * r;
    }
    return {g, h};
}

// From the ridge's minimiser of a quadratic loss the step is 0; from 0 it is the plain value;
// leaves without rows and internal nodes get 0.
TEST(LeafValues, NewtonStepsStartFromTheGivenValues) {
    const BinnedData b = twenty_rows();
    const std::vector<double> g(20, -2.0), h(20, 1.0);
    const std::vector<uint32_t> rows{0, 4, 8, 1, 2};  // leaf 1: 3 rows, leaf 3: 2 rows
    const double lambda = 1.0;
    const double leaf1 = plain_leaf_value(-6.0, 3.0, 3.0, lambda, 0.0);
    DecisionTree t = three_leaves();
    newton_leaf_steps(t, b, g, h, lambda, 0.0, std::vector<double>(5, 0.0), rows);
    EXPECT_EQ(t.values, std::vector<double>({0.0, leaf1, 0.0, plain_leaf_value(-4.0, 2.0, 2.0, lambda, 0.0), 0.0}));

    // At the minimiser the gradients are those of the loss there: g + h * value.
    std::vector<double> at(20);
    for (int r = 0; r < 20; ++r) at[r] = g[r] + h[r] * leaf1;
    DecisionTree again = three_leaves();
    newton_leaf_steps(again, b, at, h, lambda, 0.0, std::vector<double>{0.0, leaf1, 0.0, 0.0, 0.0},
                      std::vector<uint32_t>{0, 4, 8});
    EXPECT_NEAR(again.values[1], 0.0, 1e-15);
}

TEST(LeafValues, PlainRefitSumsTheListedRowsPerLeaf) {
    const BinnedData b = twenty_rows();
    const auto [g, h] = sloped_gradients();
    // Rows 0 and 4 reach leaf 1 (code 0); rows 1, 2, 5, 6 leaf 3; none leaf 4.
    const std::vector<uint32_t> rows{0, 1, 2, 4, 5, 6};
    auto sums = [&](std::initializer_list<int> rs) {
        double G = 0, H = 0;
        for (int r : rs) {
            G += g[r];
            H += h[r];
        }
        return std::pair{G, H};
    };
    const auto [g1, h1] = sums({0, 4});
    const auto [g3, h3] = sums({1, 2, 5, 6});
    struct Case {
        const char* what;
        double l1;
        double blend;
        double leaf1;
        double leaf3;
    };
    // Ridges scale by max(10 / n, 1): 5 lambda for 2 rows, 2.5 lambda for 4 rows (lambda 2).
    auto soft = [](double x, double t) { return x > t ? x - t : (x < -t ? x + t : 0.0); };
    const std::vector<Case> cases = {
        {"plain", 0.0, 0.0, -g1 / (h1 + 10.0), -g3 / (h3 + 5.0)},
        {"l1", 0.6, 0.0, -soft(g1, 0.6) / (h1 + 10.0), -soft(g3, 0.6) / (h3 + 5.0)},
        {"blend", 0.0, 2.0, 0.5 * (-g1 / (h1 + 10.0)) + 0.5 * 1.0, 4.0 / 6.0 * (-g3 / (h3 + 5.0)) + 2.0 / 6.0 * 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecisionTree t = three_leaves();
        refit_leaf_values(t, b, g, h, 2.0, c.blend, c.l1, rows);
        EXPECT_DOUBLE_EQ(t.values[1], c.leaf1);
        EXPECT_DOUBLE_EQ(t.values[3], c.leaf3);
        EXPECT_EQ(t.values[4], -2.0);  // no rows: unchanged, with its statistics
        EXPECT_EQ(t.values[0], 0.5);
        EXPECT_EQ(t.values[2], -0.5);
        EXPECT_EQ(t.node_h_sum, std::vector<double>({9.0, h1, 8.0, h3, 6.0}));
        EXPECT_EQ(t.node_count, std::vector<uint32_t>({9, 2, 8, 4, 6}));
    }

    // A leaf cache stands in for the walk where it records a leaf (here row 0 in leaf 3, which
    // the walk would not give), and rows it records none of are walked.
    std::vector<uint32_t> cache(20, kNoCachedLeaf);
    cache[0] = 3;
    cache[2] = 3;
    cache[4] = 1;
    DecisionTree cached = three_leaves();
    refit_leaf_values(cached, b, g, h, 2.0, 0.0, 0.0, rows, cache);
    const auto [g1c, h1c] = sums({4});
    const auto [g3c, h3c] = sums({0, 1, 2, 5, 6});
    EXPECT_DOUBLE_EQ(cached.values[1], -g1c / (h1c + 20.0));
    EXPECT_DOUBLE_EQ(cached.values[3], -g3c / (h3c + 4.0));
    EXPECT_EQ(cached.node_count, std::vector<uint32_t>({9, 1, 8, 5, 6}));

    // A leaf whose hessian sum is not positive keeps everything.
    DecisionTree t = three_leaves();
    std::vector<double> h0(20, 0.0);
    refit_leaf_values(t, b, g, h0, 1.0, 0.0, 0.0, rows);
    EXPECT_EQ(t.values, three_leaves().values);
    EXPECT_EQ(t.node_count, three_leaves().node_count);

    const std::vector<double> short_g(3, 0.0);
    EXPECT_THROW(refit_leaf_values(t, b, short_g, short_g, 1.0, 0.0, 0.0, rows), InternalFailure);
}

// The inner nodes take the leaves' rule on the sums of the rows beneath them; leaves keep theirs.
TEST(LeafValues, SplitNodesTakeTheRefitValueOfTheRowsBeneath) {
    const BinnedData b = twenty_rows();
    const auto [g, h] = sloped_gradients();
    // Rows 0 and 4 reach leaf 1; rows 1, 2, 5, 6 leaf 3 under node 2; none leaf 4.
    const std::vector<uint32_t> rows{0, 1, 2, 4, 5, 6};
    double g_left = 0.0, h_left = 0.0, g_right = 0.0, h_right = 0.0;
    for (const uint32_t r : rows) {
        (r % 4 == 0 ? g_left : g_right) += g[r];
        (r % 4 == 0 ? h_left : h_right) += h[r];
    }
    const double g_all = g_left + g_right;
    const double h_all = h_left + h_right;
    DecisionTree t = three_leaves();
    refit_split_node_values(t, b, g, h, 2.0, 0.0, rows);
    EXPECT_DOUBLE_EQ(t.values[0], plain_leaf_value(g_all, h_all, 6.0, 2.0, 0.0));
    EXPECT_DOUBLE_EQ(t.values[2], plain_leaf_value(g_right, h_right, 4.0, 2.0, 0.0));
    EXPECT_EQ(t.values[1], 1.0);
    EXPECT_EQ(t.values[3], 2.0);
    EXPECT_EQ(t.values[4], -2.0);
    EXPECT_EQ(t.node_h_sum, std::vector<double>({h_all, 1.0, h_right, 2.0, 6.0}));
    EXPECT_EQ(t.node_count, std::vector<uint32_t>({6, 1, 4, 2, 6}));

    // Without a positive hessian beneath it a node keeps everything.
    DecisionTree kept = three_leaves();
    refit_split_node_values(kept, b, g, std::vector<double>(20, 0.0), 2.0, 0.0, rows);
    EXPECT_EQ(kept.values, three_leaves().values);
    EXPECT_EQ(kept.node_count, three_leaves().node_count);
}

struct Robust {
    double trim = 0.0;
    double blend = 0.0;
    double clip = 0.0;
    double kappa = 0.0;
    bool median = false;
    double blend_count = 0.0;
};

DecisionTree robust_refit(DecisionTree t, const BinnedData& b, const std::vector<double>& g,
                          const std::vector<double>& h, const Robust& s) {
    refit_leaf_values_robust(t, b, g, h, 1.0, s.blend_count, s.trim, s.blend, s.clip, s.kappa,
                             first_rows(b.n_rows), s.median);
    return t;
}

// N rows in one leaf whose |g| ranks are scrambled (rank of row i: 7i mod N), so trimming must
// sort; the k rows of smallest |g| remain and the ridge follows k.
TEST(LeafValues, TrimmingKeepsTheRowsOfSmallestGradient) {
    struct Case {
        std::size_t n;
        double trim;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {9, 0.49, 9}, {10, 0.49, 5}, {11, 0.49, 6}, {10, 1.0, 1}, {12, 1.5, 1}, {9, 1.5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " rows at " << c.trim);
        const BinnedData b = rows_of_one_code(c.n);
        std::vector<double> g(c.n), h(c.n);
        double G = 0.0, H = 0.0;
        for (std::size_t i = 0; i < c.n; ++i) {
            const std::size_t rank = 7 * i % c.n;
            g[i] = (i % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(rank + 1);
            h[i] = 0.5 + 0.1 * static_cast<double>(i);
            if (rank < c.kept) {
                G += g[i];
                H += h[i];
            }
        }
        const DecisionTree t = robust_refit(single_leaf(9.0), b, g, h, {.trim = c.trim});
        const double k = static_cast<double>(c.kept);
        EXPECT_DOUBLE_EQ(t.values[0], -G / (H + std::max(10.0 / k, 1.0)));
        EXPECT_DOUBLE_EQ(t.node_h_sum[0], H);
        EXPECT_EQ(t.node_count[0], c.n);
    }
}

// The first rule that holds picks the mode; settings further down are ignored.
TEST(LeafValues, RobustModePrecedence) {
    const BinnedData b = twenty_rows();
    std::vector<double> g(20), h(20);
    for (int r = 0; r < 20; ++r) {
        g[r] = std::sin(1.7 * r) * 2.0 + (r == 9 ? 40.0 : 0.0);
        h[r] = 0.5 + 0.03 * r;
    }
    const DecisionTree base = three_leaves();
    auto robust = [&](const Robust& s) { return robust_refit(base, b, g, h, s).values; };
    DecisionTree plain = base;
    refit_leaf_values(plain, b, g, h, 1.0, 0.0, 0.0, first_rows(20));
    struct Case {
        const char* what;
        std::vector<double> got;
        std::vector<double> same_as;
    };
    const std::vector<Case> same = {
        {"MAD clip wins", robust({.trim = 0.3, .blend = 0.5, .clip = 1.5, .kappa = 2.0, .median = true}),
         robust({.clip = 1.5})},
        {"median before kappa and trimming", robust({.trim = 0.3, .kappa = 2.0, .median = true}),
         robust({.median = true})},
        {"median blend before kappa", robust({.blend = 0.4, .kappa = 2.0}), robust({.blend = 0.4})},
        {"median weight 1 both ways", robust({.median = true}), robust({.blend = 1.0})},
        {"median blend capped at 1", robust({.blend = 3.0}), robust({.blend = 1.0})},
        {"negative kappa switches trimming off", robust({.trim = 0.3, .kappa = -1.0}), plain.values},
        {"kappa before trimming", robust({.trim = 0.3, .kappa = 2.0}), robust({.kappa = 2.0})},
        {"nothing set", robust({}), plain.values},
    };
    for (const Case& c : same) EXPECT_EQ(c.got, c.same_as) << c.what;
    // Each mode does change leaf 3 (10 rows, one outlier).
    const std::vector<std::vector<double>> modes = {robust({.clip = 1.5}), robust({.median = true}),
                                                    robust({.blend = 0.4}), robust({.kappa = 2.0}),
                                                    robust({.trim = 0.3}), plain.values};
    for (std::size_t i = 0; i < modes.size(); ++i) {
        for (std::size_t j = i + 1; j < modes.size(); ++j) EXPECT_NE(modes[i][3], modes[j][3]) << i << " " << j;
    }
}

// Eight rows of h = 1 with Newton targets 1 .. 7 and 100: the weighted median is 4 and the MAD
// 2. With the outlier's hessian at 0 only 7 rows count, and the plain (clip) or mean-based
// (adaptive) value applies.
TEST(LeafValues, ClipAndAdaptiveUseMedianAndMadFromEightCountedRows) {
    const BinnedData b = rows_of_one_code(8);
    const std::vector<double> g{-1, -2, -3, -4, -5, -6, -7, -100};
    const std::vector<double> h8(8, 1.0);
    std::vector<double> h7 = h8;
    h7[7] = 0.0;
    const double s = 1.4826 * 2.0;
    const double ridge8 = 1.25, ridge7 = 10.0 / 7.0;

    const DecisionTree clip8 = robust_refit(single_leaf(0.0), b, g, h8, {.clip = 1.0});
    const double clipped = (4.0 - s) + 2 + 3 + 4 + 5 + 6 + (4.0 + s) + (4.0 + s);
    EXPECT_DOUBLE_EQ(clip8.values[0], clipped / (8.0 + ridge8));
    const DecisionTree clip7 = robust_refit(single_leaf(0.0), b, g, h7, {.clip = 1.0});
    EXPECT_DOUBLE_EQ(clip7.values[0], 28.0 / (7.0 + ridge7));
    EXPECT_EQ(clip7.node_h_sum[0], 7.0);
    EXPECT_EQ(clip7.node_count[0], 8u);

    const double kappa = 3.0;
    const DecisionTree adaptive8 = robust_refit(single_leaf(0.0), b, g, h8, {.kappa = kappa});
    const double z = std::fabs(16.0 - 4.0) / s;
    const double omega = z * z / (kappa * kappa + z * z);
    EXPECT_DOUBLE_EQ(adaptive8.values[0], (omega * 4.0 + (1.0 - omega) * 16.0) * 8.0 / (8.0 + ridge8));
    const DecisionTree adaptive7 = robust_refit(single_leaf(0.0), b, g, h7, {.kappa = kappa});
    EXPECT_DOUBLE_EQ(adaptive7.values[0], 4.0 * 7.0 / (7.0 + ridge7));

    // The count blend uses the rows the mode counted: 7 of the 8.
    const DecisionTree blended = robust_refit(single_leaf(3.0), b, g, h7, {.clip = 1.0, .blend_count = 7.0});
    EXPECT_DOUBLE_EQ(blended.values[0], 0.5 * (28.0 / (7.0 + ridge7)) + 0.5 * 3.0);
}

// A kappa whose square underflows: with the mean at the median the weight is 0 (not 0 / 0), with
// the mean away from it the weight is 1, and with a huge gap it stays 1.
TEST(LeafValues, AdaptiveWeightSurvivesSquaresThatUnderflowOrOverflow) {
    const BinnedData b = rows_of_one_code(8);
    const std::vector<double> h(8, 1.0);
    const double ridge = 1.25;
    struct Case {
        const char* what;
        std::vector<double> g;
        double expected;
    };
    const std::vector<Case> cases = {
        {"mean at the median", {-1, -2, -3, -4, -4, -5, -6, -7}, 32.0 * 8.0 / 8.0 / (8.0 + ridge)},
        {"mean away from the median", {-1, -2, -3, -4, -5, -6, -7, -100}, 4.0 * 8.0 / (8.0 + ridge)},
        {"huge gap", {-1, -2, -3, -4, -5, -6, -7, -1e300}, 4.0 * 8.0 / (8.0 + ridge)},
    };
    for (const Case& c : cases) {
        const DecisionTree t = robust_refit(single_leaf(0.0), b, c.g, h, {.kappa = 1e-300});
        EXPECT_DOUBLE_EQ(t.values[0], c.expected) << c.what;
    }
}

// Targets 1, 5, 2 (h = 1): the running hessian first reaches H / 2 = 1.5 at target 2.
TEST(LeafValues, MedianModeBlendsTheMedianTargetWithTheMean) {
    const BinnedData b = rows_of_one_code(3);
    const std::vector<double> g{-1, -5, -2}, h(3, 1.0);
    const double den = 3.0 + 10.0 / 3.0;
    EXPECT_DOUBLE_EQ(robust_refit(single_leaf(0.0), b, g, h, {.median = true}).values[0], 2.0 * 3.0 / den);
    EXPECT_DOUBLE_EQ(robust_refit(single_leaf(0.0), b, g, h, {.blend = 0.5}).values[0],
                     0.5 * 2.0 * 3.0 / den - 0.5 * -8.0 / den);
    const DecisionTree mean_of_three = robust_refit(single_leaf(5.0), b, g, h, {.median = true, .blend_count = 3.0});
    EXPECT_DOUBLE_EQ(mean_of_three.values[0], 0.5 * (2.0 * 3.0 / den) + 0.5 * 5.0);

    // A leaf without positive hessian mass, and a leaf no row reaches, keep everything.
    for (const Robust& s : {Robust{.median = true}, Robust{.clip = 1.0}, Robust{.kappa = 1.0}, Robust{.trim = 0.2}}) {
        const DecisionTree same = robust_refit(single_leaf(7.0), b, g, std::vector<double>(3, 0.0), s);
        EXPECT_EQ(same.values[0], 7.0);
        EXPECT_EQ(same.node_count[0], 0u);
        DecisionTree t = three_leaves();
        refit_leaf_values_robust(t, twenty_rows(), std::vector<double>(20, 1.0), std::vector<double>(20, 1.0), 1.0,
                                 0.0, s.trim, s.blend, s.clip, s.kappa, std::vector<uint32_t>{0, 4, 8}, s.median);
        EXPECT_EQ(t.values[3], 2.0);
        EXPECT_EQ(t.values[4], -2.0);
        EXPECT_NE(t.values[1], 1.0);
    }
    DecisionTree t = single_leaf(0.0);
    EXPECT_THROW(refit_leaf_values_robust(t, b, std::vector<double>(2, 0.0), h, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                          first_rows(3), true),
                 InternalFailure);
}

}  // namespace
}  // namespace ornavex
