/*
 * Checks fold evidence stage by stage: cells become tuple keys, keys are scored against labels,
 * rows are dealt into folds, group counts and sums become evidence, and evidence is laid out as
 * columns. The fit tests then run the whole chain. There fit_cat_fold_evidence writes the chosen
 * tuples, tables and prior into the model and returns the training columns, while apply_cfe_tables
 * rebuilds columns from that stored state, so a fit has to come first. The residual test fills its
 * tables by hand instead.
 */
#include "model/derived/fold_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"

namespace ornavex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Hashes a one-row matrix under a tuple naming its columns in order, so reordering the cells
// reorders the tuple.
uint64_t key_of(std::vector<double> cells) {
    std::vector<uint64_t> tuple(cells.size());
    for (uint64_t c = 0; c < tuple.size(); ++c) tuple[c] = c;
    return hash_tuple_keys({cells, 1, cells.size()}, tuple)[0];
}

TEST(FoldEvidenceKeys, ReferenceTable) {
    const std::vector<double> none{1.0};
    EXPECT_EQ(hash_tuple_keys({none, 1, 1}, std::vector<uint64_t>{}), std::vector<uint64_t>{0x28be60dbULL});
    // The two zeros compare equal but differ in their sign bit, so hashing raw bits would split
    // one category into two.
    EXPECT_EQ(key_of({0.0}), 0x76b49934213e9bbdULL);
    EXPECT_EQ(key_of({-0.0}), 0x76b49934213e9bbdULL);
    // Cells are rounded to whole numbers before hashing: 2.5 goes up to 3, not to the even
    // neighbour 2, while 2.4 joins 2.
    EXPECT_EQ(key_of({2.5}), 0x0c749e933a855676ULL);
    EXPECT_EQ(key_of({3.0}), 0x0c749e933a855676ULL);
    EXPECT_EQ(key_of({2.4}), key_of({2.0}));
    // Both values lie beyond the 64-bit integer range and saturate to the same key.
    EXPECT_EQ(key_of({1e19}), key_of({1e300}));
    EXPECT_EQ(key_of({3.0, 7.0}), 0x475ac86099d03366ULL);
    EXPECT_EQ(key_of({7.0, 3.0}), 0x59599454b688c97cULL);
    // One non-finite cell makes the whole tuple missing, even next to a usable 1.0.
    for (double bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(key_of({bad}), kMissingTupleKey);
        EXPECT_EQ(key_of({1.0, bad}), kMissingTupleKey);
    }
}

TEST(FoldEvidenceKeys, ColumnBeyondTheMatrixFails) {
    const std::vector<double> x{1.0, 2.0};
    // With two columns the valid indices are 0 and 1, so index 2 is the first that must be
    // refused.
    EXPECT_THROW(hash_tuple_keys({x, 1, 2}, std::vector<uint64_t>{2}), InternalFailure);
}

TEST(FoldEvidenceScore, WorkedExampleAndDegenerateGroups) {
    const std::vector<double> prior{0.75};
    const std::vector<uint64_t> keys{1, 1, 2, 2};
    // Key 1 holds labels 1 and 0 (mean 0.5) and key 2 holds 1 and 1 (mean 1), either side of the
    // prior 0.75, with only two rows each against a smoothing of 20.
    EXPECT_NEAR(score_tuple_keys(keys, std::vector<double>{1, 0, 1, 1}, 1, prior, 20.0), 0.0171112, 1e-7);
    const std::vector<double> targets{1, 0, 1, 1};
    // A single group over all four rows has mean 3/4, which is the prior itself, so it separates
    // nothing. Rows that are all missing score 0 as well.
    EXPECT_EQ(score_tuple_keys(std::vector<uint64_t>(4, 5), targets, 1, prior, 20.0), 0.0);
    EXPECT_EQ(score_tuple_keys(std::vector<uint64_t>(4, kMissingTupleKey), targets, 1, prior, 20.0), 0.0);
    EXPECT_THROW(score_tuple_keys(keys, std::vector<double>{1, 0}, 1, prior, 20.0), InternalFailure);
}

