/*
 * Checks which features a tree may use: by plain or usage-weighted column sampling, by feature
 * view groups, and through the decayed usage record that steers the weighted draw. The sampling
 * tests call the function on one generator and repeat the expected draws by hand on a second one
 * with the same seed. They then compare the masks and the positions of the two streams, so the
 * number and order of draws are fixed along with the result. Masks marked frozen pin exact values
 * for one seed.
 */
#include "model/training/column_masks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Draws one number from each generator, which moves both streams on, so it belongs after all other
// draws.
void expect_same_position(Rng& a, Rng& b) { EXPECT_EQ(a.next_u32(), b.next_u32()); }

std::size_t ones(const FeatureMask& mask) { return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1)); }

// The plain path: the first k of a shuffled 0..n-1 (no shuffle for one feature).
FeatureMask shuffled_reference(Rng& rng, std::size_t n, std::size_t k) {
    // Needs k <= n, since order[j] is read without a check. Skipping the shuffle for n = 1 leaves
    // the mask unchanged but matters for the stream position, which the caller compares too.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (n >= 2) rng.shuffle(order);
    FeatureMask mask(n, 0);
    for (std::size_t j = 0; j < k; ++j) mask[order[j]] = 1;
    return mask;
}

OrnavexModel sampled_model(double colsample, double penalty = 0.0) {
    OrnavexModel model;
    model.colsample_bytree = colsample;
    model.diversity_penalty = penalty;
    return model;
}

TEST(ColumnMaskTree, AllFeaturesWithoutADrawByDefault) {
    Rng rng(9);
    Rng untouched(9);
    EXPECT_EQ(tree_feature_mask(OrnavexModel{}, rng, 4), FeatureMask(4, 1));
    // A share above 1 acts like 1.
    EXPECT_EQ(tree_feature_mask(sampled_model(1.5), rng, 3), FeatureMask(3, 1));
    expect_same_position(rng, untouched);
}

TEST(ColumnMaskTree, KeepsAShareOfAShuffledOrder) {
    struct Case {
        OrnavexModel model;
        std::size_t n;
        std::size_t kept;
    };
    // Two usage values for eight features: a record of the wrong length is ignored, and the plain
    // shuffle is used despite the penalty.
    OrnavexModel other_length = sampled_model(0.5, 1.0);
    other_length.feature_usage_ema = {0.0, 1.0};
    const std::vector<Case> cases = {
        {sampled_model(0.3), 10, 3}, {sampled_model(0.3), 2, 1}, {sampled_model(kNaN), 6, 1},
        {sampled_model(0.0), 6, 1},  {sampled_model(0.5), 1, 1}, {other_length, 8, 4},
        {sampled_model(1.0, 1.0), 5, 5},
    };
    // At least one feature is kept: 0.3 x 10 gives 3, 0.3 x 2 = 0.6 gives 1, and 0 or NaN also
    // gives 1. The last case keeps all five, yet with the penalty on it must still move the stream
    // as a shuffle does.
    for (const Case& c : cases) {
        Rng rng(21);
        Rng replay(21);
        const FeatureMask mask = tree_feature_mask(c.model, rng, c.n);
        EXPECT_EQ(ones(mask), c.kept) << c.n;
        EXPECT_EQ(mask, shuffled_reference(replay, c.n, c.kept)) << c.n;
        expect_same_position(rng, replay);
    }
    Rng rng(7);
    // The reference uses the same shuffle and would follow a change in it; this literal would not.
    EXPECT_EQ(tree_feature_mask(sampled_model(0.5), rng, 8), (FeatureMask{1, 1, 0, 1, 0, 1, 0, 0}));  // frozen
}

