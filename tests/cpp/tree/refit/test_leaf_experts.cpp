#include "tree/refit/leaf_experts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "refit_fixtures.h"
#include "split_fixtures.h"
#include "tree/predict/routing.h"

namespace ornavex {
namespace {

using refit_test::single_leaf;

// 40 rows: numeric feature 0 (8 bins), categorical features 1 and 2 (4 bins each, feature 2
// a copy of feature 1) with lookup codes; gradients move with the level of feature 1.
struct Data {
    BinnedData b;
    split_test::GradHess gh;
    std::vector<uint32_t> rows;
};

Data data(uint64_t n = 40) {
    Data d{split_test::random_binned(n, {{8}, {4, true}, {4, true}}, 7), split_test::random_grad_hess(n, 8, true),
           split_test::all_rows(n)};
    std::copy(d.b.bin_indices.begin() + n, d.b.bin_indices.begin() + 2 * n, d.b.bin_indices.begin() + 2 * n);
    split_test::add_lookup_codes(d.b);
    for (uint32_t r = 0; r < n; ++r) d.gh.grad[r] += 3.0 * d.b.bin_indices[n + r] - 4.0;
    return d;
}

TEST(ObliviousLookupLeaves, TableOfTheBestCategoricalFeature) {
    const Data d = data();
    DecisionTree t = single_leaf(0.25);
    const double lambda = 1.0, smooth = 2.0;
    fit_oblivious_lookup_leaves(t, d.b, d.gh.grad, d.gh.hess, lambda, 0.0, 1.0, smooth, d.rows);
    ASSERT_TRUE(t.cat_lookups[0].has_value());
    const CatLookup& l = *t.cat_lookups[0];
    EXPECT_EQ(l.feature, 1u);  // ties with its copy go to the lower feature
    EXPECT_EQ(l.feature2, kNoFeature);
    EXPECT_FALSE(l.is_numeric);
    EXPECT_EQ(l.default_value, 0.25);
    EXPECT_EQ(t.values[0], 0.25);
    ASSERT_EQ(l.bin_values.size(), 4u);
    for (uint16_t bin = 0; bin < 4; ++bin) {
        double g = 0.0, h = 0.0;
        for (uint32_t r : d.rows) {
            if (d.b.bin_indices[40 + r] != bin) continue;
            g += d.gh.grad[r];
            h += d.gh.hess[r];
        }
        EXPECT_DOUBLE_EQ(l.bin_values[bin], (-g / (lambda + h) * h + smooth * 0.25) / (h + smooth)) << bin;
    }

    // A penalty above the gain, or a leaf of one row, leaves the leaf as it was.
    DecisionTree penalised = single_leaf(0.25);
    fit_oblivious_lookup_leaves(penalised, d.b, d.gh.grad, d.gh.hess, lambda, 1e6, 1.0, smooth, d.rows);
    EXPECT_FALSE(penalised.cat_lookups[0].has_value());
    const std::vector<uint32_t> one{3};
    fit_oblivious_lookup_leaves(penalised, d.b, d.gh.grad, d.gh.hess, lambda, 0.0, 1.0, smooth, one);
    EXPECT_FALSE(penalised.cat_lookups[0].has_value());
}

// A leaf of a finished tree takes a table for what its code does there beyond what the other
// leaves' rows say of it, which the following trees' splits learn from those rows. The small
// leaf (codes 0 of feature 0, an eighth of the rows) takes none where its code moves the
// gradients as in the large leaf, and one where it moves them the other way.
TEST(ObliviousLookupLeaves, ALeafTakesATableForWhatTheOtherLeavesDoNotSayOfItsCode) {
    for (const bool opposite : {false, true}) {
        Data d = data(800);
        for (uint32_t r = 0; r < 800; ++r) {
            if (opposite && d.b.bin_indices[r] == 0) d.gh.grad[r] = 4.0 - 3.0 * d.b.bin_indices[800 + r];
        }
        NodeArrays a = node_arrays_with_capacity(3);
        push_leaf_node(a);
        tree_test::split_numeric(a, 0, 0, 0, true);
        DecisionTree t = tree_from_node_arrays(std::move(a));
        t.values = {0.0, 0.0, 0.0};
        fit_oblivious_lookup_leaves(t, d.b, d.gh.grad, d.gh.hess, 1.0, 0.0, 1.0, 2.0, d.rows);
        EXPECT_EQ(t.cat_lookups[1].has_value(), opposite) << opposite;
    }
}

TEST(AdaptiveLeafExperts, EachLeafGetsItsFittedModelAndNeverTwo) {
    const Data d = data(400);
    // Root split on feature 0 at bin 3; both leaves hold many rows.
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 0, 3, true);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.values = {0.0, 0.5, -0.5};
    // Old outputs the fit must replace: a lookup and terms in the old one-slot layout.
    t.cat_lookups[1] = CatLookup{.feature = 1, .bin_values = {9.0}};
    t.ramp_features = {0, 0, 0};
    t.ramp_slopes = {1.0, 1.0, 1.0};
    const DecisionTree before = t;
    fit_adaptive_leaf_experts(t, d.b, d.gh.grad, d.gh.hess, 1.0, 0.0, 1.0, 2.0, d.rows, false, 1.0, {}, std::nullopt);