TEST(FoldEvidenceFolds, CountsAndSizes) {
    struct Case {
        uint64_t folds, rows, expected;
    };
    // Requests below 2 are raised to 2, because an out-of-fold value needs at least one other
    // fold. Large requests are capped according to the rows: 40 becomes 12 at 100 rows and 16 at
    // 1000.
    for (const Case& c : {Case{0, 100, 2}, Case{1, 100, 2}, Case{5, 100, 5}, Case{5, 80, 5}, Case{40, 100, 12},
                          Case{40, 1000, 16}}) {
        EXPECT_EQ(cfe_fold_count(c.folds, c.rows), c.expected) << c.folds << " " << c.rows;
    }
    const std::vector<uint8_t> ids = cfe_fold_ids(41, 5, 7 + 3326);
    std::vector<int> sizes(5, 0);
    for (uint8_t f : ids) ++sizes[f];
    // 41 rows are five folds of 8 plus one row left over, which fold 0 takes.
    EXPECT_EQ(sizes, (std::vector<int>{9, 8, 8, 8, 8}));
    // The ids depend on nothing but the arguments, so a fit can be repeated exactly.
    EXPECT_EQ(cfe_fold_ids(41, 5, 7 + 3326), ids);
}

TEST(FoldEvidenceFormulas, LogitEvidenceClipsByArityAndMeanEvidenceDoesNot) {
    const std::vector<double> half{0.5};
    const CfeContext binary{half, 20.0, false};
    const CfeEvidence e = cfe_evidence(40.0, std::vector<double>{40.0}, binary, 1);
    // The smoothed mean is (40 + 20 * 0.5) / 60 = 5/6, whose logit lies ln 5 = 1.60944 above the
    // prior's 0. The weight 40 / (1.32 * 20 + 40) = 0.60241 brings that to 0.96954.
    EXPECT_NEAR(e.a[0], 0.96954, 1e-5);
    // The count column is ln(1 + n), here with n = 9, and does not depend on the label sum.
    EXPECT_DOUBLE_EQ(cfe_evidence(9.0, std::vector<double>{4.0}, binary, 1).c, std::log(10.0));
    // An empty group must be neutral: its zero count gives weight 0, so nothing divides by zero
    // and all three values vanish.
    const CfeEvidence none = cfe_evidence(0.0, std::vector<double>{0.0}, binary, 2);
    EXPECT_EQ(none.a[0], 0.0);
    EXPECT_EQ(none.b[0], 0.0);
    EXPECT_EQ(none.c, 0.0);
    // A huge pure group: the logit difference is limited by the arity's clip.
    const double n = 1e9;
    // Unclipped, the logit difference would be ln((1e9 + 10) / 10), about 18.4, so each clip takes
    // effect. The limit falls as the arity grows and stays at 2.02 from arity 3 on.
    for (auto [arity, clip] : {std::pair{1, 3.605}, {2, 2.699}, {3, 2.02}, {4, 2.02}}) {
        const CfeEvidence big = cfe_evidence(n, std::vector<double>{n}, binary, arity);
        EXPECT_NEAR(big.a[0], clip * n / (1.32 * 20.0 + n), 1e-9) << arity;
    }
    const std::vector<double> zero{0.0};
    const CfeContext regression{zero, 20.0, true};
    const CfeEvidence r = cfe_evidence(n, std::vector<double>{100.0 * n}, regression, 1);
    // The group mean is 100 against a prior of 0. A logit clip applied to mean evidence would cut
    // this to under 4.
    EXPECT_GT(r.a[0], 99.0);
}

