// The steps of a fit that can run for seconds on large inputs ask the host whether to stop before
// their first batch of work, so that Ctrl-C never waits for one of them to end.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "model/derived/fold_evidence.h"
#include "model/internals/softmax.h"
#include "model/multiclass/class_step.h"
#include "model/multiclass/class_tree_rounds.h"
#include "model/refine/ensemble_margins.h"
#include "model/refine/leaf_splits.h"
#include "model/refine/refine_leaves.h"
#include "model/training/periodic_refit.h"
#include "model/vertical_prior_fit.h"
#include "refit_fixtures.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"
#include "tree/binning/supervised_bins.h"
#include "tree/refit/leaf_experts.h"

namespace ornavex {
namespace {

bool always_stop() { return true; }

// Above the parallel row threshold: a categorical column of four levels that carries the label
// and a numeric one.
constexpr uint64_t kRows = 6000;

struct Inputs {
    std::vector<double> x;  // kRows x 2, row-major
    std::vector<double> y;
    BinnedData binned;
    std::vector<double> start;
    OrnavexModel trees;
    OrnavexModel evidence;
};

Inputs inputs() {
    Inputs in;
    std::vector<std::vector<double>> coded;
    for (uint64_t r = 0; r < kRows; ++r) {
        in.x.insert(in.x.end(), {static_cast<double>(r % 4), static_cast<double>(r % 7)});
        in.y.push_back(r % 4 < 2 ? 1.0 : 0.0);
        coded.push_back({static_cast<double>(r % 4 + 1)});
    }
    in.binned = tree_test::binned_rows({{{1.0, 2.0, 3.0, 4.0}}}, coded);
    in.start.assign(kRows, 0.0);
    in.trees.task = "binary";
    in.trees.trees = {refit_test::three_leaves(), refit_test::three_leaves()};
    in.evidence.task = "binary";
    in.evidence.cat_fold_evidence = true;
    in.evidence.cat_features = {true, false};
    TrainingPool(2).run([&] { fit_cat_fold_evidence(in.evidence, {in.x, kRows, 2}, in.y); });
    return in;
}

TEST(InterruptPoints, EveryLongStepOfAFitAsksTheHostBeforeItsFirstBatch) {
    const Inputs in = inputs();
    ASSERT_FALSE(in.evidence.cfe_tuples.empty());
    const RawRows raw{in.x, kRows, 2};
    OrnavexModel prior;
    prior.task = "binary";
    prior.vertical_init = true;
    BinnedData extended = in.binned;
    std::vector<uint16_t> codes;
    const std::vector<std::vector<double>> column{in.y};
    const std::vector<std::pair<std::string, std::function<void()>>> steps{
        {"ensemble margins", [&] { ensemble_margins(in.trees, in.binned, in.start); }},
        {"leaf cache", [&] { cache_leaf_ids(in.trees.trees, in.binned, kRefineLeafCacheBytes); }},
        {"fold evidence tables", [&] { apply_cfe_tables(in.evidence, raw); }},
        {"vertical prior", [&] { fit_vertical_prior(prior, {in.x, in.y, kRows, 2, 1}, std::nullopt); }},
        {"derived column binning", [&] { append_numeric_columns(extended, column, 16); }},
        {"evaluation column coding", [&] { append_binned_numeric_columns(codes, kRows, column, {{0.5}}); }},
    };
    for (const auto& [name, step] : steps) {
        const ScopedInterruptCheck stop(always_stop);
        EXPECT_THROW(TrainingPool(2).run(step), Interrupted) << name;
    }
}

// Three classes by r % 3, at uniform probabilities, for the multiclass steps.
MulticlassFit class_fit(BinnedData& binned, std::size_t n_classes) {
    MulticlassFit fit{.binned = binned, .n_rows = kRows, .n_classes = n_classes, .n_features = binned.n_features,
                      .rng = Rng(1)};
    for (uint64_t r = 0; r < kRows; ++r) fit.labels.push_back(static_cast<uint32_t>(r % n_classes));
    fit.margins.assign(kRows * n_classes, 0.0);
    fit.probabilities.assign(kRows * n_classes, 1.0 / static_cast<double>(n_classes));
    fit.gradients.assign(kRows, 0.0);
    fit.hessians.assign(kRows, 0.0);
    for (uint64_t r = 0; r < kRows; ++r) fit.sample_pool.push_back(static_cast<uint32_t>(r));
    return fit;
}

// Steps whose every unit (a tree, a class, a block of columns) is short but whose count grows
// with the rows, the columns, the classes or the trees: each asks before its first unit.
TEST(InterruptPoints, LoopsWithinASetUpStepOrARoundAskTheHost) {
    Inputs in = inputs();
    const std::vector<double> x = in.x;
    std::vector<double> margins(kRows, 0.0), g(kRows), h(kRows);
    std::vector<uint32_t> all_rows;
    for (uint64_t r = 0; r < kRows; ++r) all_rows.push_back(static_cast<uint32_t>(r));
    OrnavexModel classes;
    classes.task = "multiclass";
    classes.trees = {refit_test::three_leaves(), refit_test::three_leaves(), refit_test::three_leaves()};
    MulticlassFit fit = class_fit(in.binned, 3);
    std::vector<double> class_margins(kRows * 3, 0.0);
    // Fine codes 0 .. 99 of one numeric column, for the merge down to 4 bins.
    std::vector<double> fine(kRows);
    for (uint64_t r = 0; r < kRows; ++r) fine[r] = static_cast<double>(r % 100);
    BinnedData supervised = build_binned_data(fine, kRows, 1, 100, {}, 0);
    const SupervisedTarget target{in.y, 1, 1.0, 0.25};
    const std::vector<std::pair<std::string, std::function<void()>>> steps{
        {"training binning", [&] { build_binned_data(x, kRows, 2, 16, {true, false}, 0); }},
        {"supervised bins", [&] { supervise_numeric_bins(supervised, 4, target); }},
        {"periodic refit", [&] {
             refit_ensemble_leaves(in.trees, in.binned, in.y, std::nullopt, 0.0, all_rows, margins, g, h);
         }},
        {"multiclass periodic refit", [&] { refit_class_ensemble_leaves(classes, fit, class_margins); }},
        {"class trees of a round", [&] { run_class_tree_round(classes, fit, 0, 1); }},
    };
    for (const auto& [name, step] : steps) {
        const ScopedInterruptCheck stop(always_stop);
        EXPECT_THROW(TrainingPool(2).run(step), Interrupted) << name;
    }
    EXPECT_EQ(classes.trees.size(), 3u) << "no class tree was added before the host was asked";
}

// A class tree's step is tried at 1, 1/2, 1/4, ... (after a line search under constraints on a
// row sample), each try a pass over every row: each try asks first, and a stopped step leaves the
// served log-sums as they were.
TEST(InterruptPoints, EveryTryOfAClassTreeStepAsksTheHost) {
    Inputs in = inputs();
    for (const bool line_search : {false, true}) {
        OrnavexModel classes;
        classes.task = "multiclass";
        if (line_search) classes.subsample_rate = 0.5;
        MulticlassFit fit = class_fit(in.binned, 3);
        if (line_search) fit.monotone = {1, 0};
        refresh_served_log_sums(classes, fit);
        const std::vector<double> log_sums = fit.served_log_sums;
        std::vector<uint32_t> leaves;
        for (uint64_t r = 0; r < kRows; ++r) leaves.push_back(std::array<uint32_t, 3>{1, 3, 4}[r % 3]);
        const DecisionTree tree = refit_test::three_leaves();
        const ScopedInterruptCheck stop(always_stop);
        EXPECT_THROW(TrainingPool(2).run([&] { class_tree_share(classes, fit, tree, leaves, 0, 1.0); }), Interrupted)
            << line_search;
        EXPECT_EQ(fit.served_log_sums, log_sums);
    }
}

// Steps within one tree or one round's set-up that read every row, some of them many times: the
// tables of an oblivious or vector-leaf tree's leaves, a deep tree's leaf-split search and a
// multiclass fit's probabilities. Each asks before its first batch.
TEST(InterruptPoints, StepsWithinATreeOrARoundStartAskTheHost) {
    const Inputs in = inputs();
    std::vector<std::vector<double>> coded;
    for (uint64_t r = 0; r < kRows; ++r) coded.push_back({static_cast<double>(r % 4 + 1)});
    const BinnedData categorical = tree_test::binned_rows({{{1.0, 2.0, 3.0, 4.0}, true}}, coded);
    std::vector<double> g(kRows), h(kRows, 0.25);
    for (uint64_t r = 0; r < kRows; ++r) g[r] = in.y[r] - 0.5;
    std::vector<std::vector<uint32_t>> one_leaf(1);
    for (uint64_t r = 0; r < kRows; ++r) one_leaf[0].push_back(static_cast<uint32_t>(r));
    DecisionTree tree = refit_test::three_leaves();
    std::vector<double> class_margins(kRows * 3, 0.0), probabilities(kRows * 3);
    const std::vector<std::pair<std::string, std::function<void()>>> steps{
        {"oblivious lookup tables", [&] {
             fit_oblivious_lookup_leaves(tree, categorical, g, h, 1.0, 0.0, 1.0, 2.0, one_leaf[0]);
         }},
        {"leaf splits", [&] {
             DecisionTree leaf = refit_test::single_leaf(0.0);
             add_leaf_splits(leaf, in.binned, g, h, {}, 1.0, 0.0, 10.0, 1.0, one_leaf);
         }},
        {"class probabilities", [&] { softmax_rows(class_margins, probabilities, kRows, 3); }},
    };
    for (const auto& [name, step] : steps) {
        const ScopedInterruptCheck stop(always_stop);
        EXPECT_THROW(TrainingPool(2).run(step), Interrupted) << name;
    }
    EXPECT_FALSE(tree.cat_lookups[3].has_value()) << "no leaf took a table before the host was asked";
}

}  // namespace
}  // namespace ornavex
