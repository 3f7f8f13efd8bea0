/*
 * Checks the per-row gradients and hessians that compute_gradients writes for the squared error,
 * Huber, Poisson, binary and rank objectives. A test sets the task text and a few fields on a
 * default model, passes labels and margins, and compares the two output buffers with values worked
 * out by hand or from a reference sigmoid. Fields a test leaves alone keep their defaults, and the
 * expected values rely on that. Where rows influence one another, through pairs, medians or caps,
 * further tests vary pair counts, zero weights and thread counts. Many comparisons are exact, so
 * the order of floating-point operations in an expected value matters.
 */
#include "model/internals/objectives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Far negative margins need no branch: at x = -800, exp(800) overflows to infinity and the
// quotient is exactly 0.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Grads {
    std::vector<double> g;
    std::vector<double> h;
};

// Both buffers start at -7, a value no expected result here takes, so a row that compute_gradients
// skipped shows up as a mismatch instead of passing as 0. They are sized by the labels, and no
// sample weights are passed.
Grads gradients_of(const OrnavexModel& model, const std::vector<double>& y, const std::vector<double>& f) {
    Grads out{std::vector<double>(y.size(), -7.0), std::vector<double>(y.size(), -7.0)};
    compute_gradients(model, y, std::nullopt, f, out.g, out.h);
    return out;
}

OrnavexModel model_for(const std::string& task) {
    OrnavexModel model;
    model.task = task;
    return model;
}

// The row count comes from the labels: with none, two margins and two-entry buffers must be left
// alone. The negative Huber threshold and the rank mix are switched on so that the median and pair
// code also meets empty input.
TEST(ObjectiveGradients, NoRowsWriteNothing) {
    for (const char* task : {"regression", "binary", "poisson", "rank", "multiclass"}) {
        OrnavexModel model = model_for(task);
        model.huber_delta = -1.0;
        model.rank_mix_alpha = 0.5;
        std::vector<double> g{5.0, 5.0};
        std::vector<double> h{6.0, 6.0};
        compute_gradients(model, {}, std::nullopt, std::vector<double>{1.0, 2.0}, g, h);
        EXPECT_EQ(g, (std::vector<double>{5.0, 5.0})) << task;
        EXPECT_EQ(h, (std::vector<double>{6.0, 6.0})) << task;
    }
}

TEST(ObjectiveGradients, SquaredErrorForRegressionAndEveryUnknownTaskText) {
    // Task texts match exactly, so a capitalised "Regression" ignores its Huber threshold.
    struct Case {
        std::string task;
        double huber_delta;
    };
    // A NaN threshold must behave as 0 does, and "multiclass" must ignore its threshold of 1. If
    // Huber did apply to those rows, the residuals 3 and 5 would be clipped to 1 and the hessians
    // would drop below 1.
    const std::vector<Case> cases = {
        {"regression", 0.0}, {"regression", kNaN}, {"Regression", 1.0}, {"multiclass", 1.0}, {"", 0.0}};
    const std::vector<double> y{1.0, -2.0, 0.5};
    const std::vector<double> f{4.0, 3.0, 0.5};
    for (const Case& c : cases) {
        OrnavexModel model = model_for(c.task);
        model.huber_delta = c.huber_delta;
        const Grads out = gradients_of(model, y, f);
        EXPECT_EQ(out.g, (std::vector<double>{3.0, 5.0, 0.0})) << c.task;
        EXPECT_EQ(out.h, (std::vector<double>{1.0, 1.0, 1.0})) << c.task;
    }
}

