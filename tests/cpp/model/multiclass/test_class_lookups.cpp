/*
 * Checks how table layouts over categorical columns are chosen for a multiclass leaf, and how
 * those layouts become one value table per class. Synthetic rows carry a signal that depends on
 * one, two or three columns, and a tree with a single leaf holds them all, so each search concerns
 * one node. One test inspects the chosen columns and cell counts, one compares the cell numbering
 * of a layout with that of a finished table, and one fits the tables and writes one into a tree.
 * Fixed seeds make the runs repeatable, and some expected strides depend on them.
 */
#include "model/multiclass/class_lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "helpers/rng.h"
#include "refit_fixtures.h"

namespace ornavex {
namespace {

// Lookup columns of the given level counts with random codes (rewritten by `derive` when given),
// and class-major gradients of K classes: class 0 pulls by `signal` of the row's codes, class 1
// against it, unit hessians.
struct ClassRows {
    BinnedData b;
    std::vector<double> G, H;
    std::vector<uint32_t> labels;
    std::vector<double> probs;
    // At least 2, because the row builder writes the gradients of classes 0 and 1 without a check.
    // Class 2 keeps gradient 0 throughout.
    std::size_t K = 3;
};

ClassRows class_rows(uint32_t n, const std::vector<uint64_t>& levels,
                     const std::function<double(const std::vector<uint16_t>&)>& signal, uint64_t seed,
                     const std::function<void(std::vector<uint16_t>&)>& derive = {}) {
    Rng rng(seed);
    ClassRows c;
    c.b.n_rows = n;
    c.b.n_features = levels.size();
    for (const uint64_t l : levels) {
        c.b.cll_is_categorical.push_back(true);
        c.b.cll_n_bins.push_back(l);
        // Codes are stored column by column, so row r of column f sits at f * n + r. They are
        // drawn before any noise, so adding a column or level changes the later draws as well.
        for (uint32_t r = 0; r < n; ++r) c.b.cll_hash_bins.push_back(static_cast<uint16_t>(rng.gen_range_u32(0, l)));
    }
    c.G.assign(c.K * n, 0.0);
    c.H.assign(c.K * n, 1.0);
    for (uint32_t r = 0; r < n; ++r) {
        std::vector<uint16_t> codes;
        for (std::size_t f = 0; f < levels.size(); ++f) codes.push_back(c.b.cll_hash_bins[f * n + r]);
        // Runs before the signal, so gradients and labels follow the rewritten codes. The level
        // counts are already recorded and are not updated, so a rewritten code must stay below its
        // column's count.
        if (derive) derive(codes);
        for (std::size_t f = 0; f < levels.size(); ++f) c.b.cll_hash_bins[f * n + r] = codes[f];
        const double s = signal(codes) + 0.01 * (rng.next_f64() - 0.5);
        // Class-major: class k of row r is at k * n + r. A positive gradient pushes a class score
        // down, so a positive s lowers class 0 and raises class 1, which is why such rows get
        // label 1 below.
        c.G[r] = s;
        c.G[n + r] = -s;
        c.labels.push_back(s > 0.0 ? 1 : 0);
        for (std::size_t k = 0; k < c.K; ++k) c.probs.push_back(1.0 / static_cast<double>(c.K));
    }
    return c;
}

OrnavexModel lookup_model(double gamma) {
    OrnavexModel m;
    m.lambda_reg = 1.0;
    m.gamma = gamma;
    m.min_child_weight = 1.0;
    m.cat_lookup_smooth = 2.0;
    return m;
}

// Searches over all rows of the single leaf. An empty result means that no layout was accepted for
// it, which the callers test for before reading any field.
std::optional<LookupTemplate> root_layout(const ClassRows& c, double gamma = 0.0) {
    const std::vector<uint32_t> rows = refit_test::first_rows(c.b.n_rows);
    const LookupTemplateList layouts =
        leaf_lookup_templates(lookup_model(gamma), refit_test::single_leaf(0.0), c.b, c.G, c.H, c.K, rows);
    EXPECT_EQ(layouts.size(), 1u);
    return layouts.at(0);
}

double sign(bool positive) { return positive ? 1.0 : -1.0; }

TEST(ClassLookups, LayoutsPickTheColumnsTheSignalNeeds) {
    // Classes by the half of a hashed table of `cells` cells that the code pair falls in.
    const auto hashed_cell = [](uint64_t cells) {
        return [cells](const std::vector<uint16_t>& c) {
            const CategoryLayout layout{.feature2 = 1, .n_cells = cells, .mixed_hash = true};
            // The signal uses the library's own hash, so a table with the same cell count can
            // separate it. The division is integral: with 25 cells, cells 0 to 11 are positive and
            // 12 to 24 negative.
            return sign(category_lookup_cell(layout, {c[0], c[1], 0}) < cells / 2);
        };
    };
    const auto pair_parity = [](const std::vector<uint16_t>& c) { return sign((c[0] + c[1]) % 2 == 0); };
    const auto triple_parity = [](const std::vector<uint16_t>& c) { return sign((c[0] + c[1] + c[2]) % 2 == 0); };
    struct Case {
        const char* what;
        uint32_t n;
        std::vector<uint64_t> levels;
        std::function<double(const std::vector<uint16_t>&)> signal;
        double gamma;
        LookupTemplate expected;
    };
    const std::vector<Case> cases = {
        // 20 x 20 levels exceed 256 cells: a hashed pair of clamp(n / 10, 8, 32) cells.
        {"hashed, few rows", 50, {20, 20}, hashed_cell(8), 0.0,
         {.feature = 0, .feature2 = 1, .n_cells = 8, .mixed_hash = true}},
        {"hashed", 250, {20, 20}, hashed_cell(25), 0.0, {.feature = 0, .feature2 = 1, .n_cells = 25, .mixed_hash = true}},
        {"hashed, many rows", 1000, {20, 20}, hashed_cell(32), 0.0,
         {.feature = 0, .feature2 = 1, .n_cells = 32, .mixed_hash = true}},
        {"exact pair", 300, {4, 5}, pair_parity, 0.0, {.feature = 0, .feature2 = 1, .n_cells = 20, .pair_stride = 5}},
        {"triple", 600, {4, 3, 5}, triple_parity, 0.0,
         {.feature = 0, .feature2 = 1, .feature3 = 2, .n_cells = 60, .pair_stride = 3, .triple_stride = 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<LookupTemplate> layout = root_layout(class_rows(c.n, c.levels, c.signal, 3), c.gamma);
        ASSERT_TRUE(layout.has_value());
        // The columns come in order of their single gains.
        std::vector<uint32_t> features{layout->feature, layout->feature2, layout->feature3};
        std::sort(features.begin(), features.end());
        // For a pair the third entry is kNoFeature, which has to sort after the real column
        // numbers for this to match.
        EXPECT_EQ(features, (std::vector<uint32_t>{c.expected.feature, c.expected.feature2, c.expected.feature3}));
        EXPECT_EQ(layout->n_cells, c.expected.n_cells);
        EXPECT_EQ(layout->pair_stride, c.expected.pair_stride);
        EXPECT_EQ(layout->triple_stride, c.expected.triple_stride);
        EXPECT_EQ(layout->mixed_hash, c.expected.mixed_hash);
    }
    // Columns 1 and 2 are coarser copies of column 0: every pair and triple explains what column
    // 0 alone does, at a higher penalty.
    const std::optional<LookupTemplate> single = root_layout(
        class_rows(600, {4, 2, 2}, [](const std::vector<uint16_t>& c) { return c[0] - 1.5; }, 3,
                   [](std::vector<uint16_t>& c) {
                       // Code 3 becomes 1 and 1, code 2 becomes 1 and 0. Each level of column 0
                       // has its own signal, from -1.5 to 1.5, so neither copy alone can replace
                       // it.
                       c[1] = c[0] / 2;
                       c[2] = c[0] % 2;
                   }),
        0.1);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->feature, 0u);
    EXPECT_EQ(single->feature2, kNoFeature);
    EXPECT_EQ(single->n_cells, 4u);
    // 8 x 8 x 8 cells exceed 256: no triple, a pair of 64 cells.
    const std::optional<LookupTemplate> large = root_layout(class_rows(600, {8, 8, 8}, triple_parity, 3));
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->feature3, kNoFeature);
    EXPECT_EQ(large->n_cells, 64u);
    // Below max(48, 16K) rows no triple is tried; below max(8, 2K) no layout at all; one lookup
    // column alone gives none either.
    const std::optional<LookupTemplate> few = root_layout(class_rows(40, {4, 3, 5}, triple_parity, 3), 0.0);
    ASSERT_TRUE(few.has_value());
    EXPECT_EQ(few->feature3, kNoFeature);
    EXPECT_FALSE(root_layout(class_rows(7, {4, 3}, pair_parity, 3), 0.0).has_value());
    // Column 0 separates this signal fully, so the empty result comes from the number of columns
    // and not from a lack of gain.
    const auto low_codes = [](const std::vector<uint16_t>& c) { return sign(c[0] < 2); };
    EXPECT_FALSE(root_layout(class_rows(100, {4}, low_codes, 3), 0.0).has_value());
}

// The layout's cells are the ones the finished table reads.
TEST(ClassLookups, LayoutCellsMatchTheLookupCells) {
    const LookupTemplate layouts[] = {
        {.feature = 0, .n_cells = 5},
        {.feature = 0, .feature2 = 1, .n_cells = 20, .pair_stride = 5},
        {.feature = 0, .feature2 = 1, .n_cells = 13},
        {.feature = 0, .feature2 = 1, .feature3 = 2, .n_cells = 60, .pair_stride = 3, .triple_stride = 5},
        {.feature = 0, .feature2 = 1, .feature3 = 2, .n_cells = 17, .pair_stride = 3},
    };
    for (const LookupTemplate& s : layouts) {
        CatLookup t{.feature = s.feature, .feature2 = s.feature2, .feature3 = s.feature3, .default_value = -1.0,
                    .pair_stride = s.pair_stride, .triple_stride = s.triple_stride};
        // Each cell stores its own number, so the value read back names the cell that was used.
        // The default of -1 cannot be mistaken for one.
        for (uint64_t c = 0; c < s.n_cells; ++c) t.bin_values.push_back(static_cast<double>(c));
        // Goes past the first column's range on purpose: with strides 3 and 5, code 4 starts at
        // cell (4 * 3 + 0) * 5 + 0 = 60, just outside the table, and must read the default.
        for (uint16_t a = 0; a < 6; ++a) {
            for (uint16_t b = 0; b < 3; ++b) {
                for (uint16_t d = 0; d < 5; ++d) {
                    const std::optional<uint64_t> cell = template_cell(s, {a, b, d});
                    const double expected = cell && *cell < s.n_cells ? static_cast<double>(*cell) : -1.0;
                    EXPECT_EQ(cat_lookup_value(t, {a, b, d}), expected) << s.n_cells << " " << a << b << d;
                }
            }
        }
        EXPECT_FALSE(template_cell(s, {kMissingBin, 0, 0}).has_value());
    }
    // (257 * 1 + 17 * 2 + 3) mod 17 = 294 mod 17 = 5.
    EXPECT_EQ(template_cell(layouts[4], {1, 2, 3}), 5u);
}

TEST(ClassLookups, JointTablesStepOverAllClassesFromTheCoupledValues) {
    ClassRows c = class_rows(300, {4, 5}, [](const std::vector<uint16_t>& x) { return sign(x[0] < 2); }, 5);
    const std::vector<uint32_t> rows = refit_test::first_rows(300);
    const DecisionTree tree = refit_test::single_leaf(0.0);
    OrnavexModel m = lookup_model(0.0);
    const LookupTemplateList layouts{LookupTemplate{.feature = 0, .n_cells = 4}};
    // One node and three classes need three steps; 0.2 - 0.05 - 0.15 = 0, which the sum check
    // below relies on.
    const CoupledLeafSteps coupled{{0.2, -0.05, -0.15}, {300}};
    const auto tables = joint_lookup_tables(m, tree, c.b, layouts, coupled, c.labels, {}, c.probs, c.K, rows);
    ASSERT_EQ(tables.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_TRUE(tables[k][0].has_value());
        // A row that falls in no cell gets exactly the step its class would have had without a
        // table.
        EXPECT_EQ(tables[k][0]->default_value, coupled.steps[k]);
        ASSERT_EQ(tables[k][0]->bin_values.size(), 4u);
    }
    for (std::size_t cell = 0; cell < 4; ++cell) {
        // Steps are centred and the coupled values sum to 0: so does every cell over the classes.
        double sum = 0.0;
        for (std::size_t k = 0; k < 3; ++k) sum += tables[k][0]->bin_values[cell];
        EXPECT_NEAR(sum, 0.0, 1e-12);
        // Class 1 holds the rows with codes 0 and 1: its cells rise there.
        EXPECT_EQ(tables[1][0]->bin_values[cell] > coupled.steps[1], cell < 2) << cell;
    }
    DecisionTree copy = refit_test::with_all_outputs();
    // Cleared first, so that finding a table here afterwards proves that the call put it there.
    copy.cat_lookups[3].reset();
    copy.ramp_features.assign(10, 0);
    // Nodes left empty must keep their outputs; only node 3 receives a table. Its ramp entries are
    // 2 * 3 = 6 and 2 * 3 + 1 = 7, and its other slopes are at index 3.
    std::vector<std::optional<CatLookup>> on_node(copy.split_features.size());
    on_node[3] = tables[0][0];
    apply_joint_lookups(copy, on_node);
    EXPECT_TRUE(copy.cat_lookups[3].has_value());
    EXPECT_EQ(copy.ramp_features[6], kNoFeature);
    EXPECT_EQ(copy.ramp_slopes[7], 0.0);
    EXPECT_EQ(copy.leaf_pair_slopes[3], 0.0);
    EXPECT_EQ(copy.quad_slopes[3], 0.0);
    // Entries of nodes 0 and 2 keep their slopes, so the clearing is limited to the node with the
    // new table.
    EXPECT_EQ(copy.ramp_slopes[0], 1.0);
    EXPECT_EQ(copy.quad_slopes[2], 1.0);

    // Every row in one cell: no table; layouts or steps of another node count: no tables.
    const LookupTemplateList one_cell{LookupTemplate{.feature = 0, .n_cells = 1}};
    // The result keeps its class and node dimensions even when no table is built, so indexing it
    // is valid and the entry is just empty.
    EXPECT_FALSE(joint_lookup_tables(m, tree, c.b, one_cell, coupled, c.labels, {}, c.probs, c.K, rows)[0][0]);
    const CoupledLeafSteps short_steps{{0.2}, {300}};
    EXPECT_FALSE(joint_lookup_tables(m, tree, c.b, layouts, short_steps, c.labels, {}, c.probs, c.K, rows)[0][0]);
}

}  // namespace
}  // namespace ornavex
