// Binning of training matrices, of new rows and of appended columns, on fixtures with known
// edges and codes, against brute-force references, and at 1 and many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"
#include "tree/binning/new_row_binning.h"
#include "tree/binning/supervised_bins.h"

namespace ornavex {
namespace {

// An equality check on NaN fails even against itself, so NaN appears here as an input value and
// the results are compared through codes, never through NaN edges.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr uint16_t M = kMissingBin;

using Codes = std::vector<uint16_t>;
using Values = std::vector<double>;

// The view points straight into the vector with a step of 1 between values. Tests that bin a
// feature inside a row-major matrix pass the feature count as the step instead.
FeatureBins bin_values(const Values& values, ColumnRule rule) {
    return bin_column(ColumnView{values.data(), values.size(), 1}, rule);
}

// The two rule helpers fill a different limit each: a numeric column is governed by the edge
// budget, a categorical one by the largest number of levels, where 0 keeps as many levels as the
// codes allow.
ColumnRule numeric(uint64_t budget) { return ColumnRule{false, budget, 0}; }
ColumnRule categorical(uint64_t max_cat_bins) { return ColumnRule{true, 0, max_cat_bins}; }

// Row-major matrix from feature columns of equal length.
Values row_major(const std::vector<Values>& columns) {
    // The row count comes from the first column, so a shorter later column would be read past its
    // end. Columns {1, 2} and {3, 4} become 1, 3, 2, 4.
    const std::size_t n_rows = columns.empty() ? 0 : columns[0].size();
    Values x;
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (const Values& c : columns) x.push_back(c[r]);
    }
    return x;
}

Values iota_values(std::size_t n, double first) {
    Values v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<double>(i);
    return v;
}

// Virtual feature definitions are compared by count alone. Overload resolution prefers this
// non-template function to the template below for that one field type.
void expect_field_equal(const std::vector<VirtualFeatureDef>& a, const std::vector<VirtualFeatureDef>& b,
                        const char* name) {
    EXPECT_EQ(a.size(), b.size()) << name;
}

// Every other field type goes through its own ==, which for vectors means length and each element.
// A NaN in a double field would make two equal records differ.
template <class T>
void expect_field_equal(const T& a, const T& b, const char* name) {
    EXPECT_TRUE(a == b) << name;
}

// The field list is expanded from the .def file, so a field added there is compared here without
// an edit. The macro passes the field name along so that a failure says which field differs. The
// row-major copy is compared separately after the list.
void expect_same_binned(const BinnedData& a, const BinnedData& b) {
#define ORNAVEX_FIELD(name, type, init) expect_field_equal(a.name, b.name, #name);
#include "tree/binned_data_fields.def"
#undef ORNAVEX_FIELD
    EXPECT_EQ(a.row_major_bins, b.row_major_bins);
}

// The non-missing index a record should have, computed the plain way.
void expect_index_matches_codes(const BinnedData& b) {
    // The offsets need one entry per feature plus a closing one, because feature f owns the range
    // from offset f to offset f + 1. Stopping here on a wrong size keeps the reads below in
    // bounds.
    ASSERT_EQ(b.non_missing_offsets.size(), b.n_features + 1);
    EXPECT_EQ(b.non_missing_offsets[0], 0u);
    for (std::size_t f = 0; f < b.n_features; ++f) {
        std::vector<uint32_t> rows;
        Codes codes;
        // The missing flag is part of the loop condition, so a complete feature expects an empty
        // range, not a list of all its rows. Rows are visited in ascending order, which is the
        // order the index must hold.
        for (std::size_t r = 0; r < b.n_rows && b.feature_has_missing[f]; ++r) {
            const uint16_t c = b.bin_indices[f * b.n_rows + r];
            if (c == M) continue;
            rows.push_back(static_cast<uint32_t>(r));
            codes.push_back(c);
        }
        const auto begin = b.non_missing_offsets[f];
        const auto end = b.non_missing_offsets[f + 1];
        EXPECT_EQ(std::vector<uint32_t>(b.non_missing_row_indices.begin() + begin,
                                        b.non_missing_row_indices.begin() + end),
                  rows)
            << "feature " << f;
        EXPECT_EQ(Codes(b.non_missing_bin_values.begin() + begin, b.non_missing_bin_values.begin() + end), codes)
            << "feature " << f;
    }
}

// Codes are stored feature by feature, so feature f fills the n_rows entries from f * n_rows on.
// With 4 rows, feature 2 is entries 8 to 11.
Codes column_of(const BinnedData& b, std::size_t f) {
    return Codes(b.bin_indices.begin() + f * b.n_rows, b.bin_indices.begin() + (f + 1) * b.n_rows);
}

// Turns feature-major codes into row-major ones: entry f * n_rows + r moves to r * n_features + f.
// With 8 rows and 3 features, feature 1 of row 2 moves from entry 10 to entry 7.
Codes transpose(const Codes& feature_major, std::size_t n_rows, std::size_t n_features) {
    Codes out(feature_major.size());
    for (std::size_t f = 0; f < n_features; ++f) {
        for (std::size_t r = 0; r < n_rows; ++r) out[r * n_features + f] = feature_major[f * n_rows + r];
    }
    return out;
}

// A random matrix with ties, missing values, infinities, signed zeros and integer categories.
struct RandomMatrix {
    // Row-major, so feature f of row r is at r * n_features + f.
    Values x;
    std::size_t n_rows;
    std::size_t n_features;
    std::vector<bool> categorical;
};

// Each row takes three draws in a fixed order: the shared u, then one for feature 3 and one for
// feature 4. Adding or moving a draw changes the data of every test that uses the same seed.
// Because u feeds the other features, their missing values and extremes fall on related rows.
RandomMatrix random_matrix(std::size_t n_rows, uint64_t seed) {
    RandomMatrix m{{}, n_rows, 8, {false, false, false, false, true, true, false, true}};
    Rng rng(seed);
    m.x.resize(n_rows * m.n_features);
    for (std::size_t r = 0; r < n_rows; ++r) {
        double* row = &m.x[r * m.n_features];
        const double u = rng.next_f64();
        row[0] = u * 2.0 - 1.0;
        row[1] = u < 0.2 ? nan : std::floor(u * 40.0);
        // Only -inf, zero and +inf occur, and the zeros carry both signs, so binning has to treat
        // -0.0 and 0.0 as one value among very heavy ties.
        row[2] = u < 0.05 ? -inf : u > 0.97 ? inf : u < 0.5 ? -0.0 : 0.0;
        row[3] = std::exp(rng.next_f64() * 30.0) * (u < 0.5 ? -1.0 : 1.0);
        // Up to 300 categories, more than the level limits of 12, 20 and 100 used below, so this
        // feature is the one that reliably needs the other bin.
        row[4] = std::floor(rng.next_f64() * 300.0);
        // The added half gives values whose truncated key differs from the value itself. For u =
        // 0.95 the result is 54 + 0.5 = 54.5, with key 54.
        row[5] = u < 0.1 ? nan : std::floor(u * u * 60.0) + (u > 0.9 ? 0.5 : 0.0);
        // A feature with no present value at all, left numeric by the flags above.
        row[6] = nan;
        // Negative whole categories: u = 0.5 gives -2.
        row[7] = u < 0.3 ? nan : -std::floor(u * 5.0);
    }
    return m;
}

// ---- Numeric columns ---------------------------------------------------------------------

TEST(BinningNumeric, QuantileEdgesAndCodes) {
    struct Case {
        const char* name;
        Values values;
        uint64_t budget;
        Values edges;
        Codes codes;  // checked when given
    };
    const Values one_to_hundred = iota_values(100, 1.0);
    // For 1..100 with budget 4 the quantile positions are 25, 50 and 75, which hold 26, 51 and 76;
    // the maximum 100 is then added as the last edge. With {1, 1, 1, 1, 2} all three positions
    // hold 1, so repeats collapse and only 1 and the maximum 2 remain. A column without present
    // values still gets the single edge 0.0.
    const std::vector<Case> cases = {
        {"1..100, g 4", one_to_hundred, 4, {26, 51, 76, 100}, {}},
        {"heavy ties", {1, 1, 1, 1, 2}, 4, {1, 2}, {0, 0, 0, 0, 1}},
        {"one value and NaN", {5, nan, 5, 5}, 8, {5}, {0, M, 0, 0}},
        {"all NaN", {nan, nan, nan}, 8, {0.0}, {M, M, M}},
        {"no rows", {}, 8, {0.0}, {}},
        {"g 0", {3, 1, 2}, 0, {3}, {0, 0, 0}},
        {"g 1", {3, 1, 2}, 1, {3}, {0, 0, 0}},
        {"infinities are values", {inf, 1, -inf, 2}, 4, {1, 2, inf}, {2, 0, 0, 1}},
        {"g above the distinct count", {4, 2, 2, 9}, 256, {2, 4, 9}, {1, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        const FeatureBins bins = bin_values(c.values, numeric(c.budget));
        EXPECT_EQ(bins.edges, c.edges) << c.name;
        // An empty code list skips the comparison, which is why the 1..100 case has its codes
        // checked at the end of the test.
        if (!c.codes.empty()) {
            EXPECT_EQ(bins.codes, c.codes) << c.name;
        }
        EXPECT_FALSE(bins.is_categorical) << c.name;
        // The expected missing count is taken from the codes themselves, so the flag and the
        // present count are tied to what was actually coded.
        const auto missing = static_cast<std::size_t>(std::count(bins.codes.begin(), bins.codes.end(), M));
        EXPECT_EQ(bins.has_missing, missing > 0) << c.name;
        EXPECT_EQ(bins.non_missing_count, c.values.size() - missing) << c.name;
    }
    // An edge belongs to the bin it closes: 26 gets code 0 and 27 is the first value with code 1.
    const FeatureBins hundred = bin_values(one_to_hundred, numeric(4));
    EXPECT_EQ(hundred.codes[25], 0);  // 26, on the first edge
    EXPECT_EQ(hundred.codes[26], 1);
    EXPECT_EQ(hundred.codes[99], 3);
}

TEST(BinningNumeric, ZeroEdgesArePositiveWhateverTheSignsOfTheZeros) {
    for (const Values& values : {Values{-0.0, -0.0}, Values{-0.0, 0.0, 1.0, -0.0}, Values{0.0, -0.0, -0.0, 1.0}}) {
        const FeatureBins bins = bin_values(values, numeric(2));
        ASSERT_FALSE(bins.edges.empty());
        EXPECT_EQ(bins.edges[0], 0.0);
        // 0.0 == -0.0 is true, so the equality above cannot tell the signs apart and the sign bit
        // has to be read directly.
        EXPECT_FALSE(std::signbit(bins.edges[0]));
        // With budget 2 the mixed columns get the edges 0 and 1, so both kinds of zero take code 0
        // and the value 1 takes code 1.
        for (std::size_t r = 0; r < values.size(); ++r) EXPECT_EQ(bins.codes[r], values[r] == 0.0 ? 0 : 1);
    }
}

// The rule written out plainly: sort the present values, take the quantile positions.
Values reference_edges(const Values& values, uint64_t g) {
    Values s;
    for (double v : values) {
        // NaN has to go before the sort, since it breaks the ordering std::sort relies on.
        // Negative zeros become positive so that a zero edge does not depend on which zero is
        // sorted first.
        if (!std::isnan(v)) s.push_back(v == 0.0 ? 0.0 : v);
    }
    std::sort(s.begin(), s.end());
    if (s.empty()) return {0.0};
    // One distinct value, or a budget of 0 or 1, leaves a single edge at the maximum, so all
    // present values share code 0.
    if (s.front() == s.back() || g < 2) return {s.back()};
    Values edges;
    for (uint64_t j = 1; j < g; ++j) {
        // The share is computed before it is multiplied by the count. Computing j * n / g instead
        // can round to the other side of a whole number and pick a neighbouring position.
        const double share = static_cast<double>(j) / static_cast<double>(g);
        const std::size_t p = std::min(static_cast<std::size_t>(share * static_cast<double>(s.size())), s.size() - 1);
        // Taking only strictly larger values keeps the edges ascending and free of repeats when
        // ties cover several positions.
        if (edges.empty() || s[p] > edges.back()) edges.push_back(s[p]);
    }
    // The budget is at least 2 here, so the loop has stored at least one edge and back() is valid.
    // Ending on the maximum gives every present value an edge at or above it.
    if (s.back() > edges.back()) edges.push_back(s.back());
    return edges;
}

TEST(BinningNumeric, MatchesThePlainRuleOnRandomColumns) {
    const RandomMatrix m = random_matrix(3000, 11);
    for (uint64_t g : {2u, 7u, 32u, 255u}) {
        // Feature 5 is binned as numeric here although the matrix flags it categorical, because
        // the rule is passed directly. Feature 6 covers the all-missing column.
        for (std::size_t f : {0u, 1u, 2u, 3u, 5u, 6u}) {
            Values column;
            for (std::size_t r = 0; r < m.n_rows; ++r) column.push_back(m.x[r * m.n_features + f]);
            const FeatureBins bins = bin_values(column, numeric(g));
            const Values edges = reference_edges(column, g);
            ASSERT_EQ(bins.edges, edges) << "feature " << f << " g " << g;
            for (std::size_t r = 0; r < m.n_rows; ++r) {
                const double v = column[r];
                // lower_bound finds the first edge that is not below v, and its distance from the
                // start is the code. For edges {1, 2, 4} the value 2 gives 1 and 3 gives 2. For
                // NaN the search result is meaningless and is replaced two lines on.
                const auto above = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin();
                const auto last = static_cast<std::ptrdiff_t>(edges.size()) - 1;
                // The limit to the last edge states the general coding rule; training values never
                // exceed the last edge, which is their maximum.
                const uint16_t expected = std::isnan(v) ? M : static_cast<uint16_t>(std::min(above, last));
                ASSERT_EQ(bins.codes[r], expected) << "feature " << f << " row " << r;
            }
        }
    }
}

TEST(BinningNumeric, BudgetIsCappedSoCodesStayBelowTheMissingCode) {
    // 70000 distinct values with a budget of 100000 ask for more bins than 16-bit codes can
    // number, so the cap has to act.
    const FeatureBins bins = bin_values(iota_values(70000, 0.0), numeric(100000));
    EXPECT_EQ(bins.edges.size(), kMaxNumericEdges);
    // The highest code is exactly 65534, so the last edge is in use and no present value was given
    // the missing code.
    EXPECT_EQ(*std::max_element(bins.codes.begin(), bins.codes.end()), 65534);
    EXPECT_FALSE(bins.has_missing);
}

// ---- Categorical columns -----------------------------------------------------------------

TEST(BinningCategorical, LevelsTopCutAndOtherBin) {
    struct Case {
        const char* name;
        Values values;
        uint64_t max_cat_bins;
        Values levels;
        Codes codes;
    };
    // Levels are stored in ascending order and a code is the position of its level; the other bin
    // takes the next code after the last level. In the top-L case levels 2 and 5 have codes 0 and
    // 1, so 9, 1 and 4 share code 2. When all distinct values fit, as with {2.5, 1, 2.5} and limit
    // 2, fractions stay whole levels.
    const std::vector<Case> cases = {
        {"all distinct values kept", {3, 7, 7, nan}, 0, {3, 7}, {0, 1, 1, M}},
        {"fractional values kept as they are", {2.5, 1, 2.5}, 2, {1, 2.5}, {1, 0, 1}},
        {"all NaN", {nan, nan}, 0, {}, {M, M}},
        {"no rows", {}, 0, {}, {}},
        // Counts 5:3, 2:2, 9:2, 1:1, 4:1; the tie 2/9 goes to the smaller key.
        {"top-L cut", {5, 5, 5, 2, 2, 9, 9, 1, nan, 4}, 2, {2, 5}, {1, 1, 1, 0, 0, 2, 2, 2, M, 2}},
        // Keys truncate toward zero: 1.5 counts for key 1 but never equals level 1.
        {"fraction falls in the other bin", {1.5, 1, 1, 2, 3}, 2, {1, 2}, {2, 0, 0, 1, 2}},
        {"negative keys", {-2.7, -2, -2, 4}, 1, {-2}, {1, 0, 0, 1}},
        {"huge and infinite values saturate", {inf, 1e300, 1, 1, -inf}, 1, {1}, {1, 1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const FeatureBins bins = bin_values(c.values, categorical(c.max_cat_bins));
        EXPECT_EQ(bins.edges, c.levels) << c.name;
        EXPECT_EQ(bins.codes, c.codes) << c.name;
        EXPECT_TRUE(bins.is_categorical) << c.name;
    }
    // Both zeros must land in one level stored as positive zero. Two separate levels would shift
    // the code of 1.0 from 1 to 2.
    const FeatureBins zeros = bin_values({-0.0, 1.0, 0.0}, categorical(0));
    EXPECT_FALSE(std::signbit(zeros.edges[0]));
    EXPECT_EQ(zeros.codes, (Codes{0, 1, 0}));
}

TEST(BinningCategorical, LevelCountsNearTheCodeLimit) {
    struct Case {
        const char* name;
        std::size_t distinct;
        uint64_t max_cat_bins;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        // 65535 integer keys: the counting path keeps them all and nothing needs the other bin.
        {"65535 keys", 65535, 0, 65535},
        // One more key: one level is given up so that the other bin gets code 65534.
        {"65536 keys", 65536, 0, 65534},
        {"limit above the code range", 70000, 100000, 65534},
    };
    // The values are 0, 1, 2 and so on, so row r holds the value r and each key occurs once.
    for (const Case& c : cases) {
        const FeatureBins bins = bin_values(iota_values(c.distinct, 0.0), categorical(c.max_cat_bins));
        ASSERT_EQ(bins.edges.size(), c.kept) << c.name;
        // Equal counts: the smallest keys are kept.
        EXPECT_EQ(bins.edges.back(), static_cast<double>(c.kept - 1)) << c.name;
        for (std::size_t r = 0; r < c.distinct; ++r) {
            // Kept levels have their own value as code, and every later row shares the other code,
            // which equals the kept count. With 65536 keys, rows 65534 and 65535 both get 65534;
            // with 65535 keys the minimum never takes effect.
            ASSERT_EQ(bins.codes[r], static_cast<uint16_t>(std::min(r, c.kept))) << c.name << " row " << r;
        }
    }
}

// ---- Whole matrices ----------------------------------------------------------------------

TEST(BinningBuild, AssemblesCodesFlagsIndexAndLookupColumns) {
    const std::vector<Values> columns = {
        {0.5, nan, 2.0, 3.0, nan, 1.0},  // numeric with missing values
        {7, 3, 7, nan, 3, 3},            // categorical
        {1, 2, 3, 4, 5, 6},              // numeric, complete
    };
    // The mask has two flags for three features, so the last one counts as numeric. The 0 at the
    // end sets no level limit.
    const BinnedData b = build_binned_data(row_major(columns), 6, 3, 32, {false, true}, 0);
    EXPECT_EQ(b.n_rows, 6u);
    EXPECT_EQ(b.n_features, 3u);
    EXPECT_EQ(b.n_raw_features, 3u);
    EXPECT_EQ(b.bin_edges, (std::vector<Values>{{0.5, 1.0, 2.0, 3.0}, {3, 7}, {1, 2, 3, 4, 5, 6}}));
    // Codes are feature-major, six per feature, with the inline marks between features. In feature
    // 1 the levels are 3 and 7, so 7 gets code 1 and 3 gets code 0.
    EXPECT_EQ(b.bin_indices, (Codes{0, M, 2, 3, M, 1, /**/ 1, 0, 1, M, 0, 0, /**/ 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(b.is_categorical, (std::vector<ByteBool>{false, true, false}));
    EXPECT_EQ(b.feature_has_missing, (std::vector<ByteBool>{true, true, false}));
    EXPECT_EQ(b.feature_non_missing_count, (std::vector<uint32_t>{4, 5, 6}));
    // Features 0 and 1 have 4 and 5 present rows, giving offsets 4 and 9. Feature 2 is complete,
    // so it adds no rows to the index and the last offset repeats.
    EXPECT_EQ(b.non_missing_offsets, (std::vector<uint64_t>{0, 4, 9, 9}));
    EXPECT_EQ(b.non_missing_row_indices, (std::vector<uint32_t>{0, 2, 3, 5, 0, 1, 2, 4, 5}));
    EXPECT_EQ(b.non_missing_bin_values, (Codes{0, 2, 3, 1, 1, 0, 1, 0, 0}));
    // The lookup columns of numeric features are all 0, while the categorical feature repeats its
    // codes, missing ones included.
    EXPECT_EQ(b.cll_hash_bins, (Codes{0, 0, 0, 0, 0, 0, /**/ 1, 0, 1, M, 0, 0, /**/ 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b.cll_is_categorical, b.is_categorical);
    // A categorical feature counts its levels plus one for the other bin, here 2 + 1, even though
    // no row fell into that bin.
    EXPECT_EQ(b.cll_n_bins, (std::vector<uint64_t>{0, 3, 0}));
    EXPECT_EQ(b.virtual_first_id, kNoVirtualFeatures);
    EXPECT_TRUE(b.virtual_defs.empty());
    EXPECT_TRUE(b.row_major_bins.empty());
    EXPECT_EQ(b.split_pessimism, 0.0);
    EXPECT_EQ(b.signal_gate, 0.0);

    // Without a categorical column every lookup code is 0: the columns are held implicitly.
    const BinnedData numeric = build_binned_data(row_major(columns), 6, 3, 32, {}, 0);
    EXPECT_TRUE(numeric.cll_hash_bins.empty());
    EXPECT_EQ(numeric.zero_lookup_columns, 3u);
    EXPECT_EQ(numeric.cll_n_bins, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(b.zero_lookup_columns, 0u);
}

TEST(BinningBuild, EmptyAndAllMissingMatrices) {
    // Without rows, a numeric feature still has the edge 0.0 and a categorical one has no levels,
    // so its lookup size is just the other bin. Nothing is flagged missing, since there is no row
    // to be missing.
    const BinnedData empty = build_binned_data({}, 0, 2, 32, {false, true}, 0);
    EXPECT_TRUE(empty.bin_indices.empty());
    EXPECT_EQ(empty.bin_edges, (std::vector<Values>{{0.0}, {}}));
    EXPECT_EQ(empty.feature_has_missing, (std::vector<ByteBool>{false, false}));
    EXPECT_EQ(empty.feature_non_missing_count, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(empty.non_missing_offsets, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(empty.cll_n_bins, (std::vector<uint64_t>{0, 1}));

    // The edges match those of the empty matrix, but both features are now flagged missing. Their
    // index ranges are still empty because no row is present.
    const BinnedData missing = build_binned_data(Values{nan, nan, nan, nan}, 2, 2, 32, {false, true}, 0);
    EXPECT_EQ(missing.bin_edges, (std::vector<Values>{{0.0}, {}}));
    EXPECT_EQ(missing.bin_indices, (Codes{M, M, M, M}));
    EXPECT_EQ(missing.feature_has_missing, (std::vector<ByteBool>{true, true}));
    EXPECT_EQ(missing.feature_non_missing_count, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(missing.non_missing_offsets, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(missing.cll_n_bins, (std::vector<uint64_t>{0, 1}));

    // A null pointer is a valid view when the row count is 0.
    EXPECT_EQ(bin_column(ColumnView{nullptr, 0, 2}, ColumnRule{true, 32, 0}).edges, Values{});

    // Rows without features: the offsets still hold their single closing entry of 0.
    const BinnedData none = build_binned_data({}, 5, 0, 32, {}, 0);
    EXPECT_EQ(none.non_missing_offsets, (std::vector<uint64_t>{0}));
    EXPECT_TRUE(none.bin_edges.empty());
}

TEST(BinningBuild, FeaturesMatchTheirSingleColumnBinningAndTheIndexItsCodes) {
    const RandomMatrix m = random_matrix(2000, 3);
    // The level limit of 20 forces feature 4 into the other bin, so the comparison covers cut
    // columns as well as complete ones.
    const BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, 16, m.categorical, 20);
    for (std::size_t f = 0; f < m.n_features; ++f) {
        const bool categorical = f < m.categorical.size() && m.categorical[f];
        const FeatureBins bins =
            bin_column(ColumnView{m.x.data() + f, m.n_rows, m.n_features}, ColumnRule{categorical, 16, 20});
        EXPECT_EQ(b.bin_edges[f], bins.edges) << f;
        EXPECT_EQ(column_of(b, f), bins.codes) << f;
        EXPECT_EQ(bool(b.feature_has_missing[f]), bins.has_missing) << f;
        EXPECT_EQ(b.feature_non_missing_count[f], bins.non_missing_count) << f;
    }
    expect_index_matches_codes(b);
}

TEST(BinningBuild, MaskShorterThanTheWidthLeavesTheRestNumeric) {
    const BinnedData b = build_binned_data(Values{1, 5, 2, 6}, 2, 2, 32, {true}, 0);
    EXPECT_EQ(b.is_categorical, (std::vector<ByteBool>{true, false}));
}

TEST(BinningBuild, ShortMatrixIsAnInternalFailure) {
    // Three values cannot fill a 2 by 2 matrix; the size has to be rejected before the fourth
    // value is read.
    EXPECT_THROW(build_binned_data(Values{1.0, 2.0, 3.0}, 2, 2, 32, {}, 0), InternalFailure);
}

// ---- New rows against stored edges -------------------------------------------------------

TEST(BinningNewRows, CodesWithStoredEdges) {
    const std::vector<Values> edges = {{26, 51, 76, 100}, {3, 7}, {}};
    const std::vector<ByteBool> is_categorical = {false, true, true};
    const std::vector<Values> columns = {
        {-5, 26, 26.5, 100, 1e9, nan, -inf, inf},
        {3, 7, 5, 3.5, nan, 7, inf, 3},
        {3, 7, 5, 3.5, nan, 7, inf, 3},
    };
    const Values x = row_major(columns);
    // Numeric values beyond the last edge take the last code: 1e9 and inf get 3, while -inf gets
    // 0. A categorical value must equal a level, so 3.5 is missing and does not fall to level 3. A
    // categorical feature with no levels codes everything as missing.
    const Codes expected = {0, 0, 1, 3, 3, M, 0, 3, /**/ 0, 1, M, M, M, 1, M, 0, /**/ M, M, M, M, M, M, M, M};
    const Codes by_feature = bin_columns_with_edges(x, 8, 3, edges, is_categorical, {});
    EXPECT_EQ(by_feature, expected);
    // Coding by feature, by row and one value at a time must agree, since they are three routes to
    // the same codes.
    EXPECT_EQ(bin_rows_with_edges(x, 8, 3, edges, is_categorical, {}), transpose(expected, 8, 3));
    for (std::size_t f = 0; f < 3; ++f) {
        for (std::size_t r = 0; r < 8; ++r) {
            EXPECT_EQ(code_with_stored_edges(edges[f], is_categorical[f], columns[f][r], {}), expected[f * 8 + r]);
        }
    }
    EXPECT_TRUE(bin_columns_with_edges({}, 0, 3, edges, is_categorical, {}).empty());
    EXPECT_TRUE(bin_rows_with_edges({}, 0, 3, edges, is_categorical, {}).empty());
    EXPECT_TRUE(lookup_bins_for_matrix({}, 0, 3, {true, true, true}, is_categorical, edges, {}).empty());

    // Values training placed in a categorical feature's other bin take it; unseen ones stay missing.
    const std::vector<Values> other = {{5, 26.5}, {5, inf}, {3}};
    Codes with_other = expected;
    // In feature 1 row 2 holds 5 and row 6 holds inf, both listed, so they take code 2, the number
    // of levels. Row 3 holds the unlisted 3.5 and stays missing. The lists change nothing for the
    // numeric feature 0 or for feature 2, which has no levels.
    with_other[8 + 2] = with_other[8 + 6] = 2;
    EXPECT_EQ(bin_columns_with_edges(x, 8, 3, edges, is_categorical, other), with_other);
    EXPECT_EQ(bin_rows_with_edges(x, 8, 3, edges, is_categorical, other), transpose(with_other, 8, 3));
    for (std::size_t r = 0; r < 8; ++r) {
        EXPECT_EQ(code_with_stored_edges(edges[1], true, columns[1][r], other[1]), with_other[8 + r]);
    }
    const Codes lookups = lookup_bins_for_matrix(x, 8, 3, {false, true, true}, is_categorical, edges, other);
    // Only the eight codes of feature 1 are compared: a categorical feature's lookup codes must
    // follow the other-bin values just as its ordinary codes do.
    EXPECT_EQ(Codes(lookups.begin() + 8, lookups.begin() + 16), Codes(with_other.begin() + 8, with_other.begin() + 16));
}

TEST(BinningNewRows, TrainingRowsGetTheirTrainingCodesOtherBinIncluded) {
    const RandomMatrix m = random_matrix(1500, 5);
    // A limit of 12 levels leaves most of the up to 300 categories of feature 4 to the other bin.
    const BinnedData b = build_binned_data(m.x, m.n_rows, m.n_features, 32, m.categorical, 12);
    const Codes again =
        bin_columns_with_edges(m.x, m.n_rows, m.n_features, b.bin_edges, b.is_categorical, b.cat_other_values);
    EXPECT_EQ(again, b.bin_indices);
    // A record without the other-bin values (a file written before they were kept) codes them
    // as missing.
    const Codes without = bin_columns_with_edges(m.x, m.n_rows, m.n_features, b.bin_edges, b.is_categorical, {});
    ASSERT_EQ(b.cat_other_values.size(), m.n_features);
    bool some_other = false;
    for (std::size_t f = 0; f < m.n_features; ++f) {
        // The other code is the number of levels. A numeric feature has no such bin, so it uses
        // the missing code, which makes the comparison below expect its codes unchanged.
        const uint16_t other = b.is_categorical[f] ? static_cast<uint16_t>(b.bin_edges[f].size()) : M;
        Values in_other;
        for (std::size_t r = 0; r < m.n_rows; ++r) {
            const uint16_t trained = b.bin_indices[f * m.n_rows + r];
            ASSERT_EQ(without[f * m.n_rows + r], trained == other ? M : trained) << f << " " << r;
            if (trained == other && other != M) in_other.push_back(m.x[r * m.n_features + f]);
        }
        // The stored list is expected sorted and without repeats, so the collected values are
        // brought into that form first; unique only drops neighbours and needs the sort.
        std::sort(in_other.begin(), in_other.end());
        in_other.erase(std::unique(in_other.begin(), in_other.end()), in_other.end());
        EXPECT_EQ(b.cat_other_values[f], in_other) << f;
        some_other |= !in_other.empty();
    }
    // Guards against a fixture in which no value reaches the other bin, where the checks above
    // would pass without testing it.
    EXPECT_TRUE(some_other);
    const Codes rows =
        bin_rows_with_edges(m.x, m.n_rows, m.n_features, b.bin_edges, b.is_categorical, b.cat_other_values);
    EXPECT_EQ(rows, transpose(again, m.n_rows, m.n_features));
    // Coding some features only: theirs as before, the others 0.
    const std::vector<uint64_t> some = {1, 3};
    // The result keeps the full row width, so positions do not depend on which features were asked
    // for.
    const Codes part = bin_row_features_with_edges(m.x, m.n_rows, m.n_features, some, b.bin_edges, b.is_categorical,
                                                   b.cat_other_values);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const uint64_t f = i % m.n_features;
        ASSERT_EQ(part[i], f == 1 || f == 3 ? rows[i] : 0) << i;
    }
    // Feature numbers run from 0 to n_features - 1, so the width itself is the first one out of
    // range.
    const std::vector<uint64_t> beyond = {m.n_features};
    EXPECT_THROW(bin_row_features_with_edges(m.x, m.n_rows, m.n_features, beyond, b.bin_edges, b.is_categorical,
                                             b.cat_other_values),
                 InternalFailure);
}

TEST(BinningNewRows, LookupCodes) {
    const std::vector<Values> columns = {
        {3, 7, 5, nan, 1},                    // categorical: level positions
        {0, 1, -1, 2.7, nan},                 // listed, binned numerically: hashed
        {inf, -inf, 1e300, -3, 0},            // listed: saturated keys hashed
        {3, 7, 5, nan, 1},                    // neither: zeros
    };
    const std::vector<Values> edges = {{1, 3, 7}, {1, 2}, {1}, {1, 7}};
    const std::vector<ByteBool> is_categorical = {true, false, false, false};
    // The list of wanted features is shorter than the matrix, so feature 3 is not wanted and its
    // lookups are 0, even for its NaN.
    const Codes codes = lookup_bins_for_matrix(row_major(columns), 5, 4, {true, true, true}, is_categorical, edges, {});
    // The literals pin the hash, so a change to it fails here. Keys are truncated before hashing:
    // 2.7 is hashed as 2. In feature 2, inf and 1e300 saturate to the same key and both give 225.
    // A missing value keeps the missing code and is not hashed.
    EXPECT_EQ(codes, (Codes{1, 2, M, M, 0, /**/ 0, 158, 97, 60, M, /**/ 225, 128, 225, 37, 0, /**/ 0, 0, 0, 0, 0}));
}

TEST(BinningNewRows, ShapeErrorsAreInternalFailures) {
    const std::vector<Values> edges = {{1.0}};
    const std::vector<ByteBool> flags = {false};
    // In order: too few values, more features than edge lists, a width of zero against one edge
    // list, the same width mismatch by row, and a categorical feature without its levels.
    EXPECT_THROW(bin_columns_with_edges(Values{1.0}, 2, 1, edges, flags, {}), InternalFailure);
    EXPECT_THROW(bin_columns_with_edges(Values{1.0, 2.0}, 1, 2, edges, flags, {}), InternalFailure);
    EXPECT_THROW(bin_rows_with_edges({}, 0, 0, edges, flags, {}), InternalFailure);
    EXPECT_THROW(bin_rows_with_edges(Values{1.0, 2.0}, 1, 2, edges, flags, {}), InternalFailure);
    EXPECT_THROW(lookup_bins_for_matrix(Values{1.0}, 1, 1, {}, {true}, {}, {}), InternalFailure);
}

// ---- Appended and replaced columns -------------------------------------------------------

BinnedData five_column_record() {
    // Features 1 and 4 have missing values and feature 3 is categorical, while 0 and 2 are
    // complete. The index offsets therefore start as 0, 0, 3, 3, 3, 5. The mask leaves out the
    // last feature, which is numeric.
    const std::vector<Values> columns = {
        {1, 2, 3, 4}, {nan, 2, 2, 1}, {4, 3, 2, 1}, {1, 1, 2, 2}, {0, nan, nan, 1},
    };
    return build_binned_data(row_major(columns), 4, 5, 32, {false, false, false, true}, 0);
}

TEST(BinningAppend, AppendedColumnsExtendCodesFlagsAndIndexButNotLookups) {
    BinnedData b = five_column_record();
    // The row-major copy is filled first so that the append has something to discard; otherwise
    // the emptiness check below would prove nothing.
    ensure_row_major_bins(b);
    const std::size_t lookup_columns = b.cll_n_bins.size();
    append_numeric_columns(b, {{nan, nan, nan, nan}, {2, nan, 8, 4}}, 32);
    EXPECT_TRUE(b.row_major_bins.empty());
    EXPECT_EQ(b.n_features, 7u);
    EXPECT_EQ(b.n_raw_features, 7u);
    EXPECT_EQ(b.bin_edges[5], (Values{0.0}));
    // The edges come from the present values 2, 4 and 8 only, so 8 has code 2 and 4 has code 1.
    EXPECT_EQ(b.bin_edges[6], (Values{2, 4, 8}));
    EXPECT_EQ(column_of(b, 5), (Codes{M, M, M, M}));
    EXPECT_EQ(column_of(b, 6), (Codes{0, M, 2, 1}));
    EXPECT_EQ(b.is_categorical[5], false);
    EXPECT_EQ(b.feature_has_missing[5], true);
    EXPECT_EQ(b.feature_non_missing_count[5], 0u);
    EXPECT_EQ(b.feature_non_missing_count[6], 3u);
    EXPECT_EQ(b.non_missing_offsets[6], b.non_missing_offsets[5]);  // all-missing: empty range
    expect_index_matches_codes(b);
    // Lookup columns stay at the five the record was built with, so their number may be smaller
    // than n_features after an append.
    EXPECT_EQ(b.cll_n_bins.size(), lookup_columns);
    EXPECT_EQ(b.cll_is_categorical.size(), lookup_columns);
    EXPECT_EQ(b.cll_hash_bins.size(), lookup_columns * 4);
}

TEST(BinningAppend, StoreQuantileColumnAppendsOrReplaces) {
    BinnedData b = five_column_record();
    // Without a column number the values are appended, and the returned number is the new
    // column's. {3, 1, 2, 2} has the edges 1, 2, 3 and therefore the codes 2, 0, 1, 1.
    EXPECT_EQ(store_quantile_column(b, std::nullopt, Values{3, 1, 2, 2}, 32), 5u);
    EXPECT_EQ(b.n_features, 6u);
    EXPECT_EQ(column_of(b, 5), (Codes{2, 0, 1, 1}));
    expect_index_matches_codes(b);

    // Complete over complete: the index is left as it was.
    const auto offsets = b.non_missing_offsets;
    const auto rows = b.non_missing_row_indices;
    EXPECT_EQ(store_quantile_column(b, 2, Values{10, 20, 30, 40}, 32), 2u);
    EXPECT_EQ(b.n_features, 6u);
    EXPECT_EQ(b.bin_edges[2], (Values{10, 20, 30, 40}));
    EXPECT_EQ(b.non_missing_offsets, offsets);
    EXPECT_EQ(b.non_missing_row_indices, rows);

    // Replacing a column that had missing values rebuilds the index: its range becomes empty.
    store_quantile_column(b, 1, Values{1, 2, 3, 4}, 32);
    EXPECT_EQ(b.feature_has_missing[1], false);
    EXPECT_EQ(b.non_missing_offsets[2], b.non_missing_offsets[1]);
    expect_index_matches_codes(b);

    // A categorical column replaced becomes numeric.
    store_quantile_column(b, 3, Values{nan, 1, 2, 3}, 32);
    // The old categorical flag has to be cleared along with the levels, or the new edges would be
    // read as levels that values must equal.
    EXPECT_EQ(b.is_categorical[3], false);
    EXPECT_EQ(b.feature_non_missing_count[3], 3u);
    expect_index_matches_codes(b);
}

// The column's splits are stored as float thresholds: every edge is a float, and each value
// lies at or below its code's edge and above the one before, so a threshold at an edge routes
// every value as its code does. Values within one float step of each other share an edge.
TEST(BinningAppend, StoredQuantileColumnHasFloatEdges) {
    BinnedData b = five_column_record();
    const Values values = {0.1, -0.3, 0.1 + 1e-12, 1e300};
    const uint64_t col = store_quantile_column(b, std::nullopt, values, 32);
    const Values& edges = b.bin_edges[col];
    // Each edge is rounded up to a float. 0.1f lies just above 0.1, so it also covers 0.1 + 1e-12
    // and the two share a bin. -0.3f lies just below -0.3, so the next float toward zero is taken.
    // 1e300 is beyond the float range and gets infinity.
    EXPECT_EQ(edges, (Values{std::nextafter(-0.3f, 0.0f), 0.1f, INFINITY}));
    const Codes codes = column_of(b, col);
    EXPECT_EQ(codes, (Codes{1, 0, 1, 2}));
    for (std::size_t r = 0; r < values.size(); ++r) {
        EXPECT_LE(values[r], edges[codes[r]]);
        if (codes[r] > 0) {
            EXPECT_GT(values[r], edges[codes[r] - 1]);
        }
    }
}

TEST(BinningAppend, BrokenColumnsAreInternalFailures) {
    BinnedData b = five_column_record();
    try {
        // The record has columns 0 to 4, so 5 is the first number that cannot be replaced. The
        // exception is caught by hand because the exact message is checked too.
        store_quantile_column(b, 5, Values{1, 2, 3, 4}, 32);
        ADD_FAILURE() << "replacing beyond the last column must fail";
    } catch (const InternalFailure& e) {
        EXPECT_EQ(e.text, "assertion failed: col < self.n_features");
    }
    // The record has four rows; one column is a value short and the other a value long.
    EXPECT_THROW(store_quantile_column(b, std::nullopt, Values{1, 2, 3}, 32), InternalFailure);
    EXPECT_THROW(append_numeric_columns(b, {{1, 2, 3, 4, 5}}, 32), InternalFailure);
    // None of the failed calls may leave a column behind.
    EXPECT_EQ(b.n_features, 5u);
}

TEST(BinningAppend, AppendingToARecordWithoutIndexRebuildsItWhole) {
    BinnedData b = five_column_record();
    // With no offsets there is no end to extend, so the append has to rebuild the ranges of the
    // five old features as well: six features give seven offsets.
    b.non_missing_offsets.clear();
    b.non_missing_row_indices.clear();
    b.non_missing_bin_values.clear();
    store_quantile_column(b, std::nullopt, Values{nan, 5, 6, 7}, 32);
    EXPECT_EQ(b.non_missing_offsets.size(), 7u);
    expect_index_matches_codes(b);
}

TEST(BinningAppend, RowMajorCopyFollowsTheCodes) {
    BinnedData b = five_column_record();
    ensure_row_major_bins(b);
    EXPECT_EQ(b.row_major_bins, transpose(b.bin_indices, 4, 5));
    // A replace keeps the expected length, so only the emptying makes the next call rebuild.
    store_quantile_column(b, 0, Values{4, 3, 2, 1}, 32);
    EXPECT_TRUE(b.row_major_bins.empty());
    // A second call after the replacement must pick up the new codes of column 0.
    ensure_row_major_bins(b);
    EXPECT_EQ(b.row_major_bins, transpose(b.bin_indices, 4, 5));

    const RandomMatrix m = random_matrix(3001, 9);  // rows not a multiple of any block size
    BinnedData big = build_binned_data(m.x, m.n_rows, m.n_features, 64, m.categorical, 0);
    ensure_row_major_bins(big);
    EXPECT_EQ(big.row_major_bins, transpose(big.bin_indices, m.n_rows, m.n_features));
}

TEST(BinningAppend, EvaluationColumnsAgainstGivenEdgesAndLevels) {
    const std::vector<Values> columns = {{0, 5, nan, 20}, {1, 2, 3, nan}, {9, 9, 9, 9}};
    // The 42 already present must survive, since the codes are appended to the vector, not written
    // over it.
    Codes numeric_codes = {42};
    // Two edge lists are given for three columns, and only two columns are coded. With edges {1,
    // 10}, 5 gets code 1 and 20 is held at the last code, also 1. An empty edge list gives every
    // present value code 0.
    append_binned_numeric_columns(numeric_codes, 4, columns, {{1, 10}, {}});
    EXPECT_EQ(numeric_codes, (Codes{42, /**/ 0, 1, M, 1, /**/ 0, 0, 0, M}));
    Codes categorical_codes;
    // 5 is not a level of {0, 20} and becomes missing. With an empty level list present values get
    // 0, unlike bin_columns_with_edges, which codes them as missing.
    append_binned_categorical_columns(categorical_codes, 4, columns, {{0, 20}, {}, {1, 9}});
    EXPECT_EQ(categorical_codes, (Codes{0, M, M, 1, /**/ 0, 0, 0, M, /**/ 1, 1, 1, 1}));
    // Three rows are announced but the columns hold four values.
    EXPECT_THROW(append_binned_numeric_columns(numeric_codes, 3, columns, {{1.0}}), InternalFailure);
}

// ---- Supervised bins ---------------------------------------------------------------------

// One numeric feature whose fine bins are 1 .. m, one row per bin, plus a missing row.
BinnedData fine_bins(std::size_t m) {
    // The budget of 1024 is well above the bin counts used here, so each whole number keeps its
    // own edge and row r has code r. The missing row comes last, so a target for this record needs
    // m + 1 values.
    Values column = iota_values(m, 1.0);
    column.push_back(nan);
    return build_binned_data(column, m + 1, 1, 1024, {}, 0);
}

// The values are taken as they are, with no mean subtracted. The last field is their mean square:
// eight -1, eight 1 and a 0 give 16 / 17. An empty vector would divide by zero.
SupervisedTarget centred(const Values& t) {
    double u = 0.0;
    for (double v : t) u += v * v;
    return SupervisedTarget{t, 1, 1.0, u / static_cast<double>(t.size())};
}

TEST(BinningSupervised, TwoTargetGroupsGiveTwoBins) {
    Values t(17, 0.0);
    // The 17th target belongs to the missing row and stays 0.
    for (std::size_t r = 0; r < 16; ++r) t[r] = r < 8 ? -1.0 : 1.0;
    BinnedData b = fine_bins(16);
    // Up to 4 bins are allowed, but by the score in best_grouping_score the two halves give about
    // 6.27 each, 12.55 in total, while four groups of four rows reach only about 9.79.
    const auto merged = supervised_bin_feature(b, 0, 4, 17, centred(t));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->edges, (Values{8, 16}));
    // The map is indexed by fine code and gives the merged code, so it has one entry per fine bin,
    // not per row.
    EXPECT_EQ(merged->code_map, (Codes{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));

    apply_supervised_bins(b, 0, *merged);
    EXPECT_EQ(b.bin_edges[0], (Values{8, 16}));
    // Codes are rewritten through the map, but the missing code has no entry in it and must pass
    // through unchanged.
    EXPECT_EQ(column_of(b, 0), (Codes{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, M}));
    EXPECT_EQ(b.feature_non_missing_count[0], 16u);
    expect_index_matches_codes(b);
}

TEST(BinningSupervised, ConstantTargetGivesOneBin) {
    // With all targets 0 each grouping scores 0, and the tie has to go to the fewest bins. The
    // single edge left is the largest fine edge.
    const auto merged = supervised_bin_feature(fine_bins(12), 0, 4, 13, centred(Values(13, 0.0)));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->edges, (Values{12}));
    EXPECT_EQ(merged->code_map, Codes(12, 0));
}

TEST(BinningSupervised, EqualBoundariesGoToTheSmallestStart) {
    // Rows only in the first and last of 8 fine bins: every boundary between them scores alike.
    BinnedData b = build_binned_data(Values{1, 8}, 2, 1, 2, {}, 0);
    // Building from the data gives only edges that occur in it, so the empty bins 1 to 6 are
    // written in by hand, with the codes adjusted to match.
    b.bin_edges[0] = iota_values(8, 1.0);
    b.bin_indices = {0, 7};
    const auto merged = supervised_bin_feature(b, 0, 2, 2, centred({1.0, -1.0}));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->edges, (Values{1, 8}));
    // The second group could start at any of the bins 1 to 7 with the same score. Starting at 1
    // puts the first edge at 1 and all empty bins into the second group.
    EXPECT_EQ(merged->code_map, (Codes{0, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(BinningSupervised, FeaturesThatKeepTheirFineBins) {
    const Values t(17, 1.0);
    EXPECT_FALSE(supervised_bin_feature(fine_bins(7), 0, 2, 8, centred(Values(8, 1.0))));  // fewer than 8
    EXPECT_FALSE(supervised_bin_feature(fine_bins(16), 0, 16, 17, centred(t)));             // m <= b
    Values nan_target = t;
    // One NaN would spread through every sum it joins and make the scores incomparable, so the
    // feature is left as it is.
    nan_target[3] = nan;
    EXPECT_FALSE(supervised_bin_feature(fine_bins(16), 0, 4, 17, centred(nan_target)));
    // Merging neighbours relies on an order between bins, which category levels do not have.
    BinnedData cat = build_binned_data(iota_values(16, 0.0), 16, 1, 32, {true}, 0);
    EXPECT_FALSE(supervised_bin_feature(cat, 0, 4, 16, centred(Values(16, 1.0))));
    BinnedData costly;
    // Only the edges and the flag are filled in, as the refusal follows from the bin count and the
    // limit: 1000 * 1000 * 100 is 1e8.
    costly.bin_edges = {iota_values(1000, 0.0)};
    costly.is_categorical = {false};
    EXPECT_FALSE(supervised_bin_feature(costly, 0, 100, 0, centred(Values(1, 0.0))));  // 1000^2 * 100 > 8e7
}

// Every grouping of m fine bins into at most b groups, scored directly.
double best_grouping_score(const std::vector<double>& counts, const std::vector<double>& sums, std::size_t b,
                           double u, std::vector<std::size_t>& best_ends) {
    // At least one bin is needed, since m - 1 would wrap around at 0. The work doubles with each
    // bin; the 12 bins used at most give 2048 groupings.
    const std::size_t m = counts.size();
    double best = -inf;
    for (uint64_t mask = 0; mask < (uint64_t{1} << (m - 1)); ++mask) {
        std::vector<std::size_t> ends;
        for (std::size_t j = 1; j < m; ++j) {
            // Bit j - 1 set means that a group ends just before bin j, so ends are exclusive. With
            // 8 bins the mask 5 gives the ends 1, 3 and 8.
            if (mask & (uint64_t{1} << (j - 1))) ends.push_back(j);
        }
        ends.push_back(m);
        if (ends.size() > b) continue;
        double total = 0.0;
        std::size_t start = 0;
        for (std::size_t e : ends) {
            double n = 0.0, s = 0.0;
            for (std::size_t j = start; j < e; ++j) {
                n += counts[j];
                s += sums[j];
            }
            // A group with n rows and target sum s scores (s * s - n * u) / (1 + n). An empty
            // group scores 0.
            total += s * s / (1.0 + n) - n * u / (1.0 + n);
            start = e;
        }
        // The margin keeps rounding noise from replacing an equally good grouping found earlier.
        if (total > best + 1e-12) {
            best = total;
            best_ends = ends;
        }
    }
    return best;
}

TEST(BinningSupervised, MatchesExhaustiveSearchOnRandomTargets) {
    Rng rng(21);
    int compared = 0;
    for (int trial = 0; trial < 20; ++trial) {
        // Bin counts run from 8 to 12: fewer than 8 fine bins are never merged, and more would
        // slow the exhaustive search.
        const std::size_t m = 8 + trial % 5;
        const std::size_t n_rows = 60;
        Values column(n_rows), t(n_rows);
        for (std::size_t r = 0; r < n_rows; ++r) {
            column[r] = static_cast<double>(rng.gen_range_u32(0, static_cast<uint32_t>(m)));
            t[r] = std::sin(column[r] * (1.0 + trial)) + rng.next_f64() - 0.5;
        }
        BinnedData b = build_binned_data(column, n_rows, 1, 64, {}, 0);
        // A random column may miss one of its values and then has fewer edges than m; such a trial
        // is skipped, as the count arrays assume m bins.
        if (b.bin_edges[0].size() != m) continue;
        const SupervisedTarget target = centred(t);
        std::vector<double> counts(m, 0.0), sums(m, 0.0);
        for (std::size_t r = 0; r < n_rows; ++r) {
            // The column has no missing values, so each code is a valid index into the m counters.
            counts[b.bin_indices[r]] += 1.0;
            sums[b.bin_indices[r]] += t[r];
        }
        std::vector<std::size_t> ends;
        best_grouping_score(counts, sums, 3, target.penalty, ends);
        const auto merged = supervised_bin_feature(b, 0, 3, n_rows, target);
        ASSERT_TRUE(merged);
        Values expected_edges;
        // Ends are exclusive, so a group's upper edge is that of fine bin e - 1.
        for (std::size_t e : ends) expected_edges.push_back(b.bin_edges[0][e - 1]);
        EXPECT_EQ(merged->edges, expected_edges) << "trial " << trial;
        ++compared;
    }
    // Keeps the skipped trials from hollowing out the test.
    EXPECT_GE(compared, 15);
}

// ---- Thread count ------------------------------------------------------------------------

TEST(BinningThreads, ResultsDoNotDependOnThePoolSize) {
    const RandomMatrix m = random_matrix(20000, 17);
    Values target(m.n_rows);
    // The target follows feature 0, so that feature has structure for the supervised merge to
    // find.
    for (std::size_t r = 0; r < m.n_rows; ++r) target[r] = std::sin(m.x[r * m.n_features]) * 3.0 - 0.1;
    struct Outcome {
        BinnedData binned;
        Codes by_feature;
        Codes by_row;
    };
    const auto run = [&](unsigned threads) {
        // Each run has its own pool and does all its work inside it, so the thread count is the
        // only difference between the two outcomes.
        TrainingPool pool(threads);
        return pool.run([&] {
            Outcome out;
            out.binned = build_binned_data(m.x, m.n_rows, m.n_features, 512, m.categorical, 100);
            // The order matters: the merge rewrites codes and edges, and appending empties the
            // row-major copy, so that copy is built after both. New-row coding comes last and uses
            // the merged edges.
            supervise_numeric_bins(out.binned, 24, centred(target));
            // The first n_rows entries of the row-major data run across features, giving a mixed
            // column with missing and infinite values.
            append_numeric_columns(out.binned, {Values(m.x.begin(), m.x.begin() + m.n_rows)}, 64);
            ensure_row_major_bins(out.binned);
            out.by_feature = bin_columns_with_edges(m.x, m.n_rows, m.n_features, out.binned.bin_edges,
                                                    out.binned.is_categorical, out.binned.cat_other_values);
            out.by_row = bin_rows_with_edges(m.x, m.n_rows, m.n_features, out.binned.bin_edges,
                                             out.binned.is_categorical, out.binned.cat_other_values);
            return out;
        });
    };
    const Outcome one = run(1);
    const Outcome many = run(8);
    expect_same_binned(one.binned, many.binned);
    EXPECT_EQ(one.by_feature, many.by_feature);
    EXPECT_EQ(one.by_row, many.by_row);
    EXPECT_LE(one.binned.bin_edges[0].size(), 24u);  // the merge did run
    expect_index_matches_codes(one.binned);
}

TEST(FitBudget, QuarterOfTheRowsBetween32AndNumBins) {
    struct Case {
        uint64_t n_rows, num_bins, budget;
    };
    // The budget is a quarter of the rows, rounded down: 131 / 4 is 32 and 132 / 4 is 33. 1000
    // rows would give 250 but are held to 64 bins when that is the limit. In the last case
    // 2,500,000 is cut to 1,000,000 and then to 65535, the most that codes up to 65534 can number.
    for (const Case& c : std::vector<Case>{{100, 256, 32},
                                           {1000, 256, 250},
                                           {1000, 64, 64},
                                           {131, 256, 32},
                                           {132, 256, 33},
                                           {0, 256, 32},
                                           {10'000'000, 1'000'000, 65535}}) {
        EXPECT_EQ(fit_bin_budget(c.n_rows, c.num_bins), c.budget) << c.n_rows << " " << c.num_bins;
    }
}

}  // namespace
}  // namespace ornavex