TEST(ObjectiveGradients, HuberWithFixedThreshold) {
    OrnavexModel model = model_for("regression");
    model.huber_delta = 1.0;
    const std::vector<double> y{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // Margins double as residuals because the labels are 0. Outside the threshold the gradient is
    // clipped to +-1 and the hessian is delta / |r|: -3 gives 1/3, 4 gives 0.25, and infinity
    // gives 0.
    const std::vector<double> f{-3.0, 0.5, 1.0, 4.0, kNaN, kInf};
    const Grads out = gradients_of(model, y, f);
    EXPECT_EQ(out.g[0], -1.0);
    EXPECT_DOUBLE_EQ(out.h[0], 1.0 / 3.0);
    EXPECT_EQ(out.g[1], 0.5);
    EXPECT_EQ(out.h[1], 1.0);
    EXPECT_EQ(out.g[2], 1.0);  // |r| = delta is still inside
    EXPECT_EQ(out.h[2], 1.0);
    EXPECT_EQ(out.g[3], 1.0);
    EXPECT_EQ(out.h[3], 0.25);
    EXPECT_TRUE(std::isnan(out.g[4]));  // Huber hessians are not floored
    EXPECT_TRUE(std::isnan(out.h[4]));
    EXPECT_EQ(out.g[5], 1.0);
    EXPECT_EQ(out.h[5], 0.0);
}

TEST(ObjectiveGradients, AutomaticHuberThresholdFromMedianAbsoluteDeviation) {
    OrnavexModel model = model_for("regression");
    model.huber_delta = -1.0;
    // Residuals -2, -1, 0, 1, 2, 10: median 0.5, MAD 1.5.
    const std::vector<double> y(6, 1.0);
    // Distances from the median 0.5 are 2.5, 1.5, 0.5, 0.5, 1.5 and 9.5; the middle two in sorted
    // order are both 1.5. The threshold of about 2.99 therefore clips only the residual 10.
    const std::vector<double> f{-1.0, 0.0, 1.0, 2.0, 3.0, 11.0};
    const Grads out = gradients_of(model, y, f);
    // The parentheses are deliberate: the gradients are compared exactly below, and another
    // multiplication order could round to a different last bit.
    const double delta = 1.345 * (1.4826 * 1.5);
    EXPECT_NEAR(delta, 2.9911455, 1e-7);
    EXPECT_EQ(out.g, (std::vector<double>{-2.0, -1.0, 0.0, 1.0, 2.0, delta}));
    EXPECT_EQ(out.h, (std::vector<double>{1.0, 1.0, 1.0, 1.0, 1.0, delta / 10.0}));
}

TEST(ObjectiveGradients, AutomaticHuberFallsBackToSquaredErrorWithoutSpread) {
    OrnavexModel model = model_for("regression");
    model.huber_delta = -1.0;
    // Three finite residuals are too few; equal residuals have no spread.
    const std::vector<std::vector<double>> residual_sets = {{9.0, 1.0, -4.0, kNaN, kInf}, {6.0, 6.0, 6.0, 6.0, 6.0}};
    for (const auto& residuals : residual_sets) {
        const std::vector<double> y(residuals.size(), 0.0);
        const Grads out = gradients_of(model, y, residuals);
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            // NaN never equals itself, so NaN-ness is compared first and values only afterwards.
            // The infinite residual passes through unclipped.
            EXPECT_EQ(std::isnan(out.g[i]), std::isnan(residuals[i])) << i;
            if (!std::isnan(residuals[i])) {
                EXPECT_EQ(out.g[i], residuals[i]) << i;
            }
            // Squared error keeps the hessian at 1 even on the NaN row, unlike the fixed-threshold
            // path, where a NaN residual gives a NaN hessian.
            EXPECT_EQ(out.h[i], 1.0);
        }
    }
}

TEST(ObjectiveGradients, AutomaticHuberSamplesEveryStrideRowOnly) {
    // 40000 rows give a stride of 3. The sampled rows hold residuals +-1 (median 0, MAD 1);
    // every other row holds 100, which would dominate the median were it sampled.
    const std::size_t n = 40000;
    OrnavexModel model = model_for("regression");
    model.huber_delta = -1.0;
    std::vector<double> y(n, 0.0);
    std::vector<double> f(n, 100.0);
    // Rows 0, 3, ..., 39999 are 13334 samples, an even count, so 1 and -1 occur 6667 times each
    // and the median falls midway at 0. An odd count would put the median on one of the two values
    // and change the MAD.
    for (std::size_t i = 0; i < n; i += 3) f[i] = (i / 3) % 2 == 0 ? 1.0 : -1.0;
    const Grads out = gradients_of(model, y, f);
    const double delta = 1.345 * 1.4826;
    EXPECT_EQ(out.g[0], 1.0);
    EXPECT_EQ(out.g[1], delta);
    EXPECT_EQ(out.h[1], delta / 100.0);
}

