#include "tree/refit/lookup_refit.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "refit_fixtures.h"
#include "tree/algorithms/cat_lookup_search.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {
namespace {

using namespace refit_test;
using tree_test::TestFeature;

// Three categorical features with levels 0 .. 19, so a value's lookup code is the value.
BinnedData three_categorical(const std::vector<std::vector<double>>& rows) {
    std::vector<double> levels(20);
    for (int i = 0; i < 20; ++i) levels[i] = i;
    const TestFeature f{levels, true};
    return tree_test::binned_rows({f, f, f}, rows);
}

DecisionTree leaf_with_lookup(const CatLookup& lookup, double value) {
    DecisionTree t = single_leaf(value);
    t.cat_lookups[0] = lookup;
    return t;
}

// Column 1 alone tells the gradients apart, so the leaf takes its table: entries are the
// smoothed Newton values around the leaf's value; a leaf of one listed row takes none.
TEST(LookupRefit, LeavesTakeTheirBestColumnAfterGrowth) {
    std::vector<std::vector<double>> rows;
    std::vector<double> g, h(8, 1.0);
    for (int r = 0; r < 8; ++r) {
        rows.push_back({0.0, static_cast<double>(r % 2), static_cast<double>(r % 3)});
        g.push_back(r % 2 == 0 ? -1.0 : 1.0);
    }
    const BinnedData b = three_categorical(rows);
    DecisionTree t = single_leaf(0.0);
    fit_leaf_lookups(t, b, g, h, 1.0, 0.0, 0.5, 1.0, first_rows(8));
    ASSERT_TRUE(t.cat_lookups[0].has_value());
    EXPECT_EQ(t.cat_lookups[0]->feature, 1u);
    EXPECT_DOUBLE_EQ(t.cat_lookups[0]->bin_values[0], 0.64);
    EXPECT_DOUBLE_EQ(t.cat_lookups[0]->bin_values[1], -0.64);
    EXPECT_EQ(t.cat_lookups[0]->default_value, 0.0);

    DecisionTree alone = single_leaf(0.0);
    fit_leaf_lookups(alone, b, g, h, 1.0, 0.0, 0.5, 1.0, first_rows(1));
    EXPECT_FALSE(alone.cat_lookups[0].has_value());
}

// One row (g = -2, h = 1) lands in exactly the entry its codes name; every other entry takes
// the new leaf value v = 2 / (1 + 2 lambda).
TEST(LookupRefit, EachEntryIndexForm) {
    const double lambda = 1.0, smooth = 0.5;
    const double v = 2.0 / (1.0 + lambda + lambda);
    const double entry = (smooth * v - 1.0 * -2.0 / (1.0 + lambda)) / (1.0 + smooth);
    constexpr uint32_t none = kNoFeature;
    struct Case {
        const char* what;
        std::array<uint32_t, 3> features;
        std::size_t size;
        uint64_t pair_stride;
        uint64_t triple_stride;
        std::vector<double> codes;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"one feature", {1, none, none}, 10, 0, 0, {3, 7, 0}, 7},
        {"pair, strides", {0, 2, none}, 40, 6, 0, {3, 0, 5}, 3 * 6 + 5},
        {"pair, hashed", {0, 1, none}, 50, 0, 0, {2, 3, 0}, (257 * 2 + 3) % 50},
        {"pair, hashed below the size", {0, 1, none}, 600, 0, 0, {2, 3, 0}, 257 * 2 + 3},
        {"triple, strides", {0, 1, 2}, 200, 4, 5, {2, 3, 4}, 5 * (2 * 4 + 3) + 4},
        {"triple, one stride 0", {0, 1, 2}, 97, 4, 0, {2, 3, 4}, (257 * 2 + 17 * 3 + 4) % 97},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BinnedData b = three_categorical({c.codes});
        CatLookup lookup;
        lookup.feature = c.features[0];
        lookup.feature2 = c.features[1];
        lookup.feature3 = c.features[2];
        lookup.bin_values.assign(c.size, 9.0);
        lookup.default_value = 9.0;
        lookup.n_coarse_bins = 3;
        lookup.pair_stride = c.pair_stride;
        lookup.triple_stride = c.triple_stride;
        DecisionTree t = leaf_with_lookup(lookup, 0.0);
        refit_lookup_leaves(t, b, std::vector<double>{-2.0}, std::vector<double>{1.0}, lambda, smooth, 0.5,
                            std::vector<uint32_t>{0});
        const CatLookup& got = *t.cat_lookups[0];
        std::vector<double> expected(c.size, v);
        expected[c.expected] = entry;
        EXPECT_EQ(got.bin_values, expected);
        EXPECT_EQ(t.values[0], v);
        EXPECT_EQ(got.default_value, v);
        EXPECT_EQ(got.n_coarse_bins, 0u);
        EXPECT_EQ(got.pair_stride, c.pair_stride);
        EXPECT_EQ(got.feature3, c.features[2]);
    }
}

