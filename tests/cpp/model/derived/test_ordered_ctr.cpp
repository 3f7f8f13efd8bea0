/*
 * Checks target statistics for categorical columns, from cell keys to whole fits.
 * ordered_ctr_column produces two results at once: maps built from all rows, for later lookup, and
 * training columns in which a row's own block is left out so that its label cannot leak in.
 * fit_ordered_ctr stores the maps, priors and chosen features in the model, and apply_ordered_ctr
 * reads them back, so it needs a fitted model. Column order matters throughout, since the tests
 * address columns by position.
 */
#include "model/derived/ordered_ctr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"

namespace ornavex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMinKey = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxKey = std::numeric_limits<int64_t>::max();

TEST(OrderedCtrKeys, CategoryKeysTruncateAndSaturate) {
    // NaN shares the smallest key with values that saturate downwards, so missing cells form a
    // category of their own among ordinary values.
    EXPECT_EQ(category_key(kNaN), kMinKey);
    EXPECT_EQ(category_key(-1e300), kMinKey);
    EXPECT_EQ(category_key(2.9), 2);
    // Truncation goes toward zero, so -2.9 becomes -2, where a floor would give -3.
    EXPECT_EQ(category_key(-2.9), -2);
    EXPECT_EQ(category_key(1e19), kMaxKey);
    EXPECT_EQ(key_mix(0), 0u);
    EXPECT_EQ(pair_key(0, 0), 0);
    // Keys depend on the order of their parts, so fit and apply have to combine the features in
    // the same order.
    EXPECT_NE(pair_key(1, 2), pair_key(2, 1));
    EXPECT_NE(triple_key(1, 2, 3), triple_key(3, 2, 1));
}

TEST(OrderedCtrColumn, StoredMapsUseAllRowsAndColumnsLeaveTheRowsBlockOut) {
    Rng rng(7);
    const std::vector<int64_t> keys{0, 0, 1, 1};
    const OrderedCtrColumn c = ordered_ctr_column(keys, std::vector<double>{1, 0, 1, 1}, 4, 0.5, 2.0, 1, rng);
    // With prior 0.5 and smoothing 2, key 0 gives (1 + 2 * 0.5) / (2 + 2) = 0.5 and key 1 gives (2
    // + 1) / 4 = 0.75.
    EXPECT_EQ(c.stat_map, (KeyedValueMap{{0, 0.5}, {1, 0.75}}));
    ASSERT_EQ(c.count_map.size(), 2u);
    for (const auto& [key, value] : c.count_map) EXPECT_DOUBLE_EQ(value, std::log1p(2.0)) << key;
    // Four rows make four blocks of one: each row sees only the other row of its key.
    const std::vector<double> stat{(0.0 + 1.0) / 3.0, (1.0 + 1.0) / 3.0, 2.0 / 3.0, 2.0 / 3.0};
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_DOUBLE_EQ(c.stat[r], stat[r]) << r;
        EXPECT_EQ(c.count[r], std::log1p(1.0)) << r;
    }
    // One row: two blocks, the first empty; the row sees nothing of itself.
    const OrderedCtrColumn one = ordered_ctr_column(std::vector<int64_t>{3}, std::vector<double>{1.0}, 1, 0.5, 2.0, 3, rng);
    // With nothing else to count, the statistic falls back to (0 + 2 * 0.5) / (0 + 2), the prior,
    // and the count to ln 1 = 0.
    EXPECT_EQ(one.stat, std::vector<double>{0.5});
    EXPECT_EQ(one.count, std::vector<double>{0.0});
}

// Column 0 is categorical and carries the label; column 1 is numeric noise.
OrnavexModel ctr_model(const std::string& task) {
    OrnavexModel m;
    m.ordered_ctr = true;
    m.task = task;
    m.cat_features = {true, false, true};
    m.seed = 11;
    return m;
}