TEST(ObjectiveGradients, PoissonCapsTheMeanAndFloorsTheHessian) {
    const OrnavexModel model = model_for("poisson");
    const std::vector<double> y{3.0, 2.0, 1.0, 1.0};
    // The four margins hit the cap (e^40 is about 2.4e17, above 1e15), the ordinary path with mean
    // 2, underflow to a mean of 0, and a NaN mean.
    const std::vector<double> f{40.0, std::log(2.0), -800.0, kNaN};
    const Grads out = gradients_of(model, y, f);
    EXPECT_EQ(out.g[0], 1e15 - 3.0);
    EXPECT_EQ(out.h[0], 1e15);
    EXPECT_NEAR(out.g[1], 0.0, 1e-15);
    EXPECT_NEAR(out.h[1], 2.0, 1e-15);
    // Exactly -1 means the gradient uses the mean before flooring: 1e-16 - 1 would round to a
    // neighbouring double and fail this comparison.
    EXPECT_EQ(out.g[2], -1.0);
    EXPECT_EQ(out.h[2], 1e-16);
    EXPECT_EQ(out.g[3], 1e15 - 1.0);  // the cap also replaces a NaN mean
}

TEST(ObjectiveGradients, BinaryClassWeights) {
    struct Case {
        std::vector<double> class_weights;
        double w_neg;
        double w_pos;
    };
    // A class weight counts as a sample weight does: 0 leaves the class out, and the entries fit
    // refuses (below 0, not finite) count as 0.
    const std::vector<Case> cases = {
        {{}, 1.0, 1.0},          {{2.0, 3.0}, 2.0, 3.0},     {{0.0, 3.0}, 0.0, 3.0},
        {{3.0}, 1.0, 1.0},       {{kNaN, kInf}, 0.0, 0.0},   {{-1.0, 0.5, 9.0}, 0.0, 0.5},
    };
    // y = 0.8 counts as positive, but the gradient uses the raw label.
    const std::vector<double> y{0.0, 0.8, 0.5};
    const std::vector<double> f{0.3, -1.0, 2.0};
    for (const Case& c : cases) {
        OrnavexModel model = model_for("binary");
        model.class_weights = c.class_weights;
        const Grads out = gradients_of(model, y, f);
        // The label 0.5 takes the negative weight: a row is positive only above 0.5.
        const std::vector<double> w{c.w_neg, c.w_pos, c.w_neg};
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double p = sigmoid(f[i]);
            EXPECT_DOUBLE_EQ(out.g[i], (p - y[i]) * w[i]) << i;
            EXPECT_DOUBLE_EQ(out.h[i], p * (1.0 - p) * w[i]) << i;
        }
    }
}

// The three factors fit (2|y - p|)^gamma with gamma 2: 1^2, 2^2 and 0^2.
TEST(ObjectiveGradients, BinaryFocalFactor) {
    OrnavexModel model = model_for("binary");
    model.binary_focus_gamma = 2.0;
    model.class_weights = {1.0, 3.0};
    // Positive at p = 0.5: factor 1; positive at p = 0: factor 4; negative at p = 0: factor 0.
    const std::vector<double> y{1.0, 1.0, 0.0};
    const std::vector<double> f{0.0, -800.0, -800.0};
    const Grads out = gradients_of(model, y, f);
    EXPECT_EQ(out.g[0], -0.5 * 3.0);
    EXPECT_EQ(out.h[0], 0.25 * 3.0);
    EXPECT_EQ(out.g[1], -1.0 * 3.0 * 4.0);
    // The floor of 1e-16 goes on p(1 - p) before the class weight and the focal factor multiply
    // it. That is why the next row's hessian can still be exactly 0.
    EXPECT_EQ(out.h[1], 1e-16 * 3.0 * 4.0);
    EXPECT_EQ(out.g[2], 0.0);
    EXPECT_EQ(out.h[2], 0.0);
}

// The label 0.9 counts as positive, so no negative exists to pair with. The fallback must also
// leave out the 1 - alpha scaling, or the mixed gradients would come out at half the plain ones.
TEST(ObjectiveGradients, BinaryRankMixNeedsBothClasses) {
    // With one class only the plain logistic path runs, class weights and focus included.
    OrnavexModel plain = model_for("binary");
    plain.class_weights = {2.0, 3.0};
    plain.binary_focus_gamma = 1.0;
    OrnavexModel mixed = plain;
    mixed.rank_mix_alpha = 0.5;
    const std::vector<double> y{1.0, 1.0, 0.9};
    const std::vector<double> f{0.2, -1.5, 3.0};
    const Grads a = gradients_of(plain, y, f);
    const Grads b = gradients_of(mixed, y, f);
    EXPECT_EQ(a.g, b.g);
    EXPECT_EQ(a.h, b.h);
}

