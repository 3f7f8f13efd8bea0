#include "tree/algorithms/oblique_splits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tree/algorithms/histograms.h"
#include "tree/node_ops.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using split_test::FeatureShape;
using split_test::GradHess;

using split_test::Node;
using split_test::sum_node;

// Gradients that change sign across the diagonal b0 + b1 = 15 of two 16-bin features.
Node diagonal_node(uint64_t n, std::vector<FeatureShape> shapes, uint64_t seed) {
    Node node = split_test::random_node(n, shapes, seed);
    for (uint32_t r : node.rows) {
        const uint16_t b0 = node.b.bin_indices[r];
        const uint16_t b1 = node.b.bin_indices[n + r];
        node.gh.grad[r] = 0.2 * node.gh.grad[r] + (b0 + b1 > 15 ? 1.0 : -1.0);
    }
    sum_node(node);
    return node;
}

SplitCandidate search(const Node& n, const std::vector<uint64_t>& features, const std::vector<int8_t>& signs = {},
                      const std::optional<ObliqueHistogramInput>& hist = std::nullopt) {
    const RowSplitParams p{.grad_sum = n.g, .hess_sum = n.h, .lambda_reg = 1.0, .gamma = 0.0,
                          .min_child_weight = 1e-10, .monotone_signs = signs};
    return find_best_oblique_split(n.b, n.gh.grad, n.gh.hess, p, n.rows, features, hist);
}

TEST(ObliqueSplits, FindsTheDiagonalAndRoutesByTheStoredWeights) {
    const Node n = diagonal_node(600, {{16}, {16}, {5}}, 3);
    const SplitCandidate c = search(n, {0, 1, 2});
    ASSERT_TRUE(c.is_oblique_split);
    ASSERT_TRUE(std::isfinite(c.gain));
    EXPECT_GT(c.gain, 0.0);
    EXPECT_TRUE(std::isnan(c.left_grad_sum));
    const std::array<uint32_t, 2> pair{c.oblique_features};
    EXPECT_TRUE((pair == std::array<uint32_t, 2>{0, 1} || pair == std::array<uint32_t, 2>{1, 0}));
    // The weights have one sign: the split follows the diagonal, and nearly every row lands on
    // the side of its gradient's sign.
    EXPECT_GT(c.oblique_weights[0] * c.oblique_weights[1], 0.0f);
    std::size_t agree = 0;
    for (uint32_t r : n.rows) {
        const bool left = candidate_goes_left(c, n.b, r);
        const bool positive = n.gh.grad[r] > 0.0;
        agree += left != positive ? 1 : 0;
    }
    const std::size_t rows = n.rows.size();
    EXPECT_GT(std::max(agree, rows - agree), rows * 9 / 10);

    // The node's histogram set gives the same screening sums, hence the same split.
    HistogramSet set;
    set.n_bins = 16;
    set.n_slots = 3;
    set.grad.resize(48);
    set.hess.resize(48);
    set.missing_grad.resize(3);
    set.missing_hess.resize(3);
    const std::vector<uint64_t> slots{0, 1, 2};
    build_node_histograms(n.b, n.gh.grad, n.gh.hess, n.rows, slots, set);
    const SplitCandidate from_set = search(n, {0, 1, 2}, {}, ObliqueHistogramInput{&set, slots});
    EXPECT_EQ(from_set.gain, c.gain);
    EXPECT_EQ(from_set.oblique_threshold, c.oblique_threshold);
}

TEST(ObliqueSplits, IneligibleFeaturesAndSmallNodesGiveNoSplit) {
    const Node n = diagonal_node(600, {{16}, {16}, {4, true}, {1}}, 5);
    const struct {
        const char* what;
        std::vector<uint64_t> features;
        std::vector<int8_t> signs;
    } cases[] = {
        {"a categorical partner", {0, 2}, {}},
        {"a single-edge partner", {0, 3}, {}},
        {"a monotone partner", {0, 1}, {0, -1}},
    };
    for (const auto& c : cases) {
        const SplitCandidate s = search(n, c.features, c.signs);
        EXPECT_FALSE(s.is_oblique_split) << c.what;
        EXPECT_EQ(s.gain, -INFINITY) << c.what;
    }
    // Below 64 rows the audit cannot run, so even a clear diagonal gives nothing.
    const Node small = diagonal_node(63, {{16}, {16}}, 6);
    EXPECT_EQ(search(small, {0, 1}).gain, -INFINITY);
    const Node enough = diagonal_node(200, {{16}, {16}}, 6);
    EXPECT_GT(search(enough, {0, 1}).gain, 0.0);
}

