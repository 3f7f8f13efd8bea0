/*
 * Checks an in-place rescaling of gradients and hessians that gives rows with large gradients more
 * weight. The tests build a model with focus_model, hand two vectors to apply_residual_focus and
 * compare the result with factors worked out by hand, or compare two runs. A row's size r is its
 * absolute gradient over a typical size C taken from the finite gradients; r gives a share s, and
 * the gradient is multiplied by 1 + alpha * s, up to a maximum scale. The hessian mode decides
 * whether the hessian gets that factor, a curvature factor or none.
 */
#include "model/internals/residual_focus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers/pools.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The defaults switch the scaling on in its plainest form: no redescending, and hessians take the
// gradient's factor. A row of exactly the typical size then gets 1 + 1.0 * 1/2 = 1.5, below the
// cap of 2.
OrnavexModel focus_model(double alpha = 1.0, double max_scale = 2.0, double tau = 0.0,
                         const std::string& hessian_mode = "equal") {
    OrnavexModel model;
    model.task = "regression";
    model.residual_focus_alpha = alpha;
    model.residual_focus_max_scale = max_scale;
    model.residual_focus_redescend_tau = tau;
    model.residual_focus_hessian_mode = hessian_mode;
    return model;
}

// The zero in h tells an early exit from a pass that merely uses factor 1. An active call raises a
// zero hessian to 1e-16, as the cap test below shows, so here the 0.0 must come back exactly.
TEST(ResidualFocus, LeavesBothVectorsAloneWhenInactive) {
    struct Case {
        const char* name;
        OrnavexModel model;
        std::vector<double> g;
        std::vector<double> h;
    };
    OrnavexModel poisson = focus_model();
    poisson.task = "poisson";
    OrnavexModel rank = focus_model();
    rank.task = "rank";
    // Case matters in the task name: "binary" is scaled in the next test, while "Binary" counts as
    // a task without scaling.
    OrnavexModel capitalised = focus_model();
    capitalised.task = "Binary";
    const std::vector<Case> cases = {
        {"alpha 0", focus_model(0.0), {1.0, 5.0}, {0.0, 1.0}},
        {"alpha NaN", focus_model(kNaN), {1.0, 5.0}, {0.0, 1.0}},
        {"poisson", poisson, {1.0, 5.0}, {0.0, 1.0}},
        {"rank", rank, {1.0, 5.0}, {0.0, 1.0}},
        {"task text is exact", capitalised, {1.0, 5.0}, {0.0, 1.0}},
        {"lengths differ", focus_model(), {1.0, 5.0}, {0.0}},
        {"no finite gradient", focus_model(), {kNaN, kInf}, {0.0, 1.0}},
    };
    for (const Case& c : cases) {
        std::vector<double> g = c.g;
        std::vector<double> h = c.h;
        apply_residual_focus(c.model, g, h);
        EXPECT_EQ(h, c.h) << c.name;
        for (std::size_t i = 0; i < g.size(); ++i) {
            // NaN is unequal to itself, so the gradients are compared one by one and two NaNs
            // count as unchanged.
            EXPECT_TRUE(g[i] == c.g[i] || (std::isnan(g[i]) && std::isnan(c.g[i]))) << c.name;
        }
    }
}

TEST(ResidualFocus, ScalesByRelativeGradientSize) {
    // Typical size C = 3 (position 2 of the sorted four). The signs are kept.
    OrnavexModel model = focus_model();
    model.task = "binary";
    std::vector<double> g{1.0, -2.0, 3.0, 4.0};
    std::vector<double> h{1.0, 1.0, 0.5, 2.0};
    apply_residual_focus(model, g, h);
    // The factor 1 + r / (1 + r) equals 1 + |g| / (|g| + C). For g = -2 and C = 3 that is 1 + 2/5
    // = 1.4, so the gradient becomes -2.8.
    const double v[4] = {1.25, 1.4, 1.5, 1.0 + 4.0 / 7.0};
    EXPECT_DOUBLE_EQ(g[0], 1.25);
    EXPECT_DOUBLE_EQ(g[1], -2.8);
    EXPECT_DOUBLE_EQ(g[2], 4.5);
    EXPECT_DOUBLE_EQ(g[3], 4.0 * v[3]);
    // "equal": hessians take the gradient factor.
    EXPECT_DOUBLE_EQ(h[0], v[0]);
    EXPECT_DOUBLE_EQ(h[1], v[1]);
    EXPECT_DOUBLE_EQ(h[2], 0.5 * v[2]);
    EXPECT_DOUBLE_EQ(h[3], 2.0 * v[3]);
}

TEST(ResidualFocus, TypicalSizeSkipsNonFiniteGradients) {
    // Finite sizes 1, 2, 3 give C = 2; counting the infinities would give C = 3. A NaN row
    // has r = 0 and keeps its NaN.
    std::vector<double> g{1.0, 2.0, 3.0, kInf, -kInf, kNaN};
    std::vector<double> h(6, 1.0);
    apply_residual_focus(focus_model(), g, h);
    // With C = 2 this row has r = 1 and factor 1.5, hence 3.0. With C = 3 it would get 1.4 and end
    // at 2.8.
    EXPECT_DOUBLE_EQ(g[1], 3.0);
    EXPECT_TRUE(std::isnan(g[5]));
    // Taking r as 0 gives factor 1, which keeps the NaN from spreading into the hessian.
    EXPECT_EQ(h[5], 1.0);
}

