#include "model/refine/pass_loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/model.h"

namespace ornavex {
namespace {

OrnavexModel model_for(const char* task) {
    OrnavexModel m;
    m.task = task;
    return m;
}

struct RowCase {
    const char* what;
    OrnavexModel model;
    double z;
    double y;
    double loss;
    double g;
    double h;
};

// Each task's own loss and its first and second derivatives at one row, weight 1.
TEST(FitLoss, EachTaskGivesItsOwnLossAndSlopes) {
    OrnavexModel huber = model_for("regression");
    huber.huber_delta = 1.0;
    const double p = 1.0 / (1.0 + std::exp(-0.5));
    const std::vector<RowCase> cases = {
        {"squared", model_for("regression"), 3.0, 1.0, 2.0, 2.0, 1.0},
        {"huber inside", huber, 1.5, 1.0, 0.125, 0.5, 1.0},
        {"huber outside", huber, 4.0, 1.0, 2.5, 1.0, 1.0 / 3.0},
        {"poisson", model_for("poisson"), 0.0, 2.0, 1.0, -1.0, 1.0},
        {"binary", model_for("binary"), 0.5, 1.0, std::log1p(std::exp(-0.5)), p - 1.0, p * (1.0 - p)},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<double> y{c.y}, z{c.z};
        const FitLoss loss = fit_loss(c.model, y, std::nullopt, z);
        std::vector<double> l(1), g(1), h(1);
        row_losses(loss, y, z, l);
        row_slopes(loss, y, z, g, h);
        EXPECT_NEAR(l[0], c.loss, 1e-12);
        EXPECT_NEAR(g[0], c.g, 1e-12);
        EXPECT_NEAR(h[0], c.h, 1e-12);
    }
}

// Sample weights (a negative or NaN one counting as 0) times a "binary" row's class weight.
TEST(FitLoss, RowsWeighByTheirSampleAndClassWeights) {
    OrnavexModel m = model_for("binary");
    m.class_weights = {1.0, 10.0};
    const std::vector<double> y{0.0, 1.0, 1.0, 0.0}, w{2.0, 0.5, -1.0, std::nan("")}, z(4, 0.3);
    const FitLoss loss = fit_loss(m, y, w, z);
    EXPECT_EQ(fit_row_weights(loss, y), (std::vector<double>{2.0, 5.0, 0.0, 0.0}));
    const FitLoss unweighted = fit_loss(m, y, std::nullopt, z);
    std::vector<double> weighted_losses(4), plain_losses(4);
    row_losses(loss, y, z, weighted_losses);
    row_losses(unweighted, y, z, plain_losses);
    EXPECT_DOUBLE_EQ(weighted_losses[0], 2.0 * plain_losses[0]);
    EXPECT_DOUBLE_EQ(weighted_losses[1], 0.5 * plain_losses[1]);
    EXPECT_EQ(weighted_losses[2], 0.0);
    EXPECT_EQ(weighted_losses[3], 0.0);
}

// "rank" compares each row with its hashed partner of the other class: raising a positive's
// score lowers the loss of its pair, and only a pair's two scores move it.
TEST(FitLoss, RankJudgesRowPairs) {
    const OrnavexModel m = model_for("rank");
    const std::vector<double> y{1.0, 0.0, 0.0, 1.0, 0.0};
    std::vector<double> z{0.0, 0.0, 0.0, 0.0, 0.0};
    const FitLoss loss = fit_loss(m, y, std::nullopt, z);
    ASSERT_EQ(loss.kind, PassLoss::PairRank);
    const double before = total_loss(loss, y, z);
    EXPECT_NEAR(before, 5.0 * std::log(2.0), 1e-12);
    z[0] = 2.0;
    EXPECT_LT(total_loss(loss, y, z), before);
    std::vector<double> g(5), h(5);
    row_slopes(loss, y, z, g, h);
    EXPECT_LT(g[0], 0.0);
    const FitLoss one_class = fit_loss(m, std::vector<double>(5, 1.0), std::nullopt, z);
    EXPECT_EQ(one_class.kind, PassLoss::Logistic);
}

// A step's loss change is the change of the summed loss at the moved margins; a step alike on
// every row moves no "rank" pair and changes that loss by exactly 0.
TEST(FitLoss, StepLossChangeMatchesTheMovedMargins) {
    const std::vector<double> y{1.0, 0.0, 0.0, 1.0, 0.0};
    const std::vector<double> z{0.3, -0.2, 0.9, -1.1, 0.4};
    const std::vector<double> w{1.0, 2.0, 0.5, 1.0, 0.0};
    const std::vector<double> step{0.7, -0.4, 0.0, 0.25, 1.5};
    std::vector<double> moved(z.size());
    for (std::size_t r = 0; r < z.size(); ++r) moved[r] = z[r] + step[r];
    for (const char* task : {"rank", "binary", "regression", "poisson"}) {
        const FitLoss loss = fit_loss(model_for(task), y, w, z);
        EXPECT_NEAR(step_loss_change(loss, y, z, step), total_loss(loss, y, moved) - total_loss(loss, y, z), 1e-12)
            << task;
    }
    const FitLoss pairs = fit_loss(model_for("rank"), y, std::nullopt, z);
    EXPECT_EQ(step_loss_change(pairs, y, z, std::vector<double>(z.size(), 0.1)), 0.0);
}

}  // namespace
}  // namespace ornavex
