/*
 * Checks that training can search for formulas over raw columns, register the accepted ones as
 * extra binned features and grow trees that split on them. Synthetic rows carry a label that
 * depends on a difference of two columns, which a single raw split cannot express. A fit runs on a
 * pool, and the tests then read the model's binned data, its trees and the debug log taken from
 * standard error. Other cases cover evaluation rows, settings under which no feature may be
 * registered, and equal results at different thread counts.
 */
#include "model/virtual_feature_setup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "helpers/pools.h"
#include "model/fit_driver.h"
#include "tree/predict/raw_routing.h"
#include "tree/predict/routing.h"
#include "tree/virtual_features/registration.h"
#include "fit_fixtures.h"

namespace ornavex {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// n rows of 3 columns whose label is a step in x0 - x1; every 17th row misses x1.
FitInput difference_input(uint64_t n_rows, uint64_t n_rounds) {
    FitInput input;
    input.n_rows = n_rows;
    input.n_cols = 3;
    input.n_rounds = n_rounds;
    for (uint64_t r = 0; r < n_rows; ++r) {
        // Sines and cosines of the row number give spread-out values without a random generator,
        // so each call with the same sizes builds the same data.
        const double a = std::sin(r * 0.37) * 3.0;
        const double b = std::cos(r * 0.91) * 2.0;
        input.x.push_back(a);
        input.x.push_back(r % 17 == 5 ? kNaN : b);
        input.x.push_back(std::sin(r * 1.3));
        // The label uses b even in rows where x1 is stored as NaN, so those rows still follow the
        // step although the model cannot see why.
        input.y.push_back(a - b > 0.5 ? 1.0 : 0.0);
    }
    return input;
}

OrnavexModel searching_model() {
    OrnavexModel model;
    model.jit_ltso_enabled = true;
    model.task = "regression";
    model.max_depth = 3;
    return model;
}

void fit_in_pool(OrnavexModel& model, FitInput input, unsigned threads = 2) {
    fit_test::fit_on_pool(model, std::move(input), threads);
}

// Everything written to file descriptor 2 while `body` runs.
template <class F>
std::string captured_stderr(F body) {
    // Text already buffered must go to the real stream first, or it would turn up in the capture.
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    // The duplicate keeps the real stream open while descriptor 2 points at the temporary file.
    // Redirecting the descriptor and not the stream object also catches output written by the
    // pool's worker threads.
    const int saved = dup(2);
    dup2(fileno(file), 2);
    body();
    // The real stream is put back before the file is read, and the duplicate is closed so that
    // repeated captures do not use up descriptors.
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(file);
    for (int ch = std::fgetc(file); ch != EOF; ch = std::fgetc(file)) text.push_back(static_cast<char>(ch));
    std::fclose(file);
    return text;
}

TEST(VirtualFeatureSetup, RegistersAcceptedFeaturesAfterTheRawColumns) {
    OrnavexModel model = searching_model();
    FitInput input = difference_input(600, 5);
    input.ltso_switches.debug = true;
    // The input is passed by value, so the fit works on a copy and the rows here stay available
    // for the comparisons below.
    const std::string log = captured_stderr([&] { fit_in_pool(model, input); });
    ASSERT_TRUE(model.binned.has_value());
    const BinnedData& b = *model.binned;
    ASSERT_FALSE(b.virtual_defs.empty());
    EXPECT_LE(b.virtual_defs.size(), 3u);
    // Virtual features are numbered straight after the three raw columns: the first has id 3, and
    // with two accepted n_features would be 5. The raw count must not move, since it tells how
    // many values a raw row holds.
    EXPECT_EQ(b.virtual_first_id, 3u);
    EXPECT_EQ(b.n_raw_features, 3u);
    EXPECT_EQ(b.n_features, 3 + b.virtual_defs.size());
    EXPECT_EQ(model.n_features, b.n_features);
    // The per-feature flags must grow with the feature count, or looking one up by a virtual id
    // would run past the end.
    EXPECT_EQ(model.cat_features.size(), b.n_features);
    EXPECT_NE(log.find("[LTSO:accept] op="), std::string::npos) << log;
    EXPECT_NE(log.find("honest_eval=true"), std::string::npos) << log;
    EXPECT_NE(log.find("[LTSO] registered " + std::to_string(b.virtual_defs.size()) +
                       " virtual features (raw 3 -> n_features " + std::to_string(b.n_features) + ")\n"),
              std::string::npos)
        << log;

    // Training codes come from the formula over every row, so rows with a missing input are
    // missing (not the 0 a winsorised search column would give them).
    std::vector<std::vector<double>> columns(3);
    for (uint64_t r = 0; r < input.n_rows; ++r) {
        // Turns the row-wise input into one vector per column, the form in which
        // eval_virtual_column reads its inputs.
        for (uint64_t j = 0; j < 3; ++j) columns[j].push_back(input.x[r * 3 + j]);
    }
    for (std::size_t k = 0; k < b.virtual_defs.size(); ++k) {
        const std::vector<double> values = eval_virtual_column(b.virtual_defs[k], columns);
        const VirtualColumnBins expected = bin_virtual_train_column(values);
        EXPECT_EQ(b.bin_edges[3 + k], expected.edges) << k;
        // Codes are stored feature by feature, n_rows at a time. The first virtual feature
        // therefore covers positions 1800 to 2399 when there are 600 rows.
        const std::vector<uint16_t> codes(b.bin_indices.begin() + (3 + k) * input.n_rows,
                                          b.bin_indices.begin() + (4 + k) * input.n_rows);
        EXPECT_EQ(codes, expected.codes) << k;
        // The missing flag must agree with the computed column: a NaN input can make the formula's
        // result NaN, even though the formula itself has no stored value to check.
        EXPECT_EQ(b.feature_has_missing[3 + k], std::any_of(values.begin(), values.end(), [](double v) {
                      return std::isnan(v);
                  })) << k;
    }

    bool splits_on_virtual = false;
    for (const DecisionTree& tree : model.trees) {
        // Counts a split only when its id lies in the virtual range, so neither raw columns nor
        // ids beyond the feature list can satisfy the check.
        for (uint32_t f : tree.split_features) splits_on_virtual |= f >= 3 && f < b.n_features;
    }
    EXPECT_TRUE(splits_on_virtual);

    // Every training row, missing inputs included, reaches the same leaf from its raw values as
    // from the codes training grew the trees on.
    for (const DecisionTree& tree : model.trees) {
        for (uint64_t r = 0; r < input.n_rows; ++r) {
            // The raw row holds just the three original values, so routing has to work out virtual
            // features from the definitions in b. A mismatch would mean that prediction and
            // training disagree on some row.
            const std::span<const double> row(input.x.data() + r * 3, 3);
            ASSERT_EQ(leaf_index_raw(tree, b, row), leaf_index_binned(tree, b, r)) << "row " << r;
        }
    }
}

TEST(VirtualFeatureSetup, EvaluationRowsGetTheVirtualCodesAndSkipTheHoldout) {
    OrnavexModel model = searching_model();
    FitInput input = difference_input(120, 3);  // too few rows for a holdout of its own
    // This input serves only as a source of rows and labels, so its round count of 0 has no effect
    // on the fit.
    const FitInput eval_source = difference_input(200, 0);
    input.eval = EvalInput{eval_source.x, 200, eval_source.y};
    input.ltso_switches.debug = true;
    const std::string log = captured_stderr([&] { fit_in_pool(model, input); });
    // With so few training rows, the honest check in the log has to come from the supplied
    // evaluation rows.
    EXPECT_NE(log.find("honest_eval=true"), std::string::npos) << log;
    ASSERT_TRUE(model.binned.has_value());
    EXPECT_FALSE(model.binned->virtual_defs.empty());
    // One validation loss per round shows that the evaluation rows could be scored by trees grown
    // with virtual features present.
    EXPECT_EQ(model.val_losses.size(), 3u);
}

TEST(VirtualFeatureSetup, NothingForOtherTasksAllCategoricalRowsOrAZeroCap) {
    struct Case {
        const char* what;
        void (*set)(OrnavexModel&, FitInput&);
    };
    const std::vector<Case> cases = {
        {"poisson", [](OrnavexModel& m, FitInput&) { m.task = "poisson"; }},
        {"all categorical", [](OrnavexModel& m, FitInput&) { m.cat_features = {true, true, true}; }},
        {"cap 0", [](OrnavexModel&, FitInput& in) { in.ltso_switches.numeric_max_accept = 0; }},
        {"search off", [](OrnavexModel& m, FitInput&) { m.jit_ltso_enabled = false; }},
    };
    for (const Case& c : cases) {
        OrnavexModel model = searching_model();
        FitInput input = difference_input(600, 2);
        // Debug output is on in each case, because a missing "registered" line would mean nothing
        // if logging were off.
        input.ltso_switches.debug = true;
        // The change comes last so that it overrides the searching defaults. Apart from it, each
        // case is a setup much like the one that does register features.
        c.set(model, input);
        const std::string log = captured_stderr([&] { fit_in_pool(model, input); });
        ASSERT_TRUE(model.binned.has_value()) << c.what;
        EXPECT_TRUE(model.binned->virtual_defs.empty()) << c.what;
        // With no virtual features the first id must be the marker value and not 3, so that no
        // feature id can be mistaken for a virtual one.
        EXPECT_EQ(model.binned->virtual_first_id, kNoVirtualFeatures) << c.what;
        EXPECT_EQ(log.find("[LTSO] registered"), std::string::npos) << c.what;
    }
}

TEST(VirtualFeatureSetup, SameModelAtOneAndManyThreads) {
    OrnavexModel one = searching_model();
    OrnavexModel many = searching_model();
    fit_in_pool(one, difference_input(600, 4), 1);
    fit_in_pool(many, difference_input(600, 4), 8);
    ASSERT_EQ(one.binned->virtual_defs.size(), many.binned->virtual_defs.size());
    // Codes, edges and leaf values are compared exactly, without a tolerance, so even a change in
    // the order of floating-point sums between thread counts would show.
    EXPECT_EQ(one.binned->bin_indices, many.binned->bin_indices);
    EXPECT_EQ(one.binned->bin_edges, many.binned->bin_edges);
    ASSERT_EQ(one.trees.size(), many.trees.size());
    for (std::size_t t = 0; t < one.trees.size(); ++t) EXPECT_EQ(one.trees[t].values, many.trees[t].values);
}

}  // namespace
}  // namespace ornavex
