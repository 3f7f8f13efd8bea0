#include "tree/predict/soft_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tree/predict/raw_routing.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

const std::vector<TestFeature> kFeatures = {{{1, 2, 3, 4}}, {{3, 7, 9}, true}};
const BinnedData kBinned = binned_rows(kFeatures, {});

// Root f0 <= 2.0 with leaves 1.0 (left) and 3.0 (right); the right leaf has a ramp on f0.
DecisionTree one_split(double right_slope = 0.0) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 1, true);
    set_value(a, 0, 10.0);
    set_value(a, 1, 1.0);
    set_value(a, 2, 3.0);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.ramp_features = {kNoFeature, kNoFeature, 0};
    t.ramp_slopes = {0.0, 0.0, right_slope};
    return t;
}

TEST(TreeSoftEval, NumericNodesShareTheWeightLogistically) {
    const DecisionTree t = one_split();
    EXPECT_EQ(predict_soft_raw(t, kBinned, std::vector<double>{2.0, 0}, {}, 1.0), 0.5 * 1.0 + 0.5 * 3.0);
    // v - e = 1 over width 2 times bandwidth 0.5: p = 1 / (1 + e).
    const double p = 1 / (1 + std::exp(1.0));
    const double expected = p * 1.0 + (1 - p) * 3.0;
    EXPECT_NEAR(predict_soft_raw(t, kBinned, std::vector<double>{3.0, 0}, std::vector<double>{2.0}, 0.5), expected,
                1e-15);
    // Widths that are missing or not positive count as 1: then p = 1 / (1 + e^2).
    const double p1 = 1 / (1 + std::exp(2.0));
    for (const std::vector<double>& widths : {std::vector<double>{}, {0.0}, {-3.0}, {nan}}) {
        EXPECT_NEAR(predict_soft_raw(t, kBinned, std::vector<double>{3.0, 0}, widths, 0.5),
                    p1 * 1.0 + (1 - p1) * 3.0, 1e-15);
    }
    // A small bandwidth far from the edge routes hard.
    EXPECT_EQ(predict_soft_raw(t, kBinned, std::vector<double>{4.0, 0}, {}, 1e-3), 3.0);
    EXPECT_EQ(predict_soft_raw(t, kBinned, std::vector<double>{0.0, 0}, {}, 1e-3), 1.0);
}

TEST(TreeSoftEval, MissingValuesAndSplitsBeyondTheEdgesRouteWholeWeight) {
    DecisionTree t = one_split(0.5);
    t.missing_goes_left[0] = false;
    // Ramp of the right leaf on a missing value adds nothing.
    EXPECT_EQ(predict_soft_raw(t, kBinned, std::vector<double>{nan, 0}, {}, 1.0), 3.0);
    t.split_bins[0] = 4;  // not below the number of edges: all weight left
    EXPECT_EQ(predict_soft_raw(t, kBinned, std::vector<double>{100.0, 0}, {}, 1.0), 1.0);
    t.split_bins[0] = 1;
    t.missing_goes_left[0] = true;
    // Far right with a ramp: code of 9.0 is 3, so 3.0 + 3 * 0.5.
    EXPECT_EQ(predict_soft_raw(t, kBinned, std::vector<double>{9.0, 0}, {}, 1e-3), 4.5);
}

// one_split(0.5) whose right leaf has a pair term on f0 x f0 with slope `slope`.
DecisionTree right_pair(double slope) {
    DecisionTree t = one_split(0.5);
    t.leaf_pair_features = {kNoFeature, kNoFeature, kNoFeature, kNoFeature, 0, 0};
    t.leaf_pair_slopes = {0, 0, slope};
    return t;
}

// `t` with a lookup on f1's levels at node `node`.
DecisionTree with_lookup(DecisionTree t, uint32_t node) {
    CatLookup lookup;
    lookup.feature = 1;
    lookup.bin_values = {100, 200, 300};
    t.cat_lookups[node] = lookup;
    return t;
}

