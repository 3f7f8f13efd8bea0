#include "tree/algorithms/cat_lookup_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "grow_fixtures.h"

namespace ornavex {
namespace {

constexpr uint16_t M = kMissingBin;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Eight rows, unit hessians. Column 0 (3 codes, one row missing): cells (G, H) = (4, 2),
// (-3, 3), (0, 2). Column 1 (2 codes): (1, 7), (5, 1). Column 2 has codes but is not a lookup
// column; column 3 repeats column 1 and lies beyond the lookup flags (appended after the build).
struct Fixture {
    BinnedData b;
    std::vector<double> grad{2, 2, -1, -1, 0, 0, 5, -1};
    std::vector<double> hess = std::vector<double>(8, 1.0);
    std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
};

Fixture fixture() {
    Fixture f;
    f.b.n_rows = 8;
    f.b.n_features = 4;
    f.b.cll_hash_bins = {0, 0, 1, 1, 2, 2, M, 1,  //
                         0, 0, 0, 0, 0, 0, 1, 0,  //
                         0, 1, 2, 3, 4, 5, 6, 7,  //
                         0, 0, 0, 0, 0, 0, 1, 0};
    f.b.cll_is_categorical = {true, true, false};
    f.b.cll_n_bins = {3, 2, 8, 2};
    return f;
}

std::optional<CatLookupCandidate> search(const Fixture& f, double gamma, double mcw,
                                         std::span<const uint32_t> rows) {
    double g = 0.0, h = 0.0;
    for (uint32_t r : rows) {
        g += r < f.grad.size() ? f.grad[r] : 0.0;
        h += r < f.hess.size() ? f.hess[r] : 0.0;
    }
    return find_best_cat_lookup_feature(f.b, f.grad, f.hess, g, h, 1.0, gamma, mcw, rows);
}

TEST(CatLookupSearch, PicksTheColumnWithTheBestPenalisedGain) {
    const Fixture f = fixture();
    // Parent term 36 / 9 = 4. Column 0: S = 16/3 + 9/4, gain 43/24. Column 1: S = 1/8 + 25/2,
    // gain 69/16.
    const auto best = search(f, 0.0, 1.0, f.rows);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->feature, 1u);
    EXPECT_DOUBLE_EQ(best->gain, 69.0 / 16.0);
    EXPECT_EQ(best->feature2, kNoLookupColumn);
    EXPECT_EQ(best->feature3, kNoLookupColumn);
    EXPECT_EQ(best->n_cells, 2u);
    EXPECT_EQ(best->cells_used, 2u);
    EXPECT_EQ(best->bin_grad_sums, (std::vector<double>{1, 5}));
    EXPECT_EQ(best->bin_hess_sums, (std::vector<double>{7, 1}));

    // A minimum hessian of 2 leaves column 1 one qualifying cell, so it is skipped even though
    // that cell holds most rows.
    const auto column0 = search(f, 0.0, 2.0, f.rows);
    ASSERT_TRUE(column0.has_value());
    EXPECT_EQ(column0->feature, 0u);
    EXPECT_DOUBLE_EQ(column0->gain, 43.0 / 24.0);
    EXPECT_EQ(column0->cells_used, 3u);

    // sqrt(m) * gamma: with gamma 3 column 0 drops below 0, column 1 keeps 69/16 - 3 sqrt(2).
    const auto penalised = search(f, 3.0, 1.0, f.rows);
    ASSERT_TRUE(penalised.has_value());
    EXPECT_DOUBLE_EQ(penalised->gain, 69.0 / 16.0 - 3.0 * std::sqrt(2.0));
    EXPECT_FALSE(search(f, 4.0, 1.0, f.rows).has_value());
}

TEST(CatLookupSearch, TiesGoToTheLowerColumnAndUnusableNodesFindNothing) {
    Fixture f = fixture();
    f.b.cll_is_categorical.push_back(true);  // column 3, a copy of column 1, becomes a lookup column
    const auto best = search(f, 0.0, 1.0, f.rows);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->feature, 1u);

