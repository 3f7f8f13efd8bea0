/*
 * Checks how weights for blocks of trees are fitted after training and when they are kept. The
 * first half calls the ridge, logistic and Huber solvers and the loss sums on hand-made
 * BlockColumns, where a row predicts its base plus the weighted sum of its block columns. The
 * second half covers the split of trees into blocks and of rows into audit folds, then runs whole
 * fits through fitted and reads the outcome from dart_tree_weights. A refit that is refused or
 * rejected shows up there as a weight of 1 for each tree.
 */
#include "model/refine/corrective_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helpers/pools.h"
#include "model/fit_driver.h"
#include "model/refine/block_weights.h"
#include "fit_fixtures.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A design of the given rows (each B values wide) with zero bases; targets equal the labels.
BlockColumns design_of(const std::vector<std::vector<double>>& rows, const std::vector<double>& labels) {
    BlockColumns d;
    // Without rows there is no width to read, so an empty design counts as one block.
    d.n_blocks = rows.empty() ? 1 : rows[0].size();
    d.n_rows = rows.size();
    for (const std::vector<double>& r : rows) d.x.insert(d.x.end(), r.begin(), r.end());
    d.base.assign(rows.size(), 0.0);
    // Labels and targets are separate inputs: the ridge fit reads target, while the logistic and
    // Huber fits and the squared-error sum read labels. A test that changes just one of them
    // therefore reaches only some of the solvers.
    d.labels = labels;
    d.target = labels;
    return d;
}

// 40 rows of two independent columns with targets 2 x0 + 0.5 x1 exactly.
BlockColumns linear_design() {
    std::vector<std::vector<double>> rows;
    std::vector<double> t;
    for (int r = 0; r < 40; ++r) {
        // Sines and cosines give fixed, repeatable columns that are nearly uncorrelated, so the
        // two weights can be told apart cleanly.
        const double a = std::sin(r + 1.0);
        const double b = std::cos(3.0 * r);
        rows.push_back({a, b});
        t.push_back(2.0 * a + 0.5 * b);
    }
    return design_of(rows, t);
}