TEST(FoldEvidenceAssembly, ElevenColumnLayout) {
    const uint64_t rows = 2;
    std::vector<CfeTupleColumns> entries;
    const std::vector<uint64_t> arities{1, 1, 2, 3};
    // Tuple t contributes t + 1 in row 0 and its negative in row 1, so each sum and maximum below
    // can be traced to its tuples.
    for (std::size_t t = 0; t < arities.size(); ++t) {
        const double a = static_cast<double>(t + 1);
        entries.push_back({{a, -a}, {0.0, 0.0}, {0.0, 0.0}, {}, arities[t], 1});
    }
    const std::vector<double> prior{0.25};
    const CfeContext ctx{prior, 20.0, true};
    const std::vector<std::vector<double>> cols = assemble_cfe_columns(entries, rows, 1, ctx, {});
    // Four tuple columns come first, then one pooled over all tuples, then a pooled and a maximum
    // column for each of the arities 1, 2 and 3: 4 + 1 + 6 = 11.
    ASSERT_EQ(cols.size(), 11u);
    EXPECT_EQ(cols[3], (std::vector<double>{4.0, -4.0}));
    // Pooling divides the sum 1 + 2 + 3 + 4 by the tuple count raised to 0.723, then adds the
    // prior because this is mean evidence.
    EXPECT_DOUBLE_EQ(cols[4][0], 10.0 / std::pow(4.0, 0.723) + 0.25);
    EXPECT_DOUBLE_EQ(cols[5][0], 3.0 / std::pow(2.0, 0.723) + 0.25);
    // The maximum is signed and leaves out the prior: row 1 holds -1 and -2 for arity 1, so -1
    // wins, not the value larger in size.
    EXPECT_EQ(cols[6], (std::vector<double>{2.0, -1.0}));
    EXPECT_DOUBLE_EQ(cols[7][1], -3.0 + 0.25);
    EXPECT_EQ(cols[10], (std::vector<double>{4.0, -4.0}));
    // These options give three columns per tuple and four more, 16 in place of 11.
    EXPECT_EQ(assemble_cfe_columns(entries, rows, 1, ctx, {true, true, false}).size(), 4u * 3 + 1 + 3);
}

TEST(FoldEvidenceAssembly, SeveralOutputsGivePooledAndMaximumPerClass) {
    std::vector<CfeTupleColumns> entries{{{0.5, -0.5, 1.0}, {}, {}, {}, 1, 3}, {{-2.0, 0.0, 0.0}, {}, {}, {}, 2, 3}};
    const std::vector<double> prior{0.5, 0.25, 0.25};
    const std::vector<std::vector<double>> cols = assemble_cfe_columns(entries, 1, 3, {prior, 20.0, false}, {});
    // With three outputs the per-tuple columns disappear, leaving a pooled and a maximum column
    // per class.
    ASSERT_EQ(cols.size(), 6u);
    // Class 0 pools 0.5 and -2.0. No prior is added, as this context holds logit evidence, not
    // mean evidence.
    EXPECT_DOUBLE_EQ(cols[0][0], -1.5 / std::pow(2.0, 0.723));
    EXPECT_EQ(cols[1][0], 0.5);
    // The last column is the maximum of class 2, taken over 1.0 and 0.0.
    EXPECT_EQ(cols[5][0], 1.0);
}

// Column 0 carries the label, column 1 a weaker copy, column 2 is constant.
std::vector<double> evidence_rows(uint64_t n, std::vector<double>& y) {
    std::vector<double> x;
    for (uint64_t r = 0; r < n; ++r) {
        x.insert(x.end(), {static_cast<double>(r % 4), static_cast<double>(r % 3), 5.0});
        y.push_back(r % 4 < 2 ? 1.0 : 0.0);
    }
    return x;
}

