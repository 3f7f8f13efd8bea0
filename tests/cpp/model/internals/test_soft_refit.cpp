/*
 * Tests the refitting of leaf values when rows are routed softly, so that a row near a threshold
 * gives part of its weight to both sides. mean_bin_widths supplies a width per feature,
 * soft_leaf_hits turns one raw row into leaf weights, and refit_leaves_soft uses such routing to
 * correct the leaves of a model in place. eval_ensemble_loss measures the loss of a whole ensemble
 * under hard or soft routing. Small one-feature stumps give results that can be worked out by
 * hand, and a trained model checks that thread count and stored outputs make no difference.
 */
#include "model/internals/soft_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "boosting_fixtures.h"
#include "helpers/failure.h"
#include "helpers/pools.h"
#include "model/internals/eval_loss.h"
#include "tree/predict/soft_eval.h"
#include "tree/refit/leaf_values.h"
#include "refit_fixtures.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// One feature with edges 1 .. 4 (width 0.75); raw rows 0.55, 1.05, ... 4.55, none on an edge.
struct SoftFixture {
    std::vector<double> raw;
    BinnedData binned;
    std::vector<double> y;
};

// The raw values and the bins describe the same nine rows. Three of them lie at or below 2.0 and
// six above it, the nearest at 2.05.
SoftFixture soft_fixture() {
    SoftFixture f;
    std::vector<std::vector<double>> rows;
    for (int i = 1; i <= 9; ++i) {
        f.raw.push_back(0.5 * i + 0.05);
        rows.push_back({0.5 * i + 0.05});
        // Every third label jumps to 2.0 and breaks the rising line, so neither side of the stump
        // has constant labels. The first three are -0.75, -0.5 and 2.0.
        f.y.push_back(i % 3 == 0 ? 2.0 : -1.0 + 0.25 * i);
    }
    f.binned = tree_test::binned_rows({{{1.0, 2.0, 3.0, 4.0}}}, rows);
    return f;
}

// Root on feature 0 at bin 1 (threshold 2.0): leaves 1 (x <= 2) and 2.
DecisionTree stump(double left, double right) {
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 0, 1, true);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.values = {0.0, left, right};
    t.node_h_sum = {9.0, 4.0, 5.0};
    t.node_count = {9, 4, 5};
    return t;
}

// A tree adds learning_rate times its leaf value to a row's score, so a leaf value of 3.0 counts
// as 1.5 here. The base score of 0.25 is the start when no usable start scores are given.
OrnavexModel regression_model(std::vector<DecisionTree> trees) {
    OrnavexModel m = new_model(ModelSettings{});
    m.task = "regression";
    m.learning_rate = 0.5;
    m.base_score = 0.25;
    m.trees = std::move(trees);
    return m;
}

TEST(MeanBinWidths, SpanOverEdgeCount) {
    // The first feature gives (4 - 1) / 4 = 0.75. A single edge, equal edges, a NaN edge,
    // descending edges and a feature without edges have no positive finite span and get width 1.0.
    const std::vector<std::vector<double>> edges{{1, 2, 3, 4}, {2}, {3, 3, 3}, {5, tree_test::nan}, {4, 1}};
    EXPECT_EQ(mean_bin_widths(edges, 6), (std::vector<double>{0.75, 1.0, 1.0, 1.0, 1.0, 1.0}));
    EXPECT_TRUE(mean_bin_widths(edges, 0).empty());
}

