/*
 * Checks how a split's immediate gain is combined with the gain its children could reach next. The
 * tests go from the inside out: first the scoring formula on hand-computed numbers, then the
 * choice among candidate splits, then the look-ahead value of one fixed split. The last two build
 * a random node, reshape its gradients and re-sum it before the totals go into the node
 * description, so the sums and the rows agree.
 */
#include "tree/grow/lookahead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tree/algorithms/leaf_lookup_fit.h"
#include "tree/algorithms/split_drivers.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

TEST(Lookahead, LogScaleScoreByHand) {
    const BinnedData binned;
    TreeBuildParams p;
    p.settings.max_depth = 2;
    p.settings.lookahead_alpha = 1.0;
    const std::vector<uint64_t> features{0, 1};
    // Both the row list and the binned data are empty here: the score has to come from the node's
    // totals, the candidate and the look-ahead value alone.
    const LookaheadNode node{.rows = {}, .sums = {0.0, 10.0}, .depth = 0, .node = 0, .features = features,
                             .root_hess = 10.0, .min_child_weight = 1e-10};
    // About 0.038, charged in the cases where the look-ahead counts.
    const double feature_term = 0.23 * std::log(2.0) / std::log(65.0);
    struct Case {
        const char* what;
        double left_hess;
        double ahead;
        double expected;
    };
    // The look-ahead enters as ln(1 + ahead), so exp(2) - 1 contributes exactly 2. In the last
    // case ln(1.1) is about 0.095, less than the penalties of 0.265 + 0.038, so the look-ahead
    // part stops at zero instead of pulling the score below ln(4).
    const Case cases[] = {
        {"nothing ahead scores ln(1 + g)", 5.0, 0.0, std::log(4.0)},
        {"an even split pays no balance penalty", 5.0, std::exp(2.0) - 1.0, 2.0 - feature_term + std::log(4.0)},
        {"a one-sided split pays 0.53 t / sqrt(h)", 0.0, std::exp(3.0) - 1.0,
         3.0 - 0.53 * 0.5 - feature_term + std::log(4.0)},
        {"a small look-ahead below the penalties adds nothing", 0.0, 0.1, std::log(4.0)},
    };
    for (const Case& c : cases) {
        SplitCandidate candidate;
        candidate.gain = 3.0;
        candidate.left_hess_sum = c.left_hess;
        EXPECT_NEAR(shrink_gain_log_scale(binned, p, node, candidate, c.ahead), c.expected, 1e-12) << c.what;
    }
    // A candidate left at its defaults holds no split; even a large look-ahead must not let it
    // outrank a real one.
    SplitCandidate none;
    EXPECT_EQ(shrink_gain_log_scale(binned, p, node, none, 5.0), -std::numeric_limits<double>::infinity());
}

TEST(Lookahead, EqualScoresKeepTheEarlierSplit) {
    split_test::Node n = split_test::random_node(400, {{8}, {8}}, 5);
    // Feature 1 is a copy of feature 0: its split scores exactly the same.
    std::copy(n.b.bin_indices.begin(), n.b.bin_indices.begin() + 400, n.b.bin_indices.begin() + 400);
    // Bins 0-3 pull one way and bins 4-7 the other, which gives both identical columns the same
    // clear cut after bin 3.
    for (uint32_t r : n.rows) n.gh.grad[r] = n.b.bin_indices[r] < 4 ? -1.0 : 1.0;
    // The gradients have just changed, so the totals read below must be taken again.
    split_test::sum_node(n);
    TreeBuildParams p;
    p.settings.max_depth = 3;
    p.settings.lambda_reg = 1.0;
    p.settings.lookahead_alpha = 1.0;
    p.gradients = n.gh.grad;
    p.hessians = n.gh.hess;
    const std::vector<uint64_t> features{0, 1};
    const LookaheadNode node{.rows = n.rows, .sums = {n.g, n.h}, .depth = 0, .node = 0, .features = features,
                             .root_hess = n.h, .min_child_weight = 1e-10};
    LookaheadScratch scratch{{}, std::vector<double>(16, 0.0), std::vector<double>(16, 0.0)};
    SplitParams search;
    search.grad_sum = n.g;
    search.hess_sum = n.h;
    search.lambda_reg = 1.0;
    search.min_child_weight = 1e-10;
    // The search sees feature 0 alone, making it the incumbent; the look-ahead then gets both
    // features and may replace it only for a strictly better score.
    const std::vector<uint64_t> first{0};
    SplitCandidate best = find_best_split(n.b, n.gh.grad, n.gh.hess, search, n.rows, first, scratch.grad, scratch.hess);
    // Without a real incumbent the final check would say nothing about ties.
    ASSERT_GT(best.gain, 0.0);
    run_lookahead(n.b, p, node, best, std::span<LookaheadScratch>(&scratch, 1));
    EXPECT_EQ(best.feature, 0u);
}

