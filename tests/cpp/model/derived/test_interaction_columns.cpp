/*
 * Checks how interaction columns are valued and how their feature pairs are found. Two value
 * functions turn a pair of cells into a code or a product. Candidate pairs come from two sources:
 * screening products against the label, or counting the splits of probe trees and ranking the
 * pairs used together. Both give ScoredPair lists, and sorting breaks ties by feature ids to keep
 * the choice repeatable.
 */
#include "model/derived/interaction_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/derived/interaction_values.h"

namespace ornavex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(InteractionValues, PairCodesTruncateSaturateAndAreNotSymmetric) {
    struct Case {
        double a, b, code;
    };
    // The small cases agree with (67 * a) xor (97 * b), keeping the low byte: 67 xor 194 = 129 for
    // (1, 2), but 134 xor 97 = 231 for (2, 1). The last case compares two values that both
    // saturate.
    for (const Case& c : std::vector<Case>{{1.0, 2.0, 129.0},
                                           {2.0, 1.0, 231.0},
                                           {-1.0, 0.0, 189.0},
                                           {256.0, 0.0, 0.0},
                                           {0.0, 0.0, 0.0},
                                           {1.7, 2.9, 129.0},
                                           {1e19, 0.0, categorical_interaction_code(9.2e18 * 2, 0.0)}}) {
        EXPECT_EQ(categorical_interaction_code(c.a, c.b), c.code) << c.a << " " << c.b;
    }
    // The largest signed integer has low byte 255: 255 * 67 mod 256.
    EXPECT_EQ(categorical_interaction_code(1e300, 0.0), double((255 * 67) & 0xFF));
    EXPECT_TRUE(std::isnan(categorical_interaction_code(kNaN, 1.0)));
    EXPECT_TRUE(std::isnan(interaction_product(2.0, kNaN)));
    // Infinity times zero is NaN under IEEE arithmetic, so the product is missing even though
    // neither input is NaN.
    EXPECT_TRUE(std::isnan(interaction_product(std::numeric_limits<double>::infinity(), 0.0)));
    EXPECT_EQ(interaction_product(-1.5, 4.0), -6.0);
}

TEST(InteractionRanking, EqualScoresOrderByFeatureIds) {
    // The pair (1, 2) appears twice on purpose: sorting keeps duplicates.
    std::vector<ScoredPair> pairs{{3, 4, 1.0}, {0, 5, 2.0}, {1, 2, 1.0}, {1, 0 + 1 + 1, 1.0}, {0, 9, 1.0}};
    sort_scored_pairs_desc(pairs);
    const std::vector<std::pair<uint64_t, uint64_t>> want{{0, 5}, {0, 9}, {1, 2}, {1, 2}, {3, 4}};
    ASSERT_EQ(pairs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(pairs[i].a, want[i].first) << i;
        EXPECT_EQ(pairs[i].b, want[i].second) << i;
    }
}

// Four noisy features; the label is the product of features 1 and 3 alone.
TEST(InteractionScreening, APureProductSignalPicksItsPair) {
    const uint64_t n = 400, width = 4;
    std::vector<double> x(n * width), y(n);
    uint64_t state = 12345;
    const auto uniform = [&] {
        // The state wraps modulo 2^64. Its top 53 bits, scaled by 2^-53, fill [0, 1), which is
        // then stretched to [-1, 1), so the data is the same on each run.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    };
    for (uint64_t r = 0; r < n; ++r) {
        for (uint64_t f = 0; f < width; ++f) x[r * width + f] = uniform();
        // Both factors are centred on zero, so neither alone follows the label in a straight line;
        // their product matches it exactly.
        y[r] = x[r * width + 1] * x[r * width + 3];
    }
    const std::vector<uint64_t> numeric{0, 1, 2, 3};
    std::vector<ScoredPair> screened = screen_product_pairs({x, y, n, width}, numeric);
    sort_scored_pairs_desc(screened);
    ASSERT_FALSE(screened.empty());
    EXPECT_EQ(screened[0].a, 1u);
    EXPECT_EQ(screened[0].b, 3u);
    EXPECT_GT(screened[0].score, 0.5);
}

// Root on 2, children on 0 and 5 (5 is not raw), grandchild on 2 again under 0.
TEST(InteractionProbes, CountSplitsAndParentChildPairsOnly) {
    DecisionTree t;
    // Leaves have 0 in their child slots, which is also the root's index, so kLeafFeature is what
    // marks the end of a path.
    t.split_features = {2, 0, 5, 2, kLeafFeature, kLeafFeature, kLeafFeature, kLeafFeature, kLeafFeature};
    t.left_children = {1, 3, 5, 7, 0, 0, 0, 0, 0};
    t.right_children = {2, 4, 6, 8, 0, 0, 0, 0, 0};
    DecisionTree leaf;
    leaf.split_features = {kLeafFeature};
    leaf.left_children = {0};
    leaf.right_children = {0};
    // The limit 5 makes features 0 to 4 raw. Feature 5 is still counted as a split but forms no
    // pair.
    const ProbeCounts counts = count_probe_splits({t, t, leaf}, 5);
    EXPECT_EQ(counts.split_counts.at(2), 4u);
    EXPECT_EQ(counts.split_counts.at(0), 2u);
    EXPECT_EQ(counts.split_counts.at(5), 2u);
    ASSERT_EQ(counts.co_use.size(), 1u);  // (0, 2) twice per tree; (2, 5) has a derived feature
    // The key holds the smaller id in its upper 32 bits, so 2 above 0 and 0 above 2 fall into one
    // entry.
    EXPECT_EQ(counts.co_use.at((uint64_t{0} << 32) | 2), 4.0);
    const std::vector<ScoredPair> ranked = rank_probe_pairs(counts, std::vector<uint64_t>{0, 1, 2});
    ASSERT_EQ(ranked.size(), 1u);
    // The score is the co-use count times the root of both split counts: 2 for feature 0 and 4 for
    // feature 2.
    EXPECT_EQ(ranked[0].score, 4.0 * std::sqrt(2.0 * 4.0));
    EXPECT_TRUE(rank_probe_pairs(counts, std::vector<uint64_t>{0, 1}).empty());
}

}  // namespace
}  // namespace ornavex