    // A node whose rows have only missing codes, or only one code, in every lookup column.
    Fixture missing = fixture();
    for (std::size_t f_ = 0; f_ < 2; ++f_) {
        for (std::size_t r = 0; r < 8; ++r) missing.b.cll_hash_bins[f_ * 8 + r] = M;
    }
    EXPECT_FALSE(search(missing, 0.0, 1.0, missing.rows).has_value());
    const std::vector<uint32_t> one_code{0, 1};
    EXPECT_FALSE(search(f, 0.0, 1.0, one_code).has_value());

    // A row beyond the gradients is a broken invariant.
    const std::vector<uint32_t> outside{0, 8};
    grow_test::expect_internal_failure([&] { search(f, 0.0, 1.0, outside); }, "beyond the gradients", "row");
}

TEST(CatLookupCodes, ImplicitZeroColumnsReadAsHeldZeros) {
    // The same two all-zero lookup columns of three rows, held and implicit.
    BinnedData held;
    held.n_rows = 3;
    held.cll_hash_bins.assign(6, 0);
    BinnedData implicit;
    implicit.n_rows = 3;
    implicit.zero_lookup_columns = 2;
    ASSERT_FALSE(lookup_codes_implicit(held));
    ASSERT_TRUE(lookup_codes_implicit(implicit));
    const std::vector<double> grad{1.5, -2.0, 0.25};
    const std::vector<double> hess{1.0, 2.0, 3.0};
    const std::vector<uint32_t> rows{2, 0, 1};
    for (uint64_t feature = 0; feature < 2; ++feature) {
        std::vector<double> held_g(2), held_h(2), implicit_g(2), implicit_h(2);
        sum_lookup_codes(held, grad, hess, rows, feature, held_g, held_h);
        sum_lookup_codes(implicit, grad, hess, rows, feature, implicit_g, implicit_h);
        EXPECT_EQ(implicit_g, held_g);
        EXPECT_EQ(implicit_h, held_h);
        for (uint32_t r = 0; r < 3; ++r) {
            EXPECT_EQ(lookup_code(implicit, feature, r), 0);
            EXPECT_EQ(lookup_codes_of_row(implicit, r).find(feature), lookup_codes_of_row(held, r).find(feature));
        }
    }
    // Outside the matrix: no code, as for held columns, and a broken invariant where one is needed.
    EXPECT_FALSE(lookup_codes_of_row(implicit, 0).find(2).has_value());
    EXPECT_FALSE(lookup_codes_of_row(implicit, 3).find(0).has_value());
    grow_test::expect_internal_failure([&] { lookup_code(implicit, 2, 0); }, "outside its matrix", "column");
    grow_test::expect_internal_failure([&] { lookup_code(implicit, 0, 3); }, "outside its matrix", "row");
    const std::vector<uint32_t> beyond{3};
    std::vector<double> g(1), h(1);
    grow_test::expect_internal_failure(
        [&] { sum_lookup_codes(implicit, std::vector<double>(4), std::vector<double>(4), beyond, 0, g, h); },
        "outside its matrix", "row");
}