TEST(FoldEvidenceFit, SelectsTuplesStoresTablesAndAppliesAlike) {
    std::vector<double> y;
    const std::vector<double> x = evidence_rows(200, y);
    OrnavexModel m;
    m.task = "binary";
    m.cat_fold_evidence = true;
    m.cat_features = {true, true, true};
    std::vector<std::vector<double>> cols;
    TrainingPool(2).run([&] { cols = fit_cat_fold_evidence(m, {x, 200, 3}, y); });
    // The constant column scores 0; the two others and their pair are chosen.
    EXPECT_EQ(m.cfe_tuples, (std::vector<std::vector<uint64_t>>{{0}, {1}, {0, 1}}));
    ASSERT_EQ(m.cfe_tables.size(), 3u);
    // Column 0 takes the values 0 to 3, and each gets one table entry.
    EXPECT_EQ(m.cfe_tables[0].size(), 4u);
    EXPECT_EQ(m.cfe_n_out, 1u);
    EXPECT_EQ(m.cfe_prior, std::vector<double>{0.5});
    EXPECT_EQ(cols.size(), cfe_column_count(m));
    const std::vector<std::vector<double>> applied = apply_cfe_tables(m, {x, 200, 3});
    ASSERT_EQ(applied.size(), cols.size());
    // Column 0's groups hold alike labels, so their rows outside any fold have the mean of all of
    // them and training rows get the value new rows get; column 1's groups do not.
    for (uint64_t r = 0; r < 200; ++r) EXPECT_NEAR(applied[0][r], cols[0][r], 1e-12) << r;
    EXPECT_NE(applied[1][0], cols[1][0]);

    std::vector<std::vector<double>> again;
    // Refitting the already fitted model on one thread must reproduce the two-thread columns bit
    // for bit, so earlier tables may not leak into a new fit.
    TrainingPool(1).run([&] { again = fit_cat_fold_evidence(m, {x, 200, 3}, y); });
    EXPECT_EQ(again, cols);

    // The copy starts with fitted tables, so the empty results show that a fit on too few rows
    // clears the old state and does not merely skip its work.
    OrnavexModel few = m;
    fit_cat_fold_evidence(few, {x, 39, 3}, y);
    EXPECT_TRUE(few.cfe_tuples.empty());
    EXPECT_TRUE(few.cfe_tables.empty());
    EXPECT_EQ(few.cfe_n_out, 0u);
}

// Ten levels of column 0, 40 rows each; the labels of levels 8 and 9 lie far above the others',
// so every other level lies below the prior. Labels vary within each level.
std::vector<double> skewed_rows(const std::string& task, std::vector<double>& y) {
    std::vector<double> x;
    for (uint64_t r = 0; r < 400; ++r) {
        // The level is r % 10 and k counts the 40 rows within it, so k alone varies the labels
        // inside a level.
        const uint64_t level = r % 10, k = r / 10;
        const bool high = level >= 8;
        x.insert(x.end(), {static_cast<double>(level), static_cast<double>(k % 7)});
        if (task == "binary") {
            // High levels are positive in 36 of 40 rows and the others in 4 of 40, which puts the
            // prior at 0.26.
            y.push_back((k % 10 == 0) != high ? 1.0 : 0.0);
        } else if (task == "multiclass") {
            // Class 2 occurs in the high levels alone; the others alternate between classes 0 and
            // 1.
            y.push_back(high ? (k % 5 == 0 ? 1.0 : 2.0) : static_cast<double>(k % 2));
        } else {
            y.push_back((high ? 30.0 : 0.0) + static_cast<double>(k % 3 + level % 2));
        }
    }
    return x;
}

TEST(FoldEvidenceFit, EveryLevelIsServedAValueAmongItsTrainingValues) {
    // Out-of-fold values shrunk by their smaller count would all lie short of the served ones,
    // which prediction would then put beyond every value of their level that training saw.
    for (const std::string task : {"regression", "poisson", "binary", "multiclass"}) {
        std::vector<double> y;
        const std::vector<double> x = skewed_rows(task, y);
        OrnavexModel m;
        m.task = task;
        m.cat_fold_evidence = true;
        // Column 1 is left numeric, so {0} is the only tuple that can be chosen.
        m.cat_features = {true, false};
        std::vector<std::vector<double>> cols;
        TrainingPool(1).run([&] { cols = fit_cat_fold_evidence(m, {x, 400, 2}, y); });
        ASSERT_EQ(m.cfe_tuples, (std::vector<std::vector<uint64_t>>{{0}})) << task;
        const std::vector<std::vector<double>> served = apply_cfe_tables(m, {x, 400, 2});
        ASSERT_EQ(served.size(), cols.size()) << task;
        for (std::size_t c = 0; c < cols.size(); ++c) {
            for (uint64_t level = 0; level < 10; ++level) {
                double low = kInf, high = -kInf;
                // Steps of 10 visit exactly the rows of one level. The served value depends on the
                // key alone, so it must equal that of the level's first row.
                for (uint64_t r = level; r < 400; r += 10) {
                    low = std::min(low, cols[c][r]);
                    high = std::max(high, cols[c][r]);
                    EXPECT_EQ(served[c][r], served[c][level]);
                }
                EXPECT_GE(served[c][level], low - 1e-12) << task << " column " << c << " level " << level;
                EXPECT_LE(served[c][level], high + 1e-12) << task << " column " << c << " level " << level;
            }
        }
    }
}

