#include "tree/build/untaken_routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tree/algorithms/histograms.h"
#include "tree/build/depthwise_grower.h"
#include "tree/build/leafwise_grower.h"
#include "tree/predict/routing.h"
#include "tree/decision_tree.h"
#include "tree/node_ops.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

constexpr uint16_t M = kMissingBin;

// A matrix of hand-written code columns: `levels` > 0 makes a categorical feature of that many
// levels (codes 0 .. levels, the last the other bin), else a numeric one of four bins.
BinnedData matrix(const std::vector<std::vector<uint16_t>>& columns, const std::vector<uint16_t>& levels) {
    BinnedData b;
    b.n_rows = columns.front().size();
    b.n_features = columns.size();
    b.n_raw_features = columns.size();
    for (std::size_t f = 0; f < columns.size(); ++f) {
        const bool categorical = levels[f] > 0;
        b.bin_edges.push_back(std::vector<double>(categorical ? levels[f] : 4, 0.0));
        for (std::size_t e = 0; e < b.bin_edges.back().size(); ++e) b.bin_edges.back()[e] = static_cast<double>(e);
        b.is_categorical.push_back(categorical);
        b.feature_has_missing.push_back(1);
        b.bin_indices.insert(b.bin_indices.end(), columns[f].begin(), columns[f].end());
    }
    return b;
}