TEST(ColumnMaskTree, UsageWeightedDrawAvoidsHeavilyUsedFeatures) {
    // A penalty this strong outweighs any Gumbel draw: the least used features win, and a
    // NaN usage key sorts last. One uniform is drawn per feature.
    OrnavexModel model = sampled_model(0.5, 1e6);
    // k = 0.5 x 6 = 3: features 1 and 3 have no usage, and feature 4 comes next with 0.2.
    model.feature_usage_ema = {1.0, 0.0, kNaN, 0.0, 0.2, 1.0};
    for (uint64_t seed : {1, 2, 3}) {
        Rng rng(seed);
        Rng replay(seed);
        EXPECT_EQ(tree_feature_mask(model, rng, 6), (FeatureMask{0, 1, 0, 1, 1, 0}));
        for (int j = 0; j < 6; ++j) replay.next_f64();
        expect_same_position(rng, replay);
    }
    // With zero usage the keys are plain Gumbel draws: the largest k of -ln(-ln u).
    OrnavexModel uniform = sampled_model(0.5, 0.7);
    uniform.feature_usage_ema.assign(8, 0.0);
    Rng rng(7);
    Rng replay(7);
    const FeatureMask mask = tree_feature_mask(uniform, rng, 8);
    std::vector<double> keys(8);
    // The uniforms are taken in feature order; another order would give features the wrong keys.
    for (double& key : keys) key = -std::log(-std::log(replay.next_f64()));
    std::vector<std::size_t> order(8);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
    FeatureMask expected(8, 0);
    for (std::size_t j = 0; j < 4; ++j) expected[order[j]] = 1;
    EXPECT_EQ(mask, expected);

    Rng frozen(7);
    OrnavexModel weighted = sampled_model(0.5, 0.5);
    // With a mild penalty chance still counts: feature 4 at 0.5 is kept while feature 2 at 0 is
    // not.
    weighted.feature_usage_ema = {0.1, 0.9, 0.0, 0.3, 0.5, 0.2, 0.0, 0.7};
    EXPECT_EQ(tree_feature_mask(weighted, frozen, 8), (FeatureMask{0, 0, 0, 1, 1, 1, 1, 0}));  // frozen
}

OrnavexModel view_model(std::vector<uint32_t> groups, double colsample = 1.0, uint64_t trees_per_round = 1) {
    OrnavexModel model;
    model.feature_view_groups = std::move(groups);
    model.colsample_bytree = colsample;
    model.n_trees_per_round = trees_per_round;
    return model;
}

TEST(ColumnMaskView, GroupsTakenInTurn) {
    struct Case {
        uint64_t trees_per_round;
        std::size_t round;
        std::size_t tree;
        FeatureMask expected;
    };
    // Group 0 is shared; view index (tree + trees_per_round x round) mod 2 picks group 1 or 2.
    const std::vector<Case> cases = {
        {1, 0, 0, {1, 1, 1, 0}}, {1, 1, 0, {1, 0, 0, 1}}, {1, 2, 0, {1, 1, 1, 0}},
        {2, 0, 1, {1, 0, 0, 1}}, {2, 1, 0, {1, 1, 1, 0}}, {3, 1, 0, {1, 0, 0, 1}},
    };
    // For {3, 1, 0} the view index is 0 + 3 x 1 = 3, and 3 mod 2 = 1 picks group 2, so feature 3
    // joins the shared feature 0.
    for (const Case& c : cases) {
        Rng rng(4);
        Rng untouched(4);
        EXPECT_EQ(feature_view_mask(view_model({0, 1, 1, 2}, 1.0, c.trees_per_round), rng, 4, c.round, c.tree),
                  c.expected)
            << c.trees_per_round << " " << c.round << " " << c.tree;
        expect_same_position(rng, untouched);
    }
}

TEST(ColumnMaskView, FallsBackToTheTreeMaskWithoutUsableGroups) {
    // No group 0, wrong length, all zero, or an empty own group: every feature is allowed.
    const std::vector<std::vector<uint32_t>> group_lists = {{1, 1, 2, 2}, {0, 1, 1}, {0, 0, 0, 0}, {0, 2, 2, 2}};
    // In the last list group 1 has no feature, and round 0, tree 0 asks for group 1.
    for (const auto& groups : group_lists) {
        Rng rng(4);
        EXPECT_EQ(feature_view_mask(view_model(groups), rng, 4, 0, 0), FeatureMask(4, 1));
    }
}