TEST(ObliqueSplits, CollinearFeaturesStillGetADirection) {
    Node n = diagonal_node(400, {{16}, {16}}, 8);
    for (uint32_t r : n.rows) {
        n.b.bin_indices[400 + r] = n.b.bin_indices[r];
        n.gh.grad[r] = n.b.bin_indices[r] > 7 ? 1.0 : -1.0;
    }
    sum_node(n);
    const SplitCandidate c = search(n, {0, 1});
    ASSERT_TRUE(c.is_oblique_split);
    EXPECT_GT(c.gain, 0.0);
    // The cut separates the two halves exactly, whichever side the direction put first.
    const bool negative_left = candidate_goes_left(c, n.b, n.rows[0]) == (n.gh.grad[0] < 0.0);
    for (uint32_t r : n.rows) EXPECT_EQ(candidate_goes_left(c, n.b, r), (n.gh.grad[r] < 0.0) == negative_left) << r;
}

TEST(ObliqueSplits, SmallNodesScreenFourFeaturesLargerOnesThree) {
    // Features 0 to 2 each carry the signal on their own third of the rows and are missing
    // elsewhere, so no pair of them ever has both codes; feature 3 is everywhere but weak. Only
    // a fourth selected feature gives a pair with a direction.
    for (const uint64_t n : {4096ULL, 4097ULL}) {
        Node node = split_test::random_node(n, {{16}, {16}, {16}, {16}}, 21);
        for (uint32_t r = 0; r < n; ++r) {
            const uint32_t third = r % 3;
            for (uint32_t f = 0; f < 3; ++f) {
                if (f != third) node.b.bin_indices[f * n + r] = kMissingBin;
            }
            node.gh.grad[r] = 0.1 * node.gh.grad[r] + (node.b.bin_indices[third * n + r] >= 8 ? 2.0 : -2.0);
        }
        sum_node(node);
        const SplitCandidate c = search(node, {0, 1, 2, 3});
        if (n == 4096) {
            ASSERT_TRUE(c.is_oblique_split) << n;
            EXPECT_TRUE(c.oblique_features[0] == 3 || c.oblique_features[1] == 3);
        } else {
            EXPECT_EQ(c.gain, -INFINITY) << n;
        }
    }
}

TEST(ObliqueSplits, DirectionsAreFittedOnEverySecondRowFrom8192Rows) {
    // Rows at even positions follow b0 - b1, rows at odd positions b0 + b1: on every row the fit
    // leans on feature 0 alone, on the even rows it weighs both features against each other.
    for (const uint64_t n : {8191ULL, 8192ULL}) {
        Node node = split_test::random_node(n, {{16}, {16}}, 31);
        for (uint32_t r = 0; r < n; ++r) {
            const int b0 = node.b.bin_indices[r];
            const int b1 = node.b.bin_indices[n + r];
            const bool up = r % 2 == 0 ? b0 > b1 : b0 + b1 > 15;
            node.gh.grad[r] = 0.1 * node.gh.grad[r] + (up ? -1.0 : 1.0);
        }
        sum_node(node);
        const SplitCandidate c = search(node, {0, 1});
        ASSERT_TRUE(c.is_oblique_split) << n;
        const double ratio = c.oblique_weights[1] / c.oblique_weights[0];
        if (n == 8192) {
            EXPECT_LT(ratio, -0.5) << n;
        } else {
            EXPECT_LT(std::fabs(ratio), 0.3) << n;
        }
    }
}

TEST(ObliqueSplits, FeatureScoreIsTheHessianWeightedSpreadOfBinSteps) {
    // Two bins with steps -1/2 and 3/4 against the node step 2/(6 + 1).
    const std::vector<double> g{1.0, -3.0}, h{1.0, 3.0};
    const double node_step = -2.0 / 5.0;
    const double expected = 4.0 / (4.0 + 1e-12) *
                            (1.0 * std::pow(node_step - 1.0 / 2.0, 2) + 3.0 * std::pow(node_step + 3.0 / 4.0, 2));
    EXPECT_NEAR(oblique_feature_score(g, h, -2.0, 4.0, 1.0), expected, 1e-12);
}

}  // namespace
}  // namespace ornavex