std::vector<uint32_t> every_row(const BinnedData& b) {
    std::vector<uint32_t> rows(b.n_rows);
    for (uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
    return rows;
}

SplitCandidate threshold(uint16_t bin, bool missing_left) {
    SplitCandidate c;
    c.feature = 0;
    c.split_bin = bin;
    c.missing_goes_left = missing_left;
    return c;
}

SplitCandidate subset(uint64_t feature, std::vector<uint64_t> mask, bool missing_left) {
    SplitCandidate c;
    c.feature = feature;
    c.is_cat_split = true;
    c.cat_left_mask = std::move(mask);
    c.missing_goes_left = missing_left;
    return c;
}

bool pinned_missing_left(SplitCandidate c, const BinnedData& b, const std::vector<double>& hess) {
    pin_untaken_routes(c, b, single_output_weights(hess), every_row(b));
    return c.missing_goes_left;
}

// The missing rule of a threshold: weighted missing rows keep it, otherwise it points to the
// heavier side (left on a tie), rows of weight 0 counting for nothing.
TEST(UntakenRoutes, MissingRuleOfAThreshold) {
    const BinnedData b = matrix({{0, 0, 1, 2, 3, 3, M}}, {0});
    struct Case {
        std::string name;
        std::vector<double> hess;
        bool missing_left;
        bool expected;
    };
    const std::vector<Case> cases{
        {"right heavier, no missing row", {1, 1, 1, 2, 1, 1, 0}, true, false},
        {"left heavier by hessian", {5, 1, 1, 1, 1, 1, 0}, false, true},
        {"tie goes left", {1, 1, 2, 2, 1, 1, 0}, false, true},
        {"a weighted missing row keeps the rule", {1, 1, 1, 1, 1, 1, 0.5}, true, true},
        {"a weighted missing row keeps the right rule", {5, 1, 1, 1, 1, 1, 0.5}, false, false},
        {"no weight anywhere leaves it", {0, 0, 0, 0, 0, 0, 0}, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pinned_missing_left(threshold(1, c.missing_left), b, c.hess), c.expected) << c.name;
    }
}

// Rows outside the node's list pin nothing, whatever their weight.
TEST(UntakenRoutes, OnlyTheNodesRowsPin) {
    const BinnedData b = matrix({{0, 3, 3, M}}, {0});
    SplitCandidate c = threshold(1, true);
    const std::vector<double> hess{1, 1, 1, 9};
    pin_untaken_routes(c, b, single_output_weights(hess), std::vector<uint32_t>{0, 1, 2});
    EXPECT_FALSE(c.missing_goes_left);
}

// A categorical subset: levels the weighted rows held keep their side; every other bin (levels
// never seen at the node, the other bin, bins beyond the mask's words) and the missing rule go
// to the heavier side.
TEST(UntakenRoutes, CategoryBinsTheNodeDidNotHold) {
    // 70 levels, so the mask needs two words to cover the feature's 71 bins.
    const BinnedData b = matrix({{0, 0, 0, 1, 2, 5, 66}}, {70});
    const std::vector<double> left_heavy{2, 1, 1, 1, 1, 0, 1};
    SplitCandidate c = subset(0, {uint64_t{1}}, false);  // level 0 left
    pin_untaken_routes(c, b, single_output_weights(left_heavy), every_row(b));
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(slot_bin_count(b, 0), 71u);
    for (uint64_t bin = 0; bin < 71; ++bin) {
        const bool held_right = bin == 1 || bin == 2 || bin == 66;
        EXPECT_EQ(mask_sends_left(c.cat_left_mask, bin), !held_right) << "bin " << bin;
    }

    const std::vector<double> right_heavy{1, 1, 1, 4, 1, 0, 1};
    SplitCandidate d = subset(0, {uint64_t{1} | (uint64_t{1} << 7), uint64_t{1} << 3}, true);  // 0, 7, 67 left
    pin_untaken_routes(d, b, single_output_weights(right_heavy), every_row(b));
    EXPECT_FALSE(d.missing_goes_left);
    for (uint64_t bin = 0; bin < 80; ++bin) EXPECT_EQ(mask_sends_left(d.cat_left_mask, bin), bin == 0) << "bin " << bin;
}

// An interval of a numeric feature keeps its bins: only its missing rule is pinned.
TEST(UntakenRoutes, IntervalKeepsItsBins) {
    const BinnedData b = matrix({{1, 1, 1, 3}}, {0});
    SplitCandidate c = subset(0, {uint64_t{0b0110}}, false);
    pin_untaken_routes(c, b, single_output_weights(std::vector<double>{1, 1, 1, 1}), every_row(b));
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(c.cat_left_mask, std::vector<uint64_t>{0b0110});
}

// A categorical pair: cells no weighted row held go to the heavier side, as do rows the cells
// cannot place when none of them carried weight.
TEST(UntakenRoutes, PairCellsTheNodeDidNotHold) {
    const BinnedData b = matrix({{0, 0, 1, 1, 1, M}, {0, 1, 0, 0, 0, 1}}, {2, 2});
    SplitCandidate c;
    c.feature = 0;
    c.is_cat_pair_split = true;
    c.cat_pair_feat2 = 1;
    c.cat_pair_k_buckets = 2;
    c.cat_pair_bucket_map_a = {0, 1, 1};
    c.cat_pair_bucket_map_b = {0, 1, 1};
    c.cat_pair_cell_mask = 0b0001;  // cell (0, 0) left; rows hold cells 0, 1 and 2
    c.missing_goes_left = true;
    const std::vector<double> hess{1, 1, 1, 1, 1, 0};
    pin_untaken_routes(c, b, single_output_weights(hess), every_row(b));
    EXPECT_EQ(c.cat_pair_cell_mask, uint64_t{0b0001});  // cell 3 goes right with the heavier side
    EXPECT_FALSE(c.missing_goes_left);
}

// An oblique split's missing rule, over rows of several outputs: a row's weight is its
// hessian summed over them.
TEST(UntakenRoutes, ObliqueMissingRuleOverOutputs) {
    const BinnedData b = matrix({{0, 0, 3, 3}, {0, M, 3, 3}}, {0, 0});
    SplitCandidate c;
    c.feature = 0;
    c.is_oblique_split = true;
    c.oblique_features = {0, 1};
    c.oblique_weights = {1.0f, 1.0f};
    c.oblique_threshold = 1.0f;
    c.missing_goes_left = false;
    // Output-major: row 1 (missing) has no weight in either output; rows 0 left, 2 and 3 right,
    // and row 0 outweighs them only in the sum over the outputs.
    const std::vector<double> hess{1, 0, 1, 1, 2, 0, 0.25, 0.25};
    pin_untaken_routes(c, b, RowWeights{hess, 4, 2}, every_row(b));
    EXPECT_TRUE(c.missing_goes_left);
}

// A grower's leaf cache (what training margins take) agrees with a walk of the stored tree
// (what prediction takes) on every row of the tree, rows of weight 0 with missing values and
// levels no weighted row held included; and every split's missing rule points to the heavier
// child wherever no weighted row was missing.
TEST(UntakenRoutes, GrowersRouteAsTheStoredTreeDoes) {
    const BinnedData b = split_test::random_binned(
        600, {{8, false, 0.0}, {12, true, 0.0}, {8, false, 0.0}}, 5);
    BinnedData with_nan = b;
    split_test::GradHess gh = split_test::random_grad_hess(600, 6);
    for (uint32_t r = 0; r < 600; r += 5) {
        gh.hess[r] = 0.0;  // weight 0: a missing value in feature 0 and rare level 11 of feature 1
        with_nan.bin_indices[r] = kMissingBin;
        with_nan.bin_indices[600 + r] = r % 2 == 0 ? 11 : with_nan.bin_indices[600 + r];
    }
    with_nan.feature_has_missing[0] = 1;
    const std::vector<uint32_t> rows = split_test::all_rows(600);
    const std::vector<uint8_t> mask(3, 1);
    for (const GrowthPolicy policy : {GrowthPolicy::Depthwise, GrowthPolicy::Leafwise}) {
        TreeBuildParams p;
        p.settings.policy = policy;
        p.settings.lambda_reg = 1.0;
        p.settings.min_child_weight = 1.0;
        p.settings.max_depth = 5;
        p.settings.max_leaves = 24;
        p.gradients = gh.grad;
        p.hessians = gh.hess;
        p.rows = rows;
        p.feature_mask = mask;
        p.seed = 3;
        std::vector<uint32_t> cache;
        const DecisionTree tree = policy == GrowthPolicy::Depthwise ? grow_depthwise(with_nan, p, &cache)
                                                                    : grow_leafwise(with_nan, p, &cache);
        ASSERT_GT(tree.split_features.size(), 3u);
        for (const uint32_t r : rows) ASSERT_EQ(cache[r], leaf_index_binned(tree, with_nan, r)) << "row " << r;
        for (uint32_t node = 0; node < tree.split_features.size(); ++node) {
            if (tree.split_features[node] == kLeafFeature) continue;
            const bool heavier_left = tree.node_h_sum[tree.left_children[node]] >= tree.node_h_sum[tree.right_children[node]];
            EXPECT_EQ(bool(tree.missing_goes_left[node]), heavier_left) << "node " << node;
        }
    }
}

}  // namespace
}  // namespace ornavex
