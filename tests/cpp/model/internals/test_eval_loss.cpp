#include "model/internals/eval_loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

OrnavexModel model_for(const std::string& task, const std::string& metric = "auto") {
    OrnavexModel model;
    model.task = task;
    model.eval_metric = metric;
    return model;
}

double loss_of(const OrnavexModel& model, const std::vector<double>& y, const std::vector<double>& f) {
    return eval_loss(model, y, f, y.size());
}

double log_loss_reference(const std::vector<double>& y, const std::vector<double>& f) {
    double sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double p = 1.0 / (1.0 + std::exp(-f[i]));
        sum += -(y[i] * std::log(p) + (1.0 - y[i]) * std::log(1.0 - p));
    }
    return sum / static_cast<double>(y.size());
}

TEST(EvalLoss, MetricTextIsLowerCasedAndReadOnlyForBinaryAndRank) {
    // One of the four positive-negative pairs is misordered: 1 - AUC = 1/4.
    const std::vector<double> y{0.0, 1.0, 0.0, 1.0};
    const std::vector<double> f{-1.0, 0.5, 1.0, 2.0};
    const double auc_loss = 1.0 - 3.0 / 4.0;
    const double log_loss = log_loss_reference(y, f);
    // Each row against the partner its rank gradient takes (of two, the one of its own parity):
    // rows 0 and 2 against row 1, rows 1 and 3 against row 2.
    const double pair_loss =
        (std::log1p(std::exp(-1.5)) + 2.0 * std::log1p(std::exp(0.5)) + std::log1p(std::exp(-1.0))) / 4.0;
    const double mse = (1.0 + 0.25 + 1.0 + 1.0) / 4.0;
    struct Case {
        const char* task;
        const char* metric;
        double expected;
    };
    const std::vector<Case> cases = {
        {"binary", "AUC", auc_loss},   {"binary", "Roc_Auc", auc_loss}, {"rank", "1-AUC", auc_loss},
        {"rank", "auc", auc_loss},     {"binary", "auto", log_loss},    {"binary", "", log_loss},
        {"binary", "auc ", log_loss},  {"rank", "logloss", pair_loss},  {"rank", "auto", pair_loss},
        {"regression", "AUC", mse},
        {"multiclass", "auto", mse},   {"Binary", "auc", mse},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(loss_of(model_for(c.task, c.metric), y, f), c.expected) << c.task << " / " << c.metric;
    }
}

TEST(EvalLoss, RankMetricEndsAndSpecialCases) {
    struct Case {
        const char* name;
        std::vector<double> y;
        std::vector<double> f;
        double expected;
    };
    const std::vector<Case> cases = {
        {"positives above", {0.0, 1.0, 0.0, 1.0}, {0.1, 0.9, 0.2, 0.8}, 0.0},
        {"positives below", {1.0, 0.0, 1.0, 0.0}, {0.1, 0.9, 0.2, 0.8}, 1.0},
        {"all tied", {1.0, 0.0, 1.0, 0.0}, {0.3, 0.3, 0.3, 0.3}, 0.5},
        // Groups compare with their first score: 0.1 and 0.1 + 5e-13 tie; 0.1 + 1.5e-12 does
        // not, though it is within 1e-12 of the second. Ranks 1.5, 1.5, 3 for pos, neg, neg.
        {"tie chain", {1.0, 0.0, 0.0}, {0.1, 0.1 + 5e-13, 0.1 + 1.5e-12}, 0.75},
        // Equal infinities tie: ranks 1 (neg) and 2.5, 2.5.
        {"infinite tie", {1.0, 0.0, 0.0}, {kInf, 0.0, kInf}, 0.25},
        // NaN scores sort last and tie with each other: ranks 1, 2, then 3.5 for both NaN rows.
        {"NaN scores", {1.0, 0.0, 1.0, 0.0}, {kNaN, 0.0, 1.0, kNaN}, 0.375},
        {"NaN scores swapped", {0.0, 0.0, 1.0, 1.0}, {kNaN, 0.0, 1.0, kNaN}, 0.375},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(loss_of(model_for("binary", "auc"), c.y, c.f), c.expected) << c.name;
    }
}

