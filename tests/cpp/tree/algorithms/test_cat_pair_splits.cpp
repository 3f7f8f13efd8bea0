/*
 * Tests a split search over pairs of categorical features, in which each feature's levels are
 * grouped into k buckets and a bit mask over the k * k cells says which go left. interaction_node
 * builds gradients for such a pair to separate, and pair_search takes the parameters from the
 * node's totals and runs the search with a given baseline and depth. The tests check the returned
 * candidate by routing rows through candidate_goes_left, by trying cell masks one after another,
 * and by moving the gates past their limits.
 */
#include "tree/algorithms/cat_pair_splits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tree/algorithms/split_drivers.h"
#include "tree/node_ops.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using split_test::FeatureShape;
using split_test::Node;

// Gradients set by an interaction of two categorical features (levels below 3 on one side
// only), which no single-feature split can capture; feature 2 is numeric noise.
Node interaction_node(uint64_t n) {
    Node node = split_test::random_node(n, {{7, true, 0.05}, {7, true, 0.05}, {8}}, 11);
    for (uint32_t r : node.rows) {
        const uint16_t a = node.b.bin_indices[r];
        // Codes are stored one feature after another, so feature 1's code for row r sits at n + r.
        const uint16_t b = node.b.bin_indices[n + r];
        const bool low_a = a != kMissingBin && a < 3;
        const bool low_b = b != kMissingBin && b < 3;
        // An exclusive or: codes 1 and 5 give +1, codes 1 and 2 give -1, and a missing code counts
        // as not low. A fifth of the old random gradient stays in as noise.
        node.gh.grad[r] = 0.2 * node.gh.grad[r] + (low_a != low_b ? 1.0 : -1.0);
    }
    // node_params reads the totals n.g and n.h, so they must be summed again after the gradients
    // change.
    split_test::sum_node(node);
    return node;
}

SplitParams node_params(const Node& n) {
    SplitParams p;
    p.grad_sum = n.g;
    p.hess_sum = n.h;
    p.lambda_reg = 1.0;
    p.min_child_weight = 1e-10;
    p.cat_smooth = 1.0;
    return p;
}

JitCatPairConfig enabled_config(uint8_t k) {
    return {.top_k = 4, .k_buckets = k, .min_node_rows = 64, .max_node_depth = 2, .gain_margin = 1.05,
            .enabled = true};
}

SplitCandidate pair_search(const Node& n, const JitCatPairConfig& config, double baseline = 0.0,
                           uint64_t depth = 0) {
    const SplitParams p = node_params(n);
    return find_best_cat_pair_split(n.b, n.gh.grad, n.gh.hess, {p, baseline, depth}, n.rows,
                                    std::vector<uint64_t>{0, 1, 2}, config);
}

TEST(CatPairSplits, FindsTheInteractionAndRoutesEveryRowByItsCell) {
    const Node n = interaction_node(2000);
    const SplitCandidate c = pair_search(n, enabled_config(2));
    ASSERT_TRUE(c.is_cat_pair_split);
    EXPECT_GT(c.gain, 0.0);
    EXPECT_TRUE(std::isnan(c.left_grad_sum));
    EXPECT_EQ(c.cat_pair_k_buckets, 2);
    EXPECT_EQ(c.cat_pair_bucket_map_a.size(), 7u);  // six kept levels and the unkept-level bin
    // The interaction puts the cells (low, high) and (high, low) on one side.
    const uint64_t mask = c.cat_pair_cell_mask;
    // Cell (i, j) is bit 2 * i + j, so (0, 1) and (1, 0) are bits 1 and 2, giving 0b0110. The
    // complement 0b1001 is the same partition with the sides, or one feature's bucket numbers,
    // swapped.
    EXPECT_TRUE(mask == 0b0110 || mask == 0b1001) << mask;
    for (uint32_t r : n.rows) {
        const uint16_t a = n.b.bin_indices[r];
        const uint16_t b = n.b.bin_indices[n.b.n_rows + r];
        // Missing on either feature takes precedence over the mask, and testing it first keeps the
        // missing code from being used as an index into the bucket maps.
        const bool expected = a == kMissingBin || b == kMissingBin
                                  ? c.missing_goes_left
                                  : ((mask >> (2 * c.cat_pair_bucket_map_a[a] + c.cat_pair_bucket_map_b[b])) & 1) != 0;
        ASSERT_EQ(candidate_goes_left(c, n.b, r), expected) << r;
    }
}

