#include "model/internals/leaf_refit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/model.h"
#include "refit_fixtures.h"

namespace ornavex {
namespace {

using namespace refit_test;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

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
        {"lookups", [](OrnavexModel& m) {
             m.cat_lookup_smooth = 0.5;
             m.cat_features = {true, false};
         }},
        {"two trees", [](OrnavexModel& m) { m.n_trees_per_round = 2; }},
        // The bounds would drop the admitted slopes.
        {"monotone", [](OrnavexModel& m) { m.monotone_constraints = {0, 1}; }},
    };
    for (const auto& [what, block] : blockers) {
        OrnavexModel m = admitted();
        block(m);
        EXPECT_FALSE(expert_leaves_enabled(m, mixed)) << what;
    }
    // Without a categorical column no leaf holds a lookup table.
    OrnavexModel m = admitted();
    m.cat_lookup_smooth = 0.5;
    EXPECT_TRUE(expert_leaves_enabled(m, mixed));
}

TEST(LeafRefit, RobustRefitWhenAnyRobustSettingIsSet) {
    const std::vector<std::pair<const char*, void (*)(OrnavexModel&)>> setters = {
        {"trim", [](OrnavexModel& m) { m.leaf_trim_pct = 0.1; }},
        {"median", [](OrnavexModel& m) { m.leaf_median = true; }},
        {"blend", [](OrnavexModel& m) { m.leaf_median_blend = 0.2; }},
        {"clip", [](OrnavexModel& m) { m.leaf_mad_clip = 1.0; }},
        {"negative kappa", [](OrnavexModel& m) { m.leaf_adaptive_blend_kappa = -1.0; }},
        {"NaN trim", [](OrnavexModel& m) { m.leaf_trim_pct = nan; }},
        {"NaN blend", [](OrnavexModel& m) { m.leaf_median_blend = nan; }},
        {"NaN clip", [](OrnavexModel& m) { m.leaf_mad_clip = nan; }},
        {"NaN kappa", [](OrnavexModel& m) { m.leaf_adaptive_blend_kappa = nan; }},
    };
    EXPECT_FALSE(robust_leaf_refit_requested(new_model(ModelSettings{})));
    for (const auto& [what, set] : setters) {
        OrnavexModel m = new_model(ModelSettings{});
        set(m);
        EXPECT_TRUE(robust_leaf_refit_requested(m)) << what;
        // Only squared error has residuals for targets; the other losses refit plainly.
        for (const char* task : {"binary", "poisson", "rank", "multiclass"}) {
            m.task = task;
            EXPECT_FALSE(robust_leaf_refit_requested(m)) << what << " " << task;
            const RobustLeafSettings off = robust_leaf_settings(m);
            EXPECT_TRUE(off.trim_pct == 0.0 && off.median_blend == 0.0 && off.mad_clip == 0.0 && off.kappa == 0.0 &&
                        !off.median)
                << what << " " << task;
        }
    }
}

// A model holding one stored tree per earlier value, and the record of those values.
struct EbCase {
    OrnavexModel model;
    EbRecord record;
};

EbCase eb_case(const std::vector<double>& earlier_values) {
    EbCase c{new_model(ModelSettings{}), {}};
    c.model.leaf_eb = true;
    c.model.leaf_eb_min_trees = 5;
    for (double v : earlier_values) c.model.trees.push_back(single_leaf(v));
    record_eb_values(c.record, earlier_values, 1.0);
    return c;
}

