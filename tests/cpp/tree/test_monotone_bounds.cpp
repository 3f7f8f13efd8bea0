#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "tree/algorithms/split_gain.h"
#include "tree/monotone_bounds.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Root (value 0) on feature `root_feature`; its left child (value 1) splits on feature 1 into
// leaves 5 and -1; its right child is a leaf of value 2. Nodes: 0, 1, 2, then 3 and 4 under 1.
DecisionTree crossing_tree(uint32_t root_feature) {
    NodeArrays a = node_arrays_with_capacity(5);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, root_feature, 3, true);
    tree_test::split_numeric(a, 1, 1, 3, true);
    a.values = {0.0, 1.0, 2.0, 5.0, -1.0};
    return tree_from_node_arrays(std::move(a));
}

TEST(MonotoneBounds, ConstrainedSplitBoundsBothSubtreesByTheMidpointOfItsChildren) {
    // Midpoint of the children's values 1 and 2: 1.5.
    struct Case {
        std::vector<int8_t> signs;
        std::vector<double> values;
    };
    for (const Case& c : {Case{{1}, {0.0, 1.0, 2.0, 1.5, -1.0}}, Case{{7}, {0.0, 1.0, 2.0, 1.5, -1.0}},
                          Case{{-1}, {0.0, 1.5, 1.5, 5.0, 1.5}}, Case{{-100}, {0.0, 1.5, 1.5, 5.0, 1.5}}}) {
        DecisionTree t = crossing_tree(0);
        clip_tree_to_monotone_bounds(t, c.signs);
        EXPECT_EQ(t.values, c.values) << int(c.signs[0]);
    }
}

TEST(MonotoneBounds, ATreeWhoseSubtreesAreInOrderKeepsItsValues) {
    // The left subtree's 5 lies above the midpoint 1.5 but below the right subtree's 6.
    DecisionTree t = crossing_tree(0);
    t.values[2] = 6.0;
    clip_tree_to_monotone_bounds(t, std::vector<int8_t>{1});
    EXPECT_EQ(t.values, (std::vector<double>{0.0, 1.0, 6.0, 5.0, -1.0}));
}

TEST(MonotoneBounds, SignedBlocksTakeTheWeightedFitAlongTheirChain) {
    struct Case {
        std::vector<int8_t> signs;
        std::vector<double> values;
    };
    // Weights 1 and 3 on leaves 3 and 4: their pooled value is (5 - 3) / 4 = 0.5.
    const std::vector<double> weights{0.0, 0.0, 1.0, 1.0, 3.0};
    for (const Case& c : {
             // Only the block under the free root: leaves 3 and 4 pool, node 1 takes their value.
             Case{{0, 1}, {0.0, 0.5, 2.0, 0.5, 0.5}},
             // Falling along feature 1, the chain reads leaf 4 before leaf 3: already in order,
             // node 1 stays within [-1, 5].
             Case{{0, -1}, {0.0, 1.0, 2.0, 5.0, -1.0}},
             // The whole tree is one block: chain 3, 4, 2; the root rises into [0.5, 2].
             Case{{1, 1}, {0.5, 0.5, 2.0, 0.5, 0.5}},
             // No sign: nothing changes.
             Case{{}, {0.0, 1.0, 2.0, 5.0, -1.0}}}) {
        DecisionTree t = crossing_tree(0);
        fit_signed_blocks_in_order(t, weights, c.signs);
        EXPECT_EQ(t.values, c.values) << int(c.signs.empty() ? 0 : c.signs[0]);
        const std::vector<double> fitted = t.values;
        clip_tree_to_monotone_bounds(t, c.signs);
        EXPECT_EQ(t.values, fitted);
    }
}

