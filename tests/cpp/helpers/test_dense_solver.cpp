#include "helpers/dense_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helpers/rng.h"
#include "helpers/target_transforms.h"

namespace ornavex {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A = M^T M + n I for a random M: symmetric, positive definite and well conditioned.
std::vector<double> random_spd(std::size_t n, uint64_t seed) {
    Rng rng(seed);
    std::vector<double> m(n * n);
    for (double& v : m) v = 2 * rng.next_f64() - 1;
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < n; ++k) a[i * n + j] += m[k * n + i] * m[k * n + j];
        }
        a[i * n + i] += static_cast<double>(n);
    }
    return a;
}

std::vector<double> times(const std::vector<double>& a, const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<double> b(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) b[i] += a[i * n + j] * x[j];
    return b;
}

TEST(DenseSolver, SolvesASmallKnownSystem) {
    const std::vector<double> a = {4, 2, 2, 3};
    EXPECT_EQ(solve_spd_or_zeros(2, a, std::vector<double>{2, 1}), (std::vector<double>{0.5, 0.0}));
    // Only the lower triangle is read up to 64 unknowns.
    const std::vector<double> upper_differs = {4, -100, 2, 3};
    EXPECT_EQ(solve_spd_or_zeros(2, upper_differs, std::vector<double>{2, 1}), (std::vector<double>{0.5, 0.0}));
    // Longer inputs: only the first n * n and n entries are used.
    EXPECT_EQ(solve_spd_or_zeros(1, std::vector<double>{4, 99}, std::vector<double>{2, 99}),
              (std::vector<double>{0.5}));
}

TEST(DenseSolver, RecoversKnownSolutionsByCholeskyAndByConjugateGradients) {
    for (std::size_t n : {std::size_t{3}, std::size_t{64}, std::size_t{65}, std::size_t{120}}) {
        const std::vector<double> a = random_spd(n, n);
        std::vector<double> x_true(n);
        for (std::size_t i = 0; i < n; ++i) x_true[i] = std::sin(static_cast<double>(i) + 1.0);
        const std::vector<double> b = times(a, x_true);
        std::vector<double> factor, step, x;
        ASSERT_TRUE(solve_spd(n, a, b, factor, step, x)) << n;
        ASSERT_EQ(x.size(), n);
        // CG stops at a residual of 1e-8 relative to b.
        const double tolerance = n <= kCholeskyMaxUnknowns ? 1e-12 : 1e-7;
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], x_true[i], tolerance) << n << " at " << i;
        // The workspaces hold the factor (n x n) or the three CG vectors, and the second vector.
        EXPECT_EQ(factor.size(), n <= 64 ? n * n : 3 * n);
        EXPECT_EQ(step.size(), n);
    }
}

TEST(DenseSolver, TwelvePassesBoundTheConjugateGradientWork) {
    // Eigenvalues spread over four decades: twelve passes cannot converge, yet the call
    // succeeds with the iterate reached.
    const std::size_t n = 80;
    std::vector<double> a(n * n, 0.0);
    std::vector<double> b(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        a[i * n + i] = std::pow(10.0, 4.0 * static_cast<double>(i) / (n - 1));
        if (i > 0) a[i * n + i - 1] = a[(i - 1) * n + i] = 0.4 * std::sqrt(a[i * n + i] * a[(i - 1) * n + i - 1]);
    }
    std::vector<double> factor, step, x;
    ASSERT_TRUE(solve_spd(n, a, b, factor, step, x));
    const std::vector<double> ax = times(a, x);
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) residual += (ax[i] - b[i]) * (ax[i] - b[i]);
    EXPECT_GT(residual, 1e-16 * n);
    EXPECT_LT(residual, static_cast<double>(n));
}