TEST(OrderedCtrFit, MulticlassGivesOneStatisticAndCountPerClass) {
    const uint64_t n = 60;
    std::vector<double> x, y;
    for (uint64_t r = 0; r < n; ++r) {
        x.insert(x.end(), {double(r % 3), double(r), 4.0});
        y.push_back(double(r % 3));
    }
    OrnavexModel m = ctr_model("multiclass");
    const std::vector<std::vector<double>> columns = fit_ordered_ctr(m, {x, n, 3}, y);
    // Three classes times a statistic and a count give six columns, all from column 0. Column 2 is
    // categorical too, but it is constant and yields none.
    EXPECT_EQ(columns.size(), 6u);
    // The feature is listed once per class, so the list runs parallel to the column pairs.
    EXPECT_EQ(m.ordered_ctr_features, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_DOUBLE_EQ(m.ordered_ctr_prior, 1.0 / 3.0);
    EXPECT_TRUE(m.ordered_ctr_pair_features.empty());
    const std::vector<std::vector<double>> applied = apply_ordered_ctr(m, {x, n, 3});
    ASSERT_EQ(applied.size(), 6u);
    const double s = m.ordered_ctr_smooth, p = 1.0 / 3.0;
    // Statistics and counts alternate, so class k starts at column 2k. Key 0 covers 20 rows, all
    // of class 0, hence the 20 in the numerator here and the 0 for class 1.
    EXPECT_DOUBLE_EQ(applied[0][0], (20.0 + s * p) / (20.0 + s));  // class 0 on a row of key 0
    EXPECT_DOUBLE_EQ(applied[2][0], (0.0 + s * p) / (20.0 + s));   // class 1 on the same row
    EXPECT_EQ(applied[1][0], std::log1p(20.0));
}

TEST(OrderedCtrFit, MulticlassRefusesAClassIndexNoTrainingCanHold) {
    OrnavexModel m = ctr_model("multiclass");
    std::vector<double> x(3 * 4, 1.0);
    try {
        // Only four rows are given, but the label 1e12 would ask for that many classes.
        fit_ordered_ctr(m, {x, 4, 3}, std::vector<double>{0, 1, 1e12, 2});
        ADD_FAILURE() << "a label of 1e12 was taken";
    } catch (const HostError& e) {
        EXPECT_EQ(e.kind, HostErrorKind::Value);
        // The full text is compared, so a change in the wording or in how the largest label is
        // printed fails here.
        EXPECT_EQ(e.text, "multiclass labels must be class indices below 65536; the largest is 1e+12");
    }
}

TEST(OrderedCtrFit, BinaryKeepsSinglesPairsAndTriplesThatApplyBack) {
    const uint64_t n = 960;  // 80 triple keys, 12 rows each: dense enough
    std::vector<double> x, y;
    for (uint64_t r = 0; r < n; ++r) {
        // 5 shares no factor with 16, so c runs through its five values against every (a, b) pair,
        // and all 80 combinations occur equally often.
        const int a = int(r % 4), b = int((r / 4) % 4), c = int((r * 7) % 5);
        x.insert(x.end(), {double(a), double(b), double(c)});
        y.push_back(a + b + (c == 0 ? 2 : 0) > 3 ? 1.0 : 0.0);
    }
    OrnavexModel m = ctr_model("binary");
    m.cat_features = {true, true, true};
    const std::vector<std::vector<double>> columns = fit_ordered_ctr(m, {x, n, 3}, y);
    ASSERT_FALSE(m.ordered_ctr_features.empty());
    // A single feature yields a statistic and a count; pairs and triples add a residual as a third
    // column.
    const uint64_t expected = 2 * m.ordered_ctr_features.size() + 3 * m.ordered_ctr_pair_features.size() +
                              3 * m.ordered_ctr_triple_features.size();
    EXPECT_EQ(columns.size(), expected);
    ASSERT_EQ(m.ordered_ctr_features.size(), 3u);
    ASSERT_FALSE(m.ordered_ctr_pair_features.empty());
    EXPECT_FALSE(m.ordered_ctr_triple_features.empty());
    const std::vector<std::vector<double>> applied = apply_ordered_ctr(m, {x, n, 3});
    EXPECT_EQ(applied.size(), expected);
    // An unseen category on every column: priors, zero counts and zero residuals.
    const std::vector<double> unseen{99.0, 99.0, 99.0};
    const std::vector<std::vector<double>> fresh = apply_ordered_ctr(m, {unseen, 1, 3});
    EXPECT_EQ(fresh[0][0], m.ordered_ctr_priors[0]);
    EXPECT_EQ(fresh[1][0], 0.0);
    // The columns of the single features come first, so the first pair starts here and its
    // residual sits two further on.
    const std::size_t pair_start = 2 * m.ordered_ctr_features.size();
    EXPECT_EQ(fresh[pair_start + 2][0], 0.0);
    // A fit again with the same seed rebuilds the same columns; the switch off empties the tables.
    OrnavexModel again = ctr_model("binary");
    again.cat_features = {true, true, true};
    EXPECT_EQ(fit_ordered_ctr(again, {x, n, 3}, y), columns);
    // This model has just been fitted, so the empty results show that a fit with the switch off
    // wipes the stored maps and resets the prior.
    again.ordered_ctr = false;
    EXPECT_TRUE(fit_ordered_ctr(again, {x, n, 3}, y).empty());
    EXPECT_TRUE(again.ordered_ctr_features.empty() && again.ordered_ctr_pair_maps.empty());
    EXPECT_EQ(again.ordered_ctr_prior, 0.0);
}

TEST(OrderedCtrFit, RegressionNeverFormsTriples) {
    const uint64_t n = 240;
    std::vector<double> x, y;
    for (uint64_t r = 0; r < n; ++r) {
        // The three columns run through all 4 * 3 * 5 = 60 combinations, four rows each, and the
        // label contains a product of b and c.
        const double a = double(r % 4), b = double((r / 4) % 3), c = double((r / 12) % 5);
        x.insert(x.end(), {a, b, c});
        y.push_back(a + 2.0 * b * c);
    }
    OrnavexModel m = ctr_model("regression");
    m.cat_features = {true, true, true};
    fit_ordered_ctr(m, {x, n, 3}, y);
    EXPECT_EQ(m.ordered_ctr_features.size(), 3u);
    EXPECT_TRUE(m.ordered_ctr_triple_features.empty());
}

}  // namespace
}  // namespace ornavex
