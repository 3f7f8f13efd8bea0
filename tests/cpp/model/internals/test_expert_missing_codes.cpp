// A stored expert drops the term of a missing code, i.e. reads it as code 0; its fit must read
// missing codes the same way, or rows with missing codes get a value the fit never chose.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "model/internals/expert_admission.h"
#include "model/model.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

TEST(ExpertMissingCodes, FitReadsAMissingCodeAsTheStoredFormDoes) {
    // One numeric feature with 16 codes; the root splits it at bin 7 and sends missing values
    // left, so leaf 1 holds codes 0 and 7 and the missing rows. The labels are 0.3 per code, and
    // 0 on missing rows: exactly what code 0 gives, so a fit that reads them as code 0 is exact.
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
        g.push_back(-y.back());
        h.push_back(1.0);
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
    ASSERT_EQ(tree.ramp_features[2], 0u);
    const double slope = tree.ramp_slopes[2];
    ASSERT_GT(slope, 0.0);
    // The expert is 0 at code 0 (and so on missing rows): no intercept.
    EXPECT_NEAR(tree.values[1], 0.0, 1e-9 * slope);
}

}  // namespace
}  // namespace ornavex
