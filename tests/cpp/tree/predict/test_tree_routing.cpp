#include "tree/predict/routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "tree/predict/cat_pair.h"
#include "tree/predict/raw_routing.h"
#include "tree/predict/soft_eval.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

// 0, 1, 4: numeric; 2, 3: categorical; 5: numeric with hashed lookup codes.
const std::vector<TestFeature> kFeatures = {
    {{1, 2, 3, 4}},
    {{10, 20, 30}},
    {{3, 7, 9}, true},
    {{0, 1, 2, 5}, true},
    {{0.5, 1.5, 2.5, 3.5, 4.5, 5.5}},
    {{0, 100}, false, true},
};

CatLookup category_lookup_f2() {
    CatLookup c;
    c.feature = 2;
    c.bin_values = {1.5, 2.5, 3.5};
    c.default_value = -1.0;
    return c;
}

// Coarse buckets of 128 per feature halve the codes: cell = (b0 / 2) * 2 + b1 / 2.
CatLookup coarse_lookup_f0_f1() {
    CatLookup c;
    c.feature = 0;
    c.feature2 = 1;
    c.is_numeric = true;
    c.n_coarse_bins = 128;
    c.pair_stride = 2;
    c.bin_values = {10, 11, 12, 13};
    c.default_value = 9.0;
    return c;
}

// One node of every kind that codes and raw rows route alike:
//   0 numeric f0 <= bin 1 (missing right)      -> 1, 2
//   1 categorical mask f2 {3, 9} (missing left) -> 3, 4
//   2 interval mask f4 bins {2, 3} (missing right) -> 5, 6
//   3 oblique b0 + 0.5 b1 <= 1.5 (missing right) -> 7, 8
//   4 categorical pair f2 x f3, cells 0 and 3 left (missing left) -> 9, 10
//   5 numeric f1 <= bin 0 (missing left)        -> 11, 12
//   leaves: 6 lookup on f2, 7 ramp on f4, 8 coarse lookup, 9 plain, 10 pair term, 11 quadratic
//   term, 12 plain.
DecisionTree every_kind_tree() {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 1, false);
    split_mask(a, 1, 2, mask_of({0, 2}), true);
    split_mask(a, 2, 4, mask_of({2, 3}), false);
    split_oblique(a, 3, 0, 1.0f, 1, 0.5f, 1.5f, false);
    apply_split_candidate(a, 4, pair_candidate(2, 3, 2, {0, 1, 1, 0}, {0, 0, 1, 1, 0}, 0b1001, true), 104.0);
    split_numeric(a, 5, 1, 0, true);
    for (uint32_t i = 0; i < 6; ++i) set_value(a, i, 100.0 + i);
    a.cat_lookups[6] = category_lookup_f2();
    const std::vector<std::pair<uint32_t, double>> leaves = {{7, 0.25}, {9, 1.0}, {10, 2.0}, {11, 3.0}, {12, -1.0}};
    for (const auto& [node, v] : leaves) set_value(a, node, v);
    a.cat_lookups[8] = coarse_lookup_f0_f1();
    for (uint32_t i = 1; i < a.node_count.size(); ++i) a.node_count[i] = 10 * i;
    DecisionTree t = tree_from_node_arrays(std::move(a));
    const std::size_t n = t.split_features.size();
    t.ramp_features.assign(n, kNoFeature);
    t.ramp_slopes.assign(n, 0.0);
    t.ramp_features[7] = 4;
    t.ramp_slopes[7] = 0.5;
    t.leaf_pair_features.assign(2 * n, kNoFeature);
    t.leaf_pair_slopes.assign(n, 0.0);
    t.leaf_pair_features[20] = 0;
    t.leaf_pair_features[21] = 1;
    t.leaf_pair_slopes[10] = 0.25;
    t.quad_n_interactions = 1;
    t.quad_pairs = {{0, 4}};
    t.quad_slopes.assign(n, 0.0);
    t.quad_slopes[11] = 0.125;
    return t;
}

struct RoutedRow {
    std::vector<double> row;  // f0 .. f5
    uint32_t leaf;
    double output;
};