TEST(ObjectiveGradients, BinaryRankMixExactPairs) {
    // Positives at margins 1 and 0, negative at -1; T = 2, alpha = 0.25.
    OrnavexModel model = model_for("binary");
    model.rank_mix_alpha = 0.25;
    model.rank_pair_temperature = 2.0;
    const std::vector<double> y{1.0, 0.0, 1.0};
    const std::vector<double> f{1.0, -1.0, 0.0};
    const Grads out = gradients_of(model, y, f);
    const double s0 = sigmoid(1.0);  // pair (row 0, row 1): (1 - -1) / 2
    const double s2 = sigmoid(0.5);  // pair (row 2, row 1)
    const double t = 2.0;
    // A row's pair terms are averaged over the rows of the other class: one negative for either
    // positive, two positives for the negative, hence the extra 2 in the middle entry. The
    // temperature divides the gradient once and the hessian twice.
    const double rg[3] = {(s0 - 1.0) / t, ((1.0 - s0) + (1.0 - s2)) / (t * 2.0), (s2 - 1.0) / t};
    const double rh[3] = {s0 * (1.0 - s0) / (t * t),
                          (s0 * (1.0 - s0) + s2 * (1.0 - s2)) / (t * t * 2.0),
                          s2 * (1.0 - s2) / (t * t)};
    for (std::size_t i = 0; i < 3; ++i) {
        const double p = sigmoid(f[i]);
        EXPECT_DOUBLE_EQ(out.g[i], rg[i] * 0.25 + (p - y[i]) * 0.75) << i;
        EXPECT_DOUBLE_EQ(out.h[i], rh[i] * 0.25 + p * (1.0 - p) * 0.75) << i;
    }
}

// The 2001st negative takes the count from 2,000,000 pairs to 2,001,000, just over the limit. Bin
// centres lie 0.3 / 255 apart, so 0.1001 sits at position 85.085 and is read as 85 * 0.3 / 255 =
// 0.1. The expected values divide no margin difference, so they hold for a pair temperature of 1.
TEST(ObjectiveGradients, BinaryRankMixBinsScoresAboveTwoMillionPairs) {
    // 1000 positives at 0.3; negatives half at 0.1001, half at 0. With alpha = 1 a positive's
    // gradient is its pairwise term alone. Up to 2,000,000 pairs it uses the exact margins;
    // above, the bin centres (0.1001 falls in bin 85 of a [0, 0.3] window, centre 0.1).
    auto positive_gradient = [](std::size_t negatives) {
        OrnavexModel model = model_for("binary");
        model.rank_mix_alpha = 1.0;
        std::vector<double> y(1000, 1.0);
        std::vector<double> f(1000, 0.3);
        for (std::size_t j = 0; j < negatives; ++j) {
            y.push_back(0.0);
            f.push_back(j < 1000 ? 0.1001 : 0.0);
        }
        return gradients_of(model, y, f).g[0];
    };
    auto expected = [](double off_grid, double n_off, double n_zero) {
        const double mean_s = (n_off * sigmoid(0.3 - off_grid) + n_zero * sigmoid(0.3)) / (n_off + n_zero);
        return mean_s - 1.0;
    };
    const double exact = positive_gradient(2000);
    const double binned = positive_gradient(2001);
    EXPECT_NEAR(exact, expected(0.1001, 1000, 1000), 1e-12);
    EXPECT_NEAR(binned, expected(0.1, 1000, 1001), 1e-9);
    // Guards against the binned path quietly using exact margins. Moving 1000 of the 2001
    // negatives by 0.0001 shifts the mean by about 1.2e-5, well above this bound.
    EXPECT_GT(std::fabs(binned - expected(0.1001, 1000, 1001)), 1e-6);
}

