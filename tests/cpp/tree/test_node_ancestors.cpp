/*
 * Checks that ancestor_split_features lists, for each node, the features split on above it, in a
 * flat array with a fixed number of slots per node. The trees are grown through split_numeric,
 * which appends children in pairs, so the tests know every node's id in advance.
 */
#include <gtest/gtest.h>

#include "helpers/failure.h"
#include "tree/node_ancestors.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

constexpr uint32_t none = kNoFeature;

// Root on feature 7, its right child on feature 4, that node's left child on feature 9:
// nodes 0 (7), 1 leaf, 2 (4), 3 (9), 4 leaf, 5 leaf, 6 leaf.
DecisionTree three_levels() {
    NodeArrays a = node_arrays_with_capacity(7);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 7, 0, true);
    tree_test::split_numeric(a, 2, 4, 0, true);
    tree_test::split_numeric(a, 3, 9, 0, true);
    return tree_from_node_arrays(std::move(a));
}

TEST(AncestorSplitFeatures, DepthOneTreeWithThreeSlots) {
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 5, 0, true);
    const DecisionTree t = tree_from_node_arrays(std::move(a));
    // Three nodes with three slots each give nine entries; node n's block starts at 3 * n, and
    // kNoFeature fills the slots past the root.
    EXPECT_EQ(ancestor_split_features(t, 3), (std::vector<uint32_t>{none, none, none, 5, none, none, 5, none, none}));
}

TEST(AncestorSplitFeatures, NearestFirstAndCutAtTheSlotCount) {
    const DecisionTree t = three_levels();
    // Nodes 5 and 6 have ancestors 9, 4 and 7; with two slots the farthest one, the root's 7, is
    // dropped.
    EXPECT_EQ(ancestor_split_features(t, 2), (std::vector<uint32_t>{none, none, 7, none, 7, none, 4, 7, 4, 7, 9, 4,
                                                                     9, 4}));
    EXPECT_EQ(ancestor_split_features(t, 1), (std::vector<uint32_t>{none, 7, 7, 4, 4, 9, 9}));
    EXPECT_TRUE(ancestor_split_features(t, 0).empty());
}

TEST(AncestorSplitFeatures, ChildOutsideTheTreeOrBeforeItsParentFails) {
    DecisionTree outside = three_levels();
    outside.right_children[2] = 40;
    EXPECT_THROW(ancestor_split_features(outside, 2), InternalFailure);
    DecisionTree backwards = three_levels();
    // Node 1 exists but precedes its parent 3, which growth by appending never produces.
    backwards.left_children[3] = 1;
    EXPECT_THROW(ancestor_split_features(backwards, 2), InternalFailure);
}

}  // namespace
}  // namespace ornavex