// Every node kind on its main paths, worked out by hand.
const std::vector<RoutedRow> kRoutedRows = {
    {{1.5, 15, 3, 0, 2.5, 0}, 7, 1.25},       // oblique 1 + 0.5 = 1.5 at the threshold; ramp 2 * 0.5
    {{nan, 10, 3, 0, 3, 0}, 11, 3.0},         // missing f0 goes right; interval bin 3; quad skips NaN
    {{4.5, 10, 9, 0, 100, 0}, 6, 3.5},        // beyond the last edges; lookup on level 9
    {{2, 10, 7, 5, 0, 0}, 9, 1.0},            // pair cell 2 * 1 + 1 = 3 is set
    {{2, 25, 7, 0, 0, 0}, 10, 2.5},           // pair cell 2 is clear; pair term 2 * (1 * 0.25)
    {{0.5, nan, nan, 0, 0, 0}, 8, 9.0},       // missing f2 goes left, missing f1 right, lookup default
    {{2, 35, 9, 0, 0, 0}, 8, 11.0},           // oblique 1 + 1 = 2 > 1.5; coarse cell 0 * 2 + 1
    {{3, 10, nan, 0, 1.5, 0}, 6, -1.0},       // interval bin 1 goes right; lookup on missing f2
    {{3, nan, 3, 0, 2.5, 0}, 11, 3.5},        // missing f1 goes left; quad 2 * (2 * 0.125)
    {{3, 10, 3, 0, nan, 0}, 6, 1.5},          // missing f4 goes right
};

TEST(TreeRouting, EveryNodeKindReachesTheHandComputedLeafOnCodesAndRawRows) {
    const DecisionTree t = every_kind_tree();
    std::vector<std::vector<double>> rows;
    for (const auto& c : kRoutedRows) rows.push_back(c.row);
    const BinnedData b = binned_rows(kFeatures, rows);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& c = kRoutedRows[r];
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(leaf_index_binned(t, b, r), c.leaf);
        EXPECT_EQ(leaf_index_raw(t, b, c.row), c.leaf);
        EXPECT_EQ(leaf_output_binned(t, b, r), c.output);
        EXPECT_EQ(predict_bins(t, b.bin_indices, b.n_rows, r, b.cll_hash_bins), c.output);
        EXPECT_EQ(predict_bins_with_score(t, b.bin_indices, b.n_rows, r, b.cll_hash_bins, 0.0), c.output);
        EXPECT_EQ(predict_raw(t, 0, b, c.row), c.output);
        EXPECT_EQ(predict_raw_with_score(t, 0, b, c.row, 0.0), c.output);
    }
}

// Every combination of seen levels, edge values, values between and beyond the edges and NaN
// (the pair's second feature excepted: a NaN there blends on raw rows).
TEST(TreeRouting, CodesAndRawRowsAgreeOnEverySeenValue) {
    const std::vector<std::vector<double>> values = {
        {nan, 0.5, 1, 1.5, 2, 2.5, 3, 4, 4.5},
        {nan, 5, 10, 15, 20, 25, 30, 35},
        {nan, 3, 7, 9},
        {0, 1, 2, 5},
        {nan, 0, 0.5, 1, 2.5, 3, 3.5, 5.5, 100},
    };
    std::vector<std::vector<double>> rows;
    for (double v0 : values[0])
        for (double v1 : values[1])
            for (double v2 : values[2])
                for (double v3 : values[3])
                    for (double v4 : values[4]) rows.push_back({v0, v1, v2, v3, v4, 0});
    const DecisionTree t = every_kind_tree();
    const BinnedData b = binned_rows(kFeatures, rows);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const uint32_t leaf = leaf_index_binned(t, b, r);
        ASSERT_EQ(leaf_index_raw(t, b, rows[r]), leaf) << "row " << r;
        ASSERT_EQ(leaf_index_bins(t, b.bin_indices, b.n_rows, r, nan), leaf) << "row " << r;
        ASSERT_EQ(predict_bins_shrunk(t, b.bin_indices, b.n_rows, r, 1.0), predict_raw_shrunk(t, 0, b, rows[r], 0, 1.0))
            << "row " << r;
        const double out = leaf_output_binned(t, b, r);
        ASSERT_EQ(predict_bins(t, b.bin_indices, b.n_rows, r, b.cll_hash_bins), out) << "row " << r;
        ASSERT_EQ(predict_raw(t, 0, b, rows[r]), out) << "row " << r;
    }
}

