#include "tree/algorithms/leaf_lookup_fit.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "grow_fixtures.h"
#include "helpers/dense_solver.h"
#include "helpers/rng.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

// A leaf over every row of a matrix whose first columns are lookup columns (their code counts
// given) and whose last columns are numeric (their bin counts given). Codes are drawn at random
// unless a test writes them (then split_test::add_lookup_codes copies them to the lookup codes);
// gradients start at 0, hessians at 1.
struct Leaf {
    BinnedData b;
    std::vector<double> g, h;
    std::vector<uint32_t> rows;

    uint16_t& code(uint64_t f, uint32_t r) { return b.bin_indices[f * b.n_rows + r]; }
};

Leaf make_leaf(uint32_t n, const std::vector<uint64_t>& lookup_codes, const std::vector<uint64_t>& numeric_bins,
               uint64_t seed) {
    Rng rng(seed);
    Leaf l;
    l.b.n_rows = n;
    l.b.n_features = lookup_codes.size() + numeric_bins.size();
    for (uint64_t k : lookup_codes) {
        l.b.bin_edges.emplace_back(k - 1, 0.0);
        l.b.is_categorical.push_back(true);
        for (uint32_t r = 0; r < n; ++r) l.b.bin_indices.push_back(static_cast<uint16_t>(rng.gen_range_u32(0, k)));
    }
    for (uint64_t bins : numeric_bins) {
        l.b.bin_edges.emplace_back(bins, 0.0);
        l.b.is_categorical.push_back(false);
        for (uint32_t r = 0; r < n; ++r) l.b.bin_indices.push_back(static_cast<uint16_t>(rng.gen_range_u32(0, bins)));
    }
    split_test::add_lookup_codes(l.b);
    l.g.assign(n, 0.0);
    l.h.assign(n, 1.0);
    l.rows = split_test::all_rows(n);
    return l;
}

LeafFitInputs inputs(const Leaf& l, double smooth, double lambda = 1.0) {
    double g = 0.0, h = 0.0;
    for (uint32_t r : l.rows) {
        g += l.g[r];
        h += l.h[r];
    }
    return LeafFitInputs{.binned = l.b,
                         .gradients = l.g,
                         .hessians = l.h,
                         .grad_sum = g,
                         .hess_sum = h,
                         .parent_value = -g / (h + lambda),
                         .lambda_reg = lambda,
                         .gamma = 0.0,
                         .min_child_weight = 1.0,
                         .cat_lookup_smooth = smooth,
                         .rows = l.rows};
}

// The table entry of cell sums (G, H) under smoothing s toward p.
double entry(double g, double h, double p, double s, double lambda = 1.0) {
    return (p * s - (g / (lambda + h)) * h) / (s + h);
}