    EXPECT_EQ(t.ramp_k, 2u);
    ASSERT_EQ(t.ramp_features.size(), 6u);
    ASSERT_EQ(t.ramp_slopes.size(), 6u);
    ASSERT_EQ(t.leaf_pair_features.size(), 6u);
    ASSERT_EQ(t.leaf_pair_slopes.size(), 3u);
    // The internal node keeps the entries that were there (the lists are only resized).
    EXPECT_EQ(t.ramp_features[0], 0u);
    EXPECT_EQ(t.ramp_slopes[1], 1.0);

    for (uint32_t leaf : {1u, 2u}) {
        std::vector<uint32_t> rows;
        double g = 0.0, h = 0.0;
        for (uint32_t r : d.rows) {
            if (leaf_index_binned(before, d.b, r) != leaf) continue;
            rows.push_back(r);
            g += d.gh.grad[r];
            h += d.gh.hess[r];
        }
        const LeafFit fit = fit_leaf_lookup({.binned = d.b, .gradients = d.gh.grad, .hessians = d.gh.hess,
                                             .grad_sum = g, .hess_sum = h, .parent_value = before.values[leaf],
                                             .lambda_reg = 1.0, .min_child_weight = 1.0, .cat_lookup_smooth = 2.0,
                                             .rows = rows},
                                            std::nullopt, std::nullopt);
        ASSERT_TRUE(fit.has_value()) << leaf;
        const bool has_terms = t.ramp_slopes[2 * leaf] != 0.0 || t.ramp_slopes[2 * leaf + 1] != 0.0 ||
                               t.leaf_pair_slopes[leaf] != 0.0;
        EXPECT_FALSE(has_terms && t.cat_lookups[leaf].has_value()) << leaf;
        if (fit->first.kind == LeafModelKind::Lookup) {
            ASSERT_TRUE(t.cat_lookups[leaf].has_value()) << leaf;
            EXPECT_EQ(t.cat_lookups[leaf]->bin_values, fit->first.lookup.bin_values) << leaf;
            EXPECT_EQ(t.values[leaf], before.values[leaf]) << leaf;
        } else {
            EXPECT_FALSE(t.cat_lookups[leaf].has_value()) << leaf;
            EXPECT_EQ(t.values[leaf], fit->first.ramp.value) << leaf;
            EXPECT_EQ(t.ramp_slopes[2 * leaf], fit->first.ramp.slopes[0]) << leaf;
        }
    }

    // Without smoothing and without any signal nothing is fitted: the old lookup and terms go,
    // the value stays.
    DecisionTree quiet = before;
    const std::vector<double> zero(400, 0.0);
    fit_adaptive_leaf_experts(quiet, d.b, zero, d.gh.hess, 1.0, 0.0, 1.0, 0.0, d.rows, false, 1.0, {}, std::nullopt);
    EXPECT_FALSE(quiet.cat_lookups[1].has_value());
    EXPECT_EQ(quiet.ramp_slopes[2], 0.0);
    EXPECT_EQ(quiet.ramp_features[2], kNoFeature);
    EXPECT_EQ(quiet.values[1], 0.5);

}

TEST(AdaptiveLeafExperts, NoRampTermsUnderAMonotoneSign) {
    // Gradients that move with feature 0's code within each leaf: without a sign both leaves
    // take a ramp, whose value is its output at code 0.
    Data d = data(400);
    for (uint32_t r = 0; r < 400; ++r) d.gh.grad[r] = 0.5 * d.b.bin_indices[r] - 2.0;
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 0, 3, true);
    DecisionTree before = tree_from_node_arrays(std::move(a));
    before.values = {0.0, 0.5, -0.5};
    for (const int8_t sign : {int8_t{0}, int8_t{1}}) {
        DecisionTree t = before;
        const std::vector<int8_t> signs{0, sign};
        fit_adaptive_leaf_experts(t, d.b, d.gh.grad, d.gh.hess, 1.0, 0.0, 1.0, 0.0, d.rows, false, 1.0, signs,
                                  std::nullopt);
        for (uint32_t leaf : {1u, 2u}) {
            EXPECT_EQ(t.ramp_slopes[2 * leaf] != 0.0, sign == 0) << leaf;
            EXPECT_EQ(t.values[leaf] == before.values[leaf], sign != 0) << leaf;
            EXPECT_EQ(t.leaf_pair_slopes[leaf], 0.0) << leaf;
        }
    }
}

}  // namespace
}  // namespace ornavex
