// When the refinement draws its row mask, the step it takes when the trees enter the margins with
// no weight, and the linear slots it lays out before refitting them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/model.h"
#include "model/refine/refine_ensemble.h"
#include "model/refine/refine_leaves.h"
#include "model/refine/refine_terms.h"
#include "refit_fixtures.h"

namespace ornavex {
namespace {

using refit_test::three_leaves;

// Rows of one feature, codes 0 .. 3, label 1 + code plus a little row-dependent noise; every
// margin starts at 0.5.
struct Data {
    BinnedData binned;
    std::vector<double> y;
    std::vector<double> start;
};

Data rows_of(int n) {
    Data d;
    std::vector<std::vector<double>> rows;
    for (int r = 0; r < n; ++r) {
        rows.push_back({static_cast<double>(r % 4 + 1)});
        d.y.push_back(1.0 + (r % 4) + 0.1 * std::sin(r));
    }
    d.binned = tree_test::binned_rows({{{1.0, 2.0, 3.0, 4.0}}}, rows);
    d.start.assign(static_cast<std::size_t>(n), 0.5);
    return d;
}

OrnavexModel two_trees(uint64_t seed) {
    OrnavexModel m;
    m.task = "regression";
    m.learning_rate = 0.5;
    m.lambda_reg = 1.0;
    m.seed = seed;
    m.trees = {three_leaves(), three_leaves()};
    return m;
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
        const Data d = rows_of(c.rows);
        OrnavexModel a = two_trees(1);
        OrnavexModel b = two_trees(2);
        refine_ensemble(a, d.binned, d.y, d.start, c.passes);
        refine_ensemble(b, d.binned, d.y, d.start, c.passes);
        EXPECT_EQ(a.trees[0].values != b.trees[0].values || a.trees[1].values != b.trees[1].values, c.masked);
    }
}

// At learning rate 0 the trees add nothing to the margins and the step has no curvature: the
// leaves take their plain Newton values (step 1) instead of a division by zero.
TEST(RefineStep, LearningRateZeroKeepsTheNewtonValues) {
    const Data d = rows_of(200);
    OrnavexModel m = two_trees(1);
    m.learning_rate = 0.0;
    m.trees.resize(1);
    refine_ensemble(m, d.binned, d.y, d.start, 1);
    const std::vector<uint32_t> leaves = route_rows(three_leaves(), d.binned);
    std::vector<double> residual(5, 0.0), count(5, 0.0);
    for (std::size_t r = 0; r < d.y.size(); ++r) {
        residual[leaves[r]] += d.y[r] - d.start[r];
        count[leaves[r]] += 1.0;
    }
    for (uint32_t leaf : {1u, 3u, 4u}) {
        EXPECT_NEAR(m.trees[0].values[leaf], residual[leaf] / (count[leaf] + 1.0), 1e-12) << "leaf " << leaf;
    }
}

// Linear slots must name the numeric features in order; a tree whose slots have the right count
// but other features is laid out again, and only a slot that keeps its feature keeps its slope.
TEST(RefineLinearSlots, LaidOutAgainWhenTheFeaturesDiffer) {
    const RefineTerms terms{.mode = TermMode::Linear, .numeric = {0, 2}, .k = 2};
    struct Case {
        const char* what;
        std::vector<uint32_t> node_features;  // the two slots of every node
        std::vector<double> node_slopes;      // kept after the layout
    };
    const Case cases[] = {
        {"matching slots are kept", {0, 2}, {0.25, -0.5}},
        {"a changed second feature restarts that slot", {0, 1}, {0.25, 0.0}},
        {"swapped features restart both", {2, 0}, {0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DecisionTree> trees{three_leaves()};
        DecisionTree& t = trees[0];
        t.ramp_k = 2;
        for (std::size_t n = 0; n < 5; ++n) {
            t.ramp_features.insert(t.ramp_features.end(), c.node_features.begin(), c.node_features.end());
            t.ramp_slopes.insert(t.ramp_slopes.end(), {0.25, -0.5});
        }
        lay_out_refine_slots(trees, terms);
        EXPECT_EQ(t.ramp_k, 2u);
        for (std::size_t n = 0; n < 5; ++n) {
            EXPECT_EQ(t.ramp_features[2 * n], 0u);
            EXPECT_EQ(t.ramp_features[2 * n + 1], 2u);
            EXPECT_EQ(t.ramp_slopes[2 * n], c.node_slopes[0]);
            EXPECT_EQ(t.ramp_slopes[2 * n + 1], c.node_slopes[1]);
        }
    }
}

}  // namespace
}  // namespace ornavex
