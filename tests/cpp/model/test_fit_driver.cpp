/*
 * Tests for the whole training run and for the small helpers that prepare it: bin budgets, centred
 * targets, starting scores, label checks, pool size and the copy of the settings that training
 * works on. The later tests build a small deterministic input, train through run_in_pool or a
 * TrainingPool of their own, and then read the learned fields straight from the OrnavexModel. Row
 * inputs are row-major, while the binned codes are column-major, so the two are indexed
 * differently in the checks. Many tests first fill learned fields with stale values, because a fit
 * has to replace or clear what an earlier one left in the same model.
 */
#include "model/fit_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "model/derived_columns.h"
#include "model/io/model_file.h"
#include "model/class_labels.h"
#include "model/training_start.h"
#include "tree/binning/binning.h"
#include "tree/binning/new_row_binning.h"
#include "fit_fixtures.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// In these cases the finer budget is half the row count, so 1000 rows give 500 and 100 rows give
// 50. The ends differ: 40 rows give 32 rather than 20, and 10'000 rows stop at 512, twice the
// requested 256.
TEST(FitBudget, PrebinningIsFinerOnlyWhenTheRowsAllowIt) {
    struct Case {
        uint64_t n_rows, prebin;
    };
    for (const Case& c : std::vector<Case>{{1000, 500}, {100, 50}, {40, 32}, {10'000, 512}}) {
        EXPECT_EQ(prebin_budget(fit_bin_budget(c.n_rows, 256), c.n_rows), c.prebin) << c.n_rows;
    }
}

// Regression subtracts the mean, here 3 from 1, 2 and 6. Multiclass writes one row of `width`
// values per label, each the one-hot entry less the class frequency.
TEST(FitSupervisedTarget, LabelLessMeanOrOneHotLessFrequency) {
    const CentredTarget reg = centred_target(Task::Regression, std::vector<double>{1.0, 2.0, 6.0}, 3);
    EXPECT_EQ(reg.width, 1u);
    EXPECT_EQ(reg.values, (std::vector<double>{-2.0, -1.0, 3.0}));

    // Labels 0 and 1 only still give two columns; NaN and negative labels are class 0.
    const CentredTarget two = centred_target(Task::Multiclass, std::vector<double>{0.0, 1.0, kNaN, -3.0}, 4);
    // The labels count as 0, 1, 0, 0, so the frequencies are 0.75 and 0.25. A row of class 0
    // becomes 1 - 0.75 = 0.25 and 0 - 0.25 = -0.25; the row of class 1 becomes -0.75 and 0.75.
    EXPECT_EQ(two.width, 2u);
    EXPECT_EQ(two.values, (std::vector<double>{0.25, -0.25, -0.75, 0.75, 0.25, -0.25, 0.25, -0.25}));

    // With a single class the width is still 2. Class 0 has frequency 1 and class 1 frequency 0,
    // so every centred value is 0 and the target carries no signal.
    const CentredTarget one_class = centred_target(Task::Multiclass, std::vector<double>{0.0, 0.0}, 2);
    EXPECT_EQ(one_class.width, 2u);
    EXPECT_EQ(one_class.values, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
}

// One starting score to check. `class_weights` holds the weight of the negative class first, then
// the positive one; `expected` is on the margin scale, so a logit for binary and a log for
// poisson.
struct BaseScoreCase {
    std::string task;
    std::vector<double> y;
    std::vector<double> class_weights;
    std::optional<std::vector<double>> weights;
    double expected;
};

TEST(FitBaseScore, ByTask) {
    // The positive rate is held between 1e-6 and 0.999999, which keeps the logit finite when all
    // labels agree. This is the lower end, reached by the case with negative labels alone.
    const double logit_floor = std::log(1e-6 / 0.999999);
    // Weights that sum to 0 fall back to the plain mean, and negative or NaN weights count as 0,
    // so {1, -5, NaN} leaves just the first label. Weights {1, 3} on labels 1 and 3 give (1 + 9) /
    // 4 = 2.5. Class weights {1, 3} balance three negatives against one positive, 3 to 3, for a
    // logit of 0. A NaN binary label counts as negative, whereas a NaN poisson label sends the
    // score to the floor log(1e-6).
    const std::vector<BaseScoreCase> cases = {
        {"regression", {1.0, 2.0, 6.0}, {}, std::nullopt, 3.0},
        {"regression", {1.0, 2.0, 6.0}, {}, std::vector<double>{0.0, 0.0, 0.0}, 3.0},
        {"regression", {1.0, 2.0, 6.0}, {}, std::vector<double>{1.0, -5.0, kNaN}, 1.0},
        {"regression", {1.0, 3.0}, {}, std::vector<double>{1.0, 3.0}, 2.5},
        {"binary", {0.0, 0.0, 0.0}, {}, std::nullopt, logit_floor},
        {"binary", {1.0, 1.0}, {}, std::nullopt, std::log(0.999999 / (1.0 - 0.999999))},
        {"binary", {1.0, 0.0, 0.0, 0.0}, {1.0, 3.0}, std::nullopt, 0.0},
        // A class of weight 0 is left out: only positive rows weigh.
        {"binary", {1.0, 0.0, 0.0, 0.0}, {0.0, 2.0}, std::nullopt, std::log(0.999999 / (1.0 - 0.999999))},
        {"binary", {1.0, 0.0, 0.0, kNaN}, {1.0, 1.0}, std::vector<double>{3.0, 1.0, 1.0, 1.0}, 0.0},
        {"poisson", {0.0, 0.0}, {}, std::nullopt, std::log(1e-6)},
        {"poisson", {2.0, 4.0}, {}, std::nullopt, std::log(3.0)},
        {"poisson", {kNaN, 4.0}, {}, std::nullopt, std::log(1e-6)},
    };
    for (const BaseScoreCase& c : cases) {
        OrnavexModel model;
        model.task = c.task;
        model.class_weights = c.class_weights;
        // A leftover per-class score; tasks with a single margin must clear it, or it would sit
        // beside the new base score.
        model.class_base_scores = {9.0};
        set_base_scores(model, c.y, c.y.size(), c.weights);
        EXPECT_NEAR(model.base_score, c.expected, 1e-12) << c.task << " " << c.y.size();
        EXPECT_TRUE(model.class_base_scores.empty());
    }
}

// One is added to every class count before the logs are taken, so a class without rows keeps a
// finite score. Labels 0, 0, 1 give 3/5 and 2/5; half of log(0.6 / 0.4) is 0.2027, and centring
// puts the two scores at plus and minus that value. The scalar base score is not touched.
TEST(FitBaseScore, MulticlassCentredLogFrequencies) {
    OrnavexModel model;
    model.task = "multiclass";
    model.base_score = 0.7;
    set_base_scores(model, std::vector<double>{0.0, 0.0, 1.0}, 3, std::nullopt);
    ASSERT_EQ(model.class_base_scores.size(), 2u);
    EXPECT_NEAR(model.class_base_scores[0], 0.2027325540540822, 1e-15);
    EXPECT_NEAR(model.class_base_scores[1], -0.2027325540540822, 1e-15);
    EXPECT_EQ(model.base_score, 0.7);

    // Sample weights count the classes: (1 + 0, 1, 1 + 5) over 5 + 3.
    set_base_scores(model, std::vector<double>{0.0, 2.0}, 2, std::vector<double>{0.0, 5.0});
    ASSERT_EQ(model.class_base_scores.size(), 3u);
    const double mean = (2.0 * std::log(1.0 / 8.0) + std::log(6.0 / 8.0)) / 3.0;
    EXPECT_NEAR(model.class_base_scores[0], std::log(1.0 / 8.0) - mean, 1e-12);
    EXPECT_NEAR(model.class_base_scores[1], std::log(1.0 / 8.0) - mean, 1e-12);
    EXPECT_NEAR(model.class_base_scores[2], std::log(6.0 / 8.0) - mean, 1e-12);
}

// Task names are matched with their case, so "Regression" is as unknown as "no-such-task". For
// these tasks both the scalar and the per-class scores stay exactly as the caller set them.
TEST(FitBaseScore, RankAndUnknownTasksKeepTheirScores) {
    for (const char* task : {"rank", "Regression", "no-such-task"}) {
        OrnavexModel model;
        model.task = task;
        model.base_score = 0.25;
        model.class_base_scores = {1.0, 2.0};
        set_base_scores(model, std::vector<double>{5.0, 7.0}, 2, std::nullopt);
        EXPECT_EQ(model.base_score, 0.25) << task;
        EXPECT_EQ(model.class_base_scores, (std::vector<double>{1.0, 2.0})) << task;
    }
}

// Work is rows x columns x rounds x trees per round, times the class count for multiclass. Zero
// rounds count as one, so the first case is 100 x 5 = 500.
TEST(FitPoolSize, WorkSaturatesAndCountsClasses) {
    OrnavexModel model;
    EXPECT_EQ(training_work(model, 100, 5, 0, {}), 500u);
    EXPECT_EQ(training_work(model, 100, 5, 10, {}), 5000u);
    model.n_trees_per_round = 3;
    EXPECT_EQ(training_work(model, 100, 5, 10, {}), 15000u);
    // The product would be 2^70, beyond 64 bits. It has to stop at the maximum, since a wrapped
    // product could be tiny and ask for a single thread.
    EXPECT_EQ(training_work(model, uint64_t{1} << 40, uint64_t{1} << 30, 1, {}), UINT64_MAX);

    model.task = "multiclass";
    const std::vector<double> labels = {0.0, 2.0, 1.0};
    // The three trees per round set above still apply: 100 x 5 x 10 x 3 is 15000, and the largest
    // label, 2, makes three classes, hence 45000.
    EXPECT_EQ(training_work(model, 100, 5, 10, labels), 45000u);
}

// The count is one more than the largest truncated label, so 2.9 is class 2 and gives 3. An empty
// list still gives 1, and 1e30 saturates instead of overflowing the conversion to an integer.
TEST(ClassLabels, OneCountServesEveryReader) {
    struct Case {
        std::vector<double> y;
        uint64_t expected;
    };
    // Truncation toward zero, negatives and NaN as class 0, saturation at the top.
    const std::vector<Case> cases = {
        {{0.0, 2.0, 1.0}, 3}, {{2.9}, 3}, {{-4.0}, 1}, {{kNaN, -kInf}, 1}, {{}, 1}, {{1e30}, UINT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(class_count(c.y), c.expected) << c.y.size();
}

// Labels are truncated before they are compared, so 65535.9 passes as class 65535 while 65536.0 is
// refused. Evaluation labels must lie below the class count of y, because a class beyond it has no
// margin of its own.
TEST(ClassLabels, LabelsBeyondTheClassLimitOrTheTrainingClassesAreRefused) {
    struct Case {
        std::vector<double> y;
        std::vector<double> eval_y;
        std::string error;
    };
    // The limit error names the largest label, wherever it stands, but the eval_y error names the
    // first offending class: 3 is reported although 7 follows. With y = {1.0} there are two
    // classes, so 1.5 is accepted as class 1 and 2.2 is refused as class 2.
    const std::vector<Case> cases = {
        {{0.0, 1.0, 2.0}, {2.0, 0.0}, ""},
        {{-1.0, 65535.9}, {}, ""},
        {{0.0, 1e12, 3.0}, {}, "multiclass labels must be class indices below 65536; the largest is 1e+12"},
        {{65536.0}, {}, "multiclass labels must be class indices below 65536; the largest is 65536"},
        {{0.0, 1.0, 2.0}, {0.0, 3.0, 7.0}, "eval_y holds class 3 but y has 3 classes"},
        {{1.0}, {1.5, 2.2}, "eval_y holds class 2 but y has 2 classes"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> error = multiclass_label_error(c.y, c.eval_y);
        EXPECT_EQ(error.value_or(""), c.error);
    }
}

// A class is empty when it lies below the largest label and no truncated label falls on it.
// Neighbouring empty classes are joined into one run, and at most six runs are spelled out.
TEST(ClassLabels, EmptyClassesAreNamedAsRunsAndTheRestCounted) {
    struct Case {
        std::vector<double> y;
        std::string named;  // the part between "without a row (" and ")", empty for no warning
    };
    // Even labels 0 to 40 leave the odd classes 1 to 39 empty. None of them are neighbours, so
    // they form 20 runs: six are named and 14 are counted.
    std::vector<double> every_other;
    for (int k = 0; k <= 40; k += 2) every_other.push_back(k);
    const std::vector<Case> cases = {
        {{0.0, 1.0, 2.0, 1.5, -3.0}, ""},
        {{1.0, 2.0, 3.0}, "class 0"},
        {{0.0, 10.0, 20.0}, "classes 1 to 9, 11 to 19"},
        {{0.0, 2.9, 5.0}, "classes 1, 3 to 4"},
        {every_other, "classes 1, 3, 5, 7, 9, 11 and 14 more runs"},
    };
    for (const Case& c : cases) {
        const std::string warning = empty_classes_warning(c.y).value_or("");
        if (c.named.empty()) {
            EXPECT_EQ(warning, "");
            // The search below looks for the bracketed list of names, which a missing warning does
            // not contain, so these cases end here.
            continue;
        }
        EXPECT_NE(warning.find("without a row (" + c.named + "): "), std::string::npos) << warning;
    }
    // The largest label, 3, makes four classes, of which 0 and 2 have no row. The 38 characters
    // compared cover both counts and stop before the rest of the wording.
    EXPECT_EQ(empty_classes_warning(std::vector<double>{1.0, 3.0}).value_or("").substr(0, 38),
              "y leaves 2 of its 4 classes without a ");
}

// The thread count is the work divided by 400'000, rounded down and held between 1 and the
// hardware count: 799'999 still gives 1. A hardware count of 0, which the standard library may
// report when it cannot tell, also gives 1.
TEST(FitPoolSize, OneThreadPer400000UnitsWithinTheHardware) {
    EXPECT_EQ(training_thread_count(0, 8), 1u);
    EXPECT_EQ(training_thread_count(799'999, 8), 1u);
    EXPECT_EQ(training_thread_count(800'000, 8), 2u);
    EXPECT_EQ(training_thread_count(UINT64_MAX, 8), 8u);
    EXPECT_EQ(training_thread_count(UINT64_MAX, 0), 1u);
}

// The copy has to start as if never trained, yet with the caller's settings intact. Learned fields
// are filled here with values unlike their defaults, so one carried over by mistake would show.
TEST(FitRecord, TrainingCopyKeepsSettingsAndDropsEveryLearnedField) {
    OrnavexModel model;
    model.max_depth = 3;
    model.ordered_ctr = true;
    model.soft_predict_bandwidth = 0.25;
    model.class_base_scores = {0.5};
    model.n_features = 4;
    model.vertical_prior.mean = 1.0;
    model.cat_offset_maps = {KeyedValueMap{{3, 0.5}}};
    model.trees.resize(2);
    model.dart_tree_weights = {1.0, 1.0};
    model.val_losses = {0.3};
    model.tree_in_sample = {{1}};
    model.binned = BinnedData{};
    model.monotone_constraints = {1, 0, -1};
    model.feature_gain_prior = {2.0, 0.5};
    model.cat_features = {true, false};
    // The call describes two columns, of which the second is categorical. The monotone list has
    // three entries and is cut to two, while the gain prior already has two and stays whole.
    OrnavexModel copy = record_for_training(model, {2, 0.25, {false, true}});
    EXPECT_EQ(copy.max_depth, 3u);
    EXPECT_TRUE(copy.ordered_ctr);
    EXPECT_EQ(copy.soft_predict_bandwidth, 0.25);
    EXPECT_TRUE(copy.class_base_scores.empty());
    EXPECT_EQ(copy.n_features, 0u);
    EXPECT_EQ(copy.vertical_prior.mean, 0.0);
    EXPECT_TRUE(copy.cat_offset_maps.empty());
    EXPECT_TRUE(copy.trees.empty());
    EXPECT_TRUE(copy.dart_tree_weights.empty());
    EXPECT_TRUE(copy.val_losses.empty());
    EXPECT_TRUE(copy.tree_in_sample.empty());
    EXPECT_FALSE(copy.binned.has_value());
    // The categorical columns are the call's, not a list the model holds.
    EXPECT_EQ(copy.cat_features, (std::vector<bool>{false, true}));
    // Per-column lists reach the caller's columns only, and the trained copy gives them back.
    EXPECT_EQ(copy.monotone_constraints, (std::vector<int8_t>{1, 0}));
    EXPECT_EQ(copy.feature_gain_prior, (std::vector<double>{2.0, 0.5}));
    // The trained copy replaces the caller's model, so the cut lists must be restored from the
    // original; otherwise the third constraint would be lost after one fit.
    give_back_column_lists(copy, model);
    EXPECT_EQ(copy.monotone_constraints, model.monotone_constraints);
}

// ---- whole training bodies ----

// 60 rows x 2 columns with a clear step in column 0.
FitInput small_fit_input(uint64_t n_rounds) {
    FitInput input;
    input.n_rows = 60;
    input.n_cols = 2;
    input.n_rounds = n_rounds;
    for (uint64_t r = 0; r < input.n_rows; ++r) {
        input.x.push_back(static_cast<double>(r % 10));
        input.x.push_back(static_cast<double>((r * 7) % 13));
        // Residues 0 to 4 and 5 to 9 each cover 30 of the 60 rows. This even split is what makes
        // the binary starting logit exactly 0 in the tests that check it.
        input.y.push_back(r % 10 < 5 ? 0.0 : 1.0);
    }
    return input;
}

// The input is taken by value and moved into the fit, so a caller that passes an lvalue can reuse
// its rows for a second run.
void run_in_pool(OrnavexModel& model, FitInput input) { fit_test::fit_on_pool(model, std::move(input)); }

// Returns the text of an InternalFailure, or an empty string when training succeeds. The model is
// a copy, so the caller's model stays as it was and must be trained separately if its fields are
// to be read. Any other exception leaves this function and fails the test.
std::string failure_text(OrnavexModel model, FitInput input) {
    try {
        run_in_pool(model, std::move(input));
    } catch (const InternalFailure& e) {
        return e.text;
    }
    return "";
}

// The settings must reach the result, for example split_pessimism inside the binned matrix, while
// the stale pairs, usage averages, residual prior and losses set here must be gone. No evaluation
// rows are given, so val_losses ends up empty instead of holding new entries.
TEST(FitRun, TrainsAndHandsOverTheBinnedMatrixLast) {
    OrnavexModel model;
    model.task = "binary";
    model.split_pessimism = 0.5;
    model.numeric_interaction_pairs = {{0, 1}};
    model.feature_usage_ema = {1.0};
    model.cfe_resid_prior = 2.0;
    model.val_losses = {1.0};
    run_in_pool(model, small_fit_input(3));
    ASSERT_TRUE(model.binned.has_value());
    EXPECT_EQ(model.binned->n_features, 2u);
    EXPECT_EQ(model.binned->split_pessimism, 0.5);
    EXPECT_EQ(model.n_features, 2u);
    EXPECT_EQ(model.trees.size(), 3u);
    EXPECT_TRUE(model.numeric_interaction_pairs.empty());
    EXPECT_TRUE(model.feature_usage_ema.empty());
    EXPECT_EQ(model.cfe_resid_prior, 0.0);
    EXPECT_TRUE(model.val_losses.empty());
    EXPECT_EQ(model.base_score, 0.0);  // half the labels are positive
}

// With soft leaves the bandwidth is the soft leaf refit's choice, made afresh by each fit: an
// automatic choice without evaluation rows makes none and leaves 0. Where the refit is
// switched off the caller's bandwidth stays.
TEST(FitRun, TheSoftLeafRefitOwnsTheBandwidthWhereItRuns) {
    for (const bool running_score : {false, true}) {
        OrnavexModel model;
        model.soft_predict_bandwidth = 0.25;
        model.soft_leaf_bandwidth = -1.0;
        // Running scores are the case in which the refit is switched off, so the caller's 0.25
        // survives there; in the other case the fit resets the bandwidth to 0.
        model.self_score_splits = running_score;
        run_in_pool(model, small_fit_input(3));
        EXPECT_EQ(model.soft_predict_bandwidth, running_score ? 0.25 : 0.0);
    }
}

// The 1000 distinct values give the plain fit 250 edges. The supervised fit may merge further than
// its budget asks, hence the upper bound, and it must pick other edges, which shows that the label
// had a say in them.
TEST(FitRun, SupervisedBinsMergeDownToTheBudget) {
    FitInput input;
    input.n_rows = 1000;
    input.n_cols = 1;
    for (uint64_t r = 0; r < input.n_rows; ++r) {
        input.x.push_back(static_cast<double>(r));
        input.y.push_back(std::sin(static_cast<double>(r) / 50.0));
    }
    OrnavexModel plain;
    run_in_pool(plain, input);
    OrnavexModel supervised;
    supervised.supervised_bins = true;
    run_in_pool(supervised, input);
    EXPECT_EQ(plain.binned->bin_edges[0].size(), 250u);
    EXPECT_LE(supervised.binned->bin_edges[0].size(), 250u);
    EXPECT_NE(supervised.binned->bin_edges[0], plain.binned->bin_edges[0]);
}

// Regression rows whose label follows both categorical columns: column 0 has `levels`
// levels, column 1 one level fewer.
FitInput demotion_fit_input(uint64_t n_rows, uint64_t levels) {
    FitInput input;
    input.n_rows = n_rows;
    input.n_cols = 2;
    input.n_rounds = 2;
    for (uint64_t r = 0; r < n_rows; ++r) {
        // The level count of column 1 is kept at 1 or more, since a modulo by zero is undefined
        // when `levels` is 1. Because the two periods differ by one, the level pairs keep changing
        // from row to row instead of moving in step.
        const uint64_t a = r % levels, b = r % std::max<uint64_t>(levels - 1, 1);
        input.x.push_back(static_cast<double>(a));
        input.x.push_back(static_cast<double>(b));
        input.y.push_back((a < levels / 2 ? 1.0 : 0.0) + (b % 2 == 0 ? 0.5 : 0.0));
    }
    return input;
}

// A raw categorical column with more than 64 bins gives way to its evidence columns. The two
// columns lie on either side of that limit, so one fit shows both outcomes.
TEST(FitRun, FoldEvidenceDemotesRawColumnsAbove64Bins) {
    OrnavexModel model;
    model.cat_fold_evidence = true;
    model.cat_features = {true, true};
    run_in_pool(model, demotion_fit_input(2000, 64));
    ASSERT_FALSE(model.cfe_tuples.empty());
    const BinnedData& b = *model.binned;
    // Column 0: 64 levels and the extra bin make 65 bins; column 1 has 64.
    EXPECT_EQ(b.bin_edges[0], std::vector<double>{0.0});
    // A column has one more bin than it has edges: 63 levels and the extra bin make 64 bins, hence
    // 63 edges. That is exactly the limit, so this column keeps its bins.
    EXPECT_EQ(b.bin_edges[1].size(), 63u);
    EXPECT_TRUE(b.is_categorical[0]);
    // A demoted column is still marked categorical in is_categorical, but no longer in
    // cll_is_categorical. Code that needs the difference has to read the right one of the two
    // flags.
    EXPECT_FALSE(b.cll_is_categorical[0]);
    EXPECT_TRUE(b.cll_is_categorical[1]);
    // Codes are stored column by column, so the first 2000 entries are column 0. With code 0 in
    // every row the column offers nothing to split on, yet it keeps its place and the later column
    // indices do not shift.
    EXPECT_TRUE(std::all_of(b.bin_indices.begin(), b.bin_indices.begin() + 2000, [](uint16_t c) { return c == 0; }));
    EXPECT_EQ(b.n_features, 2 + model.cfe_tuples.size() + 1 + 2 * 2);

    OrnavexModel kept;
    kept.cat_fold_evidence = true;
    kept.cfe_demote_raw = false;
    kept.cat_features = {true, true};
    run_in_pool(kept, demotion_fit_input(2000, 64));
    // With the demotion switched off, the same column keeps its 64 edges, that is 65 bins.
    EXPECT_EQ(kept.binned->bin_edges[0].size(), 64u);
}

TEST(FitRun, ResidualColumnsFollowTheFoldEvidenceFrom80Rows) {
    for (const char* task : {"regression", "binary", "poisson"}) {
        for (uint64_t n_rows : {79, 80}) {
            OrnavexModel model;
            model.task = task;
            model.cat_fold_evidence = true;
            model.cfe_residual_rounds = 2;
            model.cat_features = {true, false};
            FitInput input = demotion_fit_input(n_rows, 4);
            // The generated labels take the values 0, 0.5, 1 and 1.5. Reducing them to 0 and 1
            // lets one input serve all three tasks.
            for (double& y : input.y) y = y >= 1.0 ? 1.0 : 0.0;
            run_in_pool(model, input);
            ASSERT_EQ(model.cfe_tuples.size(), 1u) << task;
            // Of the six combinations, just regression and binary at 80 rows get residual columns;
            // 79 rows is one short of the minimum, and poisson gets none at either size.
            const bool runs = n_rows == 80 && std::string(task) != "poisson";
            EXPECT_EQ(model.cfe_resid_tables.size(), runs ? 1u : 0u) << task << n_rows;
            // raw, the evidence column, pooled, its class pool and maximum, then two residual columns
            EXPECT_EQ(model.binned->n_features, 2u + 4u + (runs ? 2u : 0u)) << task << n_rows;
            EXPECT_EQ(model.cfe_resid_tables.empty() ? 0u : model.cfe_resid_tables[0].size(), runs ? 4u : 0u);
        }
    }
}

// The first `n_rows` rows and the first column of `input`.
FitInput first_column(const FitInput& input, uint64_t n_rows) {
    // Copies everything first, so the round count and other settings carry over, then replaces the
    // size, rows and labels. `n_rows` must not exceed the row count of `input`, since the loop
    // reads that many of its rows.
    FitInput out = input;
    out.n_rows = n_rows;
    out.n_cols = 1;
    out.x.assign(n_rows, 0.0);
    out.y.resize(n_rows);
    // Rows are stored one after another, so the first column of row r sits at r times the old
    // width.
    for (uint64_t r = 0; r < n_rows; ++r) out.x[r] = input.x[r * input.n_cols];
    return out;
}

// Each case switches a phase on while something it needs is missing, such as a second column,
// enough rows or a supported task. The phase has to step aside quietly: a case passes when the
// training raises no InternalFailure.
TEST(FitRun, PhasesWhoseConditionsFailDoNothing) {
    struct Case {
        const char* what;
        void (*set)(OrnavexModel&);
        FitInput input;
    };
    const FitInput input = small_fit_input(2);
    const std::vector<Case> cases = {
        {"prior for poisson", [](OrnavexModel& m) { m.vertical_init = true, m.task = "poisson"; }, input},
        {"statistics without top features",
         [](OrnavexModel& m) { m.ordered_ctr = true, m.ordered_ctr_top_features = 0; }, input},
        {"refit with 2 trees", [](OrnavexModel& m) { m.corrective_block_refit = true; }, input},
        {"refit for poisson", [](OrnavexModel& m) { m.corrective_block_refit = true, m.task = "poisson"; },
         small_fit_input(16)},
        {"residuals without tuples", [](OrnavexModel& m) { m.cfe_residual_rounds = 3; }, input},
        {"search over one column", [](OrnavexModel& m) { m.jit_ltso_enabled = true; }, first_column(input, 60)},
        {"search without evaluation rows below 160 rows", [](OrnavexModel& m) { m.jit_ltso_enabled = true; }, input},
        {"evidence below 40 rows", [](OrnavexModel& m) { m.cat_fold_evidence = true; }, first_column(input, 39)},
    };
    for (const Case& c : cases) {
        OrnavexModel model;
        c.set(model);
        EXPECT_EQ(failure_text(model, c.input), "") << c.what;
    }
}

// Starting scores given by the caller take the place of the prior, even when they are all zero,
// because their presence counts and not their values. A stale prior left in the model would
// otherwise be added to predictions the trees were never trained against.
TEST(FitRun, InitScoreDropsThePriorAndSkipsItsFit) {
    FitInput input = small_fit_input(2);
    input.init_score = std::vector<double>(input.n_rows, 0.0);
    OrnavexModel model;
    model.vertical_init = true;
    // The first call below trains a copy, so this effect is still in place when run_in_pool trains
    // the model itself.
    model.vertical_prior.effects = {{1.0}};
    EXPECT_EQ(failure_text(model, input), "");
    run_in_pool(model, input);
    EXPECT_TRUE(model.vertical_prior.effects.empty());
}

// 200 rows: two numeric columns whose product drives the label, and two categorical columns
// whose combination does.
FitInput interaction_fit_input() {
    FitInput input;
    input.n_rows = 200;
    input.n_cols = 4;
    input.n_rounds = 5;
    for (uint64_t r = 0; r < input.n_rows; ++r) {
        const double a = static_cast<double>((r * 37) % 23) - 11.0, b = static_cast<double>((r * 11) % 17) - 8.0;
        const double c = static_cast<double>(r % 3), d = static_cast<double>((r / 3) % 4);
        // The second column is missing in every 19th row, but the label still uses the hidden
        // value. In row 0, a = -11 and b = -8, so the product 88 plus 3 for c == d gives label 1
        // although b is stored as NaN.
        input.x.insert(input.x.end(), {a, r % 19 == 0 ? kNaN : b, c, d});
        input.y.push_back(a * b + (c == d ? 3.0 : 0.0) > 0.0 ? 1.0 : 0.0);
    }
    return input;
}

TEST(FitRun, ExtendedTrainingRowsRebuildTheInteractionColumnsAndTheirCodes) {
    OrnavexModel model;
    model.task = "binary";
    model.auto_interactions = true;
    model.auto_cat_interactions = true;
    model.cat_features = {false, false, true, true};
    const FitInput input = interaction_fit_input();
    run_in_pool(model, input);
    // The raw columns are 0 to 3; the product of columns 0 and 1 becomes column 4, and the
    // combined code of columns 2 and 3 becomes column 5. These checks stop the test on failure
    // because the lines below index by that layout.
    ASSERT_EQ(model.numeric_interaction_pairs, (std::vector<U64Pair>{{0, 1}}));
    ASSERT_EQ(model.categorical_interaction_pairs, (std::vector<U64Pair>{{2, 3}}));
    const BinnedData& b = *model.binned;
    ASSERT_EQ(b.n_features, 6u);
    EXPECT_EQ(b.n_raw_features, 6u);
    EXPECT_EQ(model.n_features, 6u);
    EXPECT_TRUE(b.is_categorical[5]);
    // The model keeps its own copy of the derived columns' edges. They must equal those in the
    // binned matrix, or new rows would be coded differently from the training rows.
    EXPECT_EQ(model.numeric_interaction_edges[0], b.bin_edges[4]);
    EXPECT_EQ(model.categorical_interaction_edges[0], b.bin_edges[5]);
    const RowMatrix extended = extend_with_derived_columns(model, {input.x, input.n_rows, input.n_cols});
    ASSERT_EQ(extended.width, 6u);
    for (uint64_t r = 0; r < input.n_rows; ++r) {
        const double* row = extended.values.data() + r * 6;
        const double* raw = input.x.data() + r * 4;
        // NaN never compares equal to itself, so missing values need this helper; a plain
        // comparison would fail on every 19th row.
        const auto same = [](double u, double v) { return u == v || (std::isnan(u) && std::isnan(v)); };
        EXPECT_TRUE(std::equal(raw, raw + 4, row, same)) << r;
        EXPECT_TRUE(same(row[4], raw[0] * raw[1])) << r;
    }
    // Binning the rebuilt columns with the stored edges must give the training codes back. The
    // codes are column-major, so the comparison starts at 4 x n_rows, where the two derived
    // columns begin.
    const std::vector<uint16_t> codes =
        bin_columns_with_edges(extended.values, input.n_rows, 6, b.bin_edges, b.is_categorical, b.cat_other_values);
    EXPECT_TRUE(std::equal(codes.begin() + 4 * input.n_rows, codes.end(), b.bin_indices.begin() + 4 * input.n_rows));
    // Rows of another width are first brought to the training width: a column they lack is missing,
    // and so are the columns derived from it; a column beyond it is never read.
    const RowMatrix narrow = extend_with_derived_columns(model, rows_of_trained_width(model, {{2.0, 3.0, 1.0}, 1, 3}));
    ASSERT_EQ(narrow.width, 6u);
    EXPECT_EQ(narrow.values[4], 6.0);
    EXPECT_TRUE(std::isnan(narrow.values[3]) && std::isnan(narrow.values[5]));
    const RowMatrix wider =
        extend_with_derived_columns(model, rows_of_trained_width(model, {{2.0, 3.0, 1.0, 2.0, 9.0}, 1, 5}));
    EXPECT_EQ(wider.values, (std::vector<double>{2.0, 3.0, 1.0, 2.0, 6.0, 129.0}));
    // The extension does not adjust the width itself: five values passed to it directly fail,
    // while the same width passed through rows_of_trained_width first is accepted.
    EXPECT_THROW(extend_with_derived_columns(model, {std::vector<double>(5, 1.0), 1, 5}), InternalFailure);
}

TEST(FitRun, InteractionPairsNeedTheirSwitchesAndTasks) {
    struct Case {
        const char* what;
        void (*set)(OrnavexModel&);
        std::size_t numeric, categorical;
    };
    const std::vector<Case> cases{
        {"regression takes no code columns",
         [](OrnavexModel& m) { m.auto_cat_interactions = true, m.task = "regression"; }, 0, 0},
        {"no rounds: screening alone", [](OrnavexModel& m) { m.auto_interactions = true, m.task = "binary"; }, 1, 0},
        {"switches off", [](OrnavexModel& m) { m.task = "binary"; }, 0, 0},
    };
    for (const Case& c : cases) {
        OrnavexModel model;
        model.cat_features = {false, false, true, true};
        c.set(model);
        FitInput input = interaction_fit_input();
        // Without rounds no tree is grown, so the pair counts show what the screening before the
        // rounds chose.
        input.n_rounds = 0;
        run_in_pool(model, input);
        EXPECT_EQ(model.numeric_interaction_pairs.size(), c.numeric) << c.what;
        EXPECT_EQ(model.categorical_interaction_pairs.size(), c.categorical) << c.what;
    }
}

// The evaluation rows start from the prior for "binary" as for "regression": the first
// evaluation loss equals the one a base-score start of the same trees would not give.
TEST(FitRun, BinaryEvaluationRowsKeepTheirRawValuesForThePrior) {
    FitInput input = small_fit_input(1);
    // The label depends on the sum of both columns, so the prior has an effect to learn from each
    // of them.
    for (uint64_t r = 0; r < input.n_rows; ++r) input.y[r] = (r % 10) + ((r * 7) % 13) > 9 ? 1.0 : 0.0;
    // The evaluation rows are the training rows themselves, so the expected loss can be computed
    // from input.x and input.y.
    input.eval = EvalInput{input.x, input.n_rows, input.y};
    OrnavexModel model;
    model.task = "binary";
    model.vertical_init = true;
    model.learning_rate = 0.0;  // the trees add nothing: the loss is the starting margins' own
    run_in_pool(model, input);
    ASSERT_FALSE(model.vertical_prior.effects.empty());
    double loss = 0.0;
    for (uint64_t r = 0; r < input.n_rows; ++r) {
        // The prior is evaluated on the raw values of row r, two at a time from the row-major
        // matrix, and its value is the whole starting margin. Had the evaluation kept just the bin
        // codes, it could not have reached the same loss.
        const double m = vertical_prior_value(model.vertical_prior, std::span(input.x).subspan(2 * r, 2));
        const double p = 1.0 / (1.0 + std::exp(-m));
        loss -= input.y[r] > 0.5 ? std::log(p) : std::log(1.0 - p);
    }
    ASSERT_EQ(model.val_losses.size(), 1u);
    // One round records one loss, the mean log loss over the rows, so the sum above is divided by
    // the row count before the two are compared.
    EXPECT_NEAR(model.val_losses[0], loss / static_cast<double>(input.n_rows), 1e-9);
}

// The training empties the caller's copy of the raw rows unless a step after the rounds reads
// them; the model is the same as when nothing is freed, so no reader went without its rows.
TEST(TrainingStart, FreesTheRawRowsOnlyWhenNoLaterStepReadsThem) {
    const uint64_t n = 400, width = 3;
    std::vector<double> x, y;
    for (uint64_t r = 0; r < n; ++r) {
        const double a = static_cast<double>((r * 37) % 101) / 10.0;
        x.insert(x.end(), {a, static_cast<double>((r * 11) % 17), static_cast<double>(r % 4)});
        y.push_back(a + (r % 4 == 2 ? 3.0 : 0.0) > 6.0 ? 1.0 : 0.0);
    }
    struct Case {
        const char* what;
        std::function<void(OrnavexModel&)> set;
        bool freed;
    };
    const Case cases[] = {
        {"plain", [](OrnavexModel&) {}, true},
        {"plain binary", [](OrnavexModel& m) { m.task = "binary"; }, true},
        {"soft routing", [](OrnavexModel& m) { m.soft_leaf_bandwidth = 0.5; }, false},
        {"category offsets",
         [](OrnavexModel& m) {
             m.task = "binary";
             m.cat_offset_smooth = 1.0;
             m.cat_offset_passes = 2;
         },
         false},
        {"corrective refit",
         [](OrnavexModel& m) {
             m.corrective_block_refit = true;
             m.corrective_blocks = 4;
             m.corrective_lambda = 0.01;
         },
         false},
    };
    // Trains one case and returns the model as file text, so that comparing two runs covers
    // everything the file stores. `owner` receives a fresh copy of the rows and belongs to the
    // caller, who can see afterwards whether the training emptied it.
    const auto train = [&](const Case& c, bool give_owner, std::vector<double>& owner) {
        OrnavexModel m;
        m.learning_rate = 0.03;
        m.cat_features = {false, false, true};
        c.set(m);
        owner = x;
        TrainingPool pool(2);
        pool.run([&] {
            BinnedData b = build_binned_data(owner, n, width, 64, m.cat_features, m.max_cat_bins);
            // The reset needs the feature count of the binned matrix, so it has to come before the
            // matrix is moved into start_training.
            reset_trained_state(m, b.n_features);
            const TrainingRows rows{owner, y, n, width, 20};
            TrainingOptions options;
            // A null owner forbids freeing, which makes that run the reference in which every step
            // surely had its rows.
            options.raw_owner = give_owner ? &owner : nullptr;
            start_training(m, std::move(b), rows, nullptr, std::move(options));
        });
        return std::string(model_file_text(m).text());
    };
    std::string plain_text;
    for (const Case& c : cases) {
        std::vector<double> kept, given;
        const std::string reference = train(c, false, kept);
        EXPECT_EQ(train(c, true, given), reference) << c.what;
        EXPECT_EQ(given.empty(), c.freed) << c.what;
        EXPECT_EQ(kept, x) << c.what;
        // Each reading step changes this model, so a reader left without rows would show.
        if (plain_text.empty()) plain_text = reference;
        if (!c.freed) {
            EXPECT_NE(reference, plain_text) << c.what;
        }
    }
}

// Training from a ready-made matrix skips the steps that would build these tables, so tables left
// from an earlier fit would describe columns the new matrix does not have. They must be cleared
// here as well.
TEST(FitRunBinned, ClearsEveryLearnedTable) {
    OrnavexModel model;
    const FitInput input = small_fit_input(2);
    BinnedFitInput binned{build_binned_data(input.x, input.n_rows, input.n_cols, 32, {}, 0),
                          input.x,
                          input.y,
                          input.n_rows,
                          input.n_cols,
                          2,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt};
    model.cfe_tuples = {{0, 1}};
    model.cfe_prior = {0.5};
    model.cfe_n_out = 3;
    model.ordered_ctr_features = {1};
    model.ordered_ctr_prior = 0.4;
    model.cat_offset_maps = {{}};
    model.sumdiff_pairs = {{0, 1}};
    model.n_classes = 3;
    model.multiclass_trees_per_class = 2;
    model.best_round = 7;
    TrainingPool pool(2);
    // The matrix is moved into the fit, so `binned` cannot be used for a second run.
    pool.run([&] { run_fit_binned(model, std::move(binned)); });
    EXPECT_TRUE(model.cfe_tuples.empty());
    EXPECT_TRUE(model.cfe_prior.empty());
    EXPECT_EQ(model.cfe_n_out, 0u);
    EXPECT_TRUE(model.ordered_ctr_features.empty());
    EXPECT_EQ(model.ordered_ctr_prior, 0.0);
    EXPECT_TRUE(model.cat_offset_maps.empty());
    EXPECT_TRUE(model.sumdiff_pairs.empty());
    EXPECT_EQ(model.n_classes, 0u);
    // The cleared value is 1 and not 0: one tree per class is the neutral setting, whereas the
    // class count and best round go back to 0.
    EXPECT_EQ(model.multiclass_trees_per_class, 1u);
    EXPECT_EQ(model.best_round, 0u);
    EXPECT_EQ(model.trees.size(), 2u);
    EXPECT_TRUE(model.binned.has_value());
}

}  // namespace
}  // namespace ornavex
