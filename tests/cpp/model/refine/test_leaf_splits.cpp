/*
 * Checks how add_leaf_splits grows a finished tree by one level, on a small binned table whose
 * gradient sums can be worked out by hand. Each test routes the rows to the tree's leaves, passes
 * those row lists in with gradients and hessians, then reads the returned split count and the
 * tree's node arrays. The lists are built before the call changes the tree, so they refer to the
 * nodes as they were before any split.
 */
#include "model/refine/leaf_splits.h"

#include <gtest/gtest.h>

#include <vector>

#include "refit_fixtures.h"
#include "tree/predict/routing.h"

namespace ornavex {
namespace {

using tree_test::binned_rows;

// Eight rows of two features: feature 0 codes 0 0 0 0 1 1 1 1, feature 1 codes 0 1 0 1 0 1 0 1.
BinnedData eight_rows() {
    // Value 1.0 gets code 0 and 2.0 gets code 1, so row 5 has codes 1 and 1. Each pair of codes
    // occurs twice, which lets a test's gradients favour one feature and leave the other without
    // gain.
    std::vector<std::vector<double>> rows;
    for (int r = 0; r < 8; ++r) rows.push_back({r < 4 ? 1.0 : 2.0, r % 2 == 0 ? 1.0 : 2.0});
    return binned_rows({{{1.0, 2.0}}, {{1.0, 2.0}}}, rows);
}

// Lists are indexed by node, not by leaf rank: inner nodes keep an empty list, and rows stay in
// ascending order.
std::vector<std::vector<uint32_t>> rows_by_leaf(const DecisionTree& tree, const BinnedData& binned) {
    std::vector<std::vector<uint32_t>> lists(tree.split_features.size());
    for (uint32_t r = 0; r < binned.n_rows; ++r) lists[leaf_index_binned(tree, binned, r)].push_back(r);
    return lists;
}

TEST(AddLeafSplits, SplitsALeafWithDampedChildValuesAndDropsItsLookup) {
    const BinnedData binned = eight_rows();
    DecisionTree tree = refit_test::single_leaf(0.25);
    tree.cat_lookups[0] = CatLookup{.feature = 0, .bin_values = {1.0}, .default_value = 1.0};
    // Feature 0 separates G = -2 (rows 0-3) from G = +2 (rows 4-7), each with H = 4.
    const std::vector<double> g{-0.5, -0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5};
    const std::vector<double> h(8, 1.0);
    const auto lists = rows_by_leaf(tree, binned);
    // Feature 1 would put G = 0 on both sides (-0.5 - 0.5 + 0.5 + 0.5), so only feature 0 offers a
    // gain.
    ASSERT_EQ(add_leaf_splits(tree, binned, g, h, {}, 1.0, 1.0, 10.0, 1.0, lists), 1u);
    ASSERT_EQ(tree.split_features.size(), 3u);
    EXPECT_EQ(tree.split_features[0], 0u);
    EXPECT_EQ(tree.left_children[0], 1u);
    EXPECT_EQ(tree.right_children[0], 2u);
    EXPECT_FALSE(tree.cat_lookups[0].has_value());
    EXPECT_DOUBLE_EQ(tree.values[0], 0.25);
    // The child holds its own step alone: the parent's 0.25 is not added in.
    EXPECT_NEAR(tree.values[1], 2.0 / (0.5 + 4.0 + 1.0), 1e-12);  // 0.3636...
    EXPECT_NEAR(tree.values[2], -2.0 / (0.5 + 4.0 + 1.0), 1e-12);
    EXPECT_DOUBLE_EQ(tree.node_h_sum[0], 8.0);
    EXPECT_EQ(tree.node_count[1], 4u);
    EXPECT_DOUBLE_EQ(tree.node_h_sum[2], 4.0);
}

TEST(AddLeafSplits, TwoLeavesAppendNodesInCandidateOrder) {
    const BinnedData binned = eight_rows();
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 0, 0, true);
    DecisionTree tree = tree_from_node_arrays(std::move(a));
    // Feature 1 separates the rows inside each leaf.
    const std::vector<double> g{-1.0, 1.0, -1.0, 1.0, 2.0, -2.0, 2.0, -2.0};
    // Leaf 1 splits into sums of -2 and +2, leaf 2 into +4 and -4. Leaf 1 still gets nodes 3 and
    // 4, so new nodes follow leaf order and not the size of the gain.
    const std::vector<double> h(8, 1.0);
    ASSERT_EQ(add_leaf_splits(tree, binned, g, h, {}, 1.0, 0.0, 10.0, 1.0, rows_by_leaf(tree, binned)), 2u);
    EXPECT_EQ(tree.left_children[1], 3u);
    EXPECT_EQ(tree.right_children[1], 4u);
    EXPECT_EQ(tree.left_children[2], 5u);
    EXPECT_EQ(tree.right_children[2], 6u);
    EXPECT_EQ(tree.split_features[1], 1u);
    EXPECT_EQ(tree.split_features[2], 1u);
}

TEST(AddLeafSplits, LeavesTooSmallLightOrWithoutGainStay) {
    const BinnedData binned = eight_rows();
    const std::vector<double> h(8, 1.0);
    struct Case {
        std::vector<double> g;
        std::vector<double> h;
        double min_hessian;
    };
    const std::vector<Case> cases{
        {std::vector<double>(8, 1.0), h, 0.0},                                   // no gain: every row alike
        {{-0.5, -0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5}, h, 9.0},                   // H below the minimum
        {{-0.5, -0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5}, std::vector<double>(8, 1e-12), 0.0},  // below 1e-10
    };
    for (const Case& c : cases) {
        DecisionTree tree = refit_test::single_leaf(0.0);
        EXPECT_EQ(add_leaf_splits(tree, binned, c.g, c.h, {}, 1.0, c.min_hessian, 10.0, 1.0, rows_by_leaf(tree, binned)),
                  0u);
        EXPECT_EQ(tree.split_features.size(), 1u);
    }
    DecisionTree tree = refit_test::single_leaf(0.0);
    // These gradients and hessians split well over all eight rows and the minimum hessian is 0, so
    // the single row is what rules a split out.
    const std::vector<std::vector<uint32_t>> one_row{{3}};
    EXPECT_EQ(add_leaf_splits(tree, binned, cases[1].g, h, {}, 1.0, 0.0, 10.0, 1.0, one_row), 0u);
}

}  // namespace
}  // namespace ornavex