TEST(ObjectiveGradients, BinaryRankMixBinsEqualMarginsIntoTheMiddleBin) {
    // Every margin 0: the window widens to [-1, 1] and all rows share bin 128, so each pair
    // term is s = 0.5 against every row of the other class.
    OrnavexModel model = model_for("binary");
    model.rank_mix_alpha = 1.0;
    std::vector<double> y(1000, 1.0);
    // 1000 positives against 2100 negatives make 2,100,000 pairs, enough to reach the binned path.
    // Rows from 1000 on are negatives, which is why row 2000 is checked for the opposite sign.
    y.resize(3100, 0.0);
    const std::vector<double> f(y.size(), 0.0);
    const Grads out = gradients_of(model, y, f);
    EXPECT_NEAR(out.g[0], -0.5, 1e-12);
    EXPECT_NEAR(out.h[0], 0.25, 1e-12);
    EXPECT_NEAR(out.g[2000], 0.5, 1e-12);
    EXPECT_NEAR(out.h[2000], 0.25, 1e-12);
}

TEST(ObjectiveGradients, RankPairsEachRowWithAHashedPartner) {
    // Positives rows 0, 2, 4; negatives rows 1, 3. Partner index (i * 2654435761) mod count:
    // row 0 -> row 1, row 1 -> positive 1 = row 2, row 2 -> row 1, row 3 -> row 0, row 4 -> row 1.
    OrnavexModel model = model_for("rank");
    model.class_weights = {5.0, 7.0};
    model.rank_pair_temperature = 3.0;
    const std::vector<double> y{1.0, 0.0, 0.7, 0.2, 1.0};
    const std::vector<double> f{0.0, 1.0, 2.0, 3.0, 4.0};
    const Grads out = gradients_of(model, y, f);
    // Each term is the sigmoid of the row's own margin minus its partner's, with no division by
    // the temperature of 3 and no class weight, though both are set. Labels only choose the class:
    // 0.7 acts as a full positive and 0.2 as a full negative.
    const double s[5] = {sigmoid(0.0 - 1.0), sigmoid(1.0 - 2.0), sigmoid(2.0 - 1.0), sigmoid(3.0 - 0.0),
                         sigmoid(4.0 - 1.0)};
    const double expected_g[5] = {s[0] - 1.0, s[1], s[2] - 1.0, s[3], s[4] - 1.0};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out.g[i], expected_g[i]) << i;
        EXPECT_EQ(out.h[i], s[i] * (1.0 - s[i])) << i;
    }
}

TEST(ObjectiveGradients, RankWithOneClassIsUnweightedLogistic) {
    OrnavexModel model = model_for("rank");
    model.class_weights = {5.0, 7.0};
    const std::vector<double> y{0.0, 0.25, 0.0};
    const std::vector<double> f{0.5, -2.0, -800.0};
    const Grads out = gradients_of(model, y, f);
    // Row 2 is left out because its p is 0 and p(1 - p) would be 0, where the floor applies; its
    // hessian is checked separately below.
    for (std::size_t i = 0; i < 2; ++i) {
        const double p = sigmoid(f[i]);
        EXPECT_EQ(out.g[i], p - y[i]);
        EXPECT_EQ(out.h[i], p * (1.0 - p));
    }
    EXPECT_EQ(out.h[2], 1e-16);
}

