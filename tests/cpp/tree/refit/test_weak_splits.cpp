#include "tree/refit/weak_splits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "refit_fixtures.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {
namespace {

using namespace refit_test;

// A stump with leaves of value 1.0 (H 3, 4 rows) and 2.0 (H 1, 2 rows), with a lookup and
// linear slots on the root.
DecisionTree stump() {
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 0, 1, true);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.values = {0.0, 1.0, 2.0};
    t.node_h_sum = {4.0, 3.0, 1.0};
    t.node_count = {6, 4, 2};
    t.cat_lookups[0] = CatLookup{.feature = 0, .bin_values = {1.0}};
    t.ramp_k = 2;
    t.ramp_slopes = {5, 5, 0, 0, 0};  // node 2's block is cut at the end
    t.leaf_pair_slopes = {7};
    return t;
}

TEST(WeakSplits, WaldTestAgainstTheThreshold) {
    // lambda 1: W = 1/4 + 1/2 = 0.75 and S = 1 / 0.75 = 4/3.
    DecisionTree kept = stump();
    EXPECT_FALSE(collapse_weak_splits(kept, 0, 1.0, 0.75));
    EXPECT_EQ(kept.split_features[0], 0u);
    EXPECT_EQ(kept.values, stump().values);

    DecisionTree merged = stump();
    EXPECT_TRUE(collapse_weak_splits(merged, 0, 1.0, 1.75));
    EXPECT_EQ(merged.split_features[0], kLeafFeature);
    EXPECT_EQ(merged.values[0], 1.25);
    EXPECT_EQ(merged.node_h_sum[0], 4.0);
    EXPECT_EQ(merged.node_count[0], 6u);
    EXPECT_EQ(merged.left_children[0], 0u);
    EXPECT_EQ(merged.right_children[0], 0u);
    EXPECT_FALSE(merged.cat_lookups[0].has_value());
    EXPECT_EQ(merged.ramp_slopes, std::vector<double>({0, 0, 0, 0, 0}));
    EXPECT_EQ(merged.leaf_pair_slopes, std::vector<double>({0}));
    EXPECT_EQ(merged.values[1], 1.0);  // the children stay, unreachable

    // What blocks a merge: a child without positive (or with NaN) hessian mass, a value that is
    // not finite, a child outside the tree, a child whose output is a lookup or carries terms.
    const std::vector<void (*)(DecisionTree&)> blockers = {
        [](DecisionTree& t) { t.node_h_sum[2] = 0.0; },
        [](DecisionTree& t) { t.node_h_sum[1] = -1.0; },
        [](DecisionTree& t) { t.node_h_sum[1] = std::numeric_limits<double>::quiet_NaN(); },
        [](DecisionTree& t) { t.node_h_sum.resize(2); },
        [](DecisionTree& t) { t.values[2] = std::numeric_limits<double>::infinity(); },
        [](DecisionTree& t) { t.right_children[0] = 7; },
        [](DecisionTree& t) { t.cat_lookups[2] = CatLookup{.feature = 0, .bin_values = {1.0}}; },
        [](DecisionTree& t) { t.ramp_slopes[3] = 0.5; },
        [](DecisionTree& t) { t.ramp_slopes[4] = 0.5; },
    };
    for (std::size_t i = 0; i < blockers.size(); ++i) {
        DecisionTree t = stump();
        blockers[i](t);
        EXPECT_FALSE(collapse_weak_splits(t, 0, 1.0, 4.0)) << i;
        EXPECT_EQ(t.split_features[0], 0u) << i;
    }

    // Equal values always merge; a leaf or a node outside the tree is a single leaf already.
    DecisionTree equal = stump();
    equal.values[2] = 1.0;
    EXPECT_TRUE(collapse_weak_splits(equal, 0, 1e-12, 0.0));
    DecisionTree leaf = single_leaf(1.0);
    EXPECT_TRUE(collapse_weak_splits(leaf, 0, 1.0, 0.75));
    EXPECT_TRUE(collapse_weak_splits(leaf, 5, 1.0, 0.75));
}

// A chain: node 2k splits into leaf 2k + 1 and node 2k + 2; the last node is a leaf. All
// values equal, so every split folds, bottom first, in one walk.
DecisionTree chain(std::size_t levels) {
    DecisionTree t;
    const std::size_t n = 2 * levels + 1;
    t.split_features.assign(n, kLeafFeature);
    t.split_bins.assign(n, 0);
    t.values.assign(n, 0.5);
    t.left_children.assign(n, 0);
    t.right_children.assign(n, 0);
    t.missing_goes_left.assign(n, true);
    t.is_oblique_split.assign(n, false);
    t.is_cat_split.assign(n, false);
    t.cat_lookups.assign(n, std::nullopt);
    t.node_h_sum.assign(n, 1.0);
    t.node_count.assign(n, 1);
    for (std::size_t k = 0; k < levels; ++k) {
        t.split_features[2 * k] = 0;
        t.left_children[2 * k] = static_cast<uint32_t>(2 * k + 1);
        t.right_children[2 * k] = static_cast<uint32_t>(2 * k + 2);
    }
    return t;
}

TEST(WeakSplits, AChainFoldsUpInOneWalk) {
    DecisionTree t = chain(4);
    t.values[7] = 0.9;  // the deepest pair differs a little: S = 0.16 / 1 within 0.75
    EXPECT_TRUE(collapse_weak_splits(t, 0, 1.0, 0.75));
    EXPECT_EQ(t.split_features[0], kLeafFeature);
    EXPECT_EQ(t.node_count[0], 5u);
    EXPECT_DOUBLE_EQ(t.node_h_sum[0], 5.0);

    // A split that stays stops the fold at its parent.
    DecisionTree partial = chain(4);
    partial.values[7] = 9.0;
    EXPECT_FALSE(collapse_weak_splits(partial, 0, 1.0, 0.75));
    EXPECT_EQ(partial.split_features[6], 0u);
    EXPECT_EQ(partial.split_features[4], 0u);
    EXPECT_EQ(partial.split_features[0], 0u);

    // Links that lead back up stop the walk instead of running on.
    DecisionTree cycle = chain(2);
    cycle.right_children[2] = 0;
    cycle.split_features[2] = 0;
    cycle.left_children[2] = 1;
    EXPECT_THROW(collapse_weak_splits(cycle, 0, 1.0, 0.75), InternalFailure);
}

TEST(WeakSplits, AVeryDeepChainCollapsesAndShrinksWithoutRecursion) {
    DecisionTree deep = chain(100000);
    shrink_toward_parent(deep, 0, deep.values[0], 2.0);
    EXPECT_EQ(deep.values[200000], 0.5);
    EXPECT_TRUE(collapse_weak_splits(deep, 0, 1.0, 0.75));
    EXPECT_EQ(deep.split_features[0], kLeafFeature);
    EXPECT_EQ(deep.node_count[0], 100001u);
}

}  // namespace
}  // namespace ornavex
