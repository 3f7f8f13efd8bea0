#include "model/internals/leaf_refit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "model/model.h"
#include "tree/decision_tree.h"
#include "tree/node_ops.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using tree_test::binned_rows;
using tree_test::split_numeric;

// Twenty rows of one feature (edges 1 .. 4): codes 0, 1, 2, 3 repeating, so 5 rows per code.
BinnedData twenty_rows() {
    std::vector<std::vector<double>> rows;
    for (int r = 0; r < 20; ++r) rows.push_back({static_cast<double>(r % 4 + 1)});
    return binned_rows({{{1.0, 2.0, 3.0, 4.0}}}, rows);
}

// Root split at bin 0 (left: code 0), right child split at bin 2 (codes 1, 2 left; 3 right):
// leaves 1, 3 and 4.
DecisionTree three_leaves() {
    NodeArrays a = node_arrays_with_capacity(5);
    push_leaf_node(a);
    split_numeric(a, 0, 0, 0, true);
    split_numeric(a, 2, 0, 2, true);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.values = {0.5, 1.0, -0.5, 2.0, -2.0};
    t.node_h_sum = {9.0, 1.0, 8.0, 2.0, 6.0};
    t.node_count = {9, 1, 8, 2, 6};
    return t;
}

TEST(LeafRefit, RefitSumsTheListedRowsPerLeaf) {
    const BinnedData b = twenty_rows();
    std::vector<double> g(20), h(20);
    for (int r = 0; r < 20; ++r) {
        g[r] = 0.5 * r - 3.0;
        h[r] = 0.25 + 0.05 * r;
    }
    // Rows 0 and 4 reach leaf 1 (code 0); rows 1, 2, 5, 6 leaf 3; none leaf 4.
    const std::vector<uint32_t> rows{0, 1, 2, 4, 5, 6};
    auto sums = [&](std::initializer_list<int> rs) {
        double G = 0, H = 0;
        for (int r : rs) {
            G += g[r];
            H += h[r];
        }
        return std::pair{G, H};
    };
    const auto [g1, h1] = sums({0, 4});
    const auto [g3, h3] = sums({1, 2, 5, 6});
    struct Case {
        const char* what;
        double l1;
        double blend;
        double leaf1;
        double leaf3;
    };
    // Ridges scale by max(10 / n, 1): 5 lambda for 2 rows, 2.5 lambda for 4 rows (lambda 2).
    auto soft = [](double x, double t) { return x > t ? x - t : (x < -t ? x + t : 0.0); };
    const std::vector<Case> cases = {
        {"plain", 0.0, 0.0, -g1 / (h1 + 10.0), -g3 / (h3 + 5.0)},
        {"l1", 0.6, 0.0, -soft(g1, 0.6) / (h1 + 10.0), -soft(g3, 0.6) / (h3 + 5.0)},
        {"blend", 0.0, 2.0, 0.5 * (-g1 / (h1 + 10.0)) + 0.5 * 1.0, 4.0 / 6.0 * (-g3 / (h3 + 5.0)) + 2.0 / 6.0 * 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecisionTree t = three_leaves();
        refit_leaf_values(t, b, g, h, 2.0, c.blend, c.l1, rows);
        EXPECT_DOUBLE_EQ(t.values[1], c.leaf1);
        EXPECT_DOUBLE_EQ(t.values[3], c.leaf3);
        EXPECT_EQ(t.values[4], -2.0);  // no rows: unchanged, with its statistics
        EXPECT_EQ(t.values[0], 0.5);
        EXPECT_EQ(t.values[2], -0.5);
        EXPECT_EQ(t.node_h_sum, std::vector<double>({9.0, h1, 8.0, h3, 6.0}));
        EXPECT_EQ(t.node_count, std::vector<uint32_t>({9, 2, 8, 4, 6}));
    }

    // A leaf whose hessian sum is not positive keeps everything.
    DecisionTree t = three_leaves();
    std::vector<double> h0(20, 0.0);
    refit_leaf_values(t, b, g, h0, 1.0, 0.0, 0.0, rows);
    EXPECT_EQ(t.values, three_leaves().values);
    EXPECT_EQ(t.node_count, three_leaves().node_count);

    const std::vector<double> short_g(3, 0.0);
    EXPECT_THROW(refit_leaf_values(t, b, short_g, short_g, 1.0, 0.0, 0.0, rows), InternalFailure);
}

// A leaf tree with every kind of output: lookup, ramp slots (2 per node), pair and quadratic
// slots (1 per node).
DecisionTree with_all_outputs() {
    DecisionTree t = three_leaves();
    t.ramp_k = 2;
    t.ramp_slopes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    t.leaf_pair_slopes = {1, 1, 1, 1, 1};
    t.quad_n_interactions = 1;
    t.quad_slopes = {1, 1, 1, 1};  // shorter than the nodes: the last node has no slot
    t.cat_lookups[3] = CatLookup{.feature = 0, .bin_values = {4.0, 8.0}, .default_value = 2.0};
    return t;
}

TEST(LeafRefit, ScaleAndCountShrinkReachEveryOutput) {
    DecisionTree scaled = with_all_outputs();
    scale_tree_outputs(scaled, 0.5);
    EXPECT_EQ(scaled.values, std::vector<double>({0.25, 0.5, -0.25, 1.0, -1.0}));
    EXPECT_EQ(scaled.ramp_slopes, std::vector<double>(10, 0.5));
    EXPECT_EQ(scaled.quad_slopes, std::vector<double>(4, 0.5));
    EXPECT_EQ(scaled.cat_lookups[3]->bin_values, std::vector<double>({2.0, 4.0}));
    EXPECT_EQ(scaled.cat_lookups[3]->default_value, 1.0);

    // x = 2: leaf 1 (1 row) by 1/3, leaf 3 (2 rows) by 1/2, leaf 4 (6 rows) by 3/4; internal
    // nodes untouched.
    DecisionTree t = with_all_outputs();
    shrink_leaves_by_count(t, 2.0);
    EXPECT_DOUBLE_EQ(t.values[1], 1.0 / 3.0);
    EXPECT_EQ(t.values[3], 1.0);
    EXPECT_EQ(t.values[4], -1.5);
    EXPECT_EQ(t.values[0], 0.5);
    EXPECT_EQ(t.cat_lookups[3]->bin_values, std::vector<double>({2.0, 4.0}));
    EXPECT_EQ(t.cat_lookups[3]->default_value, 1.0);
    EXPECT_EQ(t.ramp_slopes, std::vector<double>({1, 1, 1.0 / 3.0, 1.0 / 3.0, 1, 1, 0.5, 0.5, 0.75, 0.75}));
    EXPECT_EQ(t.leaf_pair_slopes, std::vector<double>({1, 1.0 / 3.0, 1, 0.5, 0.75}));
    EXPECT_EQ(t.quad_slopes, std::vector<double>({1, 1.0 / 3.0, 1, 0.5}));

    // No effect for x <= 0, for leaves without rows, and where n / (n + x) >= 0.999999.
    for (double x : {0.0, -1.0}) {
        DecisionTree same = with_all_outputs();
        shrink_leaves_by_count(same, x);
        EXPECT_EQ(same.values, with_all_outputs().values);
    }
    DecisionTree big = with_all_outputs();
    big.node_count = {0, 0, 0, 2999997, 0};
    shrink_leaves_by_count(big, 3.0);
    EXPECT_EQ(big.values, with_all_outputs().values);
    big.node_count[3] = 2999996;
    shrink_leaves_by_count(big, 3.0);
    EXPECT_LT(big.values[3], 2.0);
}

TEST(LeafRefit, ExpertLeavesNeedAPlainSingleTreeFit) {
    const std::vector<ByteBool> mixed{true, false}, all_cat{true, true};
    auto admitted = [] {
        OrnavexModel m = new_model(ModelSettings{});
        m.expert_leaf_admission = true;
        m.task = "binary";
        return m;
    };
    EXPECT_TRUE(expert_leaves_enabled(admitted(), mixed));
    EXPECT_FALSE(expert_leaves_enabled(admitted(), all_cat));
    const std::vector<std::pair<const char*, void (*)(OrnavexModel&)>> blockers = {
        {"off", [](OrnavexModel& m) { m.expert_leaf_admission = false; }},
        {"poisson", [](OrnavexModel& m) { m.task = "poisson"; }},
        {"honest", [](OrnavexModel& m) { m.honest = true; }},
        {"leaf_linear", [](OrnavexModel& m) { m.leaf_linear = true; }},
        {"leaf_correction", [](OrnavexModel& m) { m.leaf_correction = 1; }},
        {"lookups", [](OrnavexModel& m) { m.cat_lookup_smooth = 0.5; }},
        {"two trees", [](OrnavexModel& m) { m.n_trees_per_round = 2; }},
    };
    for (const auto& [what, block] : blockers) {
        OrnavexModel m = admitted();
        block(m);
        EXPECT_FALSE(expert_leaves_enabled(m, mixed)) << what;
    }
}

// Below their gates these steps leave the tree alone; past them they stop loudly.
TEST(LeafRefit, GatedStepsActOnlyPastTheirGates) {
    const BinnedData b = twenty_rows();
    OrnavexModel m = new_model(ModelSettings{});
    const std::vector<double> g(20, 1.0);
    DecisionTree t = three_leaves();
    cap_newton_decrement(t, 1.0, 0.0);
    smooth_sibling_leaves(t, 0.0);
    shrink_leaves_by_snr(t, b, g, {}, 0.0);
    shrink_new_tree_eb(m, t);
    scale_by_sign_agreement(m, t, b, g, 20);
    audit_cat_lookups(m, t, nullptr, {}, 0.3);
    m.sign_confidence_gamma = 1.0;  // "regression": still no effect
    scale_by_sign_agreement(m, t, b, g, 20);
    EXPECT_EQ(t.values, three_leaves().values);

    DecisionTree empty;
    cap_newton_decrement(empty, 1.0, 2.0);
    smooth_sibling_leaves(empty, 0.3);
    EXPECT_THROW(cap_newton_decrement(t, 1.0, 2.0), InternalFailure);
    EXPECT_THROW(smooth_sibling_leaves(t, 0.3), InternalFailure);
    m.task = "binary";
    EXPECT_THROW(scale_by_sign_agreement(m, t, b, g, 20), InternalFailure);
}

}  // namespace
}  // namespace ornavex