TEST(MonotoneBounds, ARefitTreePoolsChildrenOutOfOrderAtTheirNodesValue) {
    struct Case {
        const char* what;
        std::vector<int8_t> signs;
        double left_child;
        std::vector<double> values;
    };
    for (const Case& c : {
             // Children 1 and 2 rise: cut at their midpoint 1.5, as a grower cuts.
             Case{"in order", {1}, 1.0, {0.0, 1.0, 2.0, 1.5, -1.0}},
             // Children 3 and 2 fall under +1; no leaf holds rows here, so both sides meet at the
             // root's value 0, where the midpoint 2.5 would lift the right leaf above every row's value.
             Case{"out of order", {1}, 3.0, {0.0, 0.0, 2.0, 0.0, -1.0}},
             // Falling, children 1 and 2 are out of order too: the left side stays above 0.
             Case{"falling", {-1}, 1.0, {0.0, 1.0, 0.0, 5.0, 0.0}},
             // Only node 1's split binds: its leaves 5 and -1 meet at its value 3.
             Case{"inner split", {0, 1}, 3.0, {0.0, 3.0, 2.0, 3.0, 3.0}}}) {
        SCOPED_TRACE(c.what);
        DecisionTree t = crossing_tree(0);
        t.values[1] = c.left_child;
        bound_refit_tree(t, c.signs, 1.0);
        EXPECT_EQ(t.values, c.values);
        // The clip every stored tree takes then keeps them.
        clip_tree_to_monotone_bounds(t, c.signs);
        EXPECT_EQ(t.values, c.values);
    }
}

TEST(MonotoneBounds, PoolingADamagedSubtreeFailsInsteadOfWalkingForever) {
    // Children 3 and 2 out of order under +1 pool the leaves below node 1, whose left child
    // points back to the root.
    DecisionTree t = crossing_tree(0);
    t.values[1] = 3.0;
    t.left_children[1] = 0;
    EXPECT_THROW(bound_refit_tree(t, std::vector<int8_t>{1}, 1.0), InternalFailure);
}

TEST(MonotoneBounds, ChildrenOutOfOrderPoolTheLeavesAcrossTheCutAsTheirRefitWeighedThem) {
    // Under +1 the left child 3 falls above the right leaf 2: the left leaf 5 and the right leaf
    // 2 lie across the cut and meet at their mean, weighted by hessian sum plus ridge; the left
    // leaf -1 is below every cut and stays. The root's value 0 no longer decides the cut.
    struct Case {
        const char* what;
        double lambda;
        double cut;
    };
    for (const Case& c : {Case{"no ridge: equal hessians weigh alike", 0.0, 3.5},
                          // The one-row leaf 5 weighs 1 + 10, the ten-row leaf 2 weighs 1 + 1.
                          Case{"the ridge of a one-row leaf", 1.0, (5.0 * 11.0 + 2.0 * 2.0) / 13.0}}) {
        SCOPED_TRACE(c.what);
        DecisionTree t = crossing_tree(0);
        t.values[1] = 3.0;
        t.node_h_sum = {0.0, 0.0, 1.0, 1.0, 1.0};
        t.node_count = {0, 0, 10, 1, 10};
        bound_refit_tree(t, std::vector<int8_t>{1}, c.lambda);
        EXPECT_EQ(t.values[0], 0.0);
        EXPECT_EQ(t.values[1], 3.0);
        EXPECT_NEAR(t.values[2], c.cut, 1e-12);
        EXPECT_NEAR(t.values[3], c.cut, 1e-12);
        EXPECT_EQ(t.values[4], -1.0);
    }
}

TEST(MonotoneBounds, FreeFeaturesAndOtherSplitKindsLeaveTheTreeAlone) {
    for (const std::vector<int8_t>& signs : {std::vector<int8_t>{}, std::vector<int8_t>{0, 0}, std::vector<int8_t>{0, 0, 1}}) {
        DecisionTree t = crossing_tree(0);
        clip_tree_to_monotone_bounds(t, signs);
        EXPECT_EQ(t.values, (std::vector<double>{0.0, 1.0, 2.0, 5.0, -1.0}));
    }
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_mask(a, 0, 0, tree_test::mask_of({1}), true);
    a.values = {0.0, 5.0, -1.0};
    DecisionTree masked = tree_from_node_arrays(std::move(a));
    clip_tree_to_monotone_bounds(masked, std::vector<int8_t>{1});
    EXPECT_EQ(masked.values, (std::vector<double>{0.0, 5.0, -1.0}));
}