TEST(LeafLookupFit, ExtraCells) {
    struct Case {
        std::vector<double> hess;
        double smooth;
        double expected;
    };
    const Case cases[] = {
        {{2.0, 0.0}, 0.0, 0.0},       // one populated cell: nothing beyond the leaf value
        {{2.0, 2.0}, 0.0, 1.0},       // two free cells, one of them the leaf's own
        {{2.0, 2.0}, 2.0, 0.5},       // smoothing halves how far each cell may move
        {{2.0, 2.0, 2.0}, 0.0, 2.0},  // three cells
        {{}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(lookup_extra_cells(c.hess, c.smooth, 0.0, 1e-12), c.expected, 1e-12)
            << ::testing::PrintToString(c.hess) << " " << c.smooth;
    }
}

TEST(LeafLookupFit, TemplateCells) {
    // Two lookup columns of 8 codes; rows (1, 2) pull one way, rows (5, 0) the other.
    Leaf l = make_leaf(60, {8, 8}, {}, 1);
    for (uint32_t r = 0; r < 60; ++r) {
        const bool first = r < 30;
        l.code(0, r) = first ? 1 : 5;
        l.code(1, r) = first ? 2 : 0;
        l.g[r] = first ? -2.0 : 2.0;
    }
    split_test::add_lookup_codes(l.b);
    const LeafFitInputs in = inputs(l, 1e-9);
    // Hashed pair of 128 cells: (1, 2) in 259 mod 128 = 3, (5, 0) in 1285 mod 128 = 5.
    LeafFit hashed;
    fit_template_lookup(in, {.feature = 0, .feature2 = 1, .n_cells = 128}, hashed);
    ASSERT_TRUE(hashed.has_value());
    const CatLookup& t = hashed->first.lookup;
    ASSERT_EQ(t.bin_values.size(), 128u);
    EXPECT_EQ(t.feature2, 1u);
    EXPECT_EQ(t.pair_stride, 0u);
    EXPECT_DOUBLE_EQ(t.bin_values[3], entry(-60.0, 30.0, in.parent_value, 1e-9));
    EXPECT_DOUBLE_EQ(t.bin_values[5], entry(60.0, 30.0, in.parent_value, 1e-9));
    EXPECT_EQ(t.bin_values[4], in.parent_value);
    EXPECT_EQ(cat_lookup_value(t, {1, 2, 0}), t.bin_values[3]);

    // Exact stride: (1, 2) in cell 1 * 8 + 2; (5, 0) in cell 40, beyond a table of 16 cells.
    LeafFit exact;
    fit_template_lookup(in, {.feature = 0, .feature2 = 1, .n_cells = 64, .pair_stride = 8}, exact);
    ASSERT_TRUE(exact.has_value());
    EXPECT_DOUBLE_EQ(exact->first.lookup.bin_values[10], entry(-60.0, 30.0, in.parent_value, 1e-9));
    LeafFit broken;
    grow_test::expect_internal_failure(
        [&] { fit_template_lookup(in, {.feature = 0, .feature2 = 1, .n_cells = 16, .pair_stride = 8}, broken); },
        "beyond its table", "stride cell");

    // A column appended after the lookup columns were built is no lookup column: the template is
    // ignored.
    Leaf appended = l;
    appended.b.n_features = 3;
    appended.b.bin_indices.insert(appended.b.bin_indices.end(), 60, 0);
    LeafFit none;
    fit_template_lookup(inputs(appended, 1e-9), {.feature = 2, .n_cells = 8}, none);
    EXPECT_FALSE(none.has_value());
}

TEST(LeafLookupFit, ColumnPairCellsAndStageOrder) {
    // Codes (3, 61), (3, 1), (1, 61), (1, 1) with an interaction only: no single column gains,
    // the pair of 64 hashed cells does, and each code pair reads the cell its hash names.
    Leaf l = make_leaf(48, {64, 64}, {}, 2);
    for (uint32_t r = 0; r < 48; ++r) {
        const bool a = r % 2 == 0, b = (r / 2) % 2 == 0;
        l.code(0, r) = a ? 3 : 1;
        l.code(1, r) = b ? 61 : 1;
        l.g[r] = a == b ? -2.0 : 2.0;
    }
    split_test::add_lookup_codes(l.b);
    const LeafFitInputs in = inputs(l, 1e-9);
    const CatTupleConfig no_tuples{.max_order = 0};
    const LeafFit fit = fit_leaf_lookup(in, std::nullopt, no_tuples);
    ASSERT_TRUE(fit.has_value());
    const CatLookup& t = fit->first.lookup;
    EXPECT_EQ(fit->first.kind, LeafModelKind::Lookup);
    EXPECT_EQ(t.bin_values.size(), 64u);
    EXPECT_EQ(t.feature, 0u);
    EXPECT_EQ(t.feature2, 1u);
    EXPECT_TRUE(t.mixed_hash);
    const uint64_t cell = category_lookup_cell(CategoryLayout{.feature2 = 1, .n_cells = 64, .mixed_hash = true}, {3, 61, 0});
    EXPECT_DOUBLE_EQ(t.bin_values.at(cell), entry(-24.0, 12.0, in.parent_value, 1e-9));
    EXPECT_EQ(cat_lookup_value(t, {3, 61, 0}), t.bin_values[cell]);

    // Without a tuple configuration the pair stage does not run; with fewer than 24 rows
    // neither does it with one; with no smoothing no table of any kind is made.
    EXPECT_FALSE(fit_leaf_lookup(in, std::nullopt, std::nullopt).has_value());
    Leaf small = l;
    small.rows.resize(20);  // whole blocks of the four code pairs: still no single-column gain
    EXPECT_FALSE(fit_leaf_lookup(inputs(small, 1e-9), std::nullopt, no_tuples).has_value());
    EXPECT_FALSE(fit_leaf_lookup(inputs(l, 0.0), std::nullopt, no_tuples).has_value());
}

// Every entry of a tuple table is the smoothed Newton value of the rows whose codes
// cat_lookup_value sends to that entry.
void expect_consistent_table(const Leaf& l, const CatLookup& t, double p, double s) {
    std::map<uint64_t, std::pair<double, double>> sums;
    const bool third = lookup_uses_feature3(t);
    for (uint32_t r : l.rows) {
        const std::array<uint16_t, 3> c{l.b.cll_hash_bins[t.feature * l.b.n_rows + r],
                                        l.b.cll_hash_bins[t.feature2 * l.b.n_rows + r],
                                        third ? l.b.cll_hash_bins[t.feature3 * l.b.n_rows + r] : uint16_t{0}};
        const uint64_t cell = category_lookup_cell(t, c);
        sums[cell].first += l.g[r];
        sums[cell].second += l.h[r];
    }
    for (uint64_t cell = 0; cell < t.bin_values.size(); ++cell) {
        const auto it = sums.find(cell);
        const double expected = it == sums.end() || it->second.second < 1.0
                                    ? p
                                    : entry(it->second.first, it->second.second, p, s);
        EXPECT_NEAR(t.bin_values[cell], expected, 1e-12) << "cell " << cell;
    }
}

// A three-column template charges sqrt(m) * 2 * gamma and fills the cells cat_lookup_value
// reads, exact or hashed.
TEST(LeafLookupFit, TripleTemplatesFillTheCellsTheLookupReads) {
    Leaf l = make_leaf(400, {4, 3, 5}, {}, 7);
    for (uint32_t r = 0; r < 400; ++r) l.g[r] = (l.code(0, r) + l.code(1, r) + l.code(2, r)) % 2 == 0 ? 1.0 : -1.0;
    const LookupTemplate layouts[] = {
        {.feature = 0, .feature2 = 1, .feature3 = 2, .n_cells = 60, .pair_stride = 3, .triple_stride = 5},
        {.feature = 0, .feature2 = 1, .feature3 = 2, .n_cells = 17, .pair_stride = 3},
    };
    for (const LookupTemplate& layout : layouts) {
        SCOPED_TRACE(layout.n_cells);
        LeafFit fit;
        fit_template_lookup(inputs(l, 1e-9), layout, fit);
        ASSERT_TRUE(fit.has_value());
        const CatLookup& t = fit->first.lookup;
        EXPECT_TRUE(lookup_uses_feature3(t));
        EXPECT_EQ(t.bin_values.size(), layout.n_cells);
        EXPECT_EQ(t.triple_stride, layout.triple_stride);
        expect_consistent_table(l, t, inputs(l, 1e-9).parent_value, 1e-9);
        // A large gamma leaves no table.
        LeafFit penalised;
        LeafFitInputs costly = inputs(l, 1e-9);
        costly.gamma = 1e6;
        fit_template_lookup(costly, layout, penalised);
        EXPECT_FALSE(penalised.has_value());
    }
}

TEST(LeafLookupFit, TupleLayouts) {
    struct Case {
        const char* what;
        std::vector<uint64_t> codes;
        uint64_t hash_bins;
        uint64_t cells, pair_stride, triple_stride;
    };
    const Case cases[] = {
        {"exact pair", {10, 12}, 128, 120, 12, 0},
        {"hashed pair", {12, 11}, 128, 128, 0, 0},
        {"hash_bins 3 counts as 8", {12, 11}, 3, 8, 0, 0},
        {"hash_bins 10000 counts as 512", {12, 11}, 10000, 132, 11, 0},
        {"exact triple", {4, 5, 6}, 128, 120, 5, 6},
        {"hashed triple", {7, 7, 7}, 128, 128, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Leaf l = make_leaf(3000, c.codes, {}, 3);
        for (uint32_t r = 0; r < 3000; ++r) {
            int parity = 0;
            for (std::size_t f = 0; f < c.codes.size(); ++f) parity += l.code(f, r) % 2;
            // Main effects keep every column in; the parity of all codes is the tuple's signal.
            l.g[r] = 0.5 * (l.code(0, r) % 3) - 0.4 * (l.code(1, r) % 2) + (parity % 2 == 0 ? -3.0 : 3.0);
        }
        const CatTupleConfig config{
            .max_order = 3, .top_features = 5, .hash_bins = c.hash_bins, .min_leaf = 0, .gain_margin = 0.05};
        const LeafFitInputs in = inputs(l, 2.0);
        LeafFit fit;
        fit_tuple_lookup(in, column_candidates(in), config, fit);
        ASSERT_TRUE(fit.has_value());
        const CatLookup& t = fit->first.lookup;
        EXPECT_EQ(t.bin_values.size(), c.cells);
        EXPECT_EQ(t.pair_stride, c.pair_stride);
        EXPECT_EQ(t.triple_stride, c.triple_stride);
        EXPECT_EQ(lookup_uses_feature3(t), c.codes.size() == 3);
        expect_consistent_table(l, t, in.parent_value, 2.0);

        // A current result must be beaten by the margin: 1.05 times its gain.
        const double score = fit->second;
        LeafFit held;
        held.emplace(LeafModel{}, score / 1.05 * (1.0 + 1e-9));
        fit_tuple_lookup(in, column_candidates(in), config, held);
        EXPECT_EQ(held->second, score / 1.05 * (1.0 + 1e-9));
        held->second = score / 1.05 * (1.0 - 1e-9);
        fit_tuple_lookup(in, column_candidates(in), config, held);
        EXPECT_EQ(held->second, score);
    }
}

TEST(LeafLookupFit, TriplesNeedMaxOrderThreeAnd48Rows) {
    Leaf l = make_leaf(48, {4, 5, 6}, {}, 4);
    for (uint32_t r = 0; r < 48; ++r) {
        l.g[r] = 0.5 * l.code(0, r) - 0.4 * l.code(1, r) + 0.3 * l.code(2, r) +
                 ((l.code(0, r) + l.code(1, r) + l.code(2, r)) % 2 == 0 ? -3.0 : 3.0);
    }
    const auto order_of = [&](uint64_t max_order, std::size_t rows) {
        Leaf cut = l;
        cut.rows.resize(rows);
        LeafFit fit;
        const LeafFitInputs in = inputs(cut, 2.0);
        fit_tuple_lookup(in, column_candidates(in), {.max_order = max_order, .top_features = 5, .hash_bins = 128}, fit);
        return !fit ? 0 : lookup_uses_feature3(fit->first.lookup) ? 3 : 2;
    };
    EXPECT_EQ(order_of(3, 48), 3);
    EXPECT_EQ(order_of(3, 47), 2);
    EXPECT_EQ(order_of(2, 48), 2);
    EXPECT_EQ(order_of(1, 48), 0);
}

TEST(LeafLookupFit, CoarseCells) {
    struct Case {
        uint32_t rows;
        uint64_t cells;
    };
    for (const Case c : {Case{15, 2}, Case{24, 3}, Case{31, 3}, Case{32, 4}}) {
        Leaf l = make_leaf(c.rows, {}, {256}, 5);
        for (uint32_t r = 0; r < c.rows; ++r) l.g[r] = l.code(0, r) < 128 ? -1.0 : 1.0;
        LeafFit fit;
        fit_coarse_lookup(inputs(l, 1.0), fit);
        ASSERT_TRUE(fit.has_value()) << c.rows;
        EXPECT_TRUE(fit->first.lookup.is_numeric);
        EXPECT_EQ(fit->first.lookup.n_coarse_bins, c.cells) << c.rows;
        EXPECT_EQ(fit->first.lookup.bin_values.size(), c.cells) << c.rows;
    }
    // Four cells: codes 0 and 63 share cell 0, 64 is in cell 1, 255 in cell 3, cell 2 is empty.
    Leaf l = make_leaf(32, {}, {256}, 6);
    const uint16_t codes[] = {0, 63, 64, 255};
    const double grads[] = {-1.0, -3.0, 2.0, 4.0};
    for (uint32_t r = 0; r < 32; ++r) {
        l.code(0, r) = codes[r / 8];
        l.g[r] = grads[r / 8];
    }
    const LeafFitInputs in = inputs(l, 2.0);
    LeafFit fit;
    fit_coarse_lookup(in, fit);
    ASSERT_TRUE(fit.has_value());
    const CatLookup& t = fit->first.lookup;
    const double p = in.parent_value;
    EXPECT_DOUBLE_EQ(t.bin_values[0], (p * 2.0 - 16.0 * -32.0 / 17.0) / 18.0);
    EXPECT_DOUBLE_EQ(t.bin_values[1], (p * 2.0 - 8.0 * 16.0 / 9.0) / 10.0);
    EXPECT_EQ(t.bin_values[2], p);
    EXPECT_DOUBLE_EQ(t.bin_values[3], (p * 2.0 - 8.0 * 32.0 / 9.0) / 10.0);
    EXPECT_EQ(t.default_value, p);
}

TEST(LeafLookupFit, RampRecoversALinearModel) {
    // Gradients of the target a + beta * x (x = code / 64) at curvature h: the Newton step of every
    // row is that target, so the ramp's value and slope recover it.
    Leaf l = make_leaf(400, {}, {64}, 7);
    Rng rng(8);
    const double a = 0.7, beta = -1.6;
    for (uint32_t r = 0; r < 400; ++r) {
        l.h[r] = 0.5 + rng.next_f64();
        l.g[r] = -l.h[r] * (a + beta * l.code(0, r) / 64.0);
    }
    LeafFitInputs in = inputs(l, 0.0, 0.0);
    in.parent_value = -in.grad_sum / in.hess_sum;
    LeafFit fit;
    fit_ramp_models(in, fit);
    ASSERT_TRUE(fit.has_value());
    const RampModel& m = fit->first.ramp;
    EXPECT_EQ(fit->first.kind, LeafModelKind::Ramp);
    EXPECT_EQ(m.n_terms, 1u);
    EXPECT_EQ(m.features[0], 0u);
    EXPECT_EQ(m.features[1], kNoLookupColumn);
    EXPECT_NEAR(m.value, a, 1e-9);
    EXPECT_NEAR(m.slopes[0], beta / 64.0, 1e-11);

    // Fewer than 8 rows, or a feature with a single code, give no ramp.
    Leaf small = l;
    small.rows.resize(7);
    LeafFit none;
    fit_ramp_models(inputs(small, 0.0), none);
    EXPECT_FALSE(none.has_value());
    Leaf flat = l;
    for (uint32_t r = 0; r < 400; ++r) flat.code(0, r) = 9;
    fit_ramp_models(inputs(flat, 0.0), none);
    EXPECT_FALSE(none.has_value());
}

TEST(LeafLookupFit, RampPairRecoversAProduct) {
    Leaf l = make_leaf(600, {}, {16, 16}, 9);
    const double a = 0.2, b1 = 0.5, b2 = -0.3, b12 = 1.5;
    for (uint32_t r = 0; r < 600; ++r) {
        const double x1 = l.code(0, r) / 16.0, x2 = l.code(1, r) / 16.0;
        l.g[r] = -(a + b1 * x1 + b2 * x2 + b12 * x1 * x2);
    }
    LeafFitInputs in = inputs(l, 0.0, 0.0);
    in.parent_value = -in.grad_sum / in.hess_sum;
    LeafFit fit;
    fit_ramp_models(in, fit);
    ASSERT_TRUE(fit.has_value());
    const RampModel& m = fit->first.ramp;
    EXPECT_EQ(fit->first.kind, LeafModelKind::RampPair);
    EXPECT_NEAR(m.value, a, 1e-9);
    EXPECT_NEAR(m.slopes[0], b1 / 16.0, 1e-10);
    EXPECT_NEAR(m.slopes[1], b2 / 16.0, 1e-10);
    EXPECT_NEAR(m.pair_slope, b12 / 256.0, 1e-10);
    // The whole fit prefers the pair model over the plain ramps on this leaf.
    const LeafFit whole = fit_leaf_lookup(in, std::nullopt, std::nullopt);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->first.kind, LeafModelKind::RampPair);
}

TEST(LeafLookupFit, RampStagesKeepTheirGates) {
    // An additive target in features 0 and 1 gives the two-term ramp, both where the pair term is
    // also tried (two numeric features) and where it is not (eleven).
    const double a = 0.2, b1 = 0.9, b2 = -0.4, b12 = 1.5;
    for (const std::size_t n_features : {2u, 11u}) {
        Leaf l = make_leaf(600, {}, std::vector<uint64_t>(n_features, 16), 10);
        for (uint32_t r = 0; r < 600; ++r) l.g[r] = -(a + b1 * l.code(0, r) / 16.0 + b2 * l.code(1, r) / 16.0);
        LeafFitInputs in = inputs(l, 0.0, 0.0);
        in.parent_value = -in.grad_sum / in.hess_sum;
        LeafFit fit;
        fit_ramp_models(in, fit);
        ASSERT_TRUE(fit.has_value()) << n_features;
        const RampModel& m = fit->first.ramp;
        EXPECT_EQ(fit->first.kind, LeafModelKind::Ramp) << n_features;
        EXPECT_EQ(m.n_terms, 2u) << n_features;
        EXPECT_EQ(m.features[0], 0u) << n_features;
        EXPECT_EQ(m.features[1], 1u) << n_features;
        EXPECT_NEAR(m.value, a, 1e-9) << n_features;
        EXPECT_NEAR(m.slopes[0], b1 / 16.0, 1e-10) << n_features;
        EXPECT_NEAR(m.slopes[1], b2 / 16.0, 1e-10) << n_features;
    }
    // A saddle the plain ramps barely fit: 12 rows admit the pair term, 11 rows only the plain ramps.
    for (const uint32_t rows : {12u, 11u}) {
        Leaf l = make_leaf(rows, {}, {16, 16}, 11);
        for (uint32_t r = 0; r < rows; ++r) {
            const double x1 = l.code(0, r) / 16.0 - 0.5, x2 = l.code(1, r) / 16.0 - 0.5;
            l.g[r] = -(a + 4.0 * b12 * x1 * x2);
        }
        LeafFitInputs in = inputs(l, 0.0, 0.0);
        in.parent_value = -in.grad_sum / in.hess_sum;
        LeafFit fit;
        fit_ramp_models(in, fit);
        ASSERT_TRUE(fit.has_value()) << rows;
        EXPECT_EQ(fit->first.kind, rows >= 12 ? LeafModelKind::RampPair : LeafModelKind::Ramp) << rows;
    }
}

TEST(DenseSolver, GaussJordanMatchesADirectSolve) {
    // A zero first pivot forces a row swap.
    const std::vector<double> a{0.0, 2.0, 1.0,  //
                                3.0, 1.0, -1.0,  //
                                1.0, -2.0, 4.0};
    const std::vector<double> b{3.0, 2.0, 1.0};
    const auto det3 = [](const std::vector<double>& m) {
        return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
               m[2] * (m[3] * m[7] - m[4] * m[6]);
    };
    const double d = det3(a);
    const std::optional<std::vector<double>> x = solve_gauss_jordan(3, a, b);
    ASSERT_TRUE(x.has_value());
    for (std::size_t col = 0; col < 3; ++col) {
        std::vector<double> replaced = a;
        for (std::size_t row = 0; row < 3; ++row) replaced[row * 3 + col] = b[row];
        EXPECT_NEAR((*x)[col], det3(replaced) / d, 1e-12) << col;  // Cramer's rule
    }
    EXPECT_FALSE(solve_gauss_jordan(3, {1, 2, 3, 2, 4, 6, 1, 0, 1}, {1, 1, 1}).has_value());  // singular
    EXPECT_FALSE(solve_gauss_jordan(3, {1, 0, 0}, {1, 1, 1}).has_value());  // too short
}

}  // namespace
}  // namespace ornavex