TEST(ResidualFocus, RelativeSizeIsLimitedToFifty) {
    // The sorted middle is C = 1, so the last row has r = 1000 before the limit. Limited to 50,
    // its factor is about 1.98, far under the cap of 8, so only the limit on r shapes the result.
    std::vector<double> g{1.0, 1.0, 1000.0};
    std::vector<double> h(3, 1.0);
    apply_residual_focus(focus_model(1.0, 8.0), g, h);
    EXPECT_DOUBLE_EQ(g[2], 1000.0 * (1.0 + 50.0 / 51.0));
}

TEST(ResidualFocus, FactorsNeverExceedTheMaximumScale) {
    // A cap at or below 1 (or NaN) leaves gradients unchanged and only floors hessians.
    for (double cap : {1.0, 0.5, kNaN}) {
        // C is 3, so without the cap the middle row would get 1.5 and become 4.5. A cap of 0.5
        // must not shrink it either.
        std::vector<double> g{1.0, 3.0, 9.0};
        std::vector<double> h{0.0, 1.0, 2.0};
        apply_residual_focus(focus_model(1.0, cap, 0.0, "raw"), g, h);
        EXPECT_EQ(g, (std::vector<double>{1.0, 3.0, 9.0}));
        EXPECT_EQ(h, (std::vector<double>{1e-16, 1.0, 2.0}));
    }
    // Here r = 9 gives 1 + 3 * 0.9 = 3.7, which the cap cuts to 1.5 for the gradient and, in
    // "equal" mode, for the hessian too.
    std::vector<double> g{1.0, 1.0, 9.0};
    std::vector<double> h(3, 1.0);
    apply_residual_focus(focus_model(3.0, 1.5), g, h);
    EXPECT_DOUBLE_EQ(g[2], 9.0 * 1.5);
    EXPECT_DOUBLE_EQ(h[2], 1.5);
}

TEST(ResidualFocus, HessianModesAndRedescendingShape) {
    // Rows with r = 1 (g = 2, C = 2). Without tau: s = 1/2, s' = 1/4, v = 1.5, curvature
    // factor 1 + (1/2 + 1/4) = 1.75. With tau = 1, r = 1: s = 1/4, s' = 1/8 - 1/8 = 0.
    struct Case {
        const char* mode;
        double tau;
        double gradient_factor;
        double hessian_factor;
    };
    // Unknown mode names, "Raw" with a capital among them, fall back to "equal". At tau = 1 the
    // slope term is zero, so "equal" and "curvature" meet at 1 + 1/4 = 1.25.
    const std::vector<Case> cases = {
        {"equal", 0.0, 1.5, 1.5},          {"anything", 0.0, 1.5, 1.5},
        {"Raw", 0.0, 1.5, 1.5},            {"raw", 0.0, 1.5, 1.0},
        {"none", 0.0, 1.5, 1.0},           {"gradient_only", 0.0, 1.5, 1.0},
        {"true", 0.0, 1.5, 1.75},          {"curvature", 0.0, 1.5, 1.75},
        {"equal", 1.0, 1.25, 1.25},        {"curvature", 1.0, 1.25, 1.25},
    };
    for (const Case& c : cases) {
        // The checks use the middle row because its negative gradient and its hessian of 0.5 also
        // show that the sign is kept and that the hessian is multiplied, not replaced.
        std::vector<double> g{2.0, -2.0, 2.0};
        std::vector<double> h{1.0, 0.5, 1.0};
        apply_residual_focus(focus_model(1.0, 2.0, c.tau, c.mode), g, h);
        EXPECT_DOUBLE_EQ(g[1], -2.0 * c.gradient_factor) << c.mode << " tau " << c.tau;
        EXPECT_DOUBLE_EQ(h[1], 0.5 * c.hessian_factor) << c.mode << " tau " << c.tau;
    }
}

TEST(ResidualFocus, RedescendingShapeBarelyLiftsExtremeRows) {
    // tau = 1, r = 50: s = (50/51)(1/51), s' = (1/51)(1/51^2) - (1/51^2)(50/51).
    std::vector<double> g{1.0, 1.0, 100.0};
    std::vector<double> h(3, 1.0);
    apply_residual_focus(focus_model(1.0, 2.0, 1.0, "curvature"), g, h);
    const double s = (50.0 / 51.0) * (1.0 / 51.0);
    const double ds = (1.0 / 51.0) / (51.0 * 51.0) - (1.0 / (51.0 * 51.0)) * 50.0 / 51.0;
    EXPECT_NEAR(s, 0.0192, 1e-4);
    EXPECT_DOUBLE_EQ(g[2], 100.0 * (1.0 + s));
    // The negative slope nearly cancels the share: s is about 0.01922 and 50 * ds about -0.01847,
    // so the hessian factor is only about 1.00075.
    EXPECT_DOUBLE_EQ(h[2], 1.0 + (s + 50.0 * ds));
}

TEST(ResidualFocus, SameResultOnOneAndManyThreads) {
    std::vector<double> g(30000);
    std::vector<double> h(30000);
    for (std::size_t i = 0; i < g.size(); ++i) {
        g[i] = std::sin(static_cast<double>(i)) * static_cast<double>(i % 17);
        h[i] = 0.1 + static_cast<double>(i % 5);
    }
    auto run = [&](unsigned threads) {
        // The scaling overwrites its arguments, so every run works on its own copies. Joining both
        // vectors lets one exact comparison cover gradients and hessians.
        return TrainingPool(threads).run([&] {
            std::vector<double> gg = g;
            std::vector<double> hh = h;
            apply_residual_focus(focus_model(2.0, 3.0, 4.0, "curvature"), gg, hh);
            gg.insert(gg.end(), hh.begin(), hh.end());
            return gg;
        });
    };
    EXPECT_EQ(run(1), run(8));
}

}  // namespace
}  // namespace ornavex