TEST(ColumnMaskView, SampleAlwaysKeepsASharedAndAnOwnFeature) {
    // Groups: shared {0, 4}, group 1 {1, 2, 5}, group 2 {3}. One candidate of five is kept,
    // and the guarantee adds one of the side it missed.
    const std::vector<uint32_t> groups{0, 1, 1, 2, 0, 1};
    for (uint64_t seed = 0; seed < 20; ++seed) {
        Rng rng(seed);
        const FeatureMask mask = feature_view_mask(view_model(groups, 0.1), rng, 6, 0, 0);
        EXPECT_EQ(ones(mask), 2u) << seed;
        EXPECT_EQ(mask[0] + mask[4], 1) << seed;
        EXPECT_EQ(mask[1] + mask[2] + mask[5], 1) << seed;
        EXPECT_EQ(mask[3], 0) << seed;

        Rng replay(seed);
        // Shared candidates come first, then those of group 1. The shuffle result depends on this
        // starting order.
        std::vector<std::size_t> candidates{0, 4, 1, 2, 5};
        replay.shuffle(candidates);
        FeatureMask expected(6, 0);
        expected[candidates[0]] = 1;
        const bool chose_shared = groups[candidates[0]] == 0;
        const std::vector<std::size_t> other = chose_shared ? std::vector<std::size_t>{1, 2, 5} : std::vector<std::size_t>{0, 4};
        // This draw must follow the shuffle, and its range is the size of the missed side: 3 own
        // or 2 shared features.
        expected[other[replay.gen_range_size(0, other.size())]] = 1;
        EXPECT_EQ(mask, expected) << seed;
        expect_same_position(rng, replay);
    }
}

OrnavexModel usage_model(double decay, std::vector<std::vector<uint32_t>> trees_split_features) {
    OrnavexModel model;
    // Without a penalty the usage update does nothing, so the helper turns it on.
    model.diversity_penalty = 1.0;
    model.diversity_decay = decay;
    for (auto& features : trees_split_features) {
        DecisionTree tree;
        tree.split_features = std::move(features);
        model.trees.push_back(std::move(tree));
    }
    return model;
}

TEST(ColumnMaskUsage, RecencyWeightedShareOfTreesPerFeature) {
    // d = 0.5 and trees oldest first: weights 0.125, 0.25, 0.5. Feature 2 in the oldest and
    // newest tree: 0.625. Repeats count once per tree; leaves and features >= n are skipped.
    OrnavexModel model = usage_model(0.5, {{2, kLeafFeature, 2}, {0, 0, 7, kScoreSplitFeature}, {2, 1, kLeafFeature}});
    // A stale value of the wrong length: the update rebuilds the record from the trees instead of
    // adding to it. Feature 0 gets 0.25 from the middle tree, feature 1 gets 0.5 from the newest.
    model.feature_usage_ema = {9.0};
    update_feature_usage_ema(model, 4);
    EXPECT_EQ(model.feature_usage_ema, (std::vector<double>{0.25, 0.5, 0.625, 0.0}));
}

TEST(ColumnMaskUsage, EdgeCases) {
    struct Case {
        const char* name;
        OrnavexModel model;
        std::size_t n;
        std::vector<double> expected;
    };
    OrnavexModel off = usage_model(0.5, {{0}});
    off.diversity_penalty = 0.0;
    off.feature_usage_ema = {3.0};
    // With the penalty off the record stays as it was, even at the wrong length. At decay 0 a lone
    // tree weighs 1 x 0^0 = 1, but with two trees both weigh 1 x 0^1 = 0, the newest included.
    // Decay 0.9 gives 0.09 + 0.1 = 0.19.
    const std::vector<Case> cases = {
        {"penalty off", off, 2, {3.0}},
        {"no trees", usage_model(0.5, {}), 3, {0.0, 0.0, 0.0}},
        {"no features", usage_model(0.5, {{0}}), 0, {}},
        // A vanishing decay keeps one weight for all trees: (1 - d) d^(N-1).
        {"zero decay, one tree", usage_model(0.0, {{1}}), 2, {0.0, 1.0}},
        {"zero decay, two trees", usage_model(0.0, {{0}, {1}}), 2, {0.0, 0.0}},
        {"decay 0.9", usage_model(0.9, {{0}, {0}}), 1, {0.1 * 0.9 + 0.1 * 0.9 / 0.9}},
    };
    for (Case c : cases) {
        update_feature_usage_ema(c.model, c.n);
        ASSERT_EQ(c.model.feature_usage_ema.size(), c.expected.size()) << c.name;
        for (std::size_t f = 0; f < c.expected.size(); ++f) {
            EXPECT_DOUBLE_EQ(c.model.feature_usage_ema[f], c.expected[f]) << c.name;
        }
    }
}

}  // namespace
}  // namespace ornavex