TEST(TreeRouting, UnseenCategoriesBlendOnRawRowsButFollowTheMissingRuleOnCodes) {
    const DecisionTree t = every_kind_tree();
    // f2 = 5 matches no level at node 1, whose children 3 and 4 have counts 30 and 40.
    const std::vector<double> row = {2, 35, 5, 5, 0, 0};
    const BinnedData b = binned_rows(kFeatures, {row});
    const double out3 = predict_raw(t, 3, b, row);
    const double out4 = predict_raw(t, 4, b, row);
    EXPECT_EQ(out3, 11.0);
    EXPECT_EQ(predict_raw(t, 0, b, row), (40.0 / 70.0) * out4 + (30.0 / 70.0) * out3);
    EXPECT_EQ(leaf_output_binned(t, b, 0), out3);  // missing code, missing rule left
    // One leaf names the row: the missing rule's, which its missing code reaches.
    EXPECT_EQ(leaf_index_raw(t, b, row), leaf_index_binned(t, b, 0));
    EXPECT_EQ(leaf_index_raw(t, b, row), 8u);

    // At the pair node a NaN in the first feature follows the missing rule; a NaN or an unseen
    // level in the second leaves the node undecided and blends leaves 9 (count 90) and 10 (100).
    const BinnedData pair_b = binned_rows(kFeatures, {{2, 10, nan, 5, 0, 0}});
    EXPECT_EQ(predict_raw(t, 4, pair_b, std::vector<double>{2, 10, nan, 5, 0, 0}), 1.0);
    for (double f3 : {nan, 4.0}) {
        const std::vector<double> r = {2, 25, 7, f3, 0, 0};
        EXPECT_EQ(route_cat_pair_raw(t, 4, b, r), PairRoute::Undecided);
        EXPECT_EQ(predict_raw(t, 4, b, r), (100.0 / 190.0) * 2.5 + (90.0 / 190.0) * 1.0);
        EXPECT_EQ(leaf_index_raw(t, b, r), 9u);  // undecided follows the missing rule there
    }
}

// A node whose split is the last bin sends a value above the last edge left by its code but
// right by the raw comparison with that edge.
TEST(TreeRouting, AValueAboveTheLastEdgeSplitsDifferentlyAtALastBinSplit) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 3, true);
    set_value(a, 1, -1.0);
    set_value(a, 2, 1.0);
    const DecisionTree t = tree_from_node_arrays(std::move(a));
    const std::vector<double> row = {4.5, 0, 3, 0, 0, 0};
    const BinnedData b = binned_rows(kFeatures, {row});
    EXPECT_EQ(leaf_output_binned(t, b, 0), -1.0);
    EXPECT_EQ(predict_raw(t, 0, b, row), 1.0);
}

TEST(TreeRouting, BlendWeightsFallBackToHessianSumsThenToTheNodeValue) {
    DecisionTree t = every_kind_tree();
    const std::vector<double> row = {2, 35, 5, 5, 0, 0};
    const BinnedData b = binned_rows(kFeatures, {row});
    t.node_count.assign(t.node_count.size(), 0);
    t.node_h_sum.assign(t.node_h_sum.size(), 0.0);
    t.node_h_sum[3] = 2.0;
    t.node_h_sum[4] = -1.0;
    EXPECT_EQ(predict_raw(t, 0, b, row), predict_raw(t, 3, b, row));
    t.node_h_sum[3] = nan;
    t.node_h_sum[4] = 0.0;
    EXPECT_EQ(predict_raw(t, 0, b, row), 101.0);  // node 1's own value
    t.node_count.resize(2);                         // entries beyond the list count as 0
    t.node_h_sum.resize(4);
    t.node_h_sum[3] = 1.0;
    EXPECT_EQ(predict_raw(t, 0, b, row), predict_raw(t, 3, b, row));
}

TEST(TreeRouting, IntervalMaskOnANumericFeatureCodesTheRawValueAsANewRow) {
    struct Case {
        std::vector<unsigned> bins;
        std::vector<double> left_values;
        std::vector<double> right_values;
    };
    const std::vector<Case> cases = {
        {{2, 3}, {1.6, 2.5, 3, 3.5}, {-10, 0.5, 1.5, 3.6, 5.5, 100, inf}},
        {{0}, {-inf, -10, 0.5}, {0.6, 100}},
        {{5}, {4.6, 5.5, 100, inf}, {4.5, 0}},
    };
    for (const auto& c : cases) {
        NodeArrays a;
        push_leaf_node(a);
        uint64_t word = 0;
        for (unsigned bin : c.bins) word |= uint64_t{1} << bin;
        split_mask(a, 0, 4, {word}, false);
        set_value(a, 1, -1.0);
        set_value(a, 2, 1.0);
        const DecisionTree t = tree_from_node_arrays(std::move(a));
        std::vector<std::vector<double>> rows;
        for (double v : c.left_values) rows.push_back({0, 0, 3, 0, v, 0});
        for (double v : c.right_values) rows.push_back({0, 0, 3, 0, v, 0});
        rows.push_back({0, 0, 3, 0, nan, 0});
        const BinnedData b = binned_rows(kFeatures, rows);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const double expected = r < c.left_values.size() ? -1.0 : 1.0;
            SCOPED_TRACE("value " + std::to_string(rows[r][4]));
            EXPECT_EQ(leaf_output_binned(t, b, r), expected);
            EXPECT_EQ(predict_raw(t, 0, b, rows[r]), expected);
            EXPECT_EQ(leaf_index_raw(t, b, rows[r]), expected < 0 ? 1u : 2u);
            EXPECT_EQ(predict_soft_raw(t, b, rows[r], {}, 1.0), expected);
            EXPECT_EQ(predict_raw_shrunk(t, 0, b, rows[r], 0, 0.0), expected);
        }
    }
}

