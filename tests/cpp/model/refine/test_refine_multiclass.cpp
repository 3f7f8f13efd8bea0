#include "model/refine/refine_multiclass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/model.h"
#include "model/refine/ensemble_margins.h"
#include "refit_fixtures.h"
#include "tree/predict/routing.h"

namespace ornavex {
namespace {

using namespace refit_test;

constexpr std::size_t kClasses = 3;

// 200 rows of two features; the label follows the first feature's code (codes 0 .. 3) with a
// row-dependent flip now and then.
struct Data {
    BinnedData binned;
    std::vector<double> y;
    std::vector<double> start;  // rows x 3
};

Data class_rows(std::size_t n = 200) {
    std::vector<std::vector<double>> rows;
    Data d;
    for (std::size_t r = 0; r < n; ++r) {
        rows.push_back({static_cast<double>(r % 4 + 1), static_cast<double>((r / 4) % 3 + 1)});
        const std::size_t label = (r % 4 + (r % 7 == 0 ? 1 : 0)) % kClasses;
        d.y.push_back(static_cast<double>(label));
        d.start.insert(d.start.end(), {0.1, -0.2, 0.05});
    }
    d.binned = tree_test::binned_rows({{{1.0, 2.0, 3.0, 4.0}}, {{1.0, 2.0, 3.0}}}, rows);
    return d;
}

OrnavexModel model_of(std::vector<DecisionTree> trees) {
    OrnavexModel m;
    m.task = "multiclass";
    m.learning_rate = 0.5;
    m.n_classes = kClasses;
    m.multiclass_trees_per_class = 1;
    m.multiclass_tree_lr_scale = 1.0;
    m.trees = std::move(trees);
    return m;
}

double log_loss(const OrnavexModel& m, const Data& d) {
    const std::vector<double> f = class_ensemble_margins(m, d.binned, d.start, kClasses);
    double loss = 0.0;
    for (std::size_t r = 0; r < d.y.size(); ++r) {
        double z = 0.0;
        for (std::size_t c = 0; c < kClasses; ++c) z += std::exp(f[r * kClasses + c]);
        loss += std::log(z) - f[r * kClasses + static_cast<std::size_t>(d.y[r])];
    }
    return loss;
}

std::vector<DecisionTree> three_class_trees() { return {three_leaves(), three_leaves(), three_leaves()}; }

TEST(RefineMulticlass, LowersTheLossWithAndWithoutLinearTerms) {
    for (const bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "linear" : "values");
        const Data d = class_rows();
        OrnavexModel m = model_of(three_class_trees());
        m.leaf_linear = linear;
        // Reference loss with the layout the pass gives (new slots at 0 leave the outputs alone).
        const double before = log_loss(m, d);
        refine_ensemble_multiclass(m, d.binned, d.y, {}, d.start, kClasses, 2);
        EXPECT_LT(log_loss(m, d), before);
        EXPECT_EQ(m.trees[0].ramp_slopes.size(), linear ? 10u : 0u);
        if (linear) {
            EXPECT_NE(m.trees[0].ramp_slopes[3 * 2 + 1], 0.0);
        }
    }
}

// The margins a pass leaves behind are the ones the next pass would build from scratch: two
// passes in one call equal two calls of one pass (up to rounding), also for a tree with a lookup
// leaf and leaf-pair slopes the pass does not refit, at a tree weight other than 1.
TEST(RefineMulticlass, MarginsStayTheEnsembleOutputAfterEveryPass) {
    const Data d = class_rows();
    DecisionTree tree = with_all_outputs();
    tree.ramp_slopes.clear();
    tree.ramp_k = 1;
    tree.quad_slopes.clear();
    tree.quad_n_interactions = 0;
    tree.leaf_pair_features = std::vector<uint32_t>(10, 1);
    OrnavexModel once = model_of({tree, three_leaves(), tree});
    once.dart_tree_weights = {0.7, 1.0, 1.3};
    once.refine_alpha = 0.6;
    OrnavexModel twice = once;
    refine_ensemble_multiclass(once, d.binned, d.y, {}, d.start, kClasses, 2);
    refine_ensemble_multiclass(twice, d.binned, d.y, {}, d.start, kClasses, 1);
    refine_ensemble_multiclass(twice, d.binned, d.y, {}, d.start, kClasses, 1);
    for (std::size_t t = 0; t < 3; ++t) {
        for (std::size_t n = 0; n < 5; ++n) EXPECT_NEAR(once.trees[t].values[n], twice.trees[t].values[n], 1e-12);
    }
    EXPECT_TRUE(once.trees[0].cat_lookups[3].has_value());
    EXPECT_EQ(once.trees[0].values[3], tree.values[3]);
    EXPECT_EQ(once.trees[0].leaf_pair_slopes, tree.leaf_pair_slopes);
}

TEST(RefineMulticlass, CachedAndRoutedLeavesGiveEqualTrees) {
    const Data d = class_rows();
    OrnavexModel cached = model_of(three_class_trees());
    cached.leaf_linear = true;
    OrnavexModel routed = cached;
    refine_ensemble_multiclass(cached, d.binned, d.y, {}, d.start, kClasses, 2);
    refine_ensemble_multiclass(routed, d.binned, d.y, {}, d.start, kClasses, 2, 0);
    for (std::size_t t = 0; t < 3; ++t) {
        EXPECT_EQ(cached.trees[t].values, routed.trees[t].values);
        EXPECT_EQ(cached.trees[t].ramp_slopes, routed.trees[t].ramp_slopes);
    }
}

TEST(RefineMulticlass, BlendWithRefineAlpha) {
    const Data d = class_rows();
    // Leaf 1 takes code 0 (rows r % 4 == 0), leaf 3 codes 1 .. 2, leaf 4 code 3.
    struct Case {
        const char* what;
        double alpha;
        bool all_in_sample;
    };
    for (const Case& c : {Case{"alpha 0", 0.0, false}, Case{"every row in the sample", 1.0, true}}) {
        SCOPED_TRACE(c.what);
        OrnavexModel m = model_of(three_class_trees());
        m.leaf_linear = true;
        m.refine_alpha = c.alpha;
        if (c.all_in_sample) m.tree_in_sample = {std::vector<uint64_t>(4, ~uint64_t{0})};
        refine_ensemble_multiclass(m, d.binned, d.y, {}, d.start, kClasses, 1);
        const DecisionTree& first = m.trees[0];
        EXPECT_EQ(first.values, three_leaves().values);
        EXPECT_EQ(first.ramp_slopes, std::vector<double>(10, 0.0));
        EXPECT_EQ(first.ramp_features, (std::vector<uint32_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
        if (c.all_in_sample) {
            EXPECT_NE(m.trees[1].values, three_leaves().values);
        }
    }
}

TEST(RefineMulticlass, LeafNoRowReachesGetsZero) {
    Data d = class_rows();
    // No row has code 3, so leaf 4 of three_leaves is empty.
    for (std::size_t r = 0; r < d.y.size(); ++r) {
        if (d.binned.bin_indices[r] == 3) d.binned.bin_indices[r] = 2;
    }
    OrnavexModel m = model_of(three_class_trees());
    m.leaf_linear = true;
    m.trees[0].ramp_k = 2;
    m.trees[0].ramp_features = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    m.trees[0].ramp_slopes = std::vector<double>(10, 0.25);
    m.refine_alpha = 0.5;
    refine_ensemble_multiclass(m, d.binned, d.y, {}, d.start, kClasses, 1);
    EXPECT_EQ(m.trees[0].values[4], 0.0);
    EXPECT_EQ(m.trees[0].ramp_slopes[8], 0.0);
    EXPECT_EQ(m.trees[0].ramp_slopes[9], 0.0);
}

// With one numeric feature, or a leaf with fewer than two rows per feature, every leaf corrects
// only its value and keeps its slopes.
TEST(RefineMulticlass, ConstantEstimateWithoutEnoughFeaturesOrRows) {
    struct Case {
        const char* what;
        std::size_t rows;
        bool second_feature_categorical;
    };
    for (const Case& c : {Case{"one numeric feature", 200, true}, Case{"three rows for two features", 12, false}}) {
        SCOPED_TRACE(c.what);
        Data d = class_rows(c.rows);
        d.binned.is_categorical[1] = c.second_feature_categorical;
        OrnavexModel m = model_of(three_class_trees());
        m.leaf_linear = true;
        const std::size_t k = c.second_feature_categorical ? 1 : 2;
        for (DecisionTree& t : m.trees) {
            t.ramp_k = k;
            t.ramp_features =
                k == 1 ? std::vector<uint32_t>(5, 0) : std::vector<uint32_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
            t.ramp_slopes = std::vector<double>(5 * k, 0.5);
        }
        refine_ensemble_multiclass(m, d.binned, d.y, {}, d.start, kClasses, 1);
        // 12 rows: leaf 1 holds 3 rows (code 0) < 2 x 2 terms.
        const std::vector<uint32_t> leaves = c.rows == 12 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{1, 3, 4};
        for (const uint32_t leaf : leaves) {
            for (std::size_t j = 0; j < k; ++j) EXPECT_EQ(m.trees[0].ramp_slopes[leaf * k + j], 0.5);
            EXPECT_NE(m.trees[0].values[leaf], three_leaves().values[leaf]);
        }
    }
}

TEST(RefineMulticlass, TreesRefitTheirOwnClass) {
    OrnavexModel m = model_of({});
    m.multiclass_trees_per_class = 2;
    const std::vector<std::size_t> expected = {0, 0, 1, 1, 2, 2, 0};
    for (std::size_t t = 0; t < expected.size(); ++t) EXPECT_EQ(tree_class(m, t, 3), expected[t]);
    m.multiclass_trees_per_class = 0;
    EXPECT_EQ(tree_class(m, 4, 3), 1u);

    // Labels of -1 and NaN count as class 0.
    Data d = class_rows();
    OrnavexModel plain = model_of(three_class_trees());
    OrnavexModel odd = plain;
    std::vector<double> odd_labels = d.y;
    for (std::size_t r = 0; r < d.y.size(); ++r) {
        if (d.y[r] == 0.0) odd_labels[r] = r % 2 == 0 ? -1.0 : std::numeric_limits<double>::quiet_NaN();
    }
    refine_ensemble_multiclass(plain, d.binned, d.y, {}, d.start, kClasses, 1);
    refine_ensemble_multiclass(odd, d.binned, odd_labels, {}, d.start, kClasses, 1);
    for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(plain.trees[t].values, odd.trees[t].values);
}

TEST(RefineMulticlass, RefinesATreeWithMoreNodesThanSixteenBitsHold) {
    const Data d = class_rows();
    // Every row goes left at the root; the right side is a chain no row reaches.
    OrnavexModel m = model_of({tree_test::unreachable_chain_tree(70001)});
    refine_ensemble_multiclass(m, d.binned, d.y, {}, d.start, kClasses, 1);
    EXPECT_NE(m.trees[0].values[1], 1.0);
    EXPECT_EQ(m.trees[0].values.back(), 0.0);
}

// The after-round passes split leaves, refine, and collapse weak splits only with `n_refine`,
// never ending above the loss they started from.
TEST(RefineMulticlass, AfterRoundPassesSplitRefineAndCollapse) {
    const Data d = class_rows();
    OrnavexModel split_only = model_of({three_leaves(), three_leaves(), three_leaves()});
    split_only.n_leaf_splits = 1;
    const double before = log_loss(split_only, d);
    run_multiclass_after_round_passes(split_only, d.binned, d.y, {}, d.start, kClasses);
    EXPECT_GT(split_only.trees[0].split_features.size(), 5u);
    EXPECT_LT(log_loss(split_only, d), before);

    DecisionTree weak = three_leaves();
    weak.node_h_sum.assign(5, 1e-6);
    OrnavexModel refined = model_of({weak, weak, weak});
    refined.n_refine = 2;
    refined.lambda_reg = 1e-12;  // siblings this uncertain always merge
    const double weak_before = log_loss(refined, d);
    run_multiclass_after_round_passes(refined, d.binned, d.y, {}, d.start, kClasses);
    EXPECT_LE(log_loss(refined, d), weak_before);
}

}  // namespace
}  // namespace ornavex
