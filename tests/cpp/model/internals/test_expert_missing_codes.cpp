// A stored expert reads a missing code where its fit read it: at code 0 where fit rows of weight
// held it, or rows with missing codes get a value the fit never chose; at the mean code where
// none did, so that a row missing a value training never missed is served the leaf's level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "model/internals/expert_admission.h"
#include "model/model.h"
#include "tree/decision_tree.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

// One numeric feature with 16 codes; the root splits it at bin 7 and sends missing values left,
// so leaf 1 holds codes 0 and 7 (half each) and the missing rows, every third row. The labels
// are 0.3 per code, and 0 on missing rows; the missing rows weigh `missing_hessian`. The
// expert admitted on leaf 1 (rows 0-89 fitted, 90-119 calibrating).
DecisionTree admitted_tree(double missing_hessian) {
    std::vector<double> edges(16);
    std::iota(edges.begin(), edges.end(), 1.0);
    std::vector<std::vector<double>> rows;
    std::vector<double> g, h, margins, y;
    for (std::size_t i = 0; i < 120; ++i) {
        const double code = i % 3 == 0 ? 0.0 : 7.0;
        const bool missing = i % 3 == 2;
        rows.push_back({missing ? std::numeric_limits<double>::quiet_NaN() : code + 1.0});
        y.push_back(missing ? 0.0 : 0.3 * code);
        margins.push_back(0.0);
        h.push_back(missing ? missing_hessian : 1.0);
        g.push_back(-y.back() * h.back());
    }
    const BinnedData binned = tree_test::binned_rows({{edges}}, rows);
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 0, 7, true);
    DecisionTree tree = tree_from_node_arrays(std::move(a));
    tree.values = {0.0, 1.0, 0.0};
    OrnavexModel m = new_model(ModelSettings{});
    m.task = "regression";
    m.expert_leaf_admission = true;
    m.expert_ridge_lambda = 1e-9;
    m.learning_rate = 0.1;
    std::vector<uint32_t> fit_rows(90), calibration_rows(30);
    std::iota(fit_rows.begin(), fit_rows.end(), 0u);
    std::iota(calibration_rows.begin(), calibration_rows.end(), 90u);
    admit_expert_leaves(m, tree, binned, g, h, margins, y, fit_rows, calibration_rows);
    return tree;
}

TEST(ExpertMissingCodes, FitReadsAMissingCodeAsTheStoredFormDoes) {
    // Labels of 0 on missing rows are exactly what code 0 gives, so a fit that reads them as
    // code 0 is exact.
    const DecisionTree tree = admitted_tree(1.0);
    ASSERT_EQ(tree.ramp_features[2], 0u);
    const double slope = tree.ramp_slopes[2];
    ASSERT_GT(slope, 0.0);
    // The expert is 0 at code 0 (and so on missing rows): no intercept.
    EXPECT_NEAR(tree.values[1], 0.0, 1e-9 * slope);
    // Codes of 0 alone read as no list: the tree keeps the older layout.
    EXPECT_TRUE(tree.ramp_missing_codes.empty());
}

TEST(ExpertMissingCodes, AMissingCodeNoFitRowOfWeightHeldReadsAtTheMeanCode) {
    const DecisionTree tree = admitted_tree(0.0);
    ASSERT_EQ(tree.ramp_features[2], 0u);
    ASSERT_EQ(tree.ramp_missing_codes.size(), tree.ramp_features.size());
    EXPECT_EQ(tree.ramp_missing_codes[2], 3.5);
    EXPECT_EQ(tree.ramp_missing_codes[3], 0.0);
    // The leaf's weighted rows hold codes 0 and 7 alike: a missing code reads midway.
    const auto served = [&](uint16_t code) {
        const std::vector<uint16_t> bins{code};
        return leaf_linear_terms(tree, 1, bins, 1, 0);
    };
    EXPECT_GT(served(7), served(0));
    EXPECT_NEAR(served(kMissingBin), 0.5 * (served(0) + served(7)), 1e-12 * served(7));
}

}  // namespace
}  // namespace ornavex