TEST(TreeRouting, ScoreSplitsCompareTheRunningScoreOnlyInTheScoreAwareEvaluators) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 0, false);
    set_value(a, 1, -1.0);
    set_value(a, 2, 1.0);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.split_features[0] = kScoreSplitFeature;
    t.oblique_thresholds[0] = 0.5f;
    const std::vector<double> row = {0, 0, 3, 0, 0, 0};
    const BinnedData b = binned_rows(kFeatures, {row});
    const std::vector<std::pair<double, double>> cases = {{0.5, -1.0}, {0.25, -1.0}, {0.75, 1.0},
                                                          {nan, 1.0},  {inf, 1.0},   {-inf, 1.0}};
    for (const auto& [score, expected] : cases) {
        EXPECT_EQ(predict_bins_with_score(t, b.bin_indices, 1, 0, {}, score), expected) << score;
        EXPECT_EQ(predict_raw_with_score(t, 0, b, row, score), expected) << score;
    }
    t.missing_goes_left[0] = true;
    EXPECT_EQ(predict_raw_with_score(t, 0, b, row, nan), -1.0);
    // Elsewhere the marker names no feature: raw rows read it as missing, codes fail.
    EXPECT_EQ(predict_raw(t, 0, b, row), -1.0);
    EXPECT_EQ(leaf_index_raw(t, b, row), 1u);
    EXPECT_THROW(predict_bins(t, b.bin_indices, 1, 0, {}), InternalFailure);
    EXPECT_THROW(leaf_index_binned(t, b, 0), InternalFailure);
}

DecisionTree lookup_leaf_tree(CatLookup lookup) {
    NodeArrays a;
    push_leaf_node(a);
    set_value(a, 0, 0.5);
    a.cat_lookups[0] = std::move(lookup);
    return tree_from_node_arrays(std::move(a));
}

TEST(TreeRouting, LookupLeavesReadTheSameCellsOnCodesAndRawRows) {
    CatLookup triple;  // f2 x f3 x hashed f5, hashed cell reduced into 50 entries
    triple.feature = 2;
    triple.feature2 = 3;
    triple.feature3 = 5;
    for (int i = 0; i < 50; ++i) triple.bin_values.push_back(i);
    triple.default_value = -1.0;
    CatLookup strided = triple;
    strided.pair_stride = 5;
    strided.triple_stride = 256;
    strided.bin_values.assign(3 * 5 * 256, 0.0);
    for (std::size_t i = 0; i < strided.bin_values.size(); ++i) strided.bin_values[i] = 0.5 * i;
    const std::vector<std::vector<double>> rows = {
        {0, 0, 7, 2, 0, -3.7}, {0, 0, 9, 5, 0, 12}, {0, 0, 3, 0, 0, 1e300}, {0, 0, 7, 2, 0, nan}, {0, 0, nan, 2, 0, 1}};
    const BinnedData b = binned_rows(kFeatures, rows);
    for (const CatLookup& lookup : {triple, strided, coarse_lookup_f0_f1()}) {
        const DecisionTree t = lookup_leaf_tree(lookup);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const double out = leaf_output_binned(t, b, r);
            EXPECT_EQ(predict_raw(t, 0, b, rows[r]), out) << r;
            EXPECT_EQ(predict_bins(t, b.bin_indices, b.n_rows, r, b.cll_hash_bins), out) << r;
        }
    }
    // -3.7 truncates to -3; the hashed triple cell (1 * 257 + 2 * 17 + code) lies beyond 50.
    const uint64_t h = 257 + 2 * 17 + reference_hash_code(-3.0);
    EXPECT_EQ(leaf_output_binned(lookup_leaf_tree(triple), b, 0), static_cast<double>(h % 50));
    EXPECT_EQ(leaf_output_binned(lookup_leaf_tree(triple), b, 3), -1.0);
    // Without a lookup matrix the main codes stand in: the hashed column's main code is 0.
    EXPECT_EQ(predict_bins(lookup_leaf_tree(triple), b.bin_indices, b.n_rows, 0, {}), (257 + 2 * 17) % 50);
}