TEST(SoftLeafHits, SharesFollowTheLogisticAndLostWeightReachesNoLeaf) {
    const SoftFixture f = soft_fixture();
    const DecisionTree t = stump(1.0, 3.0);
    const std::vector<double> widths = mean_bin_widths(f.binned.bin_edges, 1);
    std::vector<SoftHit> hits;
    // A value exactly on the threshold gives each side half of the weight, whatever the bandwidth.
    const std::vector<double> on_threshold{2.0};
    soft_leaf_hits(t, f.binned, on_threshold, widths, 0.5, hits);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].leaf, 1u);
    EXPECT_DOUBLE_EQ(hits[0].weight, 0.5);
    EXPECT_DOUBLE_EQ(hits[1].weight, 0.5);
    // Far to the left the right leaf's share is so small that the leaf is left out of the list.
    // The same vector held two hits before, so a size of 1 also shows that a call replaces the old
    // contents.
    const std::vector<double> far_left{-40.0};
    soft_leaf_hits(t, f.binned, far_left, widths, 0.5, hits);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].leaf, 1u);
    const std::vector<double> near{2.3};
    soft_leaf_hits(t, f.binned, near, widths, 0.5, hits);
    double output = 0.0;
    // Adding up weight times leaf value must give the soft prediction for the same row, which ties
    // the refit's routing to the routing used for predicting.
    for (const SoftHit& h : hits) output += h.weight * t.values[h.leaf];
    EXPECT_DOUBLE_EQ(output, predict_soft_raw(t, f.binned, near, widths, 0.5));

    // A categorical node meeting an unseen level, with children that saw no rows: the weight
    // stops there and reaches no leaf.
    const BinnedData cats = tree_test::binned_rows({{{1.0, 2.0}, true}}, {{1.0}, {2.0}});
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_mask(a, 0, 0, tree_test::mask_of({0}), true);
    DecisionTree c = tree_from_node_arrays(std::move(a));
    c.values = {0.0, 1.0, 2.0};
    // With zero hessian sums and zero counts there are no shares by which an unseen level could be
    // divided between the children.
    c.node_h_sum = {0.0, 0.0, 0.0};
    c.node_count = {0, 0, 0};
    const std::vector<double> unseen{7.0};
    soft_leaf_hits(c, cats, unseen, widths, 0.5, hits);
    EXPECT_TRUE(hits.empty());
}

TEST(EvalEnsembleLoss, HardAndSoftLossFromTheGivenStart) {
    const SoftFixture f = soft_fixture();
    const OrnavexModel m = regression_model({stump(1.0, 3.0), stump(-0.5, 0.5)});
    EvalSet eval{.bins = f.binned.bin_indices,
                 .y = f.y,
                 .raw_x = f.raw,
                 .n_rows = 9,
                 .cll_bins = {},
                 .routed_x = {},
                 .routed_width = 0};
    const std::vector<double> widths = mean_bin_widths(f.binned.bin_edges, 1);
    std::vector<double> hard(9);
    std::vector<double> start(9);
    for (std::size_t j = 0; j < 9; ++j) {
        start[j] = 0.1 * static_cast<double>(j);
        // The two trees together add 0.5 * 1.0 - 0.5 * 0.5 = 0.25 on the left and 1.5 + 0.25 =
        // 1.75 on the right. A bandwidth of 0 means hard routing, so the loss must equal that of
        // these scores.
        hard[j] = start[j] + (f.raw[j] <= 2.0 ? 0.5 * 1.0 + 0.5 * -0.5 : 0.5 * 3.0 + 0.5 * 0.5);
    }
    EXPECT_DOUBLE_EQ(eval_ensemble_loss(m, f.binned, eval, start, 1, 0.0, widths), eval_loss(m, f.y, hard, 9));
    // Start scores of the wrong length: every row starts from base_score.
    const std::vector<double> short_start(8, 5.0);
    const std::vector<double> base(9, m.base_score);
    // The short list holds 5.0, far from the base score of 0.25, so using even part of it would
    // change the loss.
    EXPECT_DOUBLE_EQ(eval_ensemble_loss(m, f.binned, eval, short_start, 1, 0.7, widths),
                     eval_ensemble_loss(m, f.binned, eval, base, 1, 0.7, widths));
    // Confirms that a bandwidth of 0.7 really changes the loss; otherwise the equality above could
    // hold without soft routing taking part.
    EXPECT_NE(eval_ensemble_loss(m, f.binned, eval, base, 1, 0.7, widths),
              eval_ensemble_loss(m, f.binned, eval, base, 1, 0.0, widths));
    // No evaluation possible: +infinity.
    EXPECT_EQ(eval_ensemble_loss(m, f.binned, eval, std::nullopt, 2, 0.0, widths), inf);
    EvalSet empty;
    EXPECT_EQ(eval_ensemble_loss(m, f.binned, empty, std::nullopt, 1, 0.0, widths), inf);
}