TEST(LeafRefit, EmpiricalBayesScalesByTheRecordedSpread) {
    struct Case {
        const char* what;
        EbCase in;
        double factor;
    };
    EbCase off = eb_case({0, 1, 2, 3, 4});
    off.model.leaf_eb = false;
    EbCase wide = eb_case({0, 1, 2, 3, 4});
    wide.model.leaf_eb_scale = 2e10;
    // Values 0 .. 4: variance 2, so t = 2 and the factor 2 / (2 + the new tree's noise).
    const double noise = eb_leaf_noise(with_all_outputs(), {});
    const std::vector<Case> cases = {
        {"spread", eb_case({0, 1, 2, 3, 4}), 2.0 / (2.0 + noise)},
        {"non-finite values skipped", eb_case({0, 1, 2, 3, 4, nan, std::numeric_limits<double>::infinity()}),
         2.0 / (2.0 + noise)},
        {"all equal", eb_case({0.7, 0.7, 0.7, 0.7, 0.7}), 0.1},
        {"fewer than 4 finite values", eb_case({1, 2, 3, nan, nan}), 1.0},
        {"fewer trees than the minimum", eb_case({0, 1, 2, 3}), 1.0},
        {"factor within 1e-9 of 1", wide, 1.0},
        {"off", off, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(eb_shrink_factor(c.in.model, with_all_outputs(), c.in.record, {}), c.factor) << c.what;
    }
}

// The record is what the shrink reads, not the stored values: trees clamped to one value after
// their shrink still count with the spread they had.
TEST(LeafRefit, EmpiricalBayesReadsTheRecordNotTheStoredValues) {
    EbCase c = eb_case({0.1, 0.1, 0.1, 0.1, 0.1});
    c.record = {};
    record_eb_values(c.record, std::vector<double>{-4.0, 4.0}, 0.5);
    record_eb_values(c.record, std::vector<double>{-2.0, 2.0, nan}, 1.0);
    EXPECT_EQ(c.record.count, 4u);
    EXPECT_DOUBLE_EQ(c.record.sum, 0.0);
    EXPECT_DOUBLE_EQ(c.record.squares, 16.0);
    const double noise = eb_leaf_noise(with_all_outputs(), {});
    EXPECT_DOUBLE_EQ(eb_shrink_factor(c.model, with_all_outputs(), c.record, {}), 4.0 / (4.0 + noise));
}

// The noise is dispersion (sum g^2 / sum h) x leaves / their hessian sum x share^2, so a label
// scaled by c scales it by c^2 as it does the spread of the values; without usable sums the
// dispersion is 1.
TEST(LeafRefit, EmpiricalBayesNoiseFollowsTheUnitsOfTheMargins) {
    DecisionTree t = three_leaves();
    t.node_h_sum = {9.0, 2.0, 8.0, 3.0, 5.0};  // leaves 1, 3 and 4
    const std::vector<double> g{1.0, -1.0, 2.0};
    const std::vector<double> h{1.0, 1.0, 2.0};
    EXPECT_DOUBLE_EQ(eb_leaf_noise(t, {g, h, 0.5}), 0.25 * 1.5 * 3.0 / 10.0);
    const std::vector<double> g10{10.0, -10.0, 20.0};
    EXPECT_DOUBLE_EQ(eb_leaf_noise(t, {g10, h, 1.0}), 100.0 * 1.5 * 3.0 / 10.0);
    EXPECT_DOUBLE_EQ(eb_leaf_noise(t, {}), 3.0 / 10.0);
    const std::vector<double> no_h(3, 0.0);
    EXPECT_DOUBLE_EQ(eb_leaf_noise(t, {g, no_h, 1.0}), 3.0 / 10.0);
}

TEST(LeafRefit, SignAgreementOnlyForBinary) {
    const BinnedData b = twenty_rows();
    std::vector<double> g(20, 1.0);
    g[0] = -1.0;
    OrnavexModel m = new_model(ModelSettings{});
    m.sign_confidence_gamma = 1.0;
    DecisionTree regression = three_leaves();
    scale_by_sign_agreement(m, regression, b, g, 20);
    EXPECT_EQ(regression.values, three_leaves().values);
    m.task = "binary";
    DecisionTree binary = three_leaves();
    scale_by_sign_agreement(m, binary, b, g, 20);
    DecisionTree direct = three_leaves();
    scale_leaves_by_sign_agreement(direct, b, g, 20, 1.0);
    EXPECT_EQ(binary.values, direct.values);
    EXPECT_NE(binary.values, three_leaves().values);
    m.sign_confidence_gamma = 0.0;
    DecisionTree off = three_leaves();
    scale_by_sign_agreement(m, off, b, g, 20);
    EXPECT_EQ(off.values, three_leaves().values);
}

// Four evaluation rows of lookup codes 0, 0, 1, 1 with labels 1, 1, -1, -1, margins 0 and a
// one-leaf tree whose lookup is the only thing that can fit them.
struct AuditCase {
    const char* what;
    double value;
    std::vector<double> table;
    bool kept;
};

TEST(LeafRefit, LookupAuditKeepsOnlyLookupsThatPay) {
    EvalSet e;
    e.bins = {0, 0, 0, 0};
    e.cll_bins = {0, 0, 1, 1};
    e.y = {1, 1, -1, -1};
    e.n_rows = 4;
    const std::vector<double> margins(4, 0.0);
    const BinnedData binned;
    OrnavexModel m = new_model(ModelSettings{});
    m.adaptive_leaf_experts = true;
    m.cat_lookup_smooth = 1.0;
    const std::vector<AuditCase> cases = {
        {"the lookup fits the rows", 0.0, {1.0, -1.0}, true},
        {"no better than the value", 0.0, {0.0, 0.0}, false},
        {"loss without the lookup not finite", 1e300, {0.0, 0.0}, true},
        {"loss with the lookup not finite", 0.0, {1e300, 0.0}, false},
    };
    for (const AuditCase& c : cases) {
        DecisionTree t = single_leaf(c.value);
        t.cat_lookups[0] = CatLookup{.feature = 0, .bin_values = c.table};
        audit_cat_lookups(m, t, &e, binned, margins, 1.0, {});
        EXPECT_EQ(t.cat_lookups[0].has_value(), c.kept) << c.what;
    }

    // Below their gates nothing is evaluated.
    DecisionTree t = single_leaf(0.0);
    t.cat_lookups[0] = CatLookup{.feature = 0, .bin_values = {0.0, 0.0}};
    audit_cat_lookups(m, t, nullptr, binned, margins, 1.0, {});
    audit_cat_lookups(m, t, &e, binned, std::vector<double>(3, 0.0), 1.0, {});
    m.cat_lookup_smooth = 0.0;
    audit_cat_lookups(m, t, &e, binned, margins, 1.0, {});
    m.cat_lookup_smooth = 1.0;
    m.adaptive_leaf_experts = false;
    audit_cat_lookups(m, t, &e, binned, margins, 1.0, {});
    EXPECT_TRUE(t.cat_lookups[0].has_value());
}

TEST(LeafRefit, WeakSplitTestFromTheModel) {
    struct Case {
        double lambda_reg, gamma, pessimism, unit;
        double lambda, threshold;
    };
    // `gamma` is in the statistic's own units; the other terms and the cap are in gain units.
    const std::vector<Case> cases = {
        {2.0, 0.0, 0.0, 1.0, 2.0, 0.75},    {1.0, 1.0, 0.0, 1.0, 1.0, 1.75},  {1.0, 10.0, 0.0, 1.0, 1.0, 4.0},
        {1.0, -3.0, 0.0, 1.0, 1.0, 0.75},   {1.0, nan, 0.0, 1.0, 1.0, 0.75},  {1.0, 0.0, 0.5, 1.0, 1.0, 2.75},
        {1.0, 0.0, nan, 1.0, 1.0, 4.0},     {0.0, 0.0, 0.0, 1.0, 1e-12, 0.75}, {nan, 0.0, 0.0, 1.0, 1e-12, 0.75},
        {1.0, 1.0, 0.5, 4.0, 1.0, 12.0},    {1.0, 20.0, 0.0, 4.0, 1.0, 16.0}, {1.0, 0.0, nan, 4.0, 1.0, 16.0},
    };
    for (const Case& c : cases) {
        OrnavexModel m = new_model(ModelSettings{});
        m.lambda_reg = c.lambda_reg;
        m.gamma = c.gamma;
        m.split_pessimism = c.pessimism;
        const WeakSplitTest test = weak_split_test(m, c.unit);
        const std::string what = std::to_string(c.lambda_reg) + " " + std::to_string(c.gamma) + " " +
                                 std::to_string(c.pessimism) + " " + std::to_string(c.unit);
        EXPECT_EQ(test.lambda, c.lambda) << what;
        EXPECT_EQ(test.threshold, c.threshold) << what;
    }

    // Every tree with nodes is walked from its root; trees without nodes are skipped.
    OrnavexModel m = new_model(ModelSettings{});
    m.trees = {three_leaves(), DecisionTree{}, three_leaves()};
    for (DecisionTree& t : m.trees) {
        if (!t.values.empty()) t.values[4] = 2.0;  // node 2's leaves agree
    }
    collapse_weak_splits_in_ensemble(m, 1.0);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(m.trees[i].split_features[2], kLeafFeature);
        EXPECT_EQ(m.trees[i].values[2], 2.0);
    }
    EXPECT_TRUE(m.trees[1].split_features.empty());
}