TEST(TreeRouting, ACategoryLookupOnAColumnWithoutLookupCodesGivesItsDefault) {
    BinnedData b = binned_rows(kFeatures, {{0, 0, 7, 0, 0, 0}});
    b.cll_hash_bins.resize(2 * b.n_rows);  // columns from 2 on were appended later
    EXPECT_EQ(leaf_output_binned(lookup_leaf_tree(category_lookup_f2()), b, 0), -1.0);
}

// Numeric and mask nodes with linear terms: the row-major, plain and full evaluators agree.
TEST(TreeRouting, RowMajorAndPlainEvaluatorsAgreeWithTheFullWalk) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 1, false);
    split_mask(a, 1, 2, mask_of({1}), true);
    split_mask(a, 2, 4, mask_of({0, 4, 5}), true);
    for (uint32_t i = 3; i < 7; ++i) set_value(a, i, 0.5 * i);
    DecisionTree plain = tree_from_node_arrays(std::move(a));
    DecisionTree terms = plain;
    terms.ramp_k = 2;
    terms.ramp_features.assign(14, kNoFeature);
    terms.ramp_slopes.assign(14, 0.25);
    terms.ramp_features[6] = 0;
    terms.ramp_features[7] = 4;
    terms.leaf_pair_features.assign(14, kNoFeature);
    terms.leaf_pair_slopes.assign(7, 0.5);
    terms.leaf_pair_features[8] = 1;
    terms.leaf_pair_features[9] = 4;
    terms.quad_n_interactions = 2;
    terms.quad_pairs = {{0, 0}, {1, 4}};
    terms.quad_slopes.assign(14, 0.125);
    std::vector<std::vector<double>> rows;
    for (double v0 : {nan, 1.0, 2.5, 9.0})
        for (double v1 : {nan, 10.0, 25.0})
            for (double v2 : {nan, 3.0, 7.0})
                for (double v4 : {nan, 0.0, 2.0, 5.0, 8.0}) rows.push_back({v0, v1, v2, 0, v4, 0});
    const BinnedData b = binned_rows(kFeatures, rows);
    const std::vector<uint16_t> rm = row_major_codes(b);
    std::size_t rows_with_terms = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double full = predict_bins(terms, b.bin_indices, b.n_rows, r, {});
        ASSERT_EQ(predict_row_major(terms, rm, b.n_features, r), full) << r;
        ASSERT_EQ(predict_raw(terms, 0, b, rows[r]), full) << r;
        const double bare = predict_bins(plain, b.bin_indices, b.n_rows, r, {});
        ASSERT_EQ(predict_bins_plain(plain, b.bin_indices, b.n_rows, r), bare) << r;
        ASSERT_EQ(predict_row_major_plain(plain, rm, b.n_features, r), bare) << r;
        if (full != bare) ++rows_with_terms;
    }
    EXPECT_GT(rows_with_terms, rows.size() / 2);
}

TEST(TreeRouting, RawPlainWalkComparesValuesWithTheUpperEdgeOfTheSplitBin) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 1, 1, true);  // f1 <= 20
    split_numeric(a, 2, 0, 7, false);  // bin 7 is beyond f0's four edges: every value goes left
    set_value(a, 1, 1.0);
    set_value(a, 3, 2.0);
    set_value(a, 4, 3.0);
    const DecisionTree t = tree_from_node_arrays(std::move(a));
    const BinnedData b = binned_rows(kFeatures, {{0, 0, 3, 0, 0, 0}});
    const std::vector<std::pair<std::vector<double>, double>> cases = {
        {{0, 20, 3, 0, 0, 0}, 1.0}, {{0, 20.5, 3, 0, 0, 0}, 2.0}, {{1e9, 21, 3, 0, 0, 0}, 2.0},
        {{nan, 21, 3, 0, 0, 0}, 3.0}, {{0, nan, 3, 0, 0, 0}, 1.0}, {{0, 20}, 1.0}, {{0}, 1.0}};
    for (const auto& [row, expected] : cases) {
        EXPECT_EQ(predict_raw_plain(t, b, row), expected);
        EXPECT_EQ(predict_raw(t, 0, b, row), expected);
    }
}