// With leaf models on, a split looks ahead by what the children's leaf models would gain: the
// sum over both children of the fitted gains.
TEST(Lookahead, LeafModelsScoreTheChildrenBySumOfTheirGains) {
    split_test::Node n = split_test::random_node(400, {{8}, {6, true}}, 6);
    split_test::add_lookup_codes(n.b);
    // The shift depends on the category code modulo 3, not on its order, which gives a
    // per-category leaf model something to fit in both children.
    for (uint32_t r : n.rows) n.gh.grad[r] += n.b.bin_indices[400 + r] % 3 == 0 ? -1.5 : 0.5;
    split_test::sum_node(n);
    TreeBuildParams p;
    p.settings.max_depth = 3;
    p.settings.lambda_reg = 1.0;
    p.settings.lookahead_alpha = 1.0;
    p.settings.leaf_statistics = true;
    p.settings.cat_lookup_smooth = 2.0;
    p.gradients = n.gh.grad;
    p.hessians = n.gh.hess;
    const std::vector<uint64_t> features{0, 1};
    const LookaheadNode node{.rows = n.rows, .sums = {n.g, n.h}, .depth = 0, .node = 0, .features = features,
                             .root_hess = n.h, .min_child_weight = 1e-10};
    LookaheadScratch scratch{{}, std::vector<double>(16, 0.0), std::vector<double>(16, 0.0)};
    SplitCandidate split;
    split.feature = 0;
    split.split_bin = 3;
    split.gain = 1.0;
    // NaN would spread into the result if these sums were used, so the children's totals have to
    // come from their rows.
    split.left_grad_sum = split.left_hess_sum = std::numeric_limits<double>::quiet_NaN();
    double expected = 0.0;
    for (const bool left : {true, false}) {
        std::vector<uint32_t> rows;
        double g = 0.0, h = 0.0;
        for (uint32_t r : n.rows) {
            if ((n.b.bin_indices[r] <= 3) != left) continue;
            rows.push_back(r);
            g += n.gh.grad[r];
            h += n.gh.hess[r];
        }
        // The denominator adds 1 / sqrt(row count) to the hessian and lambda: 100 rows with h =
        // 100 and g = -50 give 50 / (0.1 + 101), about 0.495.
        const double value = -g / (1.0 / std::sqrt(static_cast<double>(rows.size())) + (h + 1.0));
        // Lambda, minimum child weight and smoothing repeat the settings above; a mismatch would
        // make the two sides fit different models.
        const LeafFit fit = fit_leaf_lookup({.binned = n.b, .gradients = n.gh.grad, .hessians = n.gh.hess,
                                             .grad_sum = g, .hess_sum = h, .parent_value = value, .lambda_reg = 1.0,
                                             .min_child_weight = 1e-10, .cat_lookup_smooth = 2.0, .rows = rows},
                                            std::nullopt, std::nullopt);
        ASSERT_TRUE(fit.has_value());
        expected += fit->second;
    }
    // The tolerance is relative, so it also requires the summed gains not to be negative.
    EXPECT_NEAR(check_split_children(n.b, p, node, split, scratch), expected, 1e-9 * expected);
}

}  // namespace
}  // namespace ornavex
