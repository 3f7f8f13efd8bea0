#include "model/internals/expert_admission.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "model/model.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ExpertStepSize, NewtonStepAlongTheDirectionClampedToItsRange) {
    const std::vector<double> g{-1.0, -2.0}, h{1.0, 1.0}, z{1.0, 1.0};
    EXPECT_DOUBLE_EQ(expert_step_size(g, h, z, 5.0, 1.0), 3.0 / (2.0 + 1e-6));
    EXPECT_EQ(expert_step_size(g, h, z, 1.0, 1.0), 1.0);
    const std::vector<double> uphill{1.0, 2.0};
    EXPECT_EQ(expert_step_size(uphill, h, z, 1.0, 1.0), 0.0);
    EXPECT_EQ(expert_step_size({}, {}, {}, 1.0, 1.0), 0.0);
    EXPECT_LT(expert_step_size(g, h, z, -1.0, 1.0), 0.0);  // a negative bound never admits (step must be > 1e-9)
    // Gradients and directions in units twice as large, with the unit four times as large: the same step.
    const std::vector<double> g2{-2.0, -4.0}, z2{2.0, 2.0};
    EXPECT_EQ(expert_step_size(g2, h, z2, 5.0, 4.0), expert_step_size(g, h, z, 5.0, 1.0));
}

TEST(TrimmedTotal, PlainSumBelowTwentyThenTenPercentOffEachEnd) {
    std::vector<double> v(19);
    std::iota(v.begin(), v.end(), 1.0);
    v[0] = 1000.0;
    EXPECT_EQ(trimmed_total(v), 1000.0 + 190.0 - 1.0);
    v.push_back(-500.0);  // 20 values: the two largest and the two smallest drop out
    std::vector<double> kept{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    EXPECT_DOUBLE_EQ(trimmed_total(v), 20.0 * (std::accumulate(kept.begin(), kept.end(), 0.0) / 16.0));
    EXPECT_EQ(trimmed_total({}), 0.0);
}

TEST(SortScoresDescThenId, HigherScoreFirstTiesAndNaNByFeature) {
    std::vector<ExpertCandidate> c{{1.0, 9}, {nan, 2}, {3.0, 5}, {3.0, 1}};
    sort_scores_desc_then_id(c);
    std::vector<uint64_t> order;
    for (const ExpertCandidate& x : c) order.push_back(x.feature);
    // The NaN score compares with neither neighbour, so the feature orders it against both.
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 5, 9}));
}

TEST(ExpertGainsAdmit, WinShareAndMarginBounds) {
    // 20 gains, 11 of them positive: a share of exactly 0.55 passes.
    std::vector<double> eleven(20, -0.01);
    for (int i = 0; i < 11; ++i) eleven[i] = 1.0;
    EXPECT_TRUE(expert_gains_admit(eleven, 0.0, 0.0));
    std::vector<double> ten = eleven;
    ten[10] = -0.01;
    EXPECT_FALSE(expert_gains_admit(ten, 0.0, 0.0));
    // Equal gains (sd 0) summing to exactly 1: a margin of 1 fails, just below passes.
    const std::vector<double> quarters(4, 0.25);
    EXPECT_FALSE(expert_gains_admit(quarters, 0.5, 1.0));
    EXPECT_TRUE(expert_gains_admit(quarters, 0.5, 0.999));
    // The noise term: sd 0.5 over 4 rows with multiplier 1 adds 1.
    const std::vector<double> spread{1.0, 1.0, 2.0, 2.0};
    EXPECT_TRUE(expert_gains_admit(spread, 1.0, 4.99));
    EXPECT_FALSE(expert_gains_admit(spread, 1.0, 5.0));
    EXPECT_FALSE(expert_gains_admit({}, 0.0, -1.0));
    EXPECT_FALSE(expert_gains_admit(std::vector<double>{nan, 1.0}, 0.0, -1.0));
}

// One numeric feature with 16 codes; the root splits it at bin 7, so leaf 1 holds codes 0..7.
// Rows alternate codes 0 and 7; labels rise with the code, so a slope beats the constant.
struct ExpertFixture {
    BinnedData binned;
    DecisionTree tree;
    std::vector<double> g, h, margins, y;
};

ExpertFixture expert_fixture(std::size_t n) {
    ExpertFixture f;
    std::vector<double> edges(16);
    std::iota(edges.begin(), edges.end(), 1.0);
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < n; ++i) {
        const double code = i % 2 == 0 ? 0.0 : 7.0;
        rows.push_back({code + 1.0});
        f.y.push_back(0.3 * code);
        f.margins.push_back(0.0);
        f.g.push_back(f.margins.back() - f.y.back());
        f.h.push_back(1.0);
    }
    f.binned = tree_test::binned_rows({{edges}}, rows);
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 0, 7, true);
    f.tree = tree_from_node_arrays(std::move(a));
    f.tree.values = {0.0, 1.05, 0.0};
    return f;
}