TEST(TreeRouting, ObliqueNodesWithOneFeatureOrAMissingCodeAndPairNodesWithoutBuckets) {
    NodeArrays a;
    push_leaf_node(a);
    split_oblique(a, 0, 1, 2.0f, kNoFeature, 0.0f, 2.0f, true);  // 2 * b1 <= 2
    set_value(a, 1, -1.0);
    set_value(a, 2, 1.0);
    const DecisionTree oblique = tree_from_node_arrays(std::move(a));
    const std::vector<std::vector<double>> rows = {{0, 20, 3, 0, 0, 0}, {0, 25, 3, 0, 0, 0}, {0, nan, 3, 0, 0, 0}};
    const BinnedData b = binned_rows(kFeatures, rows);
    const std::vector<double> expected = {-1.0, 1.0, -1.0};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_EQ(predict_bins(oblique, b.bin_indices, b.n_rows, r, {}), expected[r]);
        EXPECT_EQ(predict_raw(oblique, 0, b, rows[r]), expected[r]);
    }
    // k = 0, a second bucket of k or more (it would read another first bucket's cell), or a cell
    // of 64 and more, routes by the missing rule.
    for (const auto& c : {pair_candidate(2, 3, 0, {0, 0, 0}, {0, 0, 0, 0}, ~0ull, false),
                          pair_candidate(2, 3, 2, {0, 0, 0}, {2, 2, 2, 2}, ~0ull, false),
                          pair_candidate(2, 3, 8, {8, 8, 8}, {0, 0, 0, 0}, ~0ull, false)}) {
        NodeArrays p;
        push_leaf_node(p);
        apply_split_candidate(p, 0, SplitCandidate(c), 0.0);
        const DecisionTree t = tree_from_node_arrays(std::move(p));
        EXPECT_EQ(route_cat_pair_bins(t, 0, b.bin_indices, b.n_rows, 0), PairRoute::Undecided);
        EXPECT_EQ(leaf_index_binned(t, b, 0), 2u);
    }
}

TEST(TreeRouting, ASingleLeafGivesItsOutputWithoutReadingCodes) {
    NodeArrays a;
    push_leaf_node(a);
    set_value(a, 0, 4.0);
    const DecisionTree t = tree_from_node_arrays(std::move(a));
    const BinnedData empty;
    EXPECT_EQ(leaf_index_binned(t, empty, 7), 0u);
    EXPECT_EQ(leaf_output_binned(t, empty, 7), 4.0);
    EXPECT_EQ(predict_row_major_plain(t, {}, 0, 3), 4.0);
    EXPECT_EQ(predict_raw(t, 0, empty, {}), 4.0);
}

// ---- Virtual features ----------------------------------------------------------------

// Feature 6 is virtual (defined from column 0), feature 7 a virtual id without a definition.
BinnedData binned_with_virtual_features(const std::vector<std::vector<double>>& rows) {
    BinnedData b = binned_rows(kFeatures, rows);
    b.bin_edges.push_back({1, 2, 3, 4});
    b.bin_edges.push_back({1, 2, 3, 4});
    b.is_categorical.push_back(false);
    b.is_categorical.push_back(false);
    b.n_features = 8;
    b.virtual_first_id = 6;
    // Feature 6 reads a column no row has, so every evaluation of it shows by its failure.
    b.virtual_defs.push_back(vf::Identity{99});
    return b;
}

void expect_virtual_evaluation(const DecisionTree& t, const BinnedData& b, const std::vector<double>& row) {
    try {
        predict_raw(t, 0, b, row);
        ADD_FAILURE() << "the virtual feature was not evaluated";
    } catch (const InternalFailure& e) {
        EXPECT_EQ(e.text, "virtual feature reads column 99 of a row of 6 values");
    }
}

TEST(TreeRouting, EveryRawReadOfAVirtualFeatureEvaluatesItsDefinition) {
    const std::vector<double> row = {2, 10, 3, 0, 1, 0};
    const BinnedData b = binned_with_virtual_features({row});
    auto one_split = [](auto&& split) {
        NodeArrays a;
        push_leaf_node(a);
        split(a);
        return tree_from_node_arrays(std::move(a));
    };
    expect_virtual_evaluation(one_split([](NodeArrays& a) { split_numeric(a, 0, 6, 1, true); }), b, row);
    expect_virtual_evaluation(one_split([](NodeArrays& a) { split_mask(a, 0, 6, {1}, true); }), b, row);
    expect_virtual_evaluation(one_split([](NodeArrays& a) { split_oblique(a, 0, 0, 1, 6, 1, 1, true); }), b, row);
    expect_virtual_evaluation(
        one_split([](NodeArrays& a) { apply_split_candidate(a, 0, pair_candidate(2, 6, 2, {}, {}, 0, true), 0); }), b,
        row);
    CatLookup coarse = coarse_lookup_f0_f1();
    coarse.feature2 = 6;
    expect_virtual_evaluation(lookup_leaf_tree(coarse), b, row);
    DecisionTree ramp = lookup_leaf_tree(CatLookup{});
    ramp.cat_lookups[0].reset();
    ramp.ramp_features = {6};
    ramp.ramp_slopes = {1.0};
    expect_virtual_evaluation(ramp, b, row);
    DecisionTree quad = lookup_leaf_tree(CatLookup{});
    quad.cat_lookups[0].reset();
    quad.quad_n_interactions = 1;
    quad.quad_pairs = {{0, 6}};
    quad.quad_slopes = {1.0};
    expect_virtual_evaluation(quad, b, row);
}

