// The numeric primitives of the vector-leaf split search: the small solver, the Newton score,
// the diagonal and coupled directions, the candidate direction list and the projection order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "helpers/dense_solver.h"
#include "tree/algorithms/vector_split_scoring.h"

namespace ornavex {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
const double kRoot2 = std::sqrt(2.0);

void expect_near_vector(const std::vector<double>& got, const std::vector<double>& want, double tol,
                        const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " entry " << i;
}

TEST(CholeskySolve, SolvesOrGivesExactZeros) {
    struct Case {
        std::string what;
        std::size_t n;
        std::vector<double> a;
        std::vector<double> b;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {"1 x 1", 1, {4.0}, {2.0}, {0.5}},
        {"singular 2 x 2: second pivot 0", 2, {1.0, 1.0, 1.0, 1.0}, {3.0, -7.0}, {0.0, 0.0}},
        {"pivot at the limit", 1, {1e-30}, {1.0}, {0.0}},
        {"2 x 2 reads the lower triangle only", 2, {4.0, 99.0, 2.0, 3.0}, {2.0, 1.0}, {0.5, 0.0}},
    };
    for (const auto& c : cases) expect_near_vector(cholesky_solve(c.n, c.a, c.b), c.want, 1e-15, c.what);
    // A NaN pivot does not stop the factorisation: the result is NaN, not zeros.
    const std::vector<double> nan_pivot = cholesky_solve(2, std::vector<double>{kNan, 0.0, 0.0, 1.0},
                                                         std::vector<double>{1.0, 1.0});
    EXPECT_TRUE(std::isnan(nan_pivot[0]));
}

TEST(VectorNewtonScore, ScoresOrAnswersZero) {
    const std::vector<double> g = {1.0, 2.0};
    const std::vector<double> h = {1.0, 1.0};
    const std::vector<double> v0(4, 0.0);
    std::vector<double> m(4), rhs(2), short_rhs(1);
    EXPECT_DOUBLE_EQ(vector_newton_score(g, h, v0, 0.0, m, rhs), 5.0);
    EXPECT_EQ(vector_newton_score(g, h, v0, 0.0, m, short_rhs), 0.0);
    EXPECT_EQ(vector_newton_score(g, std::vector<double>{1.0}, v0, 0.0, m, rhs), 0.0) << "short H";
    EXPECT_EQ(vector_newton_score({}, {}, {}, 0.0, m, rhs), 0.0) << "K = 0";
    // diag(H) - V indefinite: the factorisation fails and the score is 0, whatever the quadratic form.
    const std::vector<double> v = {0.0, 3.0, 3.0, 0.0};
    EXPECT_EQ(vector_newton_score(g, h, v, 0.0, m, rhs), 0.0);
    // Lambda on the diagonal: (1 + 4) / 2 = 2.5.
    EXPECT_DOUBLE_EQ(vector_newton_score(g, h, v0, 1.0, m, rhs), 2.5);
    // A negative quadratic form is not a score.
    EXPECT_EQ(vector_newton_score(std::vector<double>{1.0}, std::vector<double>{-2.0}, std::vector<double>{0.0}, 0.0,
                                  m, rhs),
              0.0);
}

TEST(NewtonDirections, DiagonalStepAndFallback) {
    const double a = -1.0 / std::sqrt(6.0);
    const std::vector<double> fallback_last = {a, a, -2.0 * a};
    expect_near_vector(diagonal_newton_direction(std::vector<double>{3.0}, std::vector<double>{-5.0}, 0.0), {1.0}, 0.0,
                       "K = 1");
    expect_near_vector(diagonal_newton_direction(std::vector<double>{0, 0, 0}, std::vector<double>{1, 1, 1}, 0.0),
                       fallback_last, 1e-12, "G = 0 falls back to the last class");
    expect_near_vector(diagonal_newton_direction(std::vector<double>{1, 1, 1}, std::vector<double>{1, 1, 1}, 0.0),
                       fallback_last, 1e-12, "equal steps fall back to the last class");
    EXPECT_NEAR(fallback_last[0], -0.40825, 5e-6);
    EXPECT_NEAR(fallback_last[2], 0.81650, 5e-6);
    // K = 2: sign(d0 - d1) (1, -1) / sqrt 2 with d the Newton steps.
    expect_near_vector(diagonal_newton_direction(std::vector<double>{-2, 1}, std::vector<double>{1, 1}, 1.0),
                       {1 / kRoot2, -1 / kRoot2}, 1e-12, "K = 2");
    expect_near_vector(diagonal_newton_direction(std::vector<double>{3, 5}, std::vector<double>{2, 4}, 1.0),
                       {-1 / kRoot2, 1 / kRoot2}, 1e-12, "K = 2, equal steps: |G1| >= |G0|");
    expect_near_vector(diagonal_newton_direction(std::vector<double>{5, 3}, std::vector<double>{4, 2}, 1.0),
                       {1 / kRoot2, -1 / kRoot2}, 1e-12, "K = 2, equal steps: |G0| larger");
    // A NaN curvature counts as 1e-12: the huge step dominates.
    const auto nan_h = diagonal_newton_direction(std::vector<double>{-1, 0, 0}, std::vector<double>{kNan, 1, 1}, 0.0);
    EXPECT_NEAR(nan_h[0], 2.0 / std::sqrt(6.0), 1e-9);
}

TEST(NewtonDirections, CoupledSolveOrDiagonalFallback) {
    const std::vector<double> g = {1.0, -2.0, 0.5};
    const std::vector<double> p = {2.0, 3.0, 1.0};
    const std::vector<double> v_zero(9, 0.0);
    // With V = 0 the coupled step is the diagonal one.
    expect_near_vector(coupled_newton_direction(g, p, v_zero, 0.5), diagonal_newton_direction(g, p, 0.5), 1e-12,
                       "V = 0");
    // A singular M (pivot <= 1e-30) gives exactly the diagonal direction of the same arguments.
    const std::vector<double> v_singular = {2.0, 0, 0, 0, 3.0, 0, 0, 0, 1.0};
    EXPECT_EQ(coupled_newton_direction(g, p, v_singular, 0.0), diagonal_newton_direction(g, p, 0.0));
    // Short V, and K = 2 with a coupled input, fall back as well.
    EXPECT_EQ(coupled_newton_direction(g, p, std::vector<double>(8, 0.0), 0.5), diagonal_newton_direction(g, p, 0.5));
    // A real coupling changes the step: M = [[2, -1], [-1, 2]] + I pushes the classes together.
    const std::vector<double> g3 = {1.0, 0.0, -1.0};
    const std::vector<double> h3 = {2.0, 2.0, 2.0};
    const std::vector<double> v3 = {0, 1, 0, 1, 0, 0, 0, 0, 0};
    const auto d = coupled_newton_direction(g3, h3, v3, 0.0);
    double norm = 0.0, sum = 0.0;
    for (double x : d) norm += x * x, sum += x;
    EXPECT_NEAR(norm, 1.0, 1e-12);
    EXPECT_NEAR(sum, 0.0, 1e-12);
    EXPECT_NE(d, diagonal_newton_direction(g3, h3, 0.0));
}

TEST(ProjectionDirections, CandidateListAndDeduplication) {
    const std::vector<double> base = {1 / kRoot2, 0.0, -1 / kRoot2};
    const std::vector<double> g = {3.0, -1.0, 2.0};
    const DirectionList list = candidate_projection_directions(base, g);
    ASSERT_EQ(list.size(), 7u);
    expect_near_vector(list[0], base, 1e-12, "base");
    const double n = std::sqrt(25.0 + 49.0 + 4.0) / 3.0;
    expect_near_vector(list[1], {-5.0 / 3.0 / n, 7.0 / 3.0 / n, -2.0 / 3.0 / n}, 1e-12, "-G centred");
    const double big = 2.0 / std::sqrt(6.0);
    const double small = -1.0 / std::sqrt(6.0);
    expect_near_vector(list[2], {big, small, small}, 1e-12, "one versus rest 0");
    expect_near_vector(list[4], {small, small, big}, 1e-12, "one versus rest 2");
    expect_near_vector(list[5], {1 / kRoot2, -1 / kRoot2, 0.0}, 1e-12, "pair 0, 1");
    expect_near_vector(list[6], {0.0, -1 / kRoot2, 1 / kRoot2}, 1e-12, "pair 2, 1");

    EXPECT_TRUE(candidate_projection_directions(std::vector<double>{1.0}, std::vector<double>{2.0}).empty());
    // Sizes: 2 + K + T(T - 1) / 2 at most.
    for (const auto& [k, most] : std::vector<std::pair<std::size_t, std::size_t>>{{8, 38}, {9, 21}, {10, 22}}) {
        std::vector<double> gk(k);
        for (std::size_t i = 0; i < k; ++i) gk[i] = 0.37 * static_cast<double>(i * i) - 1.3;
        EXPECT_LE(candidate_projection_directions(std::vector<double>{}, gk).size(), most) << k;
    }
    // Above 20 classes ties keep class order too: the list is a function of its arguments.
    const std::vector<double> tied(25, 1.0);
    EXPECT_EQ(candidate_projection_directions(std::vector<double>{}, tied),
              candidate_projection_directions(std::vector<double>{}, tied));
}

TEST(ProjectionDirections, CenterAndNormalize) {
    DirectionList list;
    center_and_normalize(list, {});
    center_and_normalize(list, {2.0, 2.0, 2.0});
    EXPECT_TRUE(list.empty()) << "empty and constant vectors are dropped";
    center_and_normalize(list, {3.0, 1.0});
    center_and_normalize(list, {1.0, 3.0});
    ASSERT_EQ(list.size(), 2u) << "a direction and its negation are both kept";
    center_and_normalize(list, {5.0, 1.0});
    EXPECT_EQ(list.size(), 2u) << "a duplicate after normalising is dropped";
    center_and_normalize(list, {kNan, 1.0});
    EXPECT_EQ(list.size(), 2u) << "a non-finite norm is dropped";
    expect_near_vector(list[0], {1 / kRoot2, -1 / kRoot2}, 1e-15, "first");
}

TEST(ProjectionSort, ScoreThenTieValueThenInputOrder) {
    // Items 0..4 with two values each; direction (1, -1) projects to v0 - v1.
    const std::vector<double> stats = {1, 0, 0, 0, 2, 1, 3, 3, 5, 0};  // scores 1, 0, 1, 0, 5
    const std::vector<double> ties = {2.0, 7.0, 1.0, 7.0, -1.0};
    const std::vector<double> direction = {1.0, -1.0};
    std::vector<uint64_t> items = {4, 3, 2, 1, 0};
    sort_by_projection_score(items, ProjectionContext{2, direction, stats, ties});
    EXPECT_EQ(items, (std::vector<uint64_t>{3, 1, 2, 0, 4}));
    // No direction: by tie value alone.
    items = {0, 1, 2, 3, 4};
    sort_by_projection_score(items, ProjectionContext{2, {}, stats, ties});
    EXPECT_EQ(items, (std::vector<uint64_t>{4, 2, 0, 1, 3}));
    // NaN scores and tie values go last and the sort stays well defined.
    const std::vector<double> nan_stats = {kNan, 1.0, 0.0, kNan};
    const std::vector<double> nan_ties = {0.0, kNan, 0.0, 5.0};
    items = {0, 1, 2, 3};
    sort_by_projection_score(items, ProjectionContext{1, std::vector<double>{1.0}, nan_stats, nan_ties});
    EXPECT_EQ(items, (std::vector<uint64_t>{2, 1, 0, 3}));
}

TEST(CategoryShrink, ValuesAndKeysInEitherLayout) {
    // K = 2, bins 0 and 2 populated; bin 1 holds sums that must not be read.
    const std::vector<uint64_t> populated{0, 2};
    const std::vector<double> present_grad{2.0, -1.0}, present_hess{3.0, 1.0}, direction{1.0, -1.0};
    const std::vector<double> bin_major_grad{3.0, 0.5, 9.0, 9.0, -1.0, 2.0}, bin_major_hess{2.0, 1.0, 9.0, 9.0, 1.0, 3.0};
    const std::vector<double> class_major_grad{3.0, 9.0, -1.0, 0.5, 9.0, 2.0}, class_major_hess{2.0, 9.0, 1.0, 1.0, 9.0, 3.0};
    const auto shrink = [&](BinClassSums bins, std::span<const double> hess, NanFloor floor) {
        return shrink_category_values({.populated = populated, .n_bins = 3, .bins = bins, .present_grad = present_grad,
                                       .present_hess = hess, .direction = direction, .lambda = 1.0, .weight = 2.0,
                                       .nan_floor = floor});
    };
    // v = (-0.5, 0.5), prior = 3 / 4.
    const std::vector<double> values{-0.5, -0.5, 0.0, 0.0, 2.0 / 3.0, -0.6}, keys{0.8, 0.0, -0.25};
    for (const auto& [bins, what] : {std::pair{BinClassSums{bin_major_grad, bin_major_hess, 2, 1}, "bin-major"},
                                     std::pair{BinClassSums{class_major_grad, class_major_hess, 1, 3}, "class-major"}}) {
        for (const NanFloor floor : {NanFloor::Keep, NanFloor::Replace}) {
            const CategoryShrink t = shrink(bins, present_hess, floor);
            ASSERT_EQ(t.values.size(), values.size()) << what;
            for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(t.values[i], values[i], 1e-9) << what << i;
            ASSERT_EQ(t.keys.size(), keys.size()) << what;
            for (std::size_t c = 0; c < keys.size(); ++c) EXPECT_NEAR(t.keys[c], keys[c], 1e-12) << what << c;
        }
    }
    // A NaN present hessian: kept, it reaches the class's values; replaced, the floor does.
    const std::vector<double> nan_hess{std::numeric_limits<double>::quiet_NaN(), 1.0};
    const BinClassSums bins{bin_major_grad, bin_major_hess, 2, 1};
    EXPECT_TRUE(std::isnan(shrink(bins, nan_hess, NanFloor::Keep).values[0]));
    EXPECT_TRUE(std::isfinite(shrink(bins, nan_hess, NanFloor::Replace).values[0]));
}

}  // namespace
}  // namespace ornavex
