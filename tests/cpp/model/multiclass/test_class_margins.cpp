#include "model/multiclass/class_margins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tree/node_ops.h"
#include "tree/predict/routing.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

// Rows 0 .. 4 and 6 fall in leaf 1 (value 5), row 5 in leaf 2 (value 7). Two classes; the tree
// moves class 1, so class 0 stays at its start.
struct ClassLooFixture {
    BinnedData b = binned_rows({TestFeature{{0.5, 2.0, 9.0}}}, {{1}, {1}, {1}, {1}, {1}, {8}, {1}});
    DecisionTree t = two_leaf_tree(1, 5.0, 7.0);
    std::vector<double> g = {1, 2, 3, 4, 5, 6, 7};
    std::vector<double> h = std::vector<double>(7, 1.0);

    std::vector<double> run(const std::vector<uint32_t>& in_bag, LooScaling scaling) {
        std::vector<double> margins(14, 0.25);
        add_class_tree_output_loo(t, b, training_row_leaves(t, b, 7), margins, {2, 1, 0.5}, g, h, in_bag, scaling);
        std::vector<double> column;
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(margins[i * 2], 0.25) << "class 0 of row " << i;
            column.push_back(margins[i * 2 + 1]);
        }
        return column;
    }
};

TEST(ClassMargins, LeaveOneOutMovesOneClassColumn) {
    // Leaf 1 in bag: rows 0 .. 4, G 15, H 5; row i's value is -(15 - g_i) / (5 - 1 + lambda 1).
    const auto loo = [](double g_i, double factor, double ratio) { return 0.25 + 0.5 * (-(15.0 - g_i) / 5.0 * factor * ratio); };
    struct Case {
        const char* what;
        LooScaling scaling;
        double factor;
        double ratio;
    };
    const std::vector<Case> cases = {
        {"plain", {1.0, 1.0, 0.0}, 1.0, 1.0},
        // Ordered boosting's x = 4 with 5 in-bag rows: (5 - 1) / (4 + 5 - 1) = 0.5.
        {"count shrink x = 4", {1.0, 1.0, 4.0}, 1.0, 0.5},
        // Two trees per round: the leave-one-out value is halved, node values are not.
        {"T = 2", {1.0, 0.5, 0.0}, 0.5, 1.0},
    };
    ClassLooFixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<double> got = f.run({0, 1, 2, 3, 4, 5}, c.scaling);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], loo(f.g[i], c.factor, c.ratio)) << "row " << i;
        // Row 5 is the only in-bag row of leaf 2 and row 6 is out of bag: both take the node value.
        EXPECT_EQ(got[5], 0.25 + 0.5 * 7.0);
        EXPECT_EQ(got[6], 0.25 + 0.5 * 5.0);
    }
}