TEST(DenseSolver, FailuresAreReportedAndGiveZeros) {
    std::vector<double> factor, step, x;
    EXPECT_FALSE(solve_spd(0, std::vector<double>{}, std::vector<double>{}, factor, step, x));
    EXPECT_FALSE(solve_spd(2, std::vector<double>{4, 2, 2}, std::vector<double>{1, 1}, factor, step, x));
    EXPECT_FALSE(solve_spd(2, std::vector<double>{4, 2, 2, 3}, std::vector<double>{1}, factor, step, x));
    // A zero first pivot, and a negative one later.
    EXPECT_EQ(solve_spd_or_zeros(2, std::vector<double>{0, 0, 0, 1}, std::vector<double>{1, 1}),
              (std::vector<double>{0, 0}));
    EXPECT_EQ(solve_spd_or_zeros(2, std::vector<double>{1, 2, 2, 1}, std::vector<double>{1, 1}),
              (std::vector<double>{0, 0}));
    // Above 64 unknowns: b = 0 succeeds at once with x = 0; a NaN in b or a matrix that is not
    // positive definite fails.
    const std::size_t n = 65;
    std::vector<double> identity(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) identity[i * n + i] = 1.0;
    std::vector<double> b(n, 0.0);
    ASSERT_TRUE(solve_spd(n, identity, b, factor, step, x));
    EXPECT_EQ(x, std::vector<double>(n, 0.0));
    b[7] = nan;
    EXPECT_FALSE(solve_spd(n, identity, b, factor, step, x));
    std::vector<double> negative = identity;
    for (std::size_t i = 0; i < n; ++i) negative[i * n + i] = -1.0;
    EXPECT_EQ(solve_spd_or_zeros(n, negative, std::vector<double>(n, 1.0)), std::vector<double>(n, 0.0));
}

TEST(DenseSolver, ANanOnTheCholeskyDiagonalSpreadsInsteadOfFailing) {
    std::vector<double> factor, step, x;
    EXPECT_TRUE(solve_spd(2, std::vector<double>{nan, 0, 0, 1}, std::vector<double>{1, 1}, factor, step, x));
    EXPECT_TRUE(std::isnan(x[0]));
}

// ---- Target transforms ------------------------------------------------------------------

TEST(TargetTransforms, RanksAreCentredAverageRanksWithTies) {
    struct Case {
        std::vector<double> targets;
        std::vector<double> ranks;
    };
    const std::vector<Case> cases = {
        {{3.0, 1.0, 2.0}, {1.0, -1.0, 0.0}},
        {{5.0, 5.0, 1.0}, {0.5, 0.5, -1.0}},
        {{0.0, 0.6e-12, 1.2e-12}, {-0.5, -0.5, 1.0}},  // each value compared with its run's first
        {{2.0, 2.0, 2.0, 2.0}, {0.0, 0.0, 0.0, 0.0}},
        {{7.0}, {0.0}},
        // NaN targets rank last, each alone, in their original order.
        {{nan, 1.0, nan, 0.0}, {0.5, -0.5, 1.5, -1.5}},
        {{1.0, nan, 1.0}, {-0.5, 1.0, -0.5}},
    };
    for (const auto& c : cases) {
        const auto out = transform_targets(c.targets, TargetTransform::CentredRanks);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->targets, c.ranks);
        EXPECT_EQ(out->weights, std::vector<double>(c.targets.size(), 1.0));
    }
}

TEST(TargetTransforms, RowsOfWeightZeroAreLeftOutOfTheRanking) {
    // Rows 1 and 3 weigh 0: the others rank as if alone, and those two take target and weight 0.
    const std::vector<double> targets{3.0, -50.0, 1.0, 0.0, 2.0};
    const std::vector<double> weights{1.0, 0.0, 2.0, 0.0, 0.5};
    const auto ranks = transform_targets(targets, TargetTransform::CentredRanks, weights);
    ASSERT_TRUE(ranks.has_value());
    EXPECT_EQ(ranks->targets, (std::vector<double>{1.0, 0.0, -1.0, 0.0, 0.0}));
    EXPECT_EQ(ranks->weights, (std::vector<double>{1.0, 0.0, 1.0, 0.0, 1.0}));
    const auto signs = transform_targets(targets, TargetTransform::Signs, weights);
    ASSERT_TRUE(signs.has_value());
    EXPECT_EQ(signs->targets, (std::vector<double>{1.0, 0.0, 1.0, 0.0, 1.0}));
    EXPECT_EQ(signs->weights, ranks->weights);
    // Weights all above 0 change nothing.
    const auto plain = transform_targets(targets, TargetTransform::CentredRanks);
    EXPECT_EQ(transform_targets(targets, TargetTransform::CentredRanks, std::vector<double>(5, 0.3))->targets,
              plain->targets);
}

TEST(TargetTransforms, SignsAndNoTargets) {
    const auto out = transform_targets(std::vector<double>{1e-13, -2.0, 0.5, nan, -1e-12}, TargetTransform::Signs);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->targets, (std::vector<double>{0.0, -1.0, 1.0, 0.0, 0.0}));
    EXPECT_EQ(out->weights, std::vector<double>(5, 1.0));
    EXPECT_FALSE(transform_targets(std::vector<double>{}, TargetTransform::CentredRanks).has_value());
}

}  // namespace
}  // namespace ornavex
