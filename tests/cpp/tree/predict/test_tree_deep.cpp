// A tree tens of thousands of levels deep through every walk that keeps its own stack or bounds
// its steps by the node count: none may recurse, overflow or give up early.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/model_structure.h"
#include "tree/predict/raw_routing.h"
#include "tree/predict/routing.h"
#include "tree/predict/soft_eval.h"
#include "tree/predict/tree_adders.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

constexpr uint32_t kDepth = 30000;

// Feature 0 holds the levels 0, 1 and 2. Spine node k sends level 1 to a leaf of value k + 1
// (weight 1 of 4 when a category is unseen) and everything else further down (weight 3 of 4);
// the deepest node is a leaf of value -1.
struct Spine {
    DecisionTree tree;
    uint32_t deepest = 0;
};

Spine spine_tree() {
    NodeArrays a;
    push_leaf_node(a);
    std::vector<uint32_t> lefts;
    uint32_t spine = 0;
    for (uint32_t k = 0; k < kDepth; ++k) {
        const ChildPair c = split_mask(a, spine, 0, mask_of({1}), false);
        set_value(a, c.left, k + 1.0);
        set_value(a, c.right, -1.0);
        lefts.push_back(c.left);
        spine = c.right;
    }
    Spine out{tree_from_node_arrays(std::move(a)), spine};
    out.tree.node_count.assign(out.tree.split_features.size(), 3);
    for (uint32_t left : lefts) out.tree.node_count[left] = 1;
    out.tree.node_h_sum.assign(out.tree.split_features.size(), 1.0);
    return out;
}

// The unseen category's output, blended from the bottom up.
double blended_spine_output() {
    double v = -1.0;
    for (uint32_t k = kDepth; k-- > 0;) v = 0.75 * v + 0.25 * (k + 1.0);
    return v;
}

TEST(TreeDeep, EveryWalkReachesTheBottomOfAThirtyThousandLevelSpine) {
    const Spine s = spine_tree();
    const std::vector<std::vector<double>> rows = {{1.0}, {2.0}, {nan}, {5.0}};
    const BinnedData b = binned_rows({{{0.0, 1.0, 2.0}, true}}, rows);
    const std::vector<double> expected = {1.0, -1.0, -1.0, blended_spine_output()};
    const std::vector<uint32_t> leaves = {1, s.deepest, s.deepest};

    for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_DOUBLE_EQ(predict_raw(s.tree, 0, b, rows[r]), expected[r]) << r;
        EXPECT_DOUBLE_EQ(predict_raw_shrunk(s.tree, 0, b, rows[r], 0, 0.0), expected[r]) << r;
        EXPECT_TRUE(std::isfinite(predict_raw_shrunk(s.tree, 0, b, rows[r], 0, 1.0))) << r;
        EXPECT_TRUE(std::isfinite(predict_soft_raw(s.tree, b, rows[r], {}, 1.0))) << r;
    }
    // Coded rows: the unseen category is coded missing and goes down the spine.
    for (std::size_t r = 0; r < leaves.size(); ++r) {
        EXPECT_EQ(leaf_index_raw(s.tree, b, rows[r]), leaves[r]) << r;
        EXPECT_EQ(leaf_index_binned(s.tree, b, r), leaves[r]) << r;
    }
    const std::vector<uint16_t> row_major = row_major_codes(b);
    std::vector<double> added(rows.size(), 0.0);
    add_tree_output(s.tree, b, added, 1.0);
    std::vector<uint32_t> walked(rows.size());
    leaf_indices_binned_rows(s.tree, plan_leaf_walk(s.tree, b.bin_indices, b.n_rows), b.bin_indices, b.n_rows, 0,
                             walked);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double coded = r == 3 ? -1.0 : expected[r];
        EXPECT_DOUBLE_EQ(predict_bins(s.tree, b.bin_indices, b.n_rows, r, {}), coded) << r;
        EXPECT_DOUBLE_EQ(predict_row_major(s.tree, row_major, 1, r), coded) << r;
        EXPECT_DOUBLE_EQ(added[r], coded) << r;
        EXPECT_EQ(walked[r], r == 0 ? 1u : s.deepest) << r;
    }
}

TEST(TreeDeep, TheStructuralCheckWalksTheWholeSpine) {
    OrnavexModel model;
    model.trees.push_back(spine_tree().tree);
    model.binned = binned_rows({{{0.0, 1.0, 2.0}, true}}, {});
    EXPECT_FALSE(structural_fault(model).has_value());
    model.trees[0].right_children[kDepth] = 0;  // a cycle deep down
    EXPECT_TRUE(structural_fault(model).has_value());
}

}  // namespace
}  // namespace ornavex