TEST(TreeRouting, AVirtualIdWithoutDefinitionOrARawIdBeyondTheRowReadsAsMissing) {
    const std::vector<double> row = {2, 10, 3, 0, 1, 0};
    const BinnedData b = binned_with_virtual_features({row});
    for (uint32_t feature : {7u, 5u}) {
        NodeArrays a;
        push_leaf_node(a);
        split_numeric(a, 0, feature, 0, false);
        set_value(a, 1, -1.0);
        set_value(a, 2, 1.0);
        const DecisionTree t = tree_from_node_arrays(std::move(a));
        const std::vector<double> short_row(row.begin(), row.begin() + 5);
        EXPECT_EQ(predict_raw(t, 0, b, feature == 7 ? row : short_row), 1.0);
        EXPECT_EQ(leaf_index_raw(t, b, feature == 7 ? row : short_row), 2u);
    }
}

// ---- Damaged trees -------------------------------------------------------------------

using Evaluator = std::function<void(const DecisionTree&, const BinnedData&, const std::vector<double>&)>;

const std::vector<std::pair<const char*, Evaluator>>& all_evaluators() {
    static const std::vector<std::pair<const char*, Evaluator>> evaluators = {
        {"leaf_index_binned", [](auto& t, auto& b, auto&) { leaf_index_binned(t, b, 0); }},
        {"leaf_output_binned", [](auto& t, auto& b, auto&) { leaf_output_binned(t, b, 0); }},
        {"predict_bins", [](auto& t, auto& b, auto&) { predict_bins(t, b.bin_indices, b.n_rows, 0, {}); }},
        {"predict_bins_with_score",
         [](auto& t, auto& b, auto&) { predict_bins_with_score(t, b.bin_indices, b.n_rows, 0, {}, 0.0); }},
        {"predict_bins_plain", [](auto& t, auto& b, auto&) { predict_bins_plain(t, b.bin_indices, b.n_rows, 0); }},
        {"predict_row_major",
         [](auto& t, auto& b, auto&) { predict_row_major(t, row_major_codes(b), b.n_features, 0); }},
        {"predict_row_major_plain",
         [](auto& t, auto& b, auto&) { predict_row_major_plain(t, row_major_codes(b), b.n_features, 0); }},
        {"predict_raw", [](auto& t, auto& b, auto& row) { predict_raw(t, 0, b, row); }},
        {"predict_raw_with_score", [](auto& t, auto& b, auto& row) { predict_raw_with_score(t, 0, b, row, 0.0); }},
        {"predict_raw_plain", [](auto& t, auto& b, auto& row) { predict_raw_plain(t, b, row); }},
        {"leaf_index_raw", [](auto& t, auto& b, auto& row) { leaf_index_raw(t, b, row); }},
        {"predict_soft_raw", [](auto& t, auto& b, auto& row) { predict_soft_raw(t, b, row, {}, 0.01); }},
        {"predict_raw_shrunk", [](auto& t, auto& b, auto& row) { predict_raw_shrunk(t, 0, b, row, 0, 1.0); }},
    };
    return evaluators;
}

// 0: f0 <= bin 1 -> 1, 2; 1: f0 <= bin 0 -> 3, 4; the row (f0 = 0.5) walks 0 -> 1 -> 3.
DecisionTree two_level_tree() {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 1, true);
    split_numeric(a, 1, 0, 0, true);
    return tree_from_node_arrays(std::move(a));
}

TEST(TreeCorrupt, DamagedTreesFailInEveryEvaluatorWithoutHangingOrReadingOutside) {
    // A row one value wider than the stored edges, so a raw read of feature 6 is a value.
    const std::vector<double> row = {0.5, 10, 3, 0, 1, 0, 7};
    const BinnedData b = binned_rows(kFeatures, {{0.5, 10, 3, 0, 1, 0}});
    std::vector<std::pair<const char*, DecisionTree>> damaged;
    damaged.emplace_back("no nodes", DecisionTree{});
    DecisionTree cycle = two_level_tree();
    cycle.left_children[1] = 0;  // points back up
    damaged.emplace_back("child pointing back up", cycle);
    DecisionTree self = two_level_tree();
    self.left_children[1] = 1;
    damaged.emplace_back("child pointing at itself", self);
    DecisionTree beyond = two_level_tree();
    beyond.left_children[1] = 99;
    damaged.emplace_back("child beyond the node count", beyond);
    DecisionTree feature = two_level_tree();
    feature.split_features[1] = 6;  // beyond the code matrix and the stored edges
    damaged.emplace_back("feature beyond the matrix", feature);
    DecisionTree short_lists = two_level_tree();
    short_lists.left_children.resize(1);
    damaged.emplace_back("child list too short", short_lists);
    for (const auto& [what, tree] : damaged) {
        for (const auto& [name, evaluate] : all_evaluators()) {
            EXPECT_THROW(evaluate(tree, b, row), InternalFailure) << what << " in " << name;
        }
    }
    // Leaf indices read no value; every output does.
    DecisionTree short_values = two_level_tree();
    short_values.values.resize(2);
    short_values.cat_lookups.resize(2);
    for (const auto& [name, evaluate] : all_evaluators()) {
        if (std::string(name).starts_with("leaf_index")) continue;
        EXPECT_THROW(evaluate(short_values, b, row), InternalFailure) << name;
    }
}