TEST(LookupRefit, EntriesWithoutEnoughHessianTakeTheLeafValue) {
    // Rows 0, 1 have code 2 (h 0.5 each), row 2 code 4 (h 3), row 3 a missing code (skipped for
    // the table, counted for the value), row 4 code 9 (past a table of 6 entries).
    const double nan = std::nan("");
    const BinnedData b = three_categorical({{2, 0, 0}, {2, 0, 0}, {4, 0, 0}, {nan, 0, 0}, {9, 0, 0}});
    const std::vector<double> g{-1.0, -1.0, 3.0, -4.0, 1.0}, h{0.5, 0.5, 3.0, 1.0, 1.0};
    const double lambda = 2.0;
    const CatLookup lookup{.feature = 0, .bin_values = std::vector<double>(6, 9.0), .default_value = 9.0};
    const double v = -(-2.0) / (6.0 + lambda + lambda / std::sqrt(5.0));

    // min_hessian 2: code 2 (H 1) takes v; code 4 (H 3) gets its own value.
    for (double smooth : {0.0, 1.5}) {
        SCOPED_TRACE(smooth);
        DecisionTree t = leaf_with_lookup(lookup, 0.0);
        refit_lookup_leaves(t, b, g, h, lambda, smooth, 2.0, first_rows(5));
        const double own = smooth > 0.0 ? (smooth * v - 3.0 * 3.0 / (3.0 + lambda)) / (3.0 + smooth)
                                         : -3.0 / (3.0 + lambda);
        EXPECT_EQ(t.cat_lookups[0]->bin_values, std::vector<double>({v, v, v, v, own, v}));
        EXPECT_EQ(t.cat_lookups[0]->leaf_value_cells, std::vector<uint8_t>({1, 1, 1, 1, 0, 1}));
    }

    // An entry exactly at min_hessian counts.
    DecisionTree at_minimum = leaf_with_lookup(lookup, 0.0);
    refit_lookup_leaves(at_minimum, b, g, h, lambda, 0.0, 1.0, first_rows(5));
    EXPECT_EQ(at_minimum.cat_lookups[0]->bin_values[2], 2.0 / (1.0 + lambda));

    // A lookup node no row reaches keeps its value and gets K copies of it.
    DecisionTree empty = leaf_with_lookup(lookup, 0.75);
    empty.cat_lookups[0]->n_coarse_bins = 4;
    refit_lookup_leaves(empty, b, g, h, lambda, 1.0, 0.5, std::vector<uint32_t>{});
    EXPECT_EQ(empty.values[0], 0.75);
    EXPECT_EQ(empty.cat_lookups[0]->bin_values, std::vector<double>(6, 0.75));
    EXPECT_EQ(empty.cat_lookups[0]->default_value, 0.75);
    EXPECT_EQ(empty.cat_lookups[0]->n_coarse_bins, 0u);

    // Numeric-mode lookups and nodes without a lookup are left alone.
    CatLookup numeric = lookup;
    numeric.is_numeric = true;
    numeric.n_coarse_bins = 3;
    DecisionTree coarse = leaf_with_lookup(numeric, 0.75);
    refit_lookup_leaves(coarse, b, g, h, lambda, 1.0, 0.5, first_rows(5));
    EXPECT_EQ(coarse.values[0], 0.75);
    EXPECT_EQ(coarse.cat_lookups[0]->bin_values, numeric.bin_values);
    DecisionTree bare = single_leaf(0.75);
    refit_lookup_leaves(bare, b, g, h, lambda, 1.0, 0.5, first_rows(5));
    EXPECT_EQ(bare.values[0], 0.75);

    EXPECT_THROW(refit_lookup_leaves(bare, b, g, h, lambda, 1.0, 0.5, std::vector<uint32_t>{5}), InternalFailure);
}

// A cell only rows of weight 0 reach holds the leaf's value even where no minimum hessian is
// asked for, and every cell holding it, and the default, follow the leaf's value wherever a
// later step moves it alone; a table read from a file marks none and keeps its entries.
TEST(LookupRefit, CellsNoWeightedRowFilledFollowTheLeafValue) {
    CatLookupCandidate c;
    c.bin_grad_sums = {4.0, 0.0, 0.0};
    c.bin_hess_sums = {2.0, 0.0, 0.0};  // cell 1: rows of weight 0 only; cell 2: no row
    c.n_cells = 3;
    const double lambda = 1.0;
    for (double smooth : {0.0, 3.0}) {
        SCOPED_TRACE(smooth);
        DecisionTree t = leaf_with_lookup(build_cat_lookup(c, 0.7, smooth, lambda, 0.0), 0.7);
        const double own = t.cat_lookups[0]->bin_values[0];
        EXPECT_EQ(t.cat_lookups[0]->bin_values, std::vector<double>({own, 0.7, 0.7}));
        EXPECT_EQ(t.cat_lookups[0]->leaf_value_cells, std::vector<uint8_t>({0, 1, 1}));
        t.values[0] = -0.25;
        hold_leaf_values(t);
        EXPECT_EQ(t.cat_lookups[0]->bin_values, std::vector<double>({own, -0.25, -0.25}));
        EXPECT_EQ(t.cat_lookups[0]->default_value, -0.25);
    }
    // The same for a refitted table: rows 0 and 1 reach code 2 at weight 0.
    const BinnedData b = three_categorical({{2, 0, 0}, {2, 0, 0}, {4, 0, 0}});
    const std::vector<double> g{0.0, 0.0, 3.0}, h{0.0, 0.0, 3.0};
    DecisionTree refit = leaf_with_lookup(CatLookup{.feature = 0, .bin_values = std::vector<double>(6, 9.0)}, 0.0);
    refit_lookup_leaves(refit, b, g, h, lambda, 0.0, 0.0, first_rows(3));
    const double v = refit.values[0];
    EXPECT_EQ(refit.cat_lookups[0]->bin_values, std::vector<double>({v, v, v, v, -3.0 / (3.0 + lambda), v}));

    DecisionTree read = leaf_with_lookup(CatLookup{.feature = 0, .bin_values = {1.0, 2.0}, .default_value = 3.0}, 4.0);
    hold_leaf_values(read);
    EXPECT_EQ(read.cat_lookups[0]->bin_values, std::vector<double>({1.0, 2.0}));
    EXPECT_EQ(read.cat_lookups[0]->default_value, 3.0);
}

}  // namespace
}  // namespace ornavex