TEST(ObjectiveGradients, RowsOfWeightZeroReachNoOtherRowsGradient) {
    // Rows 1 and 4 weigh 0: whatever their labels and margins, the other rows' gradients stay.
    const std::vector<double> w{1.0, 0.0, 2.0, 0.5, 0.0, 1.0, 3.0, 1.0};
    const std::vector<std::size_t> weighing{0, 2, 3, 5, 6, 7};
    struct Case {
        const char* name;
        const char* task;
        double huber_delta;
        double rank_mix_alpha;
        // In the Poisson case only row 2, at margin 40, goes beyond the cap, so it is the row that
        // would reveal a cap following row 1's huge label.
        std::vector<double> y, f, other_y, other_f;  // other_*: rows 1 and 4 changed
    };
    const std::vector<double> y01{1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.0};
    const std::vector<double> f01{0.3, -1.0, 0.8, -0.2, 2.0, 0.1, -0.7, 0.4};
    const std::vector<double> y01_other{1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0};
    const std::vector<double> f01_other{0.3, 9.0, 0.8, -0.2, -9.0, 0.1, -0.7, 0.4};
    const std::vector<Case> cases = {
        {"rank partners", "rank", 0.0, 0.0, y01, f01, y01_other, f01_other},
        {"rank mix pairs", "binary", 0.0, 0.5, y01, f01, y01_other, f01_other},
        {"Huber threshold", "regression", -1.0, 0.0, {0.0, 1.0, 2.0, -1.0, 0.5, 3.0, -2.0, 1.5}, f01,
         {0.0, 80.0, 2.0, -1.0, -90.0, 3.0, -2.0, 1.5}, f01_other},
        {"poisson cap", "poisson", 0.0, 0.0, {1.0, 1e15, 2.0, 0.0, 3.0, 1.0, 4.0, 0.0},
         {0.0, 0.0, 40.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {1.0, 1e16, 2.0, 0.0, 3.0, 1.0, 4.0, 0.0},
         {0.0, 5.0, 40.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        OrnavexModel model = model_for(c.task);
        model.huber_delta = c.huber_delta;
        model.rank_mix_alpha = c.rank_mix_alpha;
        const auto run = [&](const std::vector<double>& y, const std::vector<double>& f, SampleWeights weights) {
            Grads out{std::vector<double>(y.size()), std::vector<double>(y.size())};
            compute_gradients(model, y, weights, f, out.g, out.h);
            return out;
        };
        const Grads a = run(c.y, c.f, std::span<const double>(w));
        const Grads b = run(c.other_y, c.other_f, std::span<const double>(w));
        const Grads unweighted = run(c.other_y, c.other_f, std::nullopt);
        bool any_moved_without_weights = false;
        // Rows 1 and 4 are skipped because their own labels and margins differ between the two
        // runs; only their effect on the others is under test.
        for (const std::size_t i : weighing) {
            EXPECT_EQ(a.g[i], b.g[i]) << c.name << " row " << i;
            EXPECT_EQ(a.h[i], b.h[i]) << c.name << " row " << i;
            any_moved_without_weights |= unweighted.g[i] != a.g[i];
        }
        // Without weights those rows do count: the fixture reaches the rule it checks.
        EXPECT_TRUE(any_moved_without_weights) << c.name;
    }
    const std::vector<uint32_t> partners = rank_partners(y01, std::span<const double>(w));
    // The check covers the partners chosen for the zero-weight rows too: they may receive a
    // partner but must not serve as one.
    for (const uint32_t p : partners) EXPECT_GT(w[p], 0.0) << p;
}

TEST(ObjectiveGradients, ShortMarginsOrOutputsAreInternalFailures) {
    const OrnavexModel model = model_for("regression");
    const std::vector<double> y{1.0, 2.0};
    std::vector<double> short_buf(1);
    // The full-length buffer keeps the other arguments valid, so each call has exactly one short
    // argument: margins, then gradients, then hessians.
    std::vector<double> buf(2);
    EXPECT_THROW(compute_gradients(model, y, std::nullopt, short_buf, buf, buf), InternalFailure);
    EXPECT_THROW(compute_gradients(model, y, std::nullopt, y, short_buf, buf), InternalFailure);
    EXPECT_THROW(compute_gradients(model, y, std::nullopt, y, buf, short_buf), InternalFailure);
}

TEST(ObjectiveGradients, SameResultOnOneAndManyThreads) {
    const std::size_t n = 20000;
    std::vector<double> y(n);
    std::vector<double> f(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Labels run from 0 to 2 in steps of 1/6, so both classes occur and the rank task takes
        // its pairing path, not the one-class fallback.
        y[i] = static_cast<double>((i * 7919) % 13) / 6.0;
        f[i] = std::sin(static_cast<double>(i)) * 3.0;
    }
    for (const char* task : {"regression", "binary", "poisson", "rank"}) {
        OrnavexModel model = model_for(task);
        model.huber_delta = -1.0;
        model.class_weights = {1.0, 2.0};
        auto run = [&](unsigned threads) { return TrainingPool(threads).run([&] { return gradients_of(model, y, f); }); };
        const Grads one = run(1);
        const Grads many = run(8);
        // Equality is exact, so any sum whose grouping depended on the number of threads could
        // fail here through rounding alone.
        EXPECT_EQ(one.g, many.g) << task;
        EXPECT_EQ(one.h, many.h) << task;
    }
}

}  // namespace
}  // namespace ornavex