TEST(MonotoneBounds, LeafLookupsAreClippedOrDroppedAndLeafTermsCleared) {
    DecisionTree t = crossing_tree(0);
    CatLookup free_lookup;
    free_lookup.feature = 2;
    free_lookup.bin_values = {-3.0, 0.5, 9.0};
    free_lookup.default_value = 4.0;
    CatLookup reads_constrained = free_lookup;
    reads_constrained.feature2 = 0;
    t.cat_lookups[3] = free_lookup;
    t.cat_lookups[2] = reads_constrained;
    t.ramp_k = 1;
    t.ramp_slopes = {0.0, 0.0, 0.0, 0.7, 0.0};
    t.ramp_features = {kNoFeature, kNoFeature, kNoFeature, 2, kNoFeature};
    clip_tree_to_monotone_bounds(t, std::vector<int8_t>{1});
    ASSERT_TRUE(t.cat_lookups[3].has_value());
    EXPECT_EQ(t.cat_lookups[3]->bin_values, (std::vector<double>{-3.0, 0.5, 1.5}));
    EXPECT_EQ(t.cat_lookups[3]->default_value, 1.5);
    EXPECT_FALSE(t.cat_lookups[2].has_value());
    EXPECT_EQ(t.ramp_slopes[3], 0.0);
}

TEST(MonotoneBounds, LoweringRestoresTheOrderWithoutRaisingAnyOutput) {
    // Each signed split caps its lower side at its upper side's lowest output; inner values
    // (node 1 holds 1e6 here, as a Newton value no later bound lowered) move into their leaves'
    // range, after which the clip keeps every value.
    struct Case {
        std::vector<int8_t> signs;
        std::vector<double> values;
    };
    for (const Case& c : {Case{{1}, {0.0, 2.0, 2.0, 2.0, -1.0}}, Case{{0, 1}, {0.0, -1.0, 2.0, -1.0, -1.0}},
                          Case{{-1}, {0.0, 5.0, -1.0, 5.0, -1.0}}, Case{{0}, {0.0, 1e6, 2.0, 5.0, -1.0}}}) {
        DecisionTree t = crossing_tree(0);
        t.values[1] = 1e6;
        lower_into_monotone_order(t, c.signs);
        EXPECT_EQ(t.values, c.values) << int(c.signs.back());
        DecisionTree clipped = t;
        clip_tree_to_monotone_bounds(clipped, c.signs);
        EXPECT_EQ(clipped.values, t.values) << int(c.signs.back());
    }
    // A lookup on the lower side is capped entry by entry, its default too.
    DecisionTree t = crossing_tree(0);
    CatLookup lookup;
    lookup.feature = 2;
    lookup.bin_values = {-3.0, 0.5, 9.0};
    lookup.default_value = 4.0;
    t.cat_lookups[4] = lookup;
    lower_into_monotone_order(t, std::vector<int8_t>{1});
    EXPECT_EQ(t.cat_lookups[4]->bin_values, (std::vector<double>{-3.0, 0.5, 2.0}));
    EXPECT_EQ(t.cat_lookups[4]->default_value, 2.0);
    EXPECT_EQ(t.values, (std::vector<double>{0.0, 1.0, 2.0, 2.0, -1.0}));
}