// The collapse after the passes stays only when the loss it leaves is not above the loss of
// the trees before the passes; without a merge the loss is never taken.
TEST(WeakSplitCollapse, UndoneWhenItCostsMoreThanThePassesGained) {
    OrnavexModel m = new_model(ModelSettings{});
    m.trees = {three_leaves()};
    m.trees[0].values[4] = 2.0;  // node 2's leaves agree, so they merge
    const std::vector<DecisionTree> before = m.trees;
    const auto leaves = [](const OrnavexModel& model) {
        return static_cast<double>(std::count(model.trees[0].split_features.begin(),
                                              model.trees[0].split_features.end(), kLeafFeature));
    };
    // A merge turns a split into a leaf: more leaves in the lists.
    const auto merged_is_better = [&](const OrnavexModel& model) { return -leaves(model); };
    const auto split_is_better = [&](const OrnavexModel& model) { return leaves(model); };
    OrnavexModel kept = m, undone = m;
    collapse_weak_splits_within(kept, before, merged_is_better, 1.0);
    EXPECT_EQ(kept.trees[0].split_features[2], kLeafFeature);
    collapse_weak_splits_within(undone, before, split_is_better, 1.0);
    EXPECT_EQ(undone.trees[0].split_features, before[0].split_features);

    OrnavexModel nothing = new_model(ModelSettings{});
    nothing.trees = {three_leaves()};
    nothing.trees[0].values[4] = 1e6;
    int calls = 0;
    collapse_weak_splits_within(nothing, nothing.trees, [&](const OrnavexModel&) { return ++calls; }, 1.0);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ornavex