OrnavexModel expert_model() {
    OrnavexModel m = new_model(ModelSettings{});
    m.task = "regression";
    m.expert_leaf_admission = true;
    m.learning_rate = 0.1;
    return m;
}

std::vector<uint32_t> row_range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> rows(count);
    std::iota(rows.begin(), rows.end(), first);
    return rows;
}

TEST(AdmitExpertLeaves, LeafNeedsEnoughFitAndCalibrationRows) {
    struct Case {
        uint32_t fit;
        uint32_t calibration;
        bool admitted;
    };
    for (const Case c : {Case{64, 12, true}, Case{63, 12, false}, Case{64, 11, false}}) {
        SCOPED_TRACE(testing::Message() << c.fit << " fit rows, " << c.calibration << " calibration rows");
        ExpertFixture f = expert_fixture(100);
        // Earlier ramp terms: kept when nothing is admitted, replaced otherwise.
        f.tree.ramp_k = 1;
        f.tree.ramp_features = {0, 0, 0};
        f.tree.ramp_slopes = {0.5, 0.5, 0.5};
        const DecisionTree before = f.tree;
        admit_expert_leaves(expert_model(), f.tree, f.binned, f.g, f.h, f.margins, f.y, row_range(0, c.fit),
                            row_range(c.fit, c.calibration));
        if (!c.admitted) {
            EXPECT_EQ(f.tree.values, before.values);
            EXPECT_EQ(f.tree.ramp_k, 1u);
            EXPECT_EQ(f.tree.ramp_slopes, before.ramp_slopes);
            continue;
        }
        // m = 1 with K = 2: the second slot stays empty, and every node has two slots.
        EXPECT_EQ(f.tree.ramp_k, 2u);
        EXPECT_EQ(f.tree.ramp_features, (std::vector<uint32_t>{kNoFeature, kNoFeature, 0, kNoFeature, kNoFeature,
                                                               kNoFeature}));
        EXPECT_GT(f.tree.ramp_slopes[2], 0.0);
        EXPECT_EQ(f.tree.ramp_slopes[3], 0.0);
        EXPECT_EQ(f.tree.ramp_slopes[0], 0.0);
        EXPECT_NE(f.tree.values[1], before.values[1]);
        EXPECT_EQ(f.tree.values[2], before.values[2]);
        // The stored expert follows the labels' slope per code, up to its step size.
        const double at0 = f.tree.values[1];
        const double at7 = f.tree.values[1] + 7.0 * f.tree.ramp_slopes[2];
        EXPECT_GT(at7 - at0, 0.0);
    }
}

TEST(AdmitExpertLeaves, CategoricalOrConstantAncestorsGiveNoExpert) {
    ExpertFixture f = expert_fixture(100);
    const DecisionTree before = f.tree;
    f.binned.is_categorical = {true};
    OrnavexModel m = expert_model();
    admit_expert_leaves(m, f.tree, f.binned, f.g, f.h, f.margins, f.y, row_range(0, 64), row_range(64, 12));
    EXPECT_EQ(f.tree.ramp_slopes, before.ramp_slopes);
    // Only code 0 on the fit rows: the feature's sd is 0.
    ExpertFixture constant = expert_fixture(200);
    std::vector<uint32_t> even;
    for (uint32_t r = 0; r < 128; r += 2) even.push_back(r);
    admit_expert_leaves(m, constant.tree, constant.binned, constant.g, constant.h, constant.margins, constant.y,
                        even, row_range(150, 12));
    EXPECT_EQ(constant.tree.ramp_slopes, before.ramp_slopes);
    EXPECT_EQ(constant.tree.values, before.values);
}

TEST(ExpertShadowGain, AtMostEightTrialsAndNoneWithoutSettingOrRows) {
    const ExpertFixture f = expert_fixture(100);
    const ExpertRows rows{f.binned, f.g, f.h, f.margins, f.y};
    const std::vector<uint32_t> fit = row_range(0, 64);
    const std::vector<uint32_t> calibration = row_range(64, 30);
    const std::vector<ExpertCandidate> features{{1.0, 0, 3.5, 3.5}};
    const ShadowLeaf leaf{1, fit, calibration, features, 1.05, 1.0};
    auto gain = [&](uint64_t trials, const ShadowLeaf& l) {
        OrnavexModel m = expert_model();
        m.expert_shadow_trials = trials;
        m.seed = 11;
        return expert_shadow_gain(m, rows, l);
    };
    EXPECT_EQ(gain(0, leaf), 0.0);
    EXPECT_EQ(gain(20, leaf), gain(8, leaf));
    EXPECT_GE(gain(8, leaf), gain(3, leaf));
    EXPECT_GT(gain(8, leaf), 0.0);
    const std::vector<uint32_t> one{64};
    EXPECT_EQ(gain(8, ShadowLeaf{1, fit, one, features, 1.05, 1.0}), 0.0);
}

}  // namespace
}  // namespace ornavex