// An unseen category blends both children; children leading back up would otherwise make the
// blend revisit the same nodes forever.
TEST(TreeCorrupt, BlendsThroughACycleFail) {
    NodeArrays a;
    push_leaf_node(a);
    split_mask(a, 0, 2, mask_of({0}), true);
    split_mask(a, 2, 2, mask_of({0}), true);
    a.node_count = {5, 5, 5, 5, 5};
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.right_children[2] = 0;
    const std::vector<double> row = {0, 0, 5, 0, 0, 0};
    const BinnedData b = binned_rows(kFeatures, {row});
    EXPECT_THROW(predict_raw(t, 0, b, row), InternalFailure);
    EXPECT_THROW(predict_soft_raw(t, b, row, {}, 1.0), InternalFailure);
    EXPECT_THROW(predict_raw_shrunk(t, 0, b, row, 0, 1.0), InternalFailure);
}

TEST(TreeCorrupt, PerNodeListsTooShortForTheNodeKindFail) {
    const std::vector<double> row = {0.5, 10, 3, 0, 1, 0};
    const BinnedData b = binned_rows(kFeatures, {row});
    DecisionTree mask = two_level_tree();
    mask.is_cat_split[0] = true;
    mask.cat_left_masks.clear();
    DecisionTree pair = two_level_tree();
    pair.cat_pair_feat2[0] = 3;
    pair.cat_pair_k_buckets.clear();
    DecisionTree missing = two_level_tree();
    missing.missing_goes_left.clear();
    const std::vector<double> missing_row = {nan, 10, 3, 0, 1, 0};
    const BinnedData missing_b = binned_rows(kFeatures, {missing_row});
    EXPECT_THROW(leaf_index_binned(mask, b, 0), InternalFailure);
    EXPECT_THROW(predict_raw(mask, 0, b, row), InternalFailure);
    EXPECT_THROW(leaf_index_binned(pair, b, 0), InternalFailure);
    EXPECT_THROW(predict_raw(pair, 0, b, row), InternalFailure);
    EXPECT_THROW(leaf_index_binned(missing, missing_b, 0), InternalFailure);
    EXPECT_THROW(predict_raw(missing, 0, missing_b, missing_row), InternalFailure);
    // Row statistics may be short: they read as zero.
    DecisionTree stats = two_level_tree();
    stats.node_count.clear();
    stats.node_h_sum.clear();
    stats.cat_pair_feat2.clear();
    EXPECT_NO_THROW(predict_raw_shrunk(stats, 0, b, row, 0, 1.0));
    EXPECT_NO_THROW(leaf_index_binned(stats, b, 0));
}

TEST(TreeRouting, RowViewsOfAShapeWorkedOutOnceMatchViewsWorkedOutPerRow) {
    // Full columns, a partial last column, no rows and no stride: every row's view, and rows
    // beyond the matrix, read the same codes as the constructor's.
    std::vector<uint16_t> codes(11);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(i);
    for (const std::size_t size : {0, 4, 9, 11}) {
        for (const uint64_t stride : {0, 1, 4, 5}) {
            const std::span<const uint16_t> matrix = std::span<const uint16_t>(codes).first(size);
            const FeatureMajorShape shape = feature_major_shape(matrix, stride);
            for (uint64_t row = 0; row < 7; ++row) {
                const FeatureMajorRow once = FeatureMajorRow::of_shape(shape, row);
                const FeatureMajorRow each(matrix, stride, row);
                for (uint64_t feature = 0; feature < 13; ++feature) {
                    EXPECT_EQ(once.find(feature), each.find(feature)) << size << " " << stride << " " << row;
                }
            }
        }
    }
}

}  // namespace
}  // namespace ornavex
