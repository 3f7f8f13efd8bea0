#include "model/multiclass/class_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/model.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

// Rows 0 .. 3 fall in leaf 1, rows 4 .. 7 in leaf 2; two classes, every margin at 0, labels
// alternating in leaf 1 and all class 1 in leaf 2.
struct StepFixture {
    BinnedData b = binned_rows({TestFeature{{0.5, 2.0, 9.0}}}, {{1}, {1}, {1}, {1}, {8}, {8}, {8}, {8}});
    OrnavexModel m = new_model(ModelSettings{});
    MulticlassFit fit{.binned = b, .n_rows = 8, .n_classes = 2, .n_features = 1, .eval = nullptr, .rng = Rng(1)};

    StepFixture() {
        m.task = "multiclass";
        fit.labels = {0, 1, 0, 1, 1, 1, 1, 1};
        fit.margins.assign(16, 0.0);
        fit.monotone = {0};
    }

    // The summed log loss once class 1 of every row moves by step x the tree's output.
    double loss_after(const DecisionTree& t, double step) const {
        double sum = 0.0;
        for (std::size_t i = 0; i < 8; ++i) {
            const double z1 = fit.margins[i * 2 + 1] + step * leaf_output_binned(t, b, i);
            const double z0 = fit.margins[i * 2];
            const double own = fit.labels[i] == 1 ? z1 : z0;
            sum += std::log(std::exp(z0) + std::exp(z1)) - own;
        }
        return sum;
    }

    double share(const DecisionTree& t, double step) {
        refresh_served_log_sums(m, fit);
        return class_tree_share(m, fit, t, training_row_leaves(t, b, 8), 1, step);
    }
};

TEST(ClassStep, TakesTheLargestHalvingThatDoesNotRaiseTheServedLoss) {
    StepFixture f;
    const double start = f.loss_after(two_leaf_tree(1, 0.0, 0.0), 1.0);
    // Leaf 2's rows all want class 1: a step there lowers the loss and is kept whole.
    EXPECT_EQ(f.share(two_leaf_tree(1, 0.0, 2.0), 1.0), 1.0);
    // Leaf 1's rows are split: a large step there raises the loss at every halving but a small one.
    const DecisionTree swing = two_leaf_tree(1, 40.0, 1.0);
    const double a = f.share(swing, 1.0);
    EXPECT_GT(a, 0.0);
    EXPECT_LT(a, 1.0);
    EXPECT_LE(f.loss_after(swing, a), start);
    EXPECT_GT(f.loss_after(swing, 2.0 * a), start);
    // A step that only raises it is taken not at all.
    EXPECT_EQ(f.share(two_leaf_tree(1, 0.0, -60.0), 1.0), 0.0);
}

// The log-sums a round keeps take each accepted move, as a fresh read of the moved margins gives.
TEST(ClassStep, LogSumsFollowTheAcceptedMoves) {
    StepFixture f;
    refresh_served_log_sums(f.m, f.fit);
    for (const DecisionTree& t : {two_leaf_tree(1, 40.0, 1.0), two_leaf_tree(1, 0.3, 2.0)}) {
        const std::vector<uint32_t> leaves = training_row_leaves(t, f.b, 8);
        const double a = class_tree_share(f.m, f.fit, t, leaves, 1, 1.0);
        for (std::size_t i = 0; i < 8; ++i) f.fit.margins[i * 2 + 1] += a * leaf_output_binned(t, f.b, i);
    }
    const std::vector<double> kept = f.fit.served_log_sums;
    refresh_served_log_sums(f.m, f.fit);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(kept[i], f.fit.served_log_sums[i], 1e-12) << "row " << i;
}

// prob_avg serves no softmax of the margins: its steps go unjudged. Honest leaves, whose values
// come from their estimation rows, are judged as every other class step is.
TEST(ClassStep, ProbabilityAveragedStepsAloneAreNotJudged) {
    const DecisionTree swing = two_leaf_tree(1, 0.0, -60.0);
    StepFixture averaged;
    averaged.m.prob_avg = true;
    EXPECT_EQ(averaged.share(swing, 1.0), 1.0);
    StepFixture honest;
    honest.m.honest = true;
    EXPECT_EQ(honest.share(swing, 1.0), 0.0);
}

// Under monotone bounds on a row sample the step goes to the line minimum first.
TEST(ClassStep, MonotoneSampledStepsGoToTheLineMinimum) {
    StepFixture f;
    f.fit.monotone = {1};
    f.m.subsample_rate = 0.5;
    // Leaf 1's split rows want no step, leaf 2's a long one: the minimum lies inside.
    const DecisionTree t = two_leaf_tree(1, 3.0, 5.0);
    const double a = f.share(t, 1.0);
    double best = 0.0;
    for (int i = 1; i <= 1000; ++i) {
        if (f.loss_after(t, i / 1000.0) < f.loss_after(t, best)) best = i / 1000.0;
    }
    EXPECT_GT(best, 0.0);
    EXPECT_LT(best, 1.0);
    EXPECT_NEAR(a, best, 2e-3);
    // Without the sample only the halvings apply: the full step raises the loss, half of it not.
    f.m.subsample_rate = 1.0;
    EXPECT_EQ(f.share(t, 1.0), 0.5);
}

// Class 1 sits 6 logits below the labels, 7 of 8 of them its own; the tree moves it by 12. A
// Newton step from the full share lands below 0 and one from 0 beyond 1: the search once swung
// between the two and ended at 0, so a far-off class never moved.
TEST(ClassStep, MonotoneSampledStepsFromFarOffStillReachTheLineMinimum) {
    StepFixture f;
    f.fit.monotone = {1};
    f.m.subsample_rate = 0.5;
    f.fit.labels = {1, 1, 1, 1, 1, 1, 1, 0};
    for (std::size_t i = 0; i < 8; ++i) f.fit.margins[i * 2 + 1] = -6.0;
    const DecisionTree t = two_leaf_tree(1, 12.0, 12.0);
    const double a = f.share(t, 1.0);
    double best = 0.0;
    for (int i = 1; i <= 1000; ++i) {
        if (f.loss_after(t, i / 1000.0) < f.loss_after(t, best)) best = i / 1000.0;
    }
    EXPECT_NEAR(best, 0.662, 2e-3);
    EXPECT_NEAR(a, best, 2e-3);
}

}  // namespace
}  // namespace ornavex