TEST(EvalLoss, RankMetricWithOneClassFallsBackToLogLoss) {
    const std::vector<double> y{0.0, 0.0, 0.4};
    const std::vector<double> f{0.5, -1.0, 2.0};
    EXPECT_DOUBLE_EQ(loss_of(model_for("rank", "AUC"), y, f), log_loss_reference(y, f));
}

TEST(EvalLoss, RankPairLossReadsScoreDifferencesOnly) {
    const OrnavexModel model = model_for("rank");
    const std::vector<double> y{1.0, 0.0, 0.0, 1.0, 0.0};
    const std::vector<double> f{0.3, -1.2, 0.8, 2.5, 0.1};
    std::vector<double> raised = f;
    for (double& v : raised) v += 40.0;
    EXPECT_NEAR(loss_of(model, y, raised), loss_of(model, y, f), 1e-12);
    // Differences saturate at 50, as in the gradients; one class alone is judged by the log loss.
    EXPECT_DOUBLE_EQ(loss_of(model, {1.0, 0.0}, {0.0, 80.0}), 50.0 + std::log1p(std::exp(-50.0)));
    const std::vector<double> one_class{0.0, 0.0, 0.4};
    EXPECT_DOUBLE_EQ(loss_of(model, one_class, f), log_loss_reference(one_class, {0.3, -1.2, 0.8}));
}

TEST(EvalLoss, LogLossClipsProbabilities) {
    const OrnavexModel model = model_for("binary");
    EXPECT_DOUBLE_EQ(loss_of(model, {0.0}, {100.0}), -std::log(1.0 - (1.0 - 1e-15)));
    EXPECT_NEAR(loss_of(model, {0.0}, {100.0}), 34.5396, 1e-4);
    EXPECT_DOUBLE_EQ(loss_of(model, {1.0}, {-100.0}), -std::log(1e-15));
    EXPECT_DOUBLE_EQ(loss_of(model, {1.0, 0.0}, {0.0, 0.0}), std::log(2.0));
    EXPECT_TRUE(std::isnan(loss_of(model, {1.0, 0.0}, {0.0, kNaN})));
}

TEST(EvalLoss, PoissonDeviance) {
    const OrnavexModel model = model_for("poisson");
    // y = 0, f = 0: term 1; y = 2, f = ln 2: term 0.
    EXPECT_NEAR(loss_of(model, {0.0, 2.0}, {0.0, std::log(2.0)}), 1.0, 1e-15);
    // y = 1, f = 0: term 0; y = 3, f = 0: 3 ln 3 - 2.
    EXPECT_DOUBLE_EQ(loss_of(model, {1.0, 3.0}, {0.0, 0.0}), (3.0 * std::log(3.0) - 2.0));
    // The mean is floored at 1e-15 before the logarithm.
    EXPECT_DOUBLE_EQ(loss_of(model, {1.0}, {-800.0}), 2.0 * (std::log(1.0 / 1e-15) - (1.0 - 1e-15)));
}

TEST(EvalLoss, EvaluatesOnlyTheFirstNRows) {
    const OrnavexModel model = model_for("regression");
    const std::vector<double> y{1.0, 2.0, 100.0};
    const std::vector<double> f{2.0, 4.0, -100.0};
    EXPECT_DOUBLE_EQ(eval_loss(model, y, f, 2), 2.5);
    for (const char* task : {"regression", "binary", "poisson", "rank"}) {
        EXPECT_TRUE(std::isnan(eval_loss(model_for(task, "auc"), y, f, 0))) << task;
    }
    EXPECT_THROW(eval_loss(model, y, std::vector<double>{1.0, 2.0}, 3), InternalFailure);
}

TEST(EvalLoss, SameResultOnOneAndManyThreads) {
    const std::size_t n = 50000;
    std::vector<double> y(n);
    std::vector<double> f(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = static_cast<double>((i * 7919) % 5) / 2.0;
        f[i] = std::sin(static_cast<double>(i) * 0.37) * 4.0;
    }
    for (const char* task : {"regression", "binary", "poisson", "rank"}) {
        const OrnavexModel model = model_for(task);
        auto run = [&](unsigned threads) { return TrainingPool(threads).run([&] { return loss_of(model, y, f); }); };
        EXPECT_EQ(run(1), run(8)) << task;
    }
}

}  // namespace
}  // namespace ornavex