TEST(CatLookupTable, EntriesAndSmoothing) {
    CatLookupCandidate c;
    c.bin_grad_sums = {4.0, -3.0, 9.0};
    c.bin_hess_sums = {2.0, 3.0, 0.5};  // the last cell is below the minimum hessian of 1
    c.feature = 5;
    c.n_cells = 3;
    c.pair_stride = 7;
    struct Case {
        double smooth;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {0.0, {-4.0 / 3.0, 0.75, 0.5}},
        {kNaN, {-4.0 / 3.0, 0.75, 0.5}},
        // (p s - (G / (lambda + H)) H) / (s + H)
        {2.0, {(0.5 * 2.0 - (4.0 / 3.0) * 2.0) / 4.0, (0.5 * 2.0 - (-3.0 / 4.0) * 3.0) / 5.0, 0.5}},
    };
    for (const Case& k : cases) {
        const CatLookup t = build_cat_lookup(c, 0.5, k.smooth, 1.0, 1.0);
        EXPECT_EQ(t.bin_values, k.expected) << k.smooth;
        EXPECT_EQ(t.default_value, 0.5);
        EXPECT_EQ(t.feature, 5u);
        EXPECT_EQ(t.feature2, kNoFeature);
        EXPECT_EQ(t.feature3, kNoFeature);
        EXPECT_FALSE(t.is_numeric);
        EXPECT_EQ(t.pair_stride, 7u);
    }
    const CatLookup strong = build_cat_lookup(c, 0.5, 1e12, 1.0, 1.0);
    for (double v : strong.bin_values) EXPECT_NEAR(v, 0.5, 1e-10);

    const double p = 0.5, s = 2.0, lambda = 1.0, mcw = 1.0;
    const auto [table, score] = finish_cat_lookup({p, s, lambda, mcw}, {3.25, c});
    EXPECT_EQ(score, 3.25);
    EXPECT_EQ(table.bin_values, build_cat_lookup(c, p, s, lambda, mcw).bin_values);

    c.n_cells = 4;  // more cells than sums
    grow_test::expect_internal_failure([&] { build_cat_lookup(c, 0.5, 0.0, 1.0, 1.0); }, "fewer sums", "short");
}

TEST(CatLookupTable, EstimatedSmoothing) {
    struct Case {
        const char* what;
        std::vector<double> grad, hess;
        bool adaptive;
        double smooth;
        double expected;
    };
    const Case cases[] = {
        {"not adaptive", {100, -100}, {1, 1}, false, 3.0, 3.0},
        {"not adaptive, negative smoothing", {100, -100}, {1, 1}, false, -1.0, 0.0},
        {"NaN smoothing", {100, -100}, {1, 1}, true, kNaN, 0.0},
        {"lists of different lengths", {100, -100}, {1}, true, 2.0, 2.0},
        {"one populated cell", {100, -100}, {1, 0}, true, 2.0, 2.0},
        // Ratios +-100 around a parent ratio of 0: tau^2 = 10000 - 1, so the lower bound max(0.5, 1).
        {"large variance", {100, -100}, {1, 1}, true, 2.0, 1.0},
        // Every cell at the parent's ratio: no variance, the upper bound.
        {"equal cells", {2, 2}, {2, 2}, true, 2.0, 500.0},
        {"equal cells, capped", {2, 2}, {2, 2}, true, 30.0, 5000.0},
        // Ratios 0 and 2 around 1: tau^2 = 1 - 0.25, and 1 / tau^2 lies within [1, 500].
        {"moderate variance", {0, 8}, {4, 4}, true, 2.0, 1.0 / 0.75},
    };
    for (const Case& c : cases) {
        double g = 0.0, h = 0.0;
        for (std::size_t i = 0; i < c.grad.size(); ++i) g += c.grad[i];
        for (double x : c.hess) h += x;
        const double got = estimate_cat_lookup_smooth(c.grad, c.hess, c.adaptive, g, h, 0.0, 1e-9, c.smooth, 1.0);
        EXPECT_NEAR(got, c.expected, 1e-9 * c.expected) << c.what;
    }
}