TEST(MonotoneBounds, DampingShrinksSignedStepsAndKeepsTheMeanAndTheFreeSteps) {
    struct Case {
        std::vector<int8_t> signs;
        double factor;
        bool moved;
        std::vector<double> values;
    };
    // Leaf weights 1, 1 (under node 1) and 2 (node 2), leaf 2 at 6: node 1's mean is 2, the root's
    // 4. A signed root at 0.25 moves the left subtree by 0.75 x 2 and the right one by -0.75 x 2;
    // a signed node 1 moves its leaves by -0.75 x 3 and 0.75 x 3 about their mean.
    for (const Case& c : {Case{{1}, 0.25, true, {0.0, 2.5, 4.5, 6.5, 0.5}},
                          Case{{0, -1}, 0.25, true, {0.0, 1.0, 6.0, 2.75, 1.25}},
                          Case{{1}, 1.0, false, {0.0, 1.0, 6.0, 5.0, -1.0}},
                          Case{{0}, 0.25, false, {0.0, 1.0, 6.0, 5.0, -1.0}}}) {
        DecisionTree t = crossing_tree(0);
        t.values[2] = 6.0;
        t.node_h_sum = {4.0, 2.0, 2.0, 1.0, 1.0};
        EXPECT_EQ(damp_signed_steps(t, c.signs, c.factor), c.moved);
        EXPECT_EQ(t.values, c.values) << int(c.signs.back()) << " " << c.factor;
        const double mean = (t.values[3] + t.values[4] + 2.0 * t.values[2]) / 4.0;
        EXPECT_DOUBLE_EQ(mean, 4.0);
    }
}

TEST(MonotoneBounds, ChildBoundsAndTheSignTest) {
    const ValueBounds node{-1.0, 3.0};
    const auto [left, right] = constrained_child_bounds(node, 1, -5.0, 2.0);  // -5 clips to -1: midpoint 0.5
    EXPECT_EQ(left.lower, -1.0);
    EXPECT_EQ(left.upper, 0.5);
    EXPECT_EQ(right.lower, 0.5);
    EXPECT_EQ(right.upper, 3.0);
    EXPECT_TRUE(values_follow_sign(1, 4.0, 5.0, node));   // both clip to 3
    EXPECT_FALSE(values_follow_sign(1, 2.0, 1.0, node));
    EXPECT_TRUE(values_follow_sign(-1, 2.0, 1.0, node));
    EXPECT_TRUE(values_follow_sign(0, 2.0, 1.0, node));
}

TEST(MonotoneBounds, AChildBeyondTheStepLimitCutsNoBounds) {
    const ValueBounds node{-1.0, 3.0};
    const ValueBounds limit{-0.5, 0.5};
    const auto [left, right] = constrained_child_bounds(node, 1, -0.25, 0.25, limit);  // within: the midpoint
    EXPECT_EQ(left.upper, 0.0);
    EXPECT_EQ(right.lower, 0.0);
    for (const auto& [left_value, right_value] : {std::pair{0.2, 2.0}, std::pair{-0.8, 0.1}, std::pair{-2.0, 2.0}}) {
        const auto [l, r] = constrained_child_bounds(node, 1, left_value, right_value, limit);
        EXPECT_EQ(l.lower, node.lower);
        EXPECT_EQ(l.upper, node.upper);
        EXPECT_EQ(r.lower, node.lower);
        EXPECT_EQ(r.upper, node.upper);
    }
    // A refit tree's children 1 and 2 rise, 2 beyond the limit: leaf 5 is not held at 1.5.
    DecisionTree t = crossing_tree(0);
    const std::vector<int8_t> signs{1};
    bound_refit_tree(t, signs, 1.0, {-1.5, 1.5});
    EXPECT_EQ(t.values, (std::vector<double>{0.0, 1.0, 2.0, 5.0, -1.0}));
}