// At a vanishing bandwidth soft routing is hard routing, so one pass over a single tree adds to
// each leaf the plain refit's value (ridge by count and L1 included) at the ensemble's margins,
// the tree included, times the squared-error line step along the tree's share (0.5).
TEST(RefitLeavesSoft, NarrowBandwidthAddsOneLineSearchedCorrection) {
    const SoftFixture f = soft_fixture();
    // The start scores of 0.4 differ from the base score of 0.25, so the expected values are met
    // only if the refit uses the scores it was given.
    OrnavexModel m = regression_model({stump(1.0, 3.0)});
    m.lambda_reg = 2.0;
    m.l1_reg = 0.3;
    const std::vector<double> start(9, 0.4);
    const auto leaf_of = [&](std::size_t i) { return f.raw[i] <= 2.0 ? 1u : 2u; };
    std::vector<double> g(9), h(9, 1.0);
    // This is the squared-error gradient, score minus label. The first row has 0.4 + 0.5 * 1.0 +
    // 0.75 = 1.65.
    for (std::size_t i = 0; i < 9; ++i) g[i] = start[i] + 0.5 * stump(1.0, 3.0).values[leaf_of(i)] - f.y[i];
    // Beginning with zero leaves makes the refitted values pure corrections, to be added to the
    // old leaf values rather than to replace them.
    DecisionTree steps = stump(0.0, 0.0);
    refit_leaf_values(steps, f.binned, g, h, 2.0, 0.0, 0.3, refit_test::first_rows(9));
    double gd = 0.0, dd = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
        const double d = 0.5 * steps.values[leaf_of(i)];
        gd += g[i] * d;
        dd += d * d;
    }
    // Along the step d the squared error is smallest at a = -sum(g * d) / sum(d * d). The clamp
    // keeps a between no step and the full step.
    const double a = std::clamp(-gd / dd, 0.0, 1.0);
    // With a = 0 the expected values would equal the old ones, and the checks below would pass for
    // a refit that did nothing.
    ASSERT_GT(a, 0.0);
    EXPECT_TRUE(refit_leaves_soft(m, f.binned, f.y, 9, f.raw, 1e-9, 1, std::nullopt, start,
                                  mean_bin_widths(f.binned.bin_edges, 1)));
    for (uint32_t leaf : {1u, 2u}) {
        EXPECT_NEAR(m.trees[0].values[leaf], stump(1.0, 3.0).values[leaf] + a * steps.values[leaf], 1e-12) << leaf;
        // The line step scales only the values; the hessian sums and counts are those of the plain
        // refit, unscaled.
        EXPECT_DOUBLE_EQ(m.trees[0].node_h_sum[leaf], steps.node_h_sum[leaf]) << leaf;
        EXPECT_EQ(m.trees[0].node_count[leaf], steps.node_count[leaf]) << leaf;
    }
    EXPECT_EQ(m.trees[0].values[0], 0.0);  // internal nodes are untouched
}

// Labels far above the tree: the ramp leaf moves up until its whole output (value plus slope
// times codes 0 .. 4) meets the step limit; the lookup leaf keeps its value and statistics.
TEST(RefitLeavesSoft, LeavesStayWithinTheStepLimitAsAWholeAndLookupsStay) {
    SoftFixture f = soft_fixture();
    for (double& y : f.y) y = 40.0;
    DecisionTree t = stump(1.0, 3.0);
    // Before the refit the ramp leaf reaches 1 + 0.75 * 4 = 4 at code 4. With that slope a value
    // of 3 already meets the limit of 6, while a limit on the value alone would let the output
    // reach 9.
    t.ramp_k = 1;
    t.ramp_features = {kNoFeature, 0, kNoFeature};
    t.ramp_slopes = {0.0, 0.75, 0.0};
    CatLookup lookup;
    lookup.feature = 0;
    // Four edges make five bins, and the lookup holds one value for each.
    lookup.bin_values = {5.0, 6.0, 7.0, 8.0, 9.0};
    t.cat_lookups[2] = lookup;
    OrnavexModel m = regression_model({t});
    m.max_delta_step = 6.0;
    refit_leaves_soft(m, f.binned, f.y, 9, f.raw, 1e-9, 1, std::nullopt, std::nullopt,
                      mean_bin_widths(f.binned.bin_edges, 1));
    const DecisionTree& r = m.trees[0];
    double largest = 0.0;
    for (const double code : {0.0, 1.0, 2.0, 3.0, 4.0}) largest = std::max(largest, std::fabs(r.values[1] + r.ramp_slopes[1] * code));
    EXPECT_GT(r.values[1], 1.0);
    EXPECT_NEAR(largest, 6.0, 1e-12);
    EXPECT_EQ(r.values[2], 3.0);
    // Six rows reach this leaf, so the stored 5 would have changed if its statistics had been
    // recomputed.
    EXPECT_EQ(r.node_h_sum[2], 5.0);
    EXPECT_EQ(r.node_count[2], 5u);
    EXPECT_EQ(r.cat_lookups[2]->bin_values, lookup.bin_values);
}