// Two cells of two unit-hessian rows each, lambda 0: gradients {1, 3} and {-1, -3} scatter 2 about
// each cell's ratio over one unit of hessian each, so phi = 2 and the noise gain is
// 0.5 * 2 * (1 + 1 - 1) = 1. With one row a cell, the node's scatter about its ratio stands in:
// gradients {2, -2} give phi = 8 over one unit, noise 4, all of the raw gain 0.5 * (4 + 4).
TEST(CatLookupSearch, CellNoiseGainFromTheScatterAboutEachCell) {
    struct Case {
        std::vector<double> grad;
        std::vector<uint16_t> codes;
        double raw_gain;
        double noise;
    };
    const std::vector<Case> cases{{{1, 3, -1, -3}, {0, 0, 1, 1}, 8.0, 1.0}, {{2, -2}, {0, 1}, 4.0, 4.0}};
    for (const Case& c : cases) {
        const std::size_t n = c.grad.size();
        BinnedData b;
        b.n_rows = n;
        b.n_features = 1;
        b.cll_hash_bins = c.codes;
        b.cll_is_categorical = {true};
        b.cll_n_bins = {2};
        const std::vector<double> hess(n, 1.0);
        std::vector<uint32_t> rows(n);
        for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
        const double h = static_cast<double>(n);
        std::vector<double> grad_sums(2), hess_sums(2);
        CellMoments moments;
        sum_lookup_cells(b, c.grad, hess, rows, 0, grad_sums, hess_sums, moments);
        EXPECT_DOUBLE_EQ(lookup_cell_noise_gain(grad_sums, hess_sums, moments, 0.0, h, 0.0, 1.0, TableGain::LessCellNoise),
                         c.noise);
        const auto raw = find_best_cat_lookup_feature(b, c.grad, hess, 0.0, h, 0.0, 0.0, 1.0, rows);
        ASSERT_TRUE(raw.has_value());
        EXPECT_DOUBLE_EQ(raw->gain, c.raw_gain);
        const auto judged =
            find_best_cat_lookup_feature(b, c.grad, hess, 0.0, h, 0.0, 0.0, 1.0, rows, {.counted = TableGain::LessCellNoise});
        if (c.raw_gain > c.noise) {
            ASSERT_TRUE(judged.has_value());
            EXPECT_DOUBLE_EQ(judged->gain, c.raw_gain - c.noise);
        } else {
            EXPECT_FALSE(judged.has_value());
        }
        const auto other_rows =
            find_best_cat_lookup_feature(b, c.grad, hess, 0.0, h, 0.0, 0.0, 1.0, rows, {.counted = TableGain::OnOtherRows});
        EXPECT_EQ(other_rows.has_value(), c.raw_gain > 2.0 * c.noise);
    }
}

// The fixture above with smoothing 2 on cells of two unit rows: each keeps k = 1/2 of its Newton
// step (-2 and 2 about the node's 0), so in sample it gains 1 - (1 - k)^2 = 3/4 of the raw 8: 6.
// Each cell fits 1 - 2/4 noise units (phi / 2 = 1) beyond the node's value; less cell noise
// weighs them k (2 - k) = 3/4 (gain 5.25), on other rows 2 k = 1 (gain 5).
TEST(CatLookupSearch, SmoothedTablesCountTheGainAndNoiseOfTheirSmoothedCells) {
    BinnedData b;
    b.n_rows = 4;
    b.n_features = 1;
    b.cll_hash_bins = {0, 0, 1, 1};
    b.cll_is_categorical = {true};
    b.cll_n_bins = {2};
    const std::vector<double> grad{1, 3, -1, -3};
    const std::vector<double> hess(4, 1.0);
    const std::vector<uint32_t> rows{0, 1, 2, 3};
    struct Case {
        TableGain counted;
        double gain;
    };
    for (const Case& c : {Case{TableGain::InSample, 6.0}, Case{TableGain::LessCellNoise, 5.25},
                          Case{TableGain::OnOtherRows, 5.0}}) {
        const auto found = find_best_cat_lookup_feature(b, grad, hess, 0.0, 4.0, 0.0, 0.0, 1.0, rows,
                                                        {.counted = c.counted, .smooth = 2.0});
        ASSERT_TRUE(found.has_value());
        EXPECT_DOUBLE_EQ(found->gain, c.gain);
        EXPECT_FALSE(find_best_cat_lookup_feature(b, grad, hess, 0.0, 4.0, 0.0, 0.0, 1.0, rows,
                                                  {.counted = c.counted, .smooth = 2.0, .bar = c.gain})
                         .has_value());
    }
}

}  // namespace
}  // namespace ornavex
