/*
 * Tests a split search that draws a few hashed thresholds per numeric feature instead of scanning
 * them all. search runs it on a node with a given seed, and numeric_reference repeats the draws
 * independently from the seed, the draw number and the feature's position in the candidate list,
 * so the chosen bin can be predicted. Further cases cover a categorical draw, nodes with no
 * admissible split and monotone signs.
 */
#include "tree/algorithms/extra_trees_splits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "split_fixtures.h"

namespace ornavex {
namespace {

using split_test::Node;
using split_test::sum_node;

Node node_of(uint64_t n, const std::vector<split_test::FeatureShape>& shapes, uint64_t seed) {
    return split_test::random_node(n, shapes, seed);
}

SplitCandidate search(const Node& n, const std::vector<uint64_t>& features, uint64_t seed, double lambda = 1.0,
                      double mcw = 1e-10, const std::vector<int8_t>& signs = {}) {
    std::vector<double> sg(300, 0.0), sh(300, 0.0);
    const RowSplitParams p{.grad_sum = n.g,
                             .hess_sum = n.h,
                             .lambda_reg = lambda,
                             .gamma = 0.0,
                             .min_child_weight = mcw,
                             .seed = seed,
                             .monotone_signs = signs};
    return find_best_split_extra_trees(n.b, n.gh.grad, n.gh.hess, p, n.rows, features, sg, sh);
}

// The numeric draws written out for a feature without missing codes and without pessimism:
// thresholds with hessian on either side, three hashed picks, both directions alike.
struct RefNumeric {
    double gain = -INFINITY;
    uint16_t bin = 0;
};
RefNumeric numeric_reference(const Node& n, uint64_t f, uint64_t position, uint64_t seed, double lambda) {
    const uint64_t bins = n.b.bin_edges[f].size();
    std::vector<double> g(bins, 0.0), h(bins, 0.0);
    for (uint32_t r : n.rows) {
        g[n.b.bin_indices[f * n.b.n_rows + r]] += n.gh.grad[r];
        h[n.b.bin_indices[f * n.b.n_rows + r]] += n.gh.hess[r];
    }
    std::vector<uint64_t> candidates;
    for (uint64_t t = 0; t + 1 < bins; ++t) {
        // For bin hessians 2, 0, 0, 3 this keeps thresholds 0 and 2; threshold 1 lies between two
        // empty bins and would repeat the partition of threshold 0.
        if (h[t] > 0 || h[t + 1] > 0) candidates.push_back(t);
    }
    RefNumeric best;
    for (uint64_t j = 0; j < std::min<uint64_t>(3, candidates.size()); ++j) {
        const uint64_t a = seed * 0x517CC1B727220A95ULL;
        // The arithmetic wraps modulo 2^64 and the shift keeps the top 31 bits. Nothing stops two
        // draws from picking the same threshold. With seed 0, position 0 and j = 0 the product is
        // 0, which picks the first candidate.
        const uint64_t u = ((j * 0x9FB21C651E98DF25ULL + (position + a)) * 0x9E3779B97F4A7C15ULL) >> 33;
        const uint64_t t = candidates[u % candidates.size()];
        double gl = 0, hl = 0;
        for (uint64_t b = 0; b <= t; ++b) {
            gl += g[b];
            hl += h[b];
        }
        const double gain = 0.5 * (gl * gl / (hl + lambda) + (n.g - gl) * (n.g - gl) / (n.h - hl + lambda) -
                                   n.g * n.g / (n.h + lambda));
        // Strictly greater, so on equal gains the earlier draw stays.
        if (gain > best.gain) best = {gain, static_cast<uint16_t>(t)};
    }
    return best;
}

TEST(ExtraTreesSplits, NumericDrawsFollowTheHashOfSeedAndListPosition) {
    const Node n = node_of(400, {{1}, {12}, {30}}, 5);
    for (uint64_t seed : {0ULL, 7ULL, 123456789ULL}) {
        // Feature 0 has one bin and is skipped, but still takes position 0.
        const SplitCandidate c = search(n, {0, 2}, seed);
        const RefNumeric ref = numeric_reference(n, 2, 1, seed, 1.0);
        ASSERT_EQ(c.feature, 2u) << seed;
        EXPECT_EQ(c.split_bin, ref.bin) << seed;
        EXPECT_NEAR(c.gain, ref.gain, 1e-12 * std::fabs(ref.gain)) << seed;
        EXPECT_TRUE(c.missing_goes_left);
        EXPECT_TRUE(std::isnan(c.left_grad_sum) && std::isnan(c.left_hess_sum));
        // The same seed gives the same draw; the best over two features is the better of both.
        const SplitCandidate both = search(n, {1, 2}, seed);
        // Feature 2 is at position 1 in this list too, so ref still holds, while feature 1 is at
        // position 0. A tie goes to the feature listed first.
        const RefNumeric one = numeric_reference(n, 1, 0, seed, 1.0);
        EXPECT_EQ(both.feature, one.gain >= ref.gain ? 1u : 2u) << seed;
    }
}

TEST(ExtraTreesSplits, TwoCategoriesGiveOneDrawWithTheLowerRatioAndMissingLeft) {
    Node n = node_of(60, {{3, true, 0.2}}, 9);
    // Category 0 carries negative gradients, category 1 positive ones; bin 2 is empty.
    for (uint32_t r : n.rows) {
        const uint16_t code = n.b.bin_indices[r];
        if (code == 2) n.b.bin_indices[r] = 1;
        // The code is read again after the merge, so rows moved out of bin 2 also get -2. Bin 1
        // then has the lower gradient ratio and goes left, which is mask 0b10. Missing rows keep
        // their random gradients.
        if (code != kMissingBin) n.gh.grad[r] = n.b.bin_indices[r] == 1 ? -2.0 : 2.0;
    }
    sum_node(n);
    const SplitCandidate c = search(n, {0}, 3);
    ASSERT_TRUE(c.is_cat_split);
    EXPECT_EQ(c.cat_left_mask, std::vector<uint64_t>{0b10});
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_GT(c.gain, 0.0);
}

TEST(ExtraTreesSplits, NothingAdmissibleGivesTheNoSplitCandidate) {
    const Node n = node_of(50, {{1}, {5}}, 2);
    const struct {
        const char* what;
        std::vector<uint64_t> features;
        double mcw;
    } cases[] = {{"no features", {}, 1e-10}, {"one bin only", {0}, 1e-10}, {"children too light", {1}, 1e9}};
    for (const auto& c : cases) {
        const SplitCandidate s = search(n, c.features, 1, 1.0, c.mcw);
        // Feature 0 is also a real feature index, so it takes the gain of minus infinity to tell
        // that nothing was found.
        EXPECT_EQ(s.feature, 0u) << c.what;
        EXPECT_EQ(s.gain, -INFINITY) << c.what;
    }
}

TEST(ExtraTreesSplits, MonotoneSignRejectsDrawsOfTheWrongDirection) {
    Node n = node_of(200, {{8}}, 4);
    for (uint32_t r : n.rows) n.gh.grad[r] = n.b.bin_indices[r] < 4 ? 1.0 : -1.0;  // values rise with the bin
    sum_node(n);
    // Both calls use the same seed and so the same draws; only the sign differs. Low bins have
    // positive gradients and so want lower leaf values, which agrees with +1 and contradicts -1.
    EXPECT_GT(search(n, {0}, 11, 1.0, 1e-10, {1}).gain, 0.0);
    EXPECT_EQ(search(n, {0}, 11, 1.0, 1e-10, {-1}).gain, -INFINITY);
}

}  // namespace
}  // namespace ornavex