TEST(RefitLeavesSoft, LeafNoWeightReachesKeepsItsValueAndStatistics) {
    SoftFixture f = soft_fixture();
    // Only the raw values move; the bins still place six rows to the right. Leaf 2 can stay
    // untouched only if the refit routes by the raw values.
    for (double& x : f.raw) x = std::min(x, 1.5);  // every row far below the threshold
    OrnavexModel m = regression_model({stump(1.0, 3.0)});
    refit_leaves_soft(m, f.binned, f.y, 9, f.raw, 0.05, 1, std::nullopt, std::nullopt,
                      mean_bin_widths(f.binned.bin_edges, 1));
    EXPECT_NE(m.trees[0].values[1], 1.0);
    EXPECT_EQ(m.trees[0].values[2], 3.0);
    EXPECT_EQ(m.trees[0].node_h_sum[2], 5.0);
    EXPECT_EQ(m.trees[0].node_count[2], 5u);
}

TEST(RefitLeavesSoft, RecomputedOutputsGiveTheStoredResultAtAnyThreadCount) {
    using namespace boosting_test;
    const Rows d = make_rows("regression", 6000, 77);
    OrnavexModel trained = model_for("regression");
    BinnedData b = bin_rows(d);
    fit(trained, b, d, {.rounds = 6});
    trained.soft_leaf_passes = 2;
    std::vector<double> weights(d.n, 1.0);
    // Every seventh row gets an unusual weight, by turns 0 and 2.5, so the comparison also covers
    // rows that count for nothing and rows that count more.
    for (std::size_t i = 0; i < d.n; i += 7) weights[i] = i % 2 == 0 ? 0.0 : 2.5;
    const std::vector<double> widths = mean_bin_widths(b.bin_edges, d.width);
    auto refit = [&](unsigned threads, std::size_t budget) {
        // The refit changes the model in place, so each run starts from a fresh copy of the same
        // trained trees.
        OrnavexModel m = trained;
        TrainingPool(threads).run([&] {
            refit_leaves_soft(m, b, d.y, d.n, d.x, 0.5, d.width, weights, std::nullopt, widths, {}, budget);
        });
        return m;
    };
    const OrnavexModel stored = refit(1, kSoftOutputBudget);
    // The first pair changes only the thread count. The second also sets the budget to zero, so
    // that tree outputs are recomputed instead of stored. Both must match exactly, without a
    // tolerance.
    for (const auto& [threads, budget] : {std::pair{8u, kSoftOutputBudget}, std::pair{8u, std::size_t{0}}}) {
        const OrnavexModel other = refit(threads, budget);
        for (std::size_t t = 0; t < stored.trees.size(); ++t) {
            EXPECT_EQ(stored.trees[t].values, other.trees[t].values) << t;
            EXPECT_EQ(stored.trees[t].node_h_sum, other.trees[t].node_h_sum) << t;
            EXPECT_EQ(stored.trees[t].node_count, other.trees[t].node_count) << t;
        }
    }
    // Guards against equal results that come from a refit which changed nothing.
    EXPECT_NE(stored.trees[0].values, trained.trees[0].values);
}

// Raw values, weights and start scores are each one entry short in turn. Unlike
// eval_ensemble_loss, which falls back to the base score, the refit refuses start scores of the
// wrong length.
TEST(RefitLeavesSoft, ShortInputsAreInternalFailures) {
    const SoftFixture f = soft_fixture();
    OrnavexModel m = regression_model({stump(1.0, 3.0)});
    const std::vector<double> widths = mean_bin_widths(f.binned.bin_edges, 1);
    const std::vector<double> short_list(8, 1.0);
    EXPECT_THROW(refit_leaves_soft(m, f.binned, f.y, 9, short_list, 0.5, 1, std::nullopt, std::nullopt, widths),
                 InternalFailure);
    EXPECT_THROW(refit_leaves_soft(m, f.binned, f.y, 9, f.raw, 0.5, 1, short_list, std::nullopt, widths),
                 InternalFailure);
    EXPECT_THROW(refit_leaves_soft(m, f.binned, f.y, 9, f.raw, 0.5, 1, std::nullopt, short_list, widths),
                 InternalFailure);
}

}  // namespace
}  // namespace ornavex