// With lambda 0 and no smoothing, the prefix scan over ratio-sorted cells must reach the best
// of all 2^9 cell masks over the same bucket maps, with either missing direction.
TEST(CatPairSplits, PrefixScanFindsTheBestOfEveryCellMask) {
    Node n = interaction_node(600);
    SplitParams p = node_params(n);
    p.lambda_reg = 0.0;
    p.cat_smooth = 0.0;
    // Called directly because pair_search would put back the lambda and smoothing of node_params.
    const SplitCandidate c = find_best_cat_pair_split(n.b, n.gh.grad, n.gh.hess, {p, 0.0, 0}, n.rows,
                                                      std::vector<uint64_t>{0, 1, 2}, enabled_config(3));
    ASSERT_TRUE(c.is_cat_pair_split);
    const uint64_t f1 = c.feature;
    const uint64_t f2 = c.cat_pair_feat2;
    const auto gain_of = [&](double gl, double hl) {
        const double gr = n.g - gl, hr = n.h - hl;
        // With lambda 0 the hessian sums are bare divisors, so this check also keeps an empty
        // child from dividing by zero.
        if (!(hl >= p.min_child_weight && hr >= p.min_child_weight)) return -std::numeric_limits<double>::infinity();
        return 0.5 * (gl * gl / hl + gr * gr / hr - n.g * n.g / n.h);
    };
    std::vector<double> cell_g(9, 0.0), cell_h(9, 0.0);
    double miss_g = 0.0, miss_h = 0.0, left_g = 0.0, left_h = 0.0;
    for (uint32_t r : n.rows) {
        const uint16_t a = n.b.bin_indices[f1 * n.b.n_rows + r];
        const uint16_t b = n.b.bin_indices[f2 * n.b.n_rows + r];
        if (candidate_goes_left(c, n.b, r)) {
            left_g += n.gh.grad[r];
            left_h += n.gh.hess[r];
        }
        if (a == kMissingBin || b == kMissingBin) {
            miss_g += n.gh.grad[r];
            miss_h += n.gh.hess[r];
            continue;
        }
        const std::size_t cell = 3u * c.cat_pair_bucket_map_a[a] + c.cat_pair_bucket_map_b[b];
        cell_g[cell] += n.gh.grad[r];
        cell_h[cell] += n.gh.hess[r];
    }
    double brute = -std::numeric_limits<double>::infinity();
    for (uint32_t mask = 1; mask + 1 < (1u << 9); ++mask) {
        double g = 0.0, h = 0.0;
        for (std::size_t cell = 0; cell < 9; ++cell) {
            if ((mask >> cell) & 1) {
                g += cell_g[cell];
                h += cell_h[cell];
            }
        }
        brute = std::max({brute, gain_of(g + miss_g, h + miss_h), gain_of(g, h)});
    }
    // The gain is recomputed from the rows the candidate really sends left, so this checks mask,
    // bucket maps and missing direction together, not the gain it reports.
    EXPECT_NEAR(gain_of(left_g, left_h), brute, 1e-9 * brute);
}

TEST(CatPairSplits, BucketCountsOutsideTwoToEightGiveNoSplit) {
    const Node n = interaction_node(2000);
    for (const auto& [k, splits] : std::vector<std::pair<uint8_t, bool>>{{0, false}, {1, false}, {8, true}, {9, false}}) {
        const SplitCandidate c = pair_search(n, enabled_config(k));
        // The braces turn k into an int, since a uint8_t would be printed as a character.
        EXPECT_EQ(c.is_cat_pair_split, splits) << int{k};
        if (!splits) {
            EXPECT_EQ(c.gain, -std::numeric_limits<double>::infinity()) << int{k};
        }
    }
}

TEST(CatPairSplits, GatesAndTheMarginOverTheBaseline) {
    const Node n = interaction_node(2000);
    const double gain = pair_search(n, enabled_config(2)).gain;
    ASSERT_TRUE(std::isfinite(gain));
    // The pair must beat 1.05 times the baseline, so a gain of 105 would only tie at 100. One
    // representable step above that point must refuse the pair; just below it, with 1e-12 of slack
    // for rounding, the pair must stay with its gain unchanged.
    const double baseline = gain / 1.05;
    EXPECT_FALSE(pair_search(n, enabled_config(2), std::nextafter(baseline, 1e300)).is_cat_pair_split);
    EXPECT_EQ(pair_search(n, enabled_config(2), std::nextafter(baseline, 0.0) * (1.0 - 1e-12)).gain, gain);
    // Minus infinity is the gain of a search that found nothing; the margin leaves it minus
    // infinity, so a finite pair gain passes.
    EXPECT_EQ(pair_search(n, enabled_config(2), -std::numeric_limits<double>::infinity()).gain, gain);
    EXPECT_FALSE(pair_search(n, enabled_config(2), 0.0, 3).is_cat_pair_split);
    JitCatPairConfig off = enabled_config(2);
    off.enabled = false;
    EXPECT_FALSE(pair_search(n, off).is_cat_pair_split);
    JitCatPairConfig many_rows = enabled_config(2);
    many_rows.min_node_rows = 2001;
    EXPECT_FALSE(pair_search(n, many_rows).is_cat_pair_split);
}

// On an interaction the pair beats the regular search's best split, which the growers hand it
// as the baseline.
TEST(CatPairSplits, BeatsTheRegularSearchOnAnInteraction) {
    const Node n = interaction_node(2000);
    const SplitParams p = node_params(n);
    std::vector<double> sg(16), sh(16);
    const std::vector<uint64_t> features{0, 1, 2};
    const SplitCandidate plain = find_best_split(n.b, n.gh.grad, n.gh.hess, p, n.rows, features, sg, sh);
    const SplitCandidate pair = pair_search(n, enabled_config(2), plain.gain);
    EXPECT_TRUE(pair.is_cat_pair_split);
    EXPECT_GT(pair.gain, plain.gain);
}

TEST(CatPairSplits, NanGradientsNeverBreakTheSearch) {
    Node n = interaction_node(500);
    n.gh.grad[3] = std::numeric_limits<double>::quiet_NaN();
    // Summed again so that the totals handed to the search come from the changed gradients.
    split_test::sum_node(n);
    const SplitCandidate c = pair_search(n, enabled_config(4));
    EXPECT_FALSE(c.is_cat_pair_split);
}

}  // namespace
}  // namespace ornavex
