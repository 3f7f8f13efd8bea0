#include "model/refine/refine_ensemble.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "helpers/pools.h"
#include "model/model.h"
#include "model/refine/ensemble_margins.h"
#include "model/refine/leaf_splits.h"
#include "model/refine/refine_leaves.h"
#include "model/refine/refine_terms.h"
#include "refit_fixtures.h"
#include "tree/predict/routing.h"

namespace ornavex {
namespace {

using namespace refit_test;

// 200 rows of one feature, codes 0 .. 3, label 1 + code with a little row-dependent noise.
struct Data {
    BinnedData binned;
    std::vector<double> y;
    std::vector<double> start;
};

Data two_hundred_rows(int n = 200) {
    std::vector<std::vector<double>> rows;
    Data d;
    for (int r = 0; r < n; ++r) {
        rows.push_back({static_cast<double>(r % 4 + 1)});
        d.y.push_back(1.0 + (r % 4) + 0.1 * std::sin(r));
    }
    d.binned = tree_test::binned_rows({{{1.0, 2.0, 3.0, 4.0}}}, rows);
    d.start.assign(static_cast<std::size_t>(n), 0.5);
    return d;
}

OrnavexModel model_of(std::vector<DecisionTree> trees) {
    OrnavexModel m;
    m.task = "regression";
    m.learning_rate = 0.5;
    m.trees = std::move(trees);
    return m;
}

double squared_loss(const OrnavexModel& m, const Data& d) {
    double loss = 0.0;
    for (std::size_t r = 0; r < d.y.size(); ++r) {
        double f = d.start[r];
        for (const DecisionTree& t : m.trees) f += m.learning_rate * leaf_output_binned(t, d.binned, r);
        loss += (f - d.y[r]) * (f - d.y[r]);
    }
    return loss;
}

TEST(RefineEnsemble, LowersTheLossAndRepeatsForTheSameSeed) {
    const Data d = two_hundred_rows();
    OrnavexModel m = model_of({three_leaves(), three_leaves()});
    const double before = squared_loss(m, d);
    OrnavexModel again = m;
    refine_ensemble(m, d.binned, d.y, {}, d.start, 3);
    refine_ensemble(again, d.binned, d.y, {}, d.start, 3);
    EXPECT_LT(squared_loss(m, d), before);
    EXPECT_EQ(m.trees[0].values, again.trees[0].values);
    EXPECT_EQ(m.trees[1].values, again.trees[1].values);
}

// Above the parallel row threshold, leaf splits and refinement (with row masks and linear terms)
// give the same trees on one thread and on eight.
TEST(RefineEnsemble, SameTreesAtOneAndEightThreads) {
    const Data d = two_hundred_rows(6000);
    auto run = [&](unsigned threads) {
        OrnavexModel m = model_of({three_leaves(), three_leaves()});
        m.leaf_linear = true;
        m.n_leaf_splits = 1;
        TrainingPool(threads).run([&] {
            run_leaf_split_passes(m, d.binned, d.y, {}, d.start);
            refine_ensemble(m, d.binned, d.y, {}, d.start, 2);
        });
        return m;
    };
    const OrnavexModel one = run(1);
    const OrnavexModel eight = run(8);
    for (std::size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(one.trees[t].split_features, eight.trees[t].split_features);
        EXPECT_EQ(one.trees[t].values, eight.trees[t].values);
        EXPECT_EQ(one.trees[t].ramp_slopes, eight.trees[t].ramp_slopes);
    }
}

TEST(RefineEnsemble, CachedAndRoutedLeavesGiveEqualTrees) {
    const Data d = two_hundred_rows();
    OrnavexModel cached = model_of({three_leaves(), three_leaves()});
    OrnavexModel routed = cached;
    refine_ensemble(cached, d.binned, d.y, {}, d.start, 2);
    refine_ensemble(routed, d.binned, d.y, {}, d.start, 2, {}, 0);
    EXPECT_EQ(cached.trees[0].values, routed.trees[0].values);
    EXPECT_EQ(cached.trees[1].values, routed.trees[1].values);
}

TEST(RefineEnsemble, TreeWhoseSampleHoldsEveryRowKeepsItsValues) {
    const Data d = two_hundred_rows();
    OrnavexModel m = model_of({three_leaves()});
    m.tree_in_sample = {std::vector<uint64_t>(4, ~uint64_t{0})};
    refine_ensemble(m, d.binned, d.y, {}, d.start, 2);
    EXPECT_EQ(m.trees[0].values, three_leaves().values);
}

TEST(RefineEnsemble, LookupLeavesAndKeptTermsStay) {
    const Data d = two_hundred_rows();
    DecisionTree tree = three_leaves();
    tree.cat_lookups[3] = CatLookup{.feature = 0, .bin_values = {4.0, 8.0, 1.0}, .default_value = 2.0};
    tree.leaf_pair_slopes = {0.0, 0.1, 0.0, 0.0, 0.1};
    tree.leaf_pair_features = std::vector<uint32_t>(10, 0);
    OrnavexModel m = model_of({tree});
    refine_ensemble(m, d.binned, d.y, {}, d.start, 1);
    EXPECT_TRUE(m.trees[0].cat_lookups[3].has_value());
    EXPECT_EQ(m.trees[0].values[3], tree.values[3]);
    EXPECT_EQ(m.trees[0].leaf_pair_slopes, tree.leaf_pair_slopes);
    EXPECT_NE(m.trees[0].values[4], tree.values[4]);
}

// The margins a pass leaves behind are the ones the next pass would build from scratch: on 100
// rows (no row mask) two passes in one call equal two calls of one pass, up to rounding, also
// with a lookup leaf, leaf-pair slopes the pass keeps and a tree weight other than 1.
TEST(RefineEnsemble, MarginsStayTheEnsembleOutputAfterEveryPass) {
    const Data d = two_hundred_rows(100);
    DecisionTree tree = three_leaves();
    tree.cat_lookups[3] = CatLookup{.feature = 0, .bin_values = {4.0, 8.0, 1.0}, .default_value = 2.0};
    tree.leaf_pair_slopes = {0.0, 0.1, 0.0, 0.0, 0.1};
    tree.leaf_pair_features = std::vector<uint32_t>(10, 0);
    OrnavexModel once = model_of({tree, three_leaves()});
    once.dart_tree_weights = {0.7, 1.3};
    OrnavexModel twice = once;
    refine_ensemble(once, d.binned, d.y, {}, d.start, 2);
    refine_ensemble(twice, d.binned, d.y, {}, d.start, 1);
    refine_ensemble(twice, d.binned, d.y, {}, d.start, 1);
    for (std::size_t t = 0; t < 2; ++t) {
        for (std::size_t n = 0; n < 5; ++n) EXPECT_NEAR(once.trees[t].values[n], twice.trees[t].values[n], 1e-12);
    }
}

// Leaf splits keep the running margins the ensemble's output: each tree is extended on the
// gradients at the margins built from scratch, also after an earlier tree's lookup
// leaf was split (the lookup goes, so its output changes by more than the plain value).
TEST(LeafSplitPasses, EachTreeSeesTheMarginsOfTheEnsembleAsExtendedSoFar) {
    const Data d = two_hundred_rows(100);
    DecisionTree with_lookup = three_leaves();
    with_lookup.cat_lookups[3] = CatLookup{.feature = 0, .bin_values = {4.0, 8.0, 1.0}, .default_value = 2.0};
    OrnavexModel passes = model_of({with_lookup, three_leaves()});
    passes.dart_tree_weights = {0.7, 1.3};
    passes.n_leaf_splits = 1;
    OrnavexModel scratch = passes;
    run_leaf_split_passes(passes, d.binned, d.y, {}, d.start);

    const std::size_t n = d.y.size();
    for (std::size_t t = 0; t < scratch.trees.size(); ++t) {
        const std::vector<double> margins = ensemble_margins(scratch, d.binned, d.start);
        std::vector<double> g(n), h(n, 1.0);
        std::vector<uint32_t> leaves(n);
        for (std::size_t r = 0; r < n; ++r) {
            g[r] = margins[r] - d.y[r];
            leaves[r] = leaf_index_binned(scratch.trees[t], d.binned, r);
        }
        split_leaves_on_rows(scratch, scratch.trees[t], d.binned, leaves, g, h, {}, 1.0);
    }
    refine_ensemble(scratch, d.binned, d.y, {}, d.start, 1);
    ASSERT_FALSE(passes.trees[0].cat_lookups[3].has_value());
    for (std::size_t t = 0; t < 2; ++t) {
        ASSERT_EQ(passes.trees[t].values.size(), scratch.trees[t].values.size());
        for (std::size_t node = 0; node < passes.trees[t].values.size(); ++node) {
            EXPECT_NEAR(passes.trees[t].values[node], scratch.trees[t].values[node], 1e-12) << t << " " << node;
        }
    }
}

TEST(RefineEnsemble, StepNeverExceedsTwo) {
    const Data d = two_hundred_rows();
    // A tiny tree: the Newton step would be far above 2.
    DecisionTree tree = three_leaves();
    for (double& v : tree.values) v *= 1e-6;
    OrnavexModel m = model_of({tree});
    m.lambda_reg = 1e6;  // the refit stays tiny, so the step does the work
    refine_ensemble(m, d.binned, d.y, {}, d.start, 1);
    // The Newton values are at most 200 * 4 / 1e6 in size; the step at most doubles them.
    for (uint32_t leaf : {1u, 3u, 4u}) EXPECT_LE(std::abs(m.trees[0].values[leaf]), 2.0 * 200.0 * 4.0 / 1e6);
}

// A tree the margins add at a factor that is not positive (weight -1, learning rate 0) has no
// scale to store a refit at: the pass leaves it as it is.
TEST(RefineEnsemble, TreesWithoutAPositiveScaleStayAsTheyAre) {
    const Data d = two_hundred_rows();
    for (const bool negated : {true, false}) {
        OrnavexModel m = model_of({three_leaves()});
        m.leaf_linear = true;
        if (negated) m.dart_tree_weights = {-1.0};
        if (!negated) m.learning_rate = 0.0;
        refine_ensemble(m, d.binned, d.y, {}, d.start, 1);
        EXPECT_EQ(m.trees[0].values, three_leaves().values) << negated;
    }
}

TEST(RefineEnsemble, RefinesATreeWithMoreNodesThanSixteenBitsHold) {
    const Data d = two_hundred_rows();
    // Every row goes left at the root; the right side is a chain no row reaches.
    OrnavexModel m = model_of({tree_test::unreachable_chain_tree(70001)});
    refine_ensemble(m, d.binned, d.y, {}, d.start, 1);
    EXPECT_NE(m.trees[0].values[1], 1.0);
    EXPECT_EQ(m.trees[0].values.back(), 0.0);
}

TEST(RefineEnsemble, LinearTermsLowerTheLoss) {
    for (const bool quadratic : {false, true}) {
        const Data d = two_hundred_rows();
        OrnavexModel m = model_of({three_leaves(), three_leaves()});
        m.leaf_linear = true;
        m.leaf_quadratic = quadratic;
        const double before = squared_loss(m, d);
        refine_ensemble(m, d.binned, d.y, {}, d.start, 2);
        EXPECT_LT(squared_loss(m, d), before);
        EXPECT_EQ(m.trees[0].ramp_slopes.size(), 5u);
    }
}

// A mask needs two passes or more and 101 rows or more; only then does the seed matter.
TEST(RefineRowMask, DrawnOnlyForSeveralPassesOverEnoughRows) {
    struct Case {
        const char* what;
        int rows;
        std::size_t passes;
        bool masked;
    };
    const Case cases[] = {
        {"one pass", 200, 1, false},
        {"100 rows", 100, 2, false},
        {"two passes over 101 rows", 101, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Data d = two_hundred_rows(c.rows);
        OrnavexModel a = model_of({three_leaves(), three_leaves()});
        OrnavexModel b = a;
        a.seed = 1;
        b.seed = 2;
        refine_ensemble(a, d.binned, d.y, {}, d.start, c.passes);
        refine_ensemble(b, d.binned, d.y, {}, d.start, c.passes);
        EXPECT_EQ(a.trees[0].values != b.trees[0].values || a.trees[1].values != b.trees[1].values, c.masked);
    }
}

// Linear slots must name the numeric features in order; a tree whose slots have the right count
// but other features is laid out again. Each slope moves to the slot that names its feature, so
// every leaf gives the output it gave; a slope whose feature has no slot is dropped, and its node
// is then kept within max_delta_step again.
TEST(RefineLinearSlots, LaidOutAgainWhenTheFeaturesDiffer) {
    const RefineTerms terms{.mode = TermMode::Linear, .numeric = {0, 2}, .k = 2};
    const tree_test::TestFeature numeric{.edges = {1.0, 2.0}};
    const BinnedData binned = tree_test::binned_rows({numeric, numeric, numeric}, {{1.0, 1.0, 1.0}, {2.0, 2.0, 2.0}});
    struct Case {
        const char* what;
        std::vector<uint32_t> node_features;  // the two slots of every node
        double bound;
        std::vector<double> node_slopes;  // after the layout
        double value;                     // of every node after the layout
    };
    const double shrunk = 0.4 / (0.3 + 0.25 * 2.0);  // the bound over the node's largest output
    const Case cases[] = {
        {"matching slots are kept", {0, 2}, 0.0, {0.25, -0.5}, 0.3},
        {"swapped features swap their slopes", {2, 0}, 0.0, {-0.5, 0.25}, 0.3},
        {"a feature without a slot loses its slope", {0, 1}, 0.0, {0.25, 0.0}, 0.3},
        {"a feature without a slot within the bound", {0, 1}, 0.4, {0.25 * shrunk, 0.0}, 0.3 * shrunk},
        {"two slopes of one feature add up", {0, 0}, 0.0, {-0.25, 0.0}, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DecisionTree> trees{three_leaves()};
        DecisionTree& t = trees[0];
        t.ramp_k = 2;
        t.values.assign(t.values.size(), 0.3);
        for (std::size_t n = 0; n < 5; ++n) {
            t.ramp_features.insert(t.ramp_features.end(), c.node_features.begin(), c.node_features.end());
            t.ramp_slopes.insert(t.ramp_slopes.end(), {0.25, -0.5});
        }
        lay_out_refine_slots(trees, terms, binned, c.bound);
        EXPECT_EQ(t.ramp_k, 2u);
        for (std::size_t n = 0; n < 5; ++n) {
            EXPECT_EQ(t.ramp_features[2 * n], 0u);
            EXPECT_EQ(t.ramp_features[2 * n + 1], 2u);
            EXPECT_NEAR(t.ramp_slopes[2 * n], c.node_slopes[0], 1e-15);
            EXPECT_NEAR(t.ramp_slopes[2 * n + 1], c.node_slopes[1], 1e-15);
            EXPECT_NEAR(t.values[n], c.value, 1e-15);
        }
    }
}

// A refitted slope reads a missing value at the hessian-weighted mean code of the leaf's used rows
// where no training row of weight in the leaf missed its feature (a row of weight 0 has hessian
// 0); where one did, the refit sets no code and the slot keeps the one it had.
TEST(RefineMissingCodes, MeanCodeWhereNoRowOfWeightMissedTheFeature) {
    const tree_test::TestFeature numeric{.edges = {1.0, 2.0, 3.0}};
    const double nan = std::nan("");
    // Feature 0 codes 0, 1, 2, 0, 1, 2; feature 1 missing in row 0, then codes 0, 1, 2, 1, 0.
    const BinnedData binned = tree_test::binned_rows(
        {numeric, numeric}, {{1.0, nan}, {2.0, 1.0}, {3.0, 2.0}, {1.0, 3.0}, {2.0, 2.0}, {3.0, 1.0}});
    OrnavexModel m = model_of({single_leaf(0.0)});
    m.leaf_linear = true;
    const RefineTerms terms = refine_terms(m, binned);
    ASSERT_EQ(terms.k, 2u);
    const std::vector<uint32_t> leaves(6, 0), used{0, 1, 2, 3, 4, 5};
    const std::vector<double> g{0.3, -0.2, 0.5, -0.4, 0.1, -0.6};
    struct Case {
        const char* what;
        double row_0_hessian;
        std::vector<uint8_t> missed;
        std::vector<std::optional<double>> codes;
    };
    const Case cases[] = {
        {"a row of weight misses feature 1", 1.0, {0, 1}, {1.0, std::nullopt}},
        {"only a row of weight 0 misses it", 0.0, {0, 0}, {1.2, 0.8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> h(6, 1.0);
        h[0] = c.row_0_hessian;
        const std::vector<uint8_t> missed = missed_slots(terms, m.trees[0], binned, leaves, h);
        EXPECT_EQ(missed, c.missed);
        const LeafRefit fit = fit_refine_leaf(terms, m.trees[0], binned, 0, 6, used, g, h, missed);
        ASSERT_EQ(fit.missing_codes.size(), 2u);
        for (std::size_t s = 0; s < 2; ++s) {
            EXPECT_EQ(fit.missing_codes[s].has_value(), c.codes[s].has_value());
            if (c.codes[s]) {
                EXPECT_NEAR(*fit.missing_codes[s], *c.codes[s], 1e-12);
            }
        }
    }
}

}  // namespace
}  // namespace ornavex