// A row far from the threshold reaches one leaf: soft routing gives that leaf's hard output,
// its lookup or its value with ramp and pair terms.
TEST(TreeSoftEval, LeavesContributeWhatHardRoutingGives) {
    const DecisionTree paired = right_pair(7.0);
    const DecisionTree looked_up = with_lookup(paired, 2);
    const std::vector<double> row{9.0, 3};
    for (const DecisionTree* t : {&paired, &looked_up}) {
        const double hard = predict_raw(*t, 0, kBinned, row);
        EXPECT_NE(hard, 4.5);
        EXPECT_EQ(predict_soft_raw(*t, kBinned, row, {}, 1e-3), hard);
    }
}

// The rule of values and ramps and the rule of every leaf term part on a leaf's lookup, pair or
// quadratic term: exactly the trees where the two evaluators can disagree.
TEST(TreeSoftEval, RulesDifferOnLeavesWithTermsBeyondRamps) {
    const std::vector<double> row{9.0, 3};
    const auto agree = [&](const DecisionTree& t) {
        return predict_soft_raw(t, kBinned, row, {}, 1e-3) ==
               predict_soft_raw(t, kBinned, row, {}, 1e-3, SoftLeafRule::ValuesAndRamps);
    };
    const DecisionTree ramps = one_split(0.5);
    const DecisionTree paired = right_pair(7.0);
    const DecisionTree flat_pair = right_pair(0.0);
    const DecisionTree quadratic = [&] {
        DecisionTree t = ramps;
        t.quad_pairs = {{0, 0}};
        t.quad_n_interactions = 1;
        t.quad_slopes = {0, 0, 2.0};
        return t;
    }();
    const DecisionTree looked_up = with_lookup(ramps, 2);
    const DecisionTree inner_lookup = with_lookup(ramps, 0);  // an internal node's lookup plays no part
    for (const DecisionTree* t : {&ramps, &flat_pair, &inner_lookup}) {
        EXPECT_FALSE(soft_rules_differ(*t));
        EXPECT_TRUE(agree(*t));
    }
    for (const DecisionTree* t : {&paired, &quadratic, &looked_up}) {
        EXPECT_TRUE(soft_rules_differ(*t));
        EXPECT_FALSE(agree(*t));
    }
}

// Node 0 masks f1 level 3 left; leaves 1.0 and 3.0 with row counts cl and cr.
DecisionTree category_split(uint32_t cl, uint32_t cr) {
    NodeArrays a;
    push_leaf_node(a);
    split_mask(a, 0, 1, mask_of({0}), true);
    set_value(a, 0, 10.0);
    set_value(a, 1, 1.0);
    set_value(a, 2, 3.0);
    a.node_count = {cl + cr, cl, cr};
    return tree_from_node_arrays(std::move(a));
}

TEST(TreeSoftEval, UnseenCategoriesBlendAndTinySharesAreDropped) {
    const std::vector<double> unseen = {0, 5};
    EXPECT_EQ(predict_soft_raw(category_split(30, 10), kBinned, unseen, {}, 1.0), 0.75 * 1.0 + 0.25 * 3.0);
    EXPECT_EQ(predict_soft_raw(category_split(0, 0), kBinned, unseen, {}, 1.0), 10.0);
    // A share of exactly 1e-4 is not above the cut and is lost.
    EXPECT_EQ(predict_soft_raw(category_split(9999, 1), kBinned, unseen, {}, 1.0), 0.9999 * 1.0);
    EXPECT_EQ(predict_soft_raw(category_split(30, 10), kBinned, std::vector<double>{0, 3}, {}, 1.0), 1.0);
}

