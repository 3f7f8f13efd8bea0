#include "model/refine/pass_loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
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

// The reducible loss of a "poisson" fit is half its weighted deviance, the same share of the
// loss at every count level; every other loss is its total loss, bit for bit.
TEST(FitLoss, ReducibleLossIsHalfThePoissonDevianceAndTheTotalLossElsewhere) {
    const std::vector<double> y{0.0, 1.0, 3.0, 7.0};
    const std::vector<double> w{1.0, 2.0, 0.5, 0.0};
    const std::vector<double> mu{0.5, 2.0, 2.5, 9.0};
    for (const double level : {1.0, 1000.0, 1e6}) {
        std::vector<double> ys(y.size()), z(y.size());
        double half_deviance = 0.0;
        for (std::size_t r = 0; r < y.size(); ++r) {
            ys[r] = level * y[r];
            z[r] = std::log(level * mu[r]);
            const double m = level * mu[r];
            half_deviance += w[r] * (m - ys[r] + (ys[r] > 0.0 ? ys[r] * std::log(ys[r] / m) : 0.0));
        }
        const FitLoss loss = fit_loss(model_for("poisson"), ys, w, z);
        EXPECT_NEAR(reducible_loss(loss, ys, z), half_deviance, 1e-9 * half_deviance) << level;
    }
    const std::vector<double> labels{1.0, 0.0, 1.0, 0.0};
    const std::vector<double> z{0.3, -0.2, 0.9, -1.1};
    for (const char* task : {"rank", "binary", "regression"}) {
        const FitLoss loss = fit_loss(model_for(task), labels, w, z);
        EXPECT_EQ(reducible_loss(loss, labels, z), total_loss(loss, labels, z)) << task;
    }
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

// Rows spanning several loss chunks and a part block: labels, margins of the given size and
// weights (every fifth row 0) from a fixed hash, and a step of eight leaf values that favours
// the positives.
struct PairRows {
    std::vector<double> y, z, w, step;
};

PairRows pair_rows(std::size_t n, double margin_size) {
    PairRows rows;
    uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    const double leaves[8] = {-0.9, -0.4, -0.1, 0.0, 0.05, 0.3, 0.6, 1.2};
    for (std::size_t r = 0; r < n; ++r) {
        const bool positive = next() < 0.4;
        rows.y.push_back(positive ? 1.0 : 0.0);
        rows.z.push_back(margin_size * (2.0 * next() - 1.0));
        rows.w.push_back(r % 5 == 0 ? 0.0 : 0.5 + next());
        const std::size_t leaf = static_cast<std::size_t>(next() * 6.0) + (positive ? 2 : 0);
        rows.step.push_back(leaves[leaf]);
    }
    return rows;
}

std::vector<double> scaled(std::span<const double> v, double a) {
    std::vector<double> out(v.begin(), v.end());
    for (double& x : out) x *= a;
    return out;
}

// The bounds tell the sign of a "rank" step's loss change only as the loss sum gives it: along
// a step scaled from far below to far above the scale where its change turns positive, with
// small, large and vanishing-exponential scores. A small step and its reverse are told without
// the sum.
TEST(FitLoss, BoundedStepSignAgreesWithTheLossSum) {
    for (const double size : {0.0, 3.0, 40.0, 800.0}) {
        SCOPED_TRACE(size);
        const PairRows rows = pair_rows(9001, size);
        const FitLoss loss = fit_loss(model_for("rank"), rows.y, rows.w, rows.z);
        ASSERT_EQ(loss.kind, PassLoss::PairRank);
        const auto change = [&](double a) { return step_loss_change(loss, rows.y, rows.z, scaled(rows.step, a)); };
        ASSERT_LT(change(1e-3), 0.0);
        // The scale where the change turns positive, when it does before 1e6.
        double below = 1e-3, above = 1e-3;
        while (above < 1e6 && change(above) <= 0.0) above *= 2.0;
        for (int k = 0; k < 60 && above < 1e6; ++k) {
            const double middle = 0.5 * (below + above);
            (change(middle) <= 0.0 ? below : above) = middle;
        }
        std::vector<double> scales{below, above, -1e-3};
        const double root = above < 1e6 ? above : 1.0;
        for (double a = 1e-4; a < 1e4; a *= 1.7) scales.push_back(a * root);
        for (const double a : scales) {
            const std::vector<double> step = scaled(rows.step, a);
            const double exact = step_loss_change(loss, rows.y, rows.z, step);
            const int sign = bounded_step_sign(loss, rows.y, rows.z, step);
            if (sign != 0) {
                EXPECT_EQ(sign < 0, exact <= 0.0) << a;
            }
            EXPECT_EQ(step_keeps_loss(loss, rows.y, rows.z, step), exact <= 0.0) << a;
        }
        EXPECT_EQ(bounded_step_sign(loss, rows.y, rows.z, scaled(rows.step, 1e-3)), -1);
        EXPECT_EQ(bounded_step_sign(loss, rows.y, rows.z, scaled(rows.step, -1e-3)), 1);
    }
    // Pairs set one by one (every positive against a still row 0): mis-ordered pairs raised by
    // a and well-ordered ones lowered by c a, whose loss changes are all more convex than their
    // quadratic terms say; scales near the one where the change turns positive.
    for (const double c : {1.5, 5.0, 7.0}) {
        std::vector<double> y(2001, 1.0), z(2001), step(2001);
        y[0] = 0.0;
        for (std::size_t r = 1; r < y.size(); ++r) {
            z[r] = r % 2 == 0 ? -2.0 - 0.001 * static_cast<double>(r % 7) : 2.0;
            step[r] = r % 2 == 0 ? 1.0 : -c;
        }
        FitLoss pairs = fit_loss(model_for("rank"), y, std::nullopt, z);
        pairs.partners.assign(y.size(), 0);
        const auto change = [&](double a) { return step_loss_change(pairs, y, z, scaled(step, a)); };
        double below = 0.0, above = 1.0;
        while (change(above) <= 0.0) above *= 2.0;
        for (int k = 0; k < 60; ++k) {
            const double middle = 0.5 * (below + above);
            (change(middle) <= 0.0 ? below : above) = middle;
        }
        for (int k = -50; k <= 50; ++k) {
            const std::vector<double> moved = scaled(step, above * (1.0 + 0.2 * k / 50.0));
            const int sign = bounded_step_sign(pairs, y, z, moved);
            if (sign != 0) {
                EXPECT_EQ(sign < 0, step_loss_change(pairs, y, z, moved) <= 0.0) << c << " " << k;
            }
        }
    }
}

// One pair's loss falls exactly when its score rises, however far the score moves: the bounds
// never say otherwise, and tell small moves of a score that is not far out. Non-finite margins,
// a step alike on every row and other losses are left to the loss sum.
TEST(FitLoss, BoundedStepSignOfOnePairAndUntoldSteps) {
    const std::vector<double> pair_y{1.0, 0.0};
    for (const double d : {-40.0, -6.0, -1.0, 0.0, 0.5, 3.0, 12.0, 40.0}) {
        for (const double t : {1e-6, 0.01, 0.3, 1.0, 2.5, 5.0, 7.9, 8.1, 20.0, 300.0}) {
            const std::vector<double> z{d, 0.0};
            const FitLoss pair = fit_loss(model_for("rank"), pair_y, std::nullopt, z);
            for (const double move : {t, -t}) {
                const std::vector<double> step{move, 0.0};
                const int sign = bounded_step_sign(pair, pair_y, z, step);
                EXPECT_NE(sign, move > 0.0 ? 1 : -1) << d << " " << move;
                if (std::fabs(d) <= 6.0 && t <= 1.0) {
                    EXPECT_EQ(sign, move > 0.0 ? -1 : 1) << d << " " << move;
                }
            }
        }
    }
    PairRows rows = pair_rows(300, 3.0);
    const FitLoss loss = fit_loss(model_for("rank"), rows.y, rows.w, rows.z);
    const std::vector<double> alike(rows.z.size(), 0.7);
    EXPECT_EQ(bounded_step_sign(loss, rows.y, rows.z, alike), 0);
    EXPECT_TRUE(step_keeps_loss(loss, rows.y, rows.z, alike));
    const FitLoss binary = fit_loss(model_for("binary"), rows.y, rows.w, rows.z);
    EXPECT_EQ(bounded_step_sign(binary, rows.y, rows.z, rows.step), 0);
    EXPECT_EQ(step_keeps_loss(binary, rows.y, rows.z, rows.step), step_loss_change(binary, rows.y, rows.z, rows.step) <= 0.0);
    rows.z[7] = std::nan("");
    EXPECT_EQ(bounded_step_sign(loss, rows.y, rows.z, rows.step), 0);
    EXPECT_FALSE(step_keeps_loss(loss, rows.y, rows.z, rows.step));
}

}  // namespace
}  // namespace ornavex
