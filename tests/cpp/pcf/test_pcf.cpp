// Key hashing and posterior class frequencies, checked against hand-worked values and against
// a direct recount that shares nothing with the table arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "pcf/key_hashing.h"
#include "pcf/posterior.h"

namespace ornavex {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using Ints = std::vector<std::int64_t>;

// Strides are in bytes: n_cols * 8 from row to row and 8 from column to column. The view points
// into the vector's own storage, so the vector must outlive it and hold at least n_rows * n_cols
// values.
StridedMatrixView row_major_view(const std::vector<double>& values, std::size_t n_rows, std::size_t n_cols) {
    return StridedMatrixView{reinterpret_cast<const std::byte*>(values.data()), n_rows, n_cols,
                             static_cast<std::ptrdiff_t>(n_cols * sizeof(double)), sizeof(double)};
}

std::int64_t key_of_row(const std::vector<double>& row, const std::vector<std::uint64_t>& cols,
                        std::int64_t hash_bins) {
    // at() turns a missing key into an exception instead of a read past the end.
    return hash_keys(row_major_view(row, 1, row.size()), cols, hash_bins).at(0);
}

// Runs the call and returns the text of the HostError it throws, also checking that its kind is
// Value. Other exception types pass through and fail the test. A call that throws nothing yields
// "no failure", which then shows up in the caller's text comparison.
template <class F>
std::string value_error_text(F&& call) {
    try {
        call();
    } catch (const HostError& e) {
        EXPECT_EQ(e.kind, HostErrorKind::Value) << e.text;
        return e.text;
    }
    return "no failure";
}

TEST(PcfKeyHashing, KeysOfSingleRows) {
    struct Case {
        std::vector<double> row;
        std::vector<std::uint64_t> cols;
        std::int64_t hash_bins;
        std::int64_t expected;
    };
    // Cell codes truncate toward zero, so -3.7 becomes -3, and values beyond the int64 range stick
    // at its ends. The largest double below 2^63 is 2^63 - 1024, the last one to convert exactly.
    // A repeated column such as {2, 2} still counts as a tuple. A bucketed key is not the
    // remainder of the full key: (1, 2) has a full key ending in 743, yet its key for 1000 buckets
    // is 406.
    const std::vector<Case> cases = {
        // Single column: the cell code itself, never bucketed.
        {{12345.0}, {0}, 10, 12345},
        {{-3.7}, {0}, 0, -3},
        {{2.9}, {0}, 0, 2},
        {{nan}, {0}, 0, 0},
        {{-0.0}, {0}, 0, 0},
        {{0.7}, {0}, 0, 0},
        {{1e300}, {0}, 0, INT64_MAX},
        {{inf}, {0}, 0, INT64_MAX},
        {{-1e300}, {0}, 0, INT64_MIN},
        {{-inf}, {0}, 0, INT64_MIN},
        {{std::nextafter(9223372036854775808.0, 0.0)}, {0}, 0, 0x7FFFFFFFFFFFFC00},
        {{5.0, -2.0}, {1}, 3, -2},
        // Full tuple keys: column order matters; NaN and fractions below one are code 0.
        {{1.0, 2.0}, {0, 1}, 0, 7491564471195523743},
        {{1.0, 2.0}, {1, 0}, 0, 2389160480218895816},
        {{0.0, 0.0}, {0, 1}, 0, 5469346124769434224},
        {{nan, 0.7}, {0, 1}, 0, 5469346124769434224},
        {{1.0, 2.0, 3.0}, {0, 1, 2}, 0, 6834131550778261662},
        {{inf, -inf}, {0, 1}, 0, 5241355777122010951},
        {{9.0, 9.0, 3.0}, {2, 2}, 0, 2586428385108122322},
        // Bucketed keys: negative remainders move into [0, B).
        {{1.0, 2.0}, {0, 1}, 10, 6},
        {{1.0, 2.0}, {0, 1}, 1000, 406},
        {{-1.0, 5.0}, {0, 1}, 7, 6},
        {{-7.0, 0.0}, {0, 1}, 1000, 652},
        {{1.0, 2.0, 3.0}, {0, 1, 2}, 97, 60},
        {{-inf, -inf}, {0, 1}, 1000, 192},
        {{-inf, -inf}, {0, 1}, INT64_MAX, 9223372036854775806},
        {{inf, -inf}, {0, 1}, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_of_row(c.row, c.cols, c.hash_bins), c.expected)
            << "row[0]=" << c.row[0] << " cols=" << c.cols.size() << " bins=" << c.hash_bins;
}

TEST(PcfKeyHashing, AnyMemoryLayoutGivesTheRowMajorKeys) {
    // 3 x 2 matrix [[1, 2], [-4.5, nan], [7, 1e30]].
    const std::vector<double> row_major = {1.0, 2.0, -4.5, nan, 7.0, 1e30};
    // Read with a row stride of 8 bytes and a column stride of 24, this gives the same matrix.
    const std::vector<double> column_major = {1.0, -4.5, 7.0, 2.0, nan, 1e30};
    // The view starts at element 4, the last stored row, and steps back 16 bytes per row, so the
    // strides must be handled as signed values.
    const std::vector<double> rows_reversed = {7.0, 1e30, -4.5, nan, 1.0, 2.0};
    // The spare leading byte shifts the doubles off their natural alignment, so cells can't simply
    // be read through a double pointer.
    std::vector<unsigned char> unaligned(1 + row_major.size() * sizeof(double));
    std::memcpy(unaligned.data() + 1, row_major.data(), row_major.size() * sizeof(double));
    constexpr std::ptrdiff_t d = sizeof(double);
    const std::vector<StridedMatrixView> layouts = {
        {reinterpret_cast<const std::byte*>(column_major.data()), 3, 2, d, 3 * d},
        {reinterpret_cast<const std::byte*>(rows_reversed.data() + 4), 3, 2, -2 * d, d},
        {reinterpret_cast<const std::byte*>(unaligned.data() + 1), 3, 2, 2 * d, d},
    };
    for (std::int64_t bins : {0, 5}) {
        // One column takes the plain cell-code path, and {1, 0, 1} covers both reordering and
        // repetition.
        for (const std::vector<std::uint64_t>& cols : {std::vector<std::uint64_t>{1}, {0, 1}, {1, 0, 1}}) {
            auto expected = hash_keys(row_major_view(row_major, 3, 2), cols, bins);
            for (const auto& layout : layouts) EXPECT_EQ(hash_keys(layout, cols, bins), expected);
        }
    }
}

TEST(PcfKeyHashing, ChecksInOrderBeforeAnyKey) {
    struct Case {
        std::vector<std::uint64_t> cols;
        std::int64_t hash_bins;
        std::size_t n_cols;
        std::string message;
    };
    // Each case with several faults shows which check comes first: empty cols, then hash_bins,
    // then the columns in list order, so {0, 5, 9} reports 5 and not 9.
    const std::vector<Case> cases = {
        {{}, -1, 0, "cols must not be empty"},
        {{7}, -1, 0, "hash_bins must be non-negative; use 0 for full tuple keys"},
        {{0}, 0, 0, "column 0 outside n_features=0"},
        {{0, 5, 9}, 4, 3, "column 5 outside n_features=3"},
        {{2, 3}, 0, 3, "column 3 outside n_features=3"},
    };
    const std::vector<double> no_values;
    for (const auto& c : cases) {
        // Zero rows: the columns are tested even when no key would read them.
        StridedMatrixView x = row_major_view(no_values, 0, c.n_cols);
        EXPECT_EQ(value_error_text([&] { hash_keys(x, c.cols, c.hash_bins); }), c.message);
    }
    // Valid columns with zero rows are no error and give no keys.
    EXPECT_TRUE(hash_keys(row_major_view(no_values, 0, 3), std::vector<std::uint64_t>{0, 2}, 0).empty());
}

// The K + 3 columns of one feature row.
using Row = std::vector<double>;

// Copies row r out of the row-major values; r must be below n_rows, as nothing here checks it.
Row row_of(const FeatureMatrix& m, std::size_t r) {
    return Row(m.values.begin() + static_cast<std::ptrdiff_t>(r * m.n_cols),
               m.values.begin() + static_cast<std::ptrdiff_t>((r + 1) * m.n_cols));
}

// A size mismatch ends only this helper, before it can index past the shorter row; the calling
// test goes on. The tolerance suits expected gains written to six decimals. A NaN would fail the
// comparison, so tests that expect one check the cell directly.
void expect_row_near(const Row& actual, const Row& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t c = 0; c < expected.size(); ++c) EXPECT_NEAR(actual[c], expected[c], 1e-6) << what << " col " << c;
}

// Worked example: K = 2, alpha 1, prior [0.5, 0.5], keys [7, 7, 7, 9], labels [0, 1, 1, 0].
struct PcfWorkedExample : ::testing::Test {
    const std::vector<double> prior = {0.5, 0.5};
    // Members are initialised in declaration order, so prior has to stay above settings.
    const PosteriorSettings settings{prior, 1.0};
    const Ints keys_fit = {7, 7, 7, 9};
    const Ints labels = {0, 1, 1, 0};
    // Fold -1 means the row belongs to no fold.
    const Ints fold_ids = {0, 1, 1, -1};
    const Ints keys_apply = {7, 9, 5};
    // Columns are the K class frequencies, log(1 + N), the weight N / (alpha + N) and the entropy
    // gain over the prior. Key 7 has counts (1, 2), so N = 3 and the row starts (0.5 + 1) / 4 =
    // 0.375 and 2.5 / 4 = 0.625, then log 4 and 3 / 4. Key 5 was not fitted and gets the prior
    // with zeros.
    const std::vector<Row> apply_rows = {
        {0.375, 0.625, std::log(4.0), 0.75, 0.031584},
        {0.75, 0.25, std::log(2.0), 0.5, 0.130812},
        {0.5, 0.5, 0.0, 0.0, 0.0},
    };
};

TEST_F(PcfWorkedExample, InSampleRowsForSeenAndUnseenKeys) {
    FeatureMatrix m = posterior_apply(keys_fit, labels, keys_apply, settings);
    ASSERT_EQ(m.n_rows, 3u);
    ASSERT_EQ(m.n_cols, 5u);
    for (std::size_t r = 0; r < 3; ++r) expect_row_near(row_of(m, r), apply_rows[r], "apply row");
    // 1.5 / 4 is exact in binary, so this value can be compared without a tolerance.
    EXPECT_EQ(row_of(m, 0)[0], 0.375);
}

TEST_F(PcfWorkedExample, OutOfFoldRowsAndNegativeFolds) {
    OutOfFoldFeatures f = posterior_oof_apply(keys_fit, labels, fold_ids, keys_apply, settings);
    ASSERT_EQ(f.out_of_fold.n_rows, 4u);
    ASSERT_EQ(f.out_of_fold.n_cols, 5u);
    // A fit row is scored from rows with its key outside its own fold. Row 0 sees the two label-1
    // rows of fold 1, giving 0.5 / 3 and 2.5 / 3. Rows 1 and 2 see only row 0, giving 1.5 / 2 and
    // 0.5 / 2. Row 3 has no fold and is all zeros.
    const std::vector<Row> oof_rows = {
        {0.5 / 3, 2.5 / 3, std::log(3.0), 2.0 / 3, 0.242586},
        {0.75, 0.25, std::log(2.0), 0.5, 0.130812},
        {0.75, 0.25, std::log(2.0), 0.5, 0.130812},
        {0.0, 0.0, 0.0, 0.0, 0.0},
    };
    for (std::size_t r = 0; r < 4; ++r) expect_row_near(row_of(f.out_of_fold, r), oof_rows[r], "oof row");
    ASSERT_EQ(f.apply.n_rows, 3u);
    // The apply rows count every fit row whatever its fold, so they equal the in-sample result;
    // key 9 is known only through the row without a fold.
    for (std::size_t r = 0; r < 3; ++r) expect_row_near(row_of(f.apply, r), apply_rows[r], "apply row");
}

TEST(PcfPosterior, OutOfFoldEdgeRows) {
    const std::vector<double> prior = {0.2, 0.2};
    const PosteriorSettings settings{prior, 1.0};
    // Key 3 lives in fold 0 only; key 5 has one row without a fold, which still counts for the
    // fold-0 row of the same key.
    OutOfFoldFeatures f = posterior_oof_apply(Ints{3, 3, 5, 5}, Ints{0, 1, 1, 0}, Ints{0, 0, -1, 0}, {}, settings);
    expect_row_near(row_of(f.out_of_fold, 0), {0.2, 0.2, 0.0, 0.0, 0.0}, "key in its own fold only");
    expect_row_near(row_of(f.out_of_fold, 1), {0.2, 0.2, 0.0, 0.0, 0.0}, "key in its own fold only");
    // No fold gives zeros even in the class columns, unlike a key whose own fold leaves nothing to
    // count, which falls back to the prior.
    expect_row_near(row_of(f.out_of_fold, 2), {0.0, 0.0, 0.0, 0.0, 0.0}, "no fold");
    double h0 = clamped_entropy(prior);
    // Only the label-1 row without a fold is left to count, so N = 1 and both sums are divided by
    // 1 + 1.
    Row p = {0.2 / 2, 1.2 / 2};
    expect_row_near(row_of(f.out_of_fold, 3), {p[0], p[1], std::log(2.0), 0.5, h0 - clamped_entropy(p)},
                    "counted from the row without a fold");
    EXPECT_EQ(f.apply.n_rows, 0u);
    // The width stays K + 3 = 5 even with no keys to apply.
    EXPECT_EQ(f.apply.n_cols, 5u);
}

TEST(PcfPosterior, SmoothingEdgeCases) {
    struct Case {
        const char* what;
        std::vector<double> prior;
        double alpha;
        std::vector<std::int64_t> keys_fit;
        std::vector<std::int64_t> labels;
        std::int64_t key;
        Row expected;
    };
    // Entropy of the prior {0.2, 0.2} as given, without scaling it to sum to 1. The seen key's
    // frequencies, (0.2 + 1) / 2 = 0.6 and 0.2 / 2 = 0.1, likewise sum to 0.7 and are left so.
    const double h_unnormalised = -2 * 0.2 * std::log(0.2);
    const std::vector<Case> cases = {
        {"alpha 0: raw frequencies, weight 1", {0.5, 0.5}, 0.0, {4, 4, 4, 4}, {1, 0, 1, 1}, 4,
         {0.25, 0.75, std::log(5.0), 1.0, std::log(2.0) + 0.25 * std::log(0.25) + 0.75 * std::log(0.75)}},
        {"unnormalised prior kept for unseen keys", {0.2, 0.2}, 1.0, {4}, {0}, 8, {0.2, 0.2, 0.0, 0.0, 0.0}},
        {"unnormalised prior in seen keys", {0.2, 0.2}, 1.0, {4}, {0}, 4,
         {0.6, 0.1, std::log(2.0), 0.5, h_unnormalised + 0.6 * std::log(0.6) + 0.1 * std::log(0.1)}},
        {"empty fit set", {0.3, 0.7}, 2.0, {}, {}, 1, {0.3, 0.7, 0.0, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        FeatureMatrix m = posterior_apply(c.keys_fit, c.labels, Ints{c.key}, PosteriorSettings{c.prior, c.alpha});
        expect_row_near(row_of(m, 0), c.expected, c.what);
    }
}

TEST(PcfPosterior, NonPositiveDenominatorFollowsFloatRules) {
    // alpha = -N: the posterior quotients divide by zero, the shrink weight falls back to 0.
    const std::vector<double> prior = {0.5, 0.5};
    FeatureMatrix m = posterior_apply(Ints{1}, Ints{0}, Ints{1}, PosteriorSettings{prior, -1.0});
    Row row = row_of(m, 0);
    EXPECT_EQ(row[0], inf);   // (-0.5 + 1) / 0
    EXPECT_EQ(row[1], -inf);  // (-0.5 + 0) / 0
    EXPECT_DOUBLE_EQ(row[2], std::log(2.0));
    // N / (alpha + N) would be 1 / 0 here; unlike the class columns, the weight does not become
    // infinite.
    EXPECT_EQ(row[3], 0.0);
    // Clamped to 1 and 1e-15.
    EXPECT_DOUBLE_EQ(row[4], std::log(2.0) + 1e-15 * std::log(1e-15));
}

TEST(PcfPosterior, NanPassesTheEntropyClamp) {
    EXPECT_TRUE(std::isnan(clamped_entropy(std::vector<double>{0.5, nan})));
    // 2.0 is clamped to 1 and adds nothing, while 0.0 and -1.0 are both raised to 1e-15, which
    // leaves two equal terms.
    EXPECT_DOUBLE_EQ(clamped_entropy(std::vector<double>{2.0, 0.0, -1.0}), -2 * 1e-15 * std::log(1e-15));
    // A NaN prior makes even an unseen key's gain NaN (H0 - H0).
    const std::vector<double> prior = {nan, 0.5};
    FeatureMatrix m = posterior_apply({}, {}, Ints{1}, PosteriorSettings{prior, 1.0});
    EXPECT_TRUE(std::isnan(row_of(m, 0)[4]));
}

TEST(PcfPosterior, ValueChecks) {
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Some lambdas below capture settings by reference, so prior and settings must be declared
    // before the table and outlive it.
    const std::vector<double> prior = {0.5, 0.5};
    const PosteriorSettings settings{prior, 1.0};
    const std::vector<Case> cases = {
        {[] { check_class_setup(0, 3); }, "n_classes must be positive"},
        {[] { check_class_setup(2, 3); }, "global_prior length must equal n_classes"},
        {[] { check_fit_lengths(2, 3); }, "keys_fit and y_fit must have the same length"},
        {[] { check_fit_lengths(2, 2, 1); }, "keys_fit, y_fit, and fold_ids must have the same length"},
        {[] { check_fit_lengths(2, 1, 2); }, "keys_fit, y_fit, and fold_ids must have the same length"},
        // The first bad label in row order, whatever the fold.
        {[&] { posterior_apply(Ints{1, 2, 3}, Ints{1, 2, -1}, {}, settings); },
         "label 2 outside [0, 2)"},
        {[&] { posterior_apply(Ints{1, 2}, Ints{-5, 9}, {}, settings); },
         "label -5 outside [0, 2)"},
        {[&] { posterior_oof_apply(Ints{1, 2}, Ints{0, 2}, Ints{0, -1}, {}, settings); }, "label 2 outside [0, 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error_text(c.call), c.message);
    // Matching sizes, zero lengths included, must pass; an exception here would fail the test.
    check_class_setup(2, 2);
    check_fit_lengths(0, 0, 0);
}

// Feature row of counts n and total N, written out directly from the definition.
Row reference_row(const std::vector<double>& counts, double total, const std::vector<double>& prior, double alpha) {
    Row row;
    for (std::size_t c = 0; c < prior.size(); ++c) row.push_back((prior[c] * alpha + counts[c]) / (alpha + total));
    // The gain has to be taken while row holds only the class frequencies; once the log count and
    // weight are appended, the entropy would include them too.
    double gain = clamped_entropy(prior) - clamped_entropy(row);
    row.push_back(std::log1p(total));
    row.push_back(total / (alpha + total));
    row.push_back(gain);
    return row;
}

TEST(PcfPosterior, MatchesADirectRecountAndRepeatsExactly) {
    const std::vector<double> prior = {0.2, 0.3, 0.5};
    const PosteriorSettings settings{prior, 2.5};
    Ints keys, labels, folds, keys_apply;
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < 600; ++i) {
        // Separate bit ranges of one mixed value supply the key, label and fold, and the fixed
        // start state makes the data the same on each run. Folds run from -1 to 4, so some rows
        // can have none.
        std::uint64_t draw = splitmix_mix(state++);
        keys.push_back(static_cast<std::int64_t>(draw % 37) * 1024 - 9000);
        labels.push_back(static_cast<std::int64_t>((draw >> 16) % 3));
        folds.push_back(static_cast<std::int64_t>((draw >> 32) % 6) - 1);
    }
    // These 40 keys lie on the same grid as the fitted ones, from -9000 in steps of 1024. Fitted
    // keys can take only the first 37 places, so the last three are sure to be unseen.
    for (std::int64_t k = -10000; k < 30000; k += 1024) keys_apply.push_back(k + 1000);

    OutOfFoldFeatures f = posterior_oof_apply(keys, labels, folds, keys_apply, settings);
    for (std::size_t j = 0; j < keys.size(); ++j) {
        // Six zeros, K + 3 for three classes, remain the expectation for a row without a fold.
        Row expected(6, 0.0);
        if (folds[j] >= 0) {
            std::vector<double> counts(3, 0.0);
            double total = 0;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // Rows with fold -1 pass this test and are counted, because the row being scored
                // has a fold of 0 or more.
                if (keys[i] != keys[j] || folds[i] == folds[j]) continue;
                counts[static_cast<std::size_t>(labels[i])] += 1;
                total += 1;
            }
            // With nothing left to count the row is the prior with zero count, weight and gain.
            expected = total > 0 ? reference_row(counts, total, prior, settings.alpha) : Row{0.2, 0.3, 0.5, 0, 0, 0};
        }
        expect_row_near(row_of(f.out_of_fold, j), expected, "fit row " + std::to_string(j));
    }
    for (std::size_t a = 0; a < keys_apply.size(); ++a) {
        std::vector<double> counts(3, 0.0);
        double total = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // No fold is left out here, since apply rows use the whole fit set.
            if (keys[i] != keys_apply[a]) continue;
            counts[static_cast<std::size_t>(labels[i])] += 1;
            total += 1;
        }
        Row expected = total > 0 ? reference_row(counts, total, prior, settings.alpha) : Row{0.2, 0.3, 0.5, 0, 0, 0};
        expect_row_near(row_of(f.apply, a), expected, "apply row " + std::to_string(a));
    }

    // Every map is keyed afresh, so its order differs between calls; the results must not.
    for (int repeat = 0; repeat < 3; ++repeat) {
        OutOfFoldFeatures again = posterior_oof_apply(keys, labels, folds, keys_apply, settings);
        // Whole vectors are compared exactly, without a tolerance, so even a change in the last
        // bit between calls fails.
        EXPECT_EQ(again.out_of_fold.values, f.out_of_fold.values);
        EXPECT_EQ(again.apply.values, f.apply.values);
        EXPECT_EQ(posterior_apply(keys, labels, keys_apply, settings).values, f.apply.values);
    }
}

}  // namespace
}  // namespace ornavex