// A left spine of 200 numeric nodes, each keeping 99% of its weight on the left, with leaves of
// value 1 on the right. The pending right parts fill the 127 slots, after which the left part is
// lost: the 127 right leaves reached hold 1 - p^127 of the weight.
TEST(TreeSoftEval, PendingPartsBeyondTheStackAreLost) {
    NodeArrays a;
    push_leaf_node(a);
    uint32_t spine = 0;
    for (int k = 0; k < 200; ++k) {
        const ChildPair c = split_numeric(a, spine, 0, 0, true);
        set_value(a, c.right, 1.0);
        set_value(a, c.left, 1.0);
        spine = c.left;
    }
    const DecisionTree t = tree_from_node_arrays(std::move(a));
    const double z = std::log(1 / 0.99 - 1);  // p = 1 / (1 + e^z) = 0.99 at v = 1 + z
    const double p = 1 / (1 + std::exp(z));
    const double total = predict_soft_raw(t, kBinned, std::vector<double>{1 + z, 0}, {}, 1.0);
    EXPECT_NEAR(total, 1 - std::pow(p, 127), 1e-12);
}

// ---- Shrunk evaluation ----------------------------------------------------------------

// 0: f0 <= 2 -> 1, 2 (h 10); 1: f0 <= 1 -> 3, 4 (h 4); leaves 3 = 1.0, 4 = 2.0, 2 = 3.0.
DecisionTree two_levels() {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 1, true);
    split_numeric(a, 1, 0, 0, true);
    a.values = {10.0, 20.0, 3.0, 1.0, 2.0};
    a.node_h_sum = {10.0, 4.0, 6.0, 1.0, 3.0};
    return tree_from_node_arrays(std::move(a));
}

TEST(TreeShrunkEval, DeeperNodesWithLessHessianMassHaveLessSay) {
    const DecisionTree t = two_levels();
    const std::vector<double> row = {1.5, 0};  // reaches leaf 4
    const double w1 = 4.0 / (2.0 * 1.0 + 4.0);
    const double w0 = 10.0 / (1.0 * 1.0 + 10.0);
    const double node1 = (1 - w1) * 20.0 + 2.0 * w1;
    EXPECT_EQ(predict_raw_shrunk(t, 0, kBinned, row, 0, 1.0), (1 - w0) * 10.0 + node1 * w0);
    EXPECT_EQ(predict_raw_shrunk(t, 0, kBinned, row, 0, 0.0), 2.0);
    EXPECT_EQ(predict_raw_shrunk(t, 1, kBinned, row, 1, 1.0), node1);
    // From depth 25 the factor stays 2^20.
    const double w_deep = 4.0 / (1048576.0 * 0.5 + 4.0);
    EXPECT_EQ(predict_raw_shrunk(t, 1, kBinned, row, 25, 0.5), (1 - w_deep) * 20.0 + 2.0 * w_deep);
}

TEST(TreeShrunkEval, ZeroHessianMassKeepsTheNodeValueUnlessStrengthIsZero) {
    DecisionTree t = two_levels();
    t.node_h_sum = {0.0};  // the rest read as 0
    const std::vector<double> row = {1.5, 0};
    EXPECT_EQ(predict_raw_shrunk(t, 0, kBinned, row, 0, 2.0), 10.0);
    EXPECT_EQ(predict_raw_shrunk(t, 0, kBinned, row, 0, 0.0), 2.0);
}

TEST(TreeShrunkEval, BlendsShrinkTheMixOfBothChildren) {
    DecisionTree t = category_split(30, 10);
    t.node_h_sum = {4.0, 1.0, 1.0};
    const double w = 4.0 / (1.0 * 2.0 + 4.0);
    const double mix = 0.25 * 3.0 + 0.75 * 1.0;
    EXPECT_EQ(predict_raw_shrunk(t, 0, kBinned, std::vector<double>{0, 5}, 0, 2.0), (1 - w) * 10.0 + mix * w);
    // Children without counts or hessian mass: the node's own value, unshrunk.
    DecisionTree empty = category_split(0, 0);
    empty.node_h_sum = {4.0, 0.0, 0.0};
    EXPECT_EQ(predict_raw_shrunk(empty, 0, kBinned, std::vector<double>{0, 5}, 0, 2.0), 10.0);
}

}  // namespace
}  // namespace ornavex