TEST(MonotoneBounds, OverlappingSubtreesCutNearestZeroOnlyHoldLeavesBack) {
    // Under +1 the left subtree (node 1 and its leaves 3, 4) must lie below the right leaf 2. Cut
    // nearest 0, no value moves away from 0 or past it; the children's midpoint moves some.
    struct Case {
        const char* what;
        std::vector<double> values;
        std::vector<double> nearest_zero;
        std::vector<double> midpoint;
    };
    for (const Case& c : {
             // The overlap [2, 5] lies above 0: leaf 5 is held at 2, the right leaf keeps its 2.
             Case{"above 0", {0.0, 1.0, 2.0, 5.0, -1.0}, {0.0, 1.0, 2.0, 2.0, -1.0}, {0.0, 1.0, 2.0, 1.5, -1.0}},
             // The overlap [-2, 5] holds 0: both sides stop there; the midpoint -0.5 turns leaf 5
             // and node 1 below 0.
             Case{"across 0", {0.0, 1.0, -2.0, 5.0, -1.0}, {0.0, 0.0, 0.0, 0.0, -1.0},
                  {0.0, -0.5, -0.5, -0.5, -1.0}},
             // The overlap [-3, -0.5] lies below 0: the right leaf is held at -0.5; the midpoint -2
             // carries leaf -0.5 and node 1 further down.
             Case{"below 0", {0.0, -1.0, -3.0, -0.5, -4.0}, {0.0, -1.0, -0.5, -0.5, -4.0},
                  {0.0, -2.0, -2.0, -2.0, -4.0}}}) {
        SCOPED_TRACE(c.what);
        const std::vector<int8_t> signs{1};
        DecisionTree held = crossing_tree(0);
        held.values = c.values;
        clip_tree_to_monotone_bounds(held, signs, OverlapCut::NearestZero);
        EXPECT_EQ(held.values, c.nearest_zero);
        for (std::size_t node = 0; node < c.values.size(); ++node) {
            EXPECT_LE(std::fabs(held.values[node]), std::fabs(c.values[node])) << node;
            EXPECT_GE(held.values[node] * c.values[node], 0.0) << node;
        }
        DecisionTree cut = crossing_tree(0);
        cut.values = c.values;
        clip_tree_to_monotone_bounds(cut, signs);
        EXPECT_EQ(cut.values, c.midpoint);
    }
}

TEST(MonotoneBounds, ACutNearestZeroReadsTheLeavesLookupEntries) {
    // The values are in order (the left subtree's -1, -1.5 and -3 below the right leaf's 0.5), but
    // leaf 3's lookup holds 0.3: the midpoint cut -0.25 would carry that entry below 0, while the
    // cut nearest 0 sees it and keeps every output.
    DecisionTree t = crossing_tree(0);
    t.values = {0.0, -1.0, 0.5, -1.5, -3.0};
    CatLookup lookup;
    lookup.feature = 2;
    lookup.bin_values = {0.3, -2.0};
    lookup.default_value = -1.5;
    t.cat_lookups[3] = lookup;
    const std::vector<int8_t> signs{1};
    DecisionTree cut = t;
    clip_tree_to_monotone_bounds(t, signs, OverlapCut::NearestZero);
    EXPECT_EQ(t.values, (std::vector<double>{0.0, -1.0, 0.5, -1.5, -3.0}));
    EXPECT_EQ(t.cat_lookups[3]->bin_values, (std::vector<double>{0.3, -2.0}));
    clip_tree_to_monotone_bounds(cut, signs);
    EXPECT_EQ(cut.cat_lookups[3]->bin_values, (std::vector<double>{-0.25, -2.0}));
}

TEST(MonotoneBounds, BoundedSideTermIsTheLossDropOfTheClippedValue) {
    // G = -4, H + lambda = 2: the free value 2 drops the loss by G^2 / (H + lambda) = 8.
    EXPECT_EQ(bounded_side_term(-4.0, 1.5, 0.5, ValueBounds{}), 8.0);
    EXPECT_EQ(bounded_side_term(-4.0, 1.5, 0.5, ValueBounds{-inf, 3.0}), 8.0);
    // Clipped to 1: -(2 G w + (H + lambda) w^2) = 8 - 2 = 6.
    EXPECT_EQ(bounded_side_term(-4.0, 1.5, 0.5, ValueBounds{-inf, 1.0}), 6.0);
    EXPECT_FALSE(bounds_bind(ValueBounds{}));
    EXPECT_TRUE(bounds_bind(ValueBounds{0.0, inf}));
}

}  // namespace
}  // namespace ornavex