TEST(FoldEvidenceFit, MulticlassRoundsLabelsAndRefusesHugeClasses) {
    std::vector<double> y;
    const std::vector<double> x = evidence_rows(100, y);
    for (uint64_t r = 0; r < 100; ++r) y[r] = static_cast<double>(r % 4 % 3);
    OrnavexModel m;
    m.task = "multiclass";
    m.cat_fold_evidence = true;
    m.cat_features = {true, false, false};
    // 7.6 rounds to class 8, so there are nine outputs, 0 to 8. Classes 3 to 7 have no rows but
    // still get their two columns each, which makes 18.
    y[5] = 7.6;
    std::vector<std::vector<double>> cols;
    TrainingPool(1).run([&] { cols = fit_cat_fold_evidence(m, {x, 100, 3}, y); });
    EXPECT_EQ(m.cfe_n_out, 9u);
    EXPECT_EQ(cols.size(), 18u);
    EXPECT_EQ(apply_cfe_tables(m, {x, 100, 3}).size(), 18u);
    // The output count follows the largest label, so one wild label has to be refused before
    // anything is sized by it.
    y[5] = 1e12;
    EXPECT_THROW(TrainingPool(1).run([&] { fit_cat_fold_evidence(m, {x, 100, 3}, y); }), HostError);
}

TEST(FoldEvidenceResiduals, StoredTablesGiveColumnsAndThePooledColumn) {
    OrnavexModel m;
    m.cfe_tuples = {{0}, {1}};
    m.cfe_resid_prior = 0.0;
    // The first tuple stores a count of 20 and a residual sum of 10 for cell 1.0; the second has
    // an empty table. Keys are stored signed, hence the cast of the unsigned hash.
    m.cfe_resid_tables = {{{static_cast<int64_t>(key_of({1.0})), {20.0, {10.0}}}}, {}};
    const std::vector<double> x{1.0, 2.0, kNaN, 2.0};
    const std::vector<std::vector<double>> cols = apply_cfe_resid_tables(m, {x, 2, 2});
    ASSERT_EQ(cols.size(), 3u);
    // The expected value equals 10 / (20 + 20) = 0.25 times the weight 20 / (26.4 + 20) = 0.43103.
    EXPECT_NEAR(cols[0][0], 0.1077586, 1e-7);
    // The NaN cell has no entry, and an unmatched key gives neutral evidence of 0.
    EXPECT_EQ(cols[0][1], 0.0);
    EXPECT_EQ(cols[1], (std::vector<double>{0.0, 0.0}));
    // The second tuple adds nothing to the sum but still counts in the divisor, which stays
    // 2^0.723.
    EXPECT_NEAR(cols[2][0], 0.1077586 / std::pow(2.0, 0.723), 1e-7);
    m.cfe_resid_prior = 0.05;
    EXPECT_NEAR(0.4 / std::pow(2.0, 0.723) + 0.05, 0.2923345, 1e-7);
    // Row 1 matches no table, so its pooled column is the prior alone.
    EXPECT_EQ(apply_cfe_resid_tables(m, {x, 2, 2})[2][1], 0.05);
}

}  // namespace
}  // namespace ornavex