TEST(BlockWeights, RidgeRecoversExactWeightsAndRefusesWhatItCannotSolve) {
    const BlockColumns d = linear_design();
    const std::optional<std::vector<double>> w = fit_block_weights_ridge(d, 0.0, any_row());
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR((*w)[0], 2.0, 1e-9);
    EXPECT_NEAR((*w)[1], 0.5, 1e-9);
    // A positive strength shrinks toward 1, the ensemble as trained; a strong one keeps it.
    const std::optional<std::vector<double>> shrunk = fit_block_weights_ridge(d, 1.0, any_row());
    ASSERT_TRUE(shrunk.has_value());
    EXPECT_LT((*shrunk)[0], 2.0);
    EXPECT_GT((*shrunk)[0], 1.0);
    EXPECT_GT((*shrunk)[1], 0.5);
    EXPECT_LT((*shrunk)[1], 1.0);
    const std::optional<std::vector<double>> kept = fit_block_weights_ridge(d, 1e9, any_row());
    ASSERT_TRUE(kept.has_value());
    EXPECT_NEAR((*kept)[0], 1.0, 1e-6);
    EXPECT_NEAR((*kept)[1], 1.0, 1e-6);

    BlockColumns bad_target = d;
    bad_target.target[7] = kInf;
    BlockColumns bad_column = d;
    bad_column.x[5] = kNaN;
    std::vector<uint32_t> folds(40, 0);
    // Row 7 alone goes to fold 1, so the filter that leaves out fold 1 hides the infinite target.
    folds[7] = 1;
    struct Case {
        const char* what;
        BlockColumns design;
        double lambda;
        RowFilter filter;
        bool result;
    };
    const std::vector<Case> cases = {
        {"admitted infinite target", bad_target, 0.0, any_row(), false},
        {"infinite target outside the admitted rows", bad_target, 0.0, row_not_in_fold(folds, 1), true},
        {"NaN column", bad_column, 0.0, any_row(), false},
        {"all-zero columns", design_of({{0.0}, {0.0}, {0.0}}, {1.0, 2.0, 3.0}), 0.0, any_row(), false},
        {"one block, one row", design_of({{1.0}}, {1.0}), 0.0, any_row(), false},
        {"one block, two rows", design_of({{1.0}, {2.0}}, {1.0, 2.0}), 0.0, any_row(), true},
        // A negative strength drives a pivot below zero: the solver refuses, and zero weights
        // would wipe out every tree, so there is no result.
        {"refused system", d, -2.0, any_row(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_block_weights_ridge(c.design, c.lambda, c.filter).has_value(), c.result) << c.what;
    }
}

TEST(BlockWeights, LogisticFitMatchesSoftLabelsAndStaysInRange) {
    // Soft labels equal to the model's probabilities: the unpenalised optimum is the true weights.
    BlockColumns d = linear_design();
    for (double& y : d.labels) y = 1.0 / (1.0 + std::exp(-y));
    const std::optional<std::vector<double>> w = fit_block_weights_logistic_all(d, 0.0);
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR((*w)[0], 2.0, 1e-6);
    EXPECT_NEAR((*w)[1], 0.5, 1e-6);

    // Separable labels push the weight up by at most 1 a step until the clamp holds it at 5.
    std::vector<std::vector<double>> rows;
    std::vector<double> labels;
    for (int r = 0; r < 20; ++r) {
        rows.push_back({r % 2 == 0 ? 1.0 : -1.0});
        labels.push_back(r % 2 == 0 ? 1.0 : 0.0);
    }
    // No finite weight is optimal for separable labels, since each increase lowers the loss
    // further, so the result is the bound itself and can be compared exactly.
    const std::optional<std::vector<double>> separable = fit_block_weights_logistic_all(design_of(rows, labels), 0.0);
    ASSERT_TRUE(separable.has_value());
    EXPECT_EQ((*separable)[0], 5.0);

    // Three refusals follow: a column without signal, a single row, and a value that is not
    // finite. The positive strength does not rescue them.
    EXPECT_FALSE(fit_block_weights_logistic_all(design_of({{0.0}, {0.0}, {0.0}}, {1.0, 0.0, 1.0}), 1.0));
    EXPECT_FALSE(fit_block_weights_logistic_all(design_of({{1.0}}, {1.0}), 1.0));
    EXPECT_FALSE(fit_block_weights_logistic_all(design_of({{1.0}, {kInf}, {0.5}}, {1.0, 0.0, 1.0}), 1.0));
}

TEST(BlockWeights, HuberFitMatchesTheRidgeWithinItsThresholdAndResistsAnOutlier) {
    FitLoss huber;
    huber.kind = PassLoss::Huber;
    // With a threshold of 1e6 each residual falls in the quadratic part of the Huber loss, so the
    // minimum is that of least squares, with or without a penalty.
    huber.huber_delta = 1e6;
    BlockColumns d = linear_design();
    for (const double lambda : {0.0, 1.0}) {
        const std::optional<std::vector<double>> ridge = fit_block_weights_ridge(d, lambda, any_row());
        const std::optional<std::vector<double>> wide = fit_block_weights_loss(d, huber, lambda, any_row());
        ASSERT_TRUE(ridge.has_value() && wide.has_value());
        EXPECT_NEAR((*wide)[0], (*ridge)[0], 1e-9) << lambda;
        EXPECT_NEAR((*wide)[1], (*ridge)[1], 1e-9) << lambda;
    }

    // One label 1000 above the others: least squares follows it, the Huber fit barely moves.
    d.labels[3] += 1000.0;
    d.target[3] += 1000.0;
    // At threshold 1 a row's pull on the fit is capped, so the outlier pulls no harder than a
    // residual of 1.
    huber.huber_delta = 1.0;
    const std::optional<std::vector<double>> ridge = fit_block_weights_ridge(d, 0.0, any_row());
    const std::optional<std::vector<double>> robust = fit_block_weights_loss(d, huber, 0.0, any_row());
    ASSERT_TRUE(ridge.has_value() && robust.has_value());
    EXPECT_GT(std::fabs((*ridge)[0] - 2.0) + std::fabs((*ridge)[1] - 0.5), 5.0);
    EXPECT_LT(std::fabs((*robust)[0] - 2.0) + std::fabs((*robust)[1] - 0.5), 0.2);
    const LossSum at_ones = block_fit_loss(d, huber, any_row(), std::vector<double>{1.0, 1.0});
    const LossSum at_ridge = block_fit_loss(d, huber, any_row(), *ridge);
    const LossSum at_robust = block_fit_loss(d, huber, any_row(), *robust);
    ASSERT_TRUE(at_ones.ok && at_ridge.ok && at_robust.ok);
    EXPECT_LT(at_robust.sum, at_ones.sum);
    EXPECT_LT(at_robust.sum, at_ridge.sum);

    BlockColumns bad_label = d;
    bad_label.labels[9] = kNaN;
    EXPECT_FALSE(fit_block_weights_loss(bad_label, huber, 1.0, any_row()).has_value());
    EXPECT_FALSE(fit_block_weights_loss(design_of({{1.0}}, {1.0}), huber, 1.0, any_row()).has_value());
    EXPECT_FALSE(block_fit_loss(bad_label, huber, any_row(), std::vector<double>{1.0, 1.0}).ok);
}

TEST(BlockWeights, LossSums) {
    // Margins clamp at 50; 0.7 counts as positive.
    BlockColumns d = design_of({{0.0}, {0.0}, {0.0}}, {0.7, 0.0, 1.0});
    // Row 0 is positive at margin 50 and costs almost nothing, row 1 is negative at 50 and costs
    // about 50, and row 2 at margin 0 costs ln 2. The block column is zero, so the weight has no
    // effect.
    d.base = {80.0, 80.0, 0.0};
    const std::vector<double> one{1.0};
    const LossSum rows = block_logloss_rows(d, any_row(), one);
    EXPECT_TRUE(rows.ok);
    EXPECT_DOUBLE_EQ(rows.sum, std::log(std::exp(-50.0) + 1.0) + std::log(std::exp(50.0) + 1.0) + std::log(2.0));
    std::vector<uint32_t> folds{0, 0, 0};
    EXPECT_FALSE(block_logloss_rows(d, row_in_fold(folds, 1), one).ok);  // no admitted row
    const LossSum eval = block_logloss_eval(d, one);
    EXPECT_TRUE(eval.ok);
    EXPECT_EQ(eval.sum, rows.sum);

    BlockColumns e = design_of({{1.0, 2.0}, {0.0, -1.0}}, {4.0, 1.0});
    e.base = {0.5, 0.0};
    const LossSum sse = block_sse_eval(e, std::vector<double>{1.0, 0.5});
    EXPECT_TRUE(sse.ok);
    // Row 0 predicts 0.5 + 1 * 1 + 2 * 0.5 = 2.5 against 4, and row 1 predicts -0.5 against 1, so
    // both miss by 1.5.
    EXPECT_DOUBLE_EQ(sse.sum, 1.5 * 1.5 + 1.5 * 1.5);
    e.labels[0] = kInf;
    EXPECT_FALSE(block_sse_eval(e, std::vector<double>{1.0, 0.5}).ok);
    const BlockColumns empty = design_of({}, {});
    // The evaluation sums accept a design with no rows, unlike the filtered sum above, which is
    // not ok when no row is admitted.
    EXPECT_TRUE(block_sse_eval(empty, one).ok);
    EXPECT_TRUE(block_logloss_eval(empty, one).ok);
}

TEST(CorrectiveRefit, BlockPartitions) {
    // The larger blocks are spread out, not piled at one end: the blocks start at the whole parts
    // of k * 10 / 4, which are 0, 2, 5 and 7.
    EXPECT_EQ(tree_blocks(10, 4), (std::vector<uint32_t>{0, 0, 1, 1, 1, 2, 2, 3, 3, 3}));
    const std::vector<uint32_t> twenty = tree_blocks(20, 16);
    std::vector<int> sizes(16, 0);
    for (uint32_t b : twenty) ++sizes[b];
    // 20 / 16 = 1.25, so the rounded-down starts run 0, 1, 2, 3, 5 and each fourth block gets the
    // extra tree.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(sizes[k], k % 4 == 3 ? 2 : 1) << k;
    // With fewer trees than blocks each tree is its own block, and the higher block numbers go
    // unused.
    EXPECT_EQ(tree_blocks(5, 16), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(CorrectiveRefit, AuditFoldCounts) {
    OrnavexModel m;
    m.task = "regression";
    // The counts match 1 / fraction rounded to the nearest whole number and held to 10: 0.3 gives
    // 3.33 and so 3, 0.4 gives 2.5 and so 3, while 0.05 would give 20 but stops at 10.
    for (auto [fraction, folds] : {std::pair{0.2, 5u}, {0.3, 3u}, {0.4, 3u}, {0.5, 2u}, {0.05, 10u}}) {
        m.corrective_audit_fraction = fraction;
        const std::optional<AuditFolds> a = audit_folds(m, 1000, 16);
        ASSERT_TRUE(a.has_value()) << fraction;
        EXPECT_EQ(a->fold_sizes.size(), folds) << fraction;
        uint64_t total = 0;
        for (uint64_t s : a->fold_sizes) total += s;
        EXPECT_EQ(total, 1000u);
    }
    m.corrective_audit_fraction = 0.2;
    // The split is repeatable for one model, yet it changes with the task.
    EXPECT_EQ(audit_folds(m, 1000, 16)->fold_of_row, audit_folds(m, 1000, 16)->fold_of_row);
    OrnavexModel other_task = m;
    other_task.task = "binary";
    EXPECT_NE(audit_folds(other_task, 1000, 16)->fold_of_row, audit_folds(m, 1000, 16)->fold_of_row);
    EXPECT_FALSE(audit_folds(m, 79, 1));
    EXPECT_FALSE(audit_folds(m, 120, 16));  // folds of about 24 rows: some fall short
    // A fraction that is not above zero turns the audit off; NaN belongs here because it fails the
    // test of being greater than zero.
    for (double none : {0.0, -1.0, kNaN}) {
        m.corrective_audit_fraction = none;
        EXPECT_FALSE(audit_folds(m, 1000, 16)) << none;
    }
}

// 400 rows x 3 columns with a smooth signal; the last 100 rows can serve as evaluation rows.
FitInput refit_input(const std::string& task, uint64_t n_rounds, bool with_eval) {
    FitInput input;
    input.n_rows = with_eval ? 300 : 400;
    input.n_cols = 3;
    input.n_rounds = n_rounds;
    EvalInput eval;
    for (uint64_t r = 0; r < 400; ++r) {
        const double a = std::sin(0.37 * r);
        const double b = std::cos(0.11 * r * r);
        const double c = static_cast<double>(r % 7);
        const double signal = 2.0 * a + b * b - 0.2 * c + 0.3 * std::sin(5.0 * r);
        const double y = task == "binary" ? (signal > 0.3 ? 1.0 : 0.0) : signal;
        const bool to_eval = with_eval && r >= 300;
        std::vector<double>& x = to_eval ? eval.x : input.x;
        x.insert(x.end(), {a, b, c});
        (to_eval ? eval.y : input.y).push_back(y);
    }
    if (with_eval) {
        eval.n_rows = 100;
        input.eval = std::move(eval);
    }
    return input;
}

// A slow learning rate leaves the trees well short of the signal, so that audits and
// evaluation rows accept larger block weights.
OrnavexModel refit_model(const std::string& task) {
    OrnavexModel m;
    m.task = task;
    m.corrective_block_refit = true;
    m.corrective_lambda = 0.01;
    m.corrective_blocks = 4;
    m.learning_rate = 0.03;
    m.seed = 5;
    return m;
}

bool all_ones(const std::vector<double>& w) {
    // The comparison is exact, so a weight moved by the smallest amount counts as changed; an
    // empty list counts as all ones.
    return std::all_of(w.begin(), w.end(), [](double v) { return v == 1.0; });
}

// The model is taken by value, so a caller can reuse its settings for another fit, as the
// comparison of one and eight threads does.
OrnavexModel fitted(OrnavexModel m, FitInput input, unsigned threads = 2) {
    fit_test::fit_on_pool(m, std::move(input), threads);
    return m;
}

void expect_one_weight_per_block(const OrnavexModel& m, uint64_t n_blocks) {
    ASSERT_EQ(m.dart_tree_weights.size(), m.trees.size());
    const std::vector<uint32_t> blocks = tree_blocks(m.trees.size(), n_blocks);
    std::vector<std::optional<double>> per_block(n_blocks);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        std::optional<double>& v = per_block[blocks[t]];
        if (!v) v = m.dart_tree_weights[t];
        EXPECT_EQ(m.dart_tree_weights[t], *v) << t;
    }
}

// "binary" keeps unit weights without evaluation rows (see the next test for it with them).
TEST(CorrectiveRefit, StoresOneWeightPerBlockAndLeavesTheTreesAlone) {
    OrnavexModel sixteen = refit_model("regression");
    sixteen.corrective_blocks = 16;
    sixteen.learning_rate = 0.1;
    OrnavexModel plain = sixteen;
    // The settings are the same but for the refit, so the trees grow alike and their leaf values
    // serve as the reference.
    plain.corrective_block_refit = false;
    const OrnavexModel reference = fitted(plain, refit_input("regression", 20, false));
    const OrnavexModel m = fitted(sixteen, refit_input("regression", 20, false));
    ASSERT_EQ(m.trees.size(), 20u);
    expect_one_weight_per_block(m, 16);
    EXPECT_NE(m.dart_tree_weights, std::vector<double>(20, 1.0));
    for (double w : m.dart_tree_weights) EXPECT_TRUE(std::isfinite(w));
    for (std::size_t t = 0; t < m.trees.size(); ++t) EXPECT_EQ(m.trees[t].values, reference.trees[t].values);

    OrnavexModel binary = refit_model("binary");
    binary.corrective_blocks = 16;
    binary.learning_rate = 0.1;
    EXPECT_TRUE(all_ones(fitted(binary, refit_input("binary", 20, false)).dart_tree_weights));
}

TEST(CorrectiveRefit, AcceptedByAuditAndEvaluationRowsAlikeAtOneAndEightThreads) {
    for (const char* task : {"regression", "binary"}) {
        OrnavexModel m = refit_model(task);
        // A fraction of 0.2 splits the 300 training rows into five folds of about 60, and the
        // evaluation rows add a second check that the weights must pass.
        m.corrective_audit_fraction = 0.2;
        const OrnavexModel one = fitted(m, refit_input(task, 24, true), 1);
        const OrnavexModel eight = fitted(m, refit_input(task, 24, true), 8);
        expect_one_weight_per_block(one, 4);
        // A weight other than 1 shows that neither check rejected the refit.
        EXPECT_FALSE(all_ones(one.dart_tree_weights)) << task;
        EXPECT_EQ(one.dart_tree_weights, eight.dart_tree_weights) << task;
    }
}

TEST(CorrectiveRefit, EvaluationRowsStartFromTheirInitScores) {
    // Large per-row offsets given as init scores on both sides: judged from the base score, the
    // evaluation rows would carry the offsets as error and the weights could never pass.
    FitInput input = refit_input("regression", 24, true);
    // The offset alternates in sign and averages zero, so a constant base score cannot absorb it,
    // and at 40 it dwarfs the signal of a few units.
    const auto offset = [](uint64_t r) { return r % 2 == 0 ? 40.0 : -40.0; };
    input.init_score.emplace();
    for (uint64_t r = 0; r < input.n_rows; ++r) {
        // Label and init score shift by the same amount, so what is left to learn is the original
        // signal.
        input.y[r] += offset(r);
        input.init_score->push_back(offset(r));
    }
    input.eval_init_score.emplace();
    for (uint64_t r = 0; r < input.eval->n_rows; ++r) {
        input.eval->y[r] += offset(r);
        input.eval_init_score->push_back(offset(r));
    }
    const OrnavexModel m = fitted(refit_model("regression"), input);
    EXPECT_FALSE(all_ones(m.dart_tree_weights));
}

TEST(CorrectiveRefit, ConditionsAndRejectionsLeaveTheWeightsAlone) {
    struct Case {
        const char* what;
        void (*set)(OrnavexModel&);
        FitInput input;
    };
    FitInput ten_rows = refit_input("regression", 20, false);
    ten_rows.n_rows = 10;
    ten_rows.x.resize(30);
    ten_rows.y.resize(10);
    const std::vector<Case> cases = {
        {"refused ridge system", [](OrnavexModel& m) { m.corrective_lambda = -2.0; },
         refit_input("regression", 20, false)},
        {"15 trees", [](OrnavexModel&) {}, refit_input("regression", 15, false)},
        {"16 blocks over 10 rows", [](OrnavexModel& m) { m.corrective_blocks = 16; }, ten_rows},
        {"poisson", [](OrnavexModel& m) { m.task = "poisson"; }, refit_input("regression", 20, false)},
        {"an audit asking for 99% less loss",
         [](OrnavexModel& m) { m.corrective_min_rel_improve = 0.99, m.corrective_audit_fraction = 0.2; },
         refit_input("regression", 20, false)},
        {"evaluation rows asking for 99% less loss",
         [](OrnavexModel& m) { m.task = "binary", m.corrective_min_rel_improve = 0.99; },
         refit_input("binary", 20, true)},
    };
    for (const Case& c : cases) {
        OrnavexModel m = refit_model("regression");
        // The case's function runs after the defaults and may replace the task, as the poisson and
        // binary cases do over regression.
        c.set(m);
        const OrnavexModel out = fitted(m, c.input);
        // Without DART the loop gives every tree the weight 1.
        EXPECT_EQ(out.dart_tree_weights, std::vector<double>(out.trees.size(), 1.0)) << c.what;
        // A rejected refit must not drop trees either.
        EXPECT_EQ(out.trees.size(), c.input.n_rounds) << c.what;
    }
}

}  // namespace
}  // namespace ornavex