// Following a served tree of the same structure, a row moves by its output at the served step,
// less the class step times its own share of the grown leaf's step (clamped first at the limit):
// leaf 1 holds in-bag rows 0 .. 4 (G 15, H 5, Newton step -15 / 6), row i's leave-one-out value
// is -(15 - g_i) / 5.
TEST(ClassMargins, FollowingTheServedTreeTakesItsOutputLessTheRowsOwnShare) {
    ClassLooFixture f;
    const DecisionTree stored = two_leaf_tree(1, 0.4, -0.2);
    const auto move = [&](double limit) {
        std::vector<double> m(14, 0.25);
        add_class_tree_output_loo(f.t, f.b, training_row_leaves(f.t, f.b, 7), m, {2, 1, 0.5}, f.g, f.h,
                                  std::vector<uint32_t>{0, 1, 2, 3, 4, 5}, {1.0, 1.0, 0.0},
                                  {.stored = &stored, .step = 0.3, .bounds = {.limit = limit}});
        return m;
    };
    const std::vector<double> free = move(0.0);
    for (std::size_t i = 0; i < 5; ++i) {
        const double own = -15.0 / 6.0 + (15.0 - f.g[i]) / 5.0;
        EXPECT_DOUBLE_EQ(free[i * 2 + 1], 0.25 + 0.3 * 0.4 - 0.5 * own) << "row " << i;
        EXPECT_EQ(free[i * 2], 0.25);
    }
    EXPECT_DOUBLE_EQ(free[5 * 2 + 1], 0.25 + 0.3 * -0.2);  // alone in its leaf
    EXPECT_DOUBLE_EQ(free[6 * 2 + 1], 0.25 + 0.3 * 0.4);   // out of bag
    // At a limit of 1 every step of leaf 1 is clamped to -1: no row has a share of its own.
    const std::vector<double> held = move(1.0);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(held[i * 2 + 1], 0.25 + 0.3 * 0.4) << "row " << i;
    // Without a stored tree the rows take their leave-one-out values, kept within the limit.
    std::vector<double> own(14, 0.25);
    add_class_tree_output_loo(f.t, f.b, training_row_leaves(f.t, f.b, 7), own, {2, 1, 0.5}, f.g, f.h,
                              std::vector<uint32_t>{0, 1, 2, 3, 4, 5}, {1.0, 1.0, 0.0}, {.bounds = {.limit = 2.0}});
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(own[i * 2 + 1], 0.25 + 0.5 * std::max(-2.0, -(15.0 - f.g[i]) / 5.0)) << "row " << i;
    }
    EXPECT_DOUBLE_EQ(own[5 * 2 + 1], 0.25 + 0.5 * 2.0);  // 7 alone in its leaf, held at the limit
}

// A leaf with a ramp model moves every row, in bag or not, by its full output, as prediction
// does; a leaf without one keeps the leave-one-out value.
TEST(ClassMargins, LeavesWithLinearTermsGiveTheirFullOutput) {
    ClassLooFixture f;
    f.t.ramp_k = 1;
    f.t.ramp_features = {kNoFeature, 0, kNoFeature};
    f.t.ramp_slopes = {0.0, 3.0, 0.0};
    ASSERT_NE(leaf_output_binned(f.t, f.b, 2), 5.0);
    const std::vector<double> got = f.run({0, 1, 5, 6}, {1.0, 1.0, 0.0});
    for (std::size_t i = 0; i < 7; ++i) {
        if (i == 5) continue;
        EXPECT_EQ(got[i], 0.25 + 0.5 * leaf_output_binned(f.t, f.b, i)) << "row " << i;
    }
    EXPECT_EQ(got[5], 0.25 + 0.5 * 7.0);
}

// With the leaves given, a row takes its listed leaf's full output, linear terms included.
TEST(ClassMargins, GivenLeavesTakeTheFullOutput) {
    ClassLooFixture f;
    f.t.ramp_k = 1;
    f.t.ramp_features = {0, 0, 0};
    f.t.ramp_slopes = {3.0, 3.0, 3.0};
    std::vector<uint32_t> leaves = training_row_leaves(f.t, f.b, 7);
    leaves[0] = 2;  // listed against the walk: the list wins
    std::vector<double> margins(14, 0.25);
    add_class_leaf_output(f.t, f.b, leaves, margins, {2, 1, 0.5});
    EXPECT_EQ(margins[1], 0.25 + 0.5 * output_of_leaf_binned(f.t, 2, f.b, 0));
    for (std::size_t i = 1; i < 7; ++i) {
        EXPECT_EQ(margins[i * 2], 0.25);
        EXPECT_EQ(margins[i * 2 + 1], 0.25 + 0.5 * leaf_output_binned(f.t, f.b, i)) << "row " << i;
    }
}

TEST(ClassMargins, EvaluationRowsTakeTheFullOutput) {
    ClassLooFixture f;
    std::vector<double> margins(14, 1.0);
    add_class_tree_output_bins(f.t, f.b.bin_indices, 7, {}, margins, {2, 0, 2.0});
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(margins[i * 2], 1.0 + 2.0 * (i == 5 ? 7.0 : 5.0));
        EXPECT_EQ(margins[i * 2 + 1], 1.0);
    }
}

}  // namespace
}  // namespace ornavex
