// The per-round pieces of the single-output loop: gradient adjustments, split targets,
// schedules, the split-audit plan and the fold-ordered track update.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "model/training/fold_ordered.h"
#include "model/training/gradient_adjustments.h"
#include "model/training/label_gap_bound.h"
#include "model/model.h"
#include "model/internals/residual_focus.h"
#include "model/training/round_schedules.h"
#include "model/training/tree_preparation.h"
#include "tree/decision_tree.h"
#include "tree/node_ops.h"
#include "tree/predict/tree_adders.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using tree_test::binned_rows;
using tree_test::split_numeric;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

OrnavexModel model_for(const std::string& task) {
    OrnavexModel m = new_model(ModelSettings{});
    m.task = task;
    return m;
}

TEST(BoostingGradients, AdjustmentsApplyInTheirOrder) {
    // Weights 2, -1 and NaN scale rows by 2, 0 and 0.
    {
        OrnavexModel m = model_for("regression");
        GradientHistory hist = new_gradient_history(m, 3);
        std::vector<double> g{1.0, 2.0, 3.0}, h{1.0, 1.0, 1.0};
        const std::vector<double> w{2.0, -1.0, nan};
        adjust_round_gradients(m, hist, 0, std::span<const double>(w), g, h);
        EXPECT_EQ(g, std::vector<double>({2.0, 0.0, 0.0}));
        EXPECT_EQ(h, std::vector<double>({2.0, 0.0, 0.0}));
    }
    // Momentum 0.5: the first round passes, the second is the mean with the first.
    {
        OrnavexModel m = model_for("regression");
        m.grad_momentum = 0.5;
        GradientHistory hist = new_gradient_history(m, 2);
        std::vector<double> g{1.0, -2.0}, h{1.0, 3.0};
        adjust_round_gradients(m, hist, 0, std::nullopt, g, h);
        EXPECT_EQ(g, std::vector<double>({1.0, -2.0}));
        EXPECT_EQ(h, std::vector<double>({1.0, 3.0}));
        std::vector<double> g2{3.0, 0.0}, h2{1.0, 1.0};
        adjust_round_gradients(m, hist, 1, std::nullopt, g2, h2);
        EXPECT_EQ(g2, std::vector<double>({2.0, -1.0}));
        EXPECT_EQ(h2, std::vector<double>({1.0, 2.0}));
    }
    // Adam with b2 = 0.5 on unit gradients: v = 0.5 everywhere, factor sqrt(.5) / (sqrt(.5) + eps).
    // The buffers keep the task's own gradients; only the split targets carry the factors, and a
    // round whose gradients were taken afresh searches them as they are.
    {
        OrnavexModel m = model_for("regression");
        m.adam_beta2 = 0.5;
        GradientHistory hist = new_gradient_history(m, 3);
        std::vector<double> g(3, 1.0), h(3, 2.0);
        adjust_round_gradients(m, hist, 0, std::nullopt, g, h);
        const double f = std::sqrt(0.5) / (std::sqrt(0.5) + 1e-8);
        EXPECT_EQ(g, std::vector<double>(3, 1.0));
        EXPECT_EQ(h, std::vector<double>(3, 2.0));
        const std::vector<double> y(3, 0.0);
        SplitFlags flags = focus_round_gradients(m, hist, g, h);
        ASSERT_TRUE(flags.adam_reweight);
        const SplitTargets t = split_targets(m, flags, hist, y, std::nullopt, g, h);
        ASSERT_TRUE(t.own);
        EXPECT_EQ(t.gradients, std::vector<double>(3, f));
        EXPECT_EQ(t.hessians, std::vector<double>(3, 2.0 * f));
        forget_adam_factors(hist);
        flags = focus_round_gradients(m, hist, g, h);
        EXPECT_FALSE(flags.adam_reweight);
        EXPECT_FALSE(split_targets(m, flags, hist, y, std::nullopt, g, h).own);
    }
    // Clipping at 1 bounds gradients only and keeps NaN.
    {
        OrnavexModel m = model_for("regression");
        m.grad_clip = 1.0;
        GradientHistory hist = new_gradient_history(m, 3);
        std::vector<double> g{3.0, -2.0, nan}, h{5.0, 5.0, 5.0};
        adjust_round_gradients(m, hist, 0, std::nullopt, g, h);
        clip_round_gradients(m, g);
        EXPECT_EQ(g[0], 1.0);
        EXPECT_EQ(g[1], -1.0);
        EXPECT_TRUE(std::isnan(g[2]));
        EXPECT_EQ(h, std::vector<double>(3, 5.0));
    }
}

TEST(BoostingGradients, SplitTargetsFollowFocusAndCriterion) {
    const std::vector<double> y{1.0, 0.0, 0.0, 1.0};
    const std::vector<double> g0{-0.5, 0.5, 2.5, -4.0}, h0{0.25, 0.25, 0.5, 0.25};
    const GradientHistory none;

    // Split-only focus on "regression" works on copies and leaves the buffers as they were.
    OrnavexModel focus = model_for("regression");
    focus.residual_focus_mode = "split";
    focus.residual_focus_alpha = 1.0;
    std::vector<double> g = g0, h = h0;
    SplitFlags flags = focus_round_gradients(focus, none, g, h);
    EXPECT_TRUE(flags.focus_active);
    EXPECT_FALSE(flags.criterion_transform);
    EXPECT_EQ(g, g0);
    SplitTargets t = split_targets(focus, flags, none, y, std::nullopt, g, h);
    std::vector<double> fg = g0, fh = h0;
    apply_residual_focus(focus, fg, fh);
    ASSERT_TRUE(t.own);
    EXPECT_EQ(t.gradients, fg);
    EXPECT_NE(t.gradients, g0);

    // The same mode on "poisson" focuses in place, which changes nothing for that task.
    focus.task = "poisson";
    flags = focus_round_gradients(focus, none, g, h);
    EXPECT_FALSE(flags.focus_active);
    EXPECT_EQ(g, g0);

    // "auc" on "binary": centred labels with unit hessians, pointing as the gradients do (a
    // positive row below 0, as its gradient p - y is).
    OrnavexModel auc = model_for("binary");
    auc.split_criterion = "auc";
    flags = focus_round_gradients(auc, none, g, h);
    ASSERT_TRUE(flags.criterion_transform);
    t = split_targets(auc, flags, none, y, std::nullopt, g, h);
    EXPECT_EQ(t.gradients, std::vector<double>({-0.5, 0.5, 0.5, -0.5}));
    EXPECT_EQ(t.hessians, std::vector<double>(4, 1.0));
    // A row of weight 0 is no part of the mean and searches as nothing.
    const std::vector<double> w{1.0, 0.0, 2.0, 1.0};
    t = split_targets(auc, flags, none, y, std::span<const double>(w), g, h);
    EXPECT_EQ(t.gradients, std::vector<double>({2.0 / 3.0 - 1.0, 0.0, 2.0 / 3.0, 2.0 / 3.0 - 1.0}));
    EXPECT_EQ(t.hessians, std::vector<double>({1.0, 0.0, 1.0, 1.0}));

    // "sign" transforms the gradients, but only under "depthwise".
    OrnavexModel sign = model_for("regression");
    sign.split_criterion = "sign";
    t = split_targets(sign, focus_round_gradients(sign, none, g, h), none, y, std::nullopt, g, h);
    EXPECT_EQ(t.gradients, std::vector<double>({-1.0, 1.0, 1.0, -1.0}));
    sign.grow_policy = "leafwise";
    EXPECT_FALSE(focus_round_gradients(sign, none, g, h).criterion_transform);

    // Under a monotone sign "sign" and "rank" read each row's step g / h less G / H: steps
    // 0.25, 2, -0.5, 3 about 4 / 6.25 = 0.64, where the gradients' own signs and ranks differ.
    sign.grow_policy = "depthwise";
    std::vector<double> sg{1.0, 0.5, -0.5, 3.0}, sh{4.0, 0.25, 1.0, 1.0};
    const std::vector<int8_t> rising{0, 1};
    EXPECT_FALSE(focus_round_gradients(sign, none, sg, sh, std::vector<int8_t>{0, 0}).centred_steps);
    flags = focus_round_gradients(sign, none, sg, sh, rising);
    ASSERT_TRUE(flags.centred_steps);
    EXPECT_EQ(split_targets(sign, flags, none, y, std::nullopt, sg, sh).gradients,
              std::vector<double>({-1.0, 1.0, -1.0, 1.0}));
    OrnavexModel rank = sign;
    rank.split_criterion = "rank";
    EXPECT_EQ(split_targets(rank, focus_round_gradients(rank, none, sg, sh, rising), none, y, std::nullopt, sg, sh)
                  .gradients,
              std::vector<double>({-0.5, 0.5, -1.5, 1.5}));
    EXPECT_EQ(split_targets(rank, focus_round_gradients(rank, none, sg, sh), none, y, std::nullopt, sg, sh).gradients,
              std::vector<double>({0.5, -0.5, -1.5, 1.5}));

    // An unknown criterion keeps the flag but leaves the round's vectors.
    OrnavexModel other = model_for("regression");
    other.split_criterion = "gini";
    flags = focus_round_gradients(other, none, g, h);
    EXPECT_TRUE(flags.criterion_transform);
    EXPECT_FALSE(split_targets(other, flags, none, y, std::nullopt, g, h).own);
}

TEST(BoostingSchedules, BinaryWeightsSwitchWithProgress) {
    OrnavexModel m = model_for("binary");
    m.rank_mix_alpha = 0.4;
    m.rank_mix_start_frac = 0.5;
    m.binary_focus_gamma = 2.0;
    m.binary_focus_end_frac = 0.5;
    const SavedSchedules saved = save_schedules(m);
    for (std::size_t r = 0; r < 10; ++r) {
        apply_round_schedules(m, saved, r, 10);
        EXPECT_EQ(m.rank_mix_alpha, r < 5 ? 0.0 : 0.4) << r;
        EXPECT_EQ(m.binary_focus_gamma, r < 5 ? 2.0 : 0.0) << r;
    }
    restore_schedules(m, saved);
    EXPECT_EQ(m.rank_mix_alpha, 0.4);
    EXPECT_EQ(m.binary_focus_gamma, 2.0);

    // Without an end fraction the focal weight stays on; other tasks are left alone.
    m.binary_focus_end_frac = 0.0;
    apply_round_schedules(m, save_schedules(m), 9, 10);
    EXPECT_EQ(m.binary_focus_gamma, 2.0);
    OrnavexModel r = model_for("regression");
    r.rank_mix_alpha = 0.4;
    r.rank_mix_start_frac = 0.9;
    apply_round_schedules(r, save_schedules(r), 0, 10);
    EXPECT_EQ(r.rank_mix_alpha, 0.4);
}

TEST(BoostingSchedules, LambdaGrowsLinearlyOverTheRounds) {
    OrnavexModel m = model_for("regression");
    m.lambda_reg = 2.0;
    m.lambda_schedule = 1.0;
    EXPECT_EQ(round_lambda(m, 0, 5), 2.0);
    EXPECT_EQ(round_lambda(m, 2, 5), 3.0);
    EXPECT_EQ(round_lambda(m, 4, 5), 4.0);
    EXPECT_EQ(round_lambda(m, 0, 1), 2.0);
    // (0.7 x 3) / 3, not 0.7 x (3 / 3) = 0.7: one bit apart.
    m.lambda_reg = 1.0;
    m.lambda_schedule = 0.7;
    EXPECT_EQ(round_lambda(m, 3, 4), 1.6999999999999997);
    m.lambda_schedule = 0.0;
    EXPECT_EQ(round_lambda(m, 4, 5), 1.0);
}

TEST(BoostingSchedules, LearningRateDecaysLinearlyOverTheRounds) {
    OrnavexModel m = model_for("regression");
    m.lr_decay = 0.5;
    EXPECT_EQ(lr_decay_factor(m, 0, 11), 1.0);
    EXPECT_EQ(lr_decay_factor(m, 5, 11), 0.75);
    EXPECT_EQ(lr_decay_factor(m, 10, 11), 0.5);
    EXPECT_EQ(lr_decay_factor(m, 0, 1), 1.0);
    // 1 - (0.9 x 1) / 5, not 1 - 0.9 x (1 / 5) = 0.82: one bit apart.
    m.lr_decay = 0.1;
    EXPECT_EQ(lr_decay_factor(m, 1, 6), 0.8200000000000001);
    m.lr_decay = 1.0;
    EXPECT_EQ(lr_decay_factor(m, 3, 6), 1.0);
}

// A matrix description with `numeric` numeric features and categorical ones of the given
// level counts.
BinnedData shape(std::size_t numeric, const std::vector<std::size_t>& levels) {
    BinnedData b;
    b.n_features = numeric + levels.size();
    for (std::size_t f = 0; f < numeric; ++f) {
        b.is_categorical.push_back(false);
        b.bin_edges.push_back({1.0, 2.0});
    }
    for (std::size_t l : levels) {
        b.is_categorical.push_back(true);
        b.bin_edges.emplace_back(l, 0.0);
    }
    return b;
}

TEST(BoostingSampling, SplitAuditPlanFollowsCategoricalDetail) {
    struct Case {
        const char* what;
        BinnedData b;
        std::size_t n_sample;
        double fraction;
        uint8_t mode;
    };
    // s = 0.18 + 0.52 ln(81) / ln(6001) + 0.28 sqrt(41 / 6000) + 0.12 = 0.586: 0.22.
    // s = 0.18 + 0.52 ln(101) / ln(601) + 0.28 sqrt(51 / 600) + 0.12 = 0.757: 0.3.
    const std::vector<Case> cases = {
        {"moderate detail", shape(4, {40, 40}), 6000, 0.22, 2},
        {"strong detail", shape(4, {50, 50}), 600, 0.3, 2},
        {"few features, one categorical", shape(3, {200}), 600, 0.0, 0},
        {"too few levels", shape(6, {30, 30}), 600, 0.0, 0},
        {"too few rows", shape(4, {50, 50}), 255, 0.0, 0},
        {"no categorical feature", shape(8, {}), 6000, 0.0, 0},
    };
    const OrnavexModel m = model_for("regression");
    for (const Case& c : cases) {
        const AuditPlan p = split_audit_plan(m, tree_settings(m, RoundValues{}), c.b, c.n_sample);
        EXPECT_EQ(p.fraction, c.fraction) << c.what;
        EXPECT_EQ(p.debias_mode, c.mode) << c.what;
    }
    OrnavexModel extra = model_for("regression");
    extra.extra_trees = true;
    EXPECT_EQ(split_audit_plan(extra, tree_settings(extra, RoundValues{}), shape(4, {50, 50}), 600).fraction, 0.0);
    OrnavexModel unnamed_policy = model_for("regression");
    unnamed_policy.grow_policy = "breadthwise";  // grown depth-wise, but not audited
    EXPECT_EQ(split_audit_plan(unnamed_policy, tree_settings(unnamed_policy, RoundValues{}), shape(4, {50, 50}), 600)
                  .fraction,
              0.0);
    OrnavexModel explicit_plan = model_for("regression");
    explicit_plan.split_audit_fraction = 0.4;
    explicit_plan.complement_debias_mode = 1;
    const AuditPlan p = split_audit_plan(explicit_plan, tree_settings(explicit_plan, RoundValues{}), shape(8, {}), 10);
    EXPECT_EQ(p.fraction, 0.4);
    EXPECT_EQ(p.debias_mode, 1);
}

// Rows of one numeric feature (edges 1, 2, 3) and a tree splitting them at bin 1.
struct FoldFixture {
    BinnedData b = binned_rows({{{1.0, 2.0, 3.0}}}, {{1.0}, {3.0}, {2.0}, {1.0}, {3.0}, {2.0}});
    DecisionTree tree = [] {
        NodeArrays a = node_arrays_with_capacity(3);
        push_leaf_node(a);
        split_numeric(a, 0, 0, 1, true);
        return tree_from_node_arrays(std::move(a));
    }();
};

// Every track's node values, node-major: node j of track k at j * n_folds + k.
std::vector<double> track_values(const FoldTrackModels& models) {
    std::vector<double> out;
    for (std::size_t j = 0; j < models.trees.front().values.size(); ++j) {
        for (const DecisionTree& t : models.trees) out.push_back(t.values[j]);
    }
    return out;
}

// Fits the track copies and moves the tracks by them; the node values, node-major.
std::vector<double> update_tracks(const DecisionTree& tree, const BinnedData& b, std::span<const double> g,
                                  std::span<const double> h, double lambda, double step,
                                  std::span<const uint8_t> folds, std::size_t n_folds,
                                  std::span<const uint32_t> leaves, std::span<double> tracks) {
    const FoldTrackModels models = fit_fold_track_models(tree, b, g, h, lambda, 0.0, folds, n_folds, leaves, {});
    move_fold_tracks(models, b, step, tracks);
    return track_values(models);
}

TEST(BoostingFoldOrdered, EachTrackMovesByItsOwnOutOfFoldLeafValues) {
    // One leaf, two folds: every row of track k moves by the Newton value of the row outside
    // fold k, its gradient taken at track k.
    const BinnedData b = binned_rows({{{1.0}}}, {{1.0}, {1.0}});
    NodeArrays a = node_arrays_with_capacity(1);
    push_leaf_node(a);
    const DecisionTree leaf = tree_from_node_arrays(std::move(a));
    std::vector<double> tracks{5.0, 5.0, 7.0, 7.0};
    const std::vector<double> one = update_tracks(leaf, b, std::vector<double>{1.0, 3.0, 2.0, 5.0},
                                                  std::vector<double>(4, 1.0), 0.0, 0.1, std::vector<uint8_t>{0, 1},
                                                  2, {}, tracks);
    EXPECT_EQ(one, (std::vector<double>{-3.0, -2.0}));
    EXPECT_EQ(tracks, (std::vector<double>{5.0 - 3.0 * 0.1, 5.0 - 3.0 * 0.1, 7.0 - 2.0 * 0.1, 7.0 - 2.0 * 0.1}));

    // Left leaf rows 0, 2, 3, 5 (folds 0, 1, 0, 1); right leaf rows 1, 4 both in fold 0, which
    // gives track 0 no rows there: track 0 stays on them. The split node sums both leaves.
    const FoldFixture f;
    const std::vector<double> g{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0}, h(12, 1.0);
    const std::vector<uint8_t> folds{0, 0, 1, 0, 0, 1};
    std::vector<double> routed(12, 0.0), cached(12, 0.0);
    const std::vector<double> values =
        update_tracks(f.tree, f.b, g, h, 1.0, 1.0, folds, 2, std::vector<uint32_t>{1, 2}, routed);
    const std::vector<uint32_t> leaves{1, 2, 1, 1, 2, kNoCachedLeaf};
    EXPECT_EQ(update_tracks(f.tree, f.b, g, h, 1.0, 1.0, folds, 2, leaves, cached), values);
    const double left0 = -(3.0 + 6.0) / (2.0 + 1.0), left1 = -(10.0 + 40.0) / (2.0 + 1.0);
    const double right1 = -(20.0 + 50.0) / (2.0 + 1.0), root1 = -(10.0 + 20.0 + 40.0 + 50.0) / (4.0 + 1.0);
    EXPECT_EQ(values, (std::vector<double>{left0, root1, left0, left1, 0.0, right1}));
    const std::vector<double> expected{left0, 0.0,    left0, left0, 0.0,    left0,
                                       left1, right1, left1, left1, right1, left1};
    EXPECT_EQ(routed, expected);
    EXPECT_EQ(cached, expected);

    DecisionTree stored = f.tree;
    set_mean_track_values(stored, fit_fold_track_models(f.tree, f.b, g, h, 1.0, 0.0, folds, 2, leaves, {}).trees);
    EXPECT_EQ(stored.values, (std::vector<double>{(left0 + root1) / 2.0, (left0 + left1) / 2.0, right1 / 2.0}));

    std::vector<double> none;
    update_tracks(f.tree, f.b, g, h, 1.0, 1.0, std::vector<uint8_t>{}, 2, {}, none);
    EXPECT_THROW(update_tracks(f.tree, f.b, g, h, 1.0, 1.0, std::vector<uint8_t>{0, 0, 2, 0, 0, 0}, 2, {}, routed),
                 InternalFailure);
    EXPECT_THROW(update_tracks(f.tree, f.b, std::span(g).first(6), h, 1.0, 1.0, folds, 2, {}, routed),
                 InternalFailure);
}

TEST(BoostingFoldOrdered, TrackValuesTakeTheL1Shrink) {
    // One leaf, two folds; track k sums the rows outside fold k: G = 3 (track 0), G = -1 (track 1),
    // H = 1. An L1 of 2 moves 3 to 1 and zeroes -1, over H + lambda = 2.
    const BinnedData b = binned_rows({{{1.0}}}, {{1.0}, {1.0}});
    NodeArrays a = node_arrays_with_capacity(1);
    push_leaf_node(a);
    const DecisionTree leaf = tree_from_node_arrays(std::move(a));
    const std::vector<double> g{-1.0, 3.0, -1.0, 3.0}, h(4, 1.0);
    const std::vector<uint8_t> folds{0, 1};
    EXPECT_EQ(track_values(fit_fold_track_models(leaf, b, g, h, 1.0, 2.0, folds, 2, {}, {})),
              (std::vector<double>{-0.5, 0.0}));
    EXPECT_EQ(track_values(fit_fold_track_models(leaf, b, g, h, 1.0, 0.0, folds, 2, {}, {})),
              (std::vector<double>{-1.5, 0.5}));
}

TEST(BoostingFoldOrdered, TracksKeepTheirLeafSumsInsideAndOutsideTheirFold) {
    // Left leaf rows 0, 2, 3, 5 (folds 0, 1, 0, 1), right leaf rows 1, 4 (fold 0); track k's
    // gradients at k * 6 + row. Node-major, node j of track k at j * 2 + k; a split node sums
    // its children's fitted rows only.
    const FoldFixture f;
    const std::vector<double> g{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0}, h(12, 1.0);
    const FoldTrackModels models =
        fit_fold_track_models(f.tree, f.b, g, h, 1.0, 0.0, std::vector<uint8_t>{0, 0, 1, 0, 0, 1}, 2, {}, {});
    EXPECT_EQ(models.fitted_gradients, (std::vector<double>{9.0, 120.0, 9.0, 50.0, 0.0, 70.0}));
    EXPECT_EQ(models.fitted_hessians, (std::vector<double>{2.0, 4.0, 2.0, 2.0, 0.0, 2.0}));
    EXPECT_EQ(models.fold_gradients, (std::vector<double>{0.0, 0.0, 5.0, 90.0, 7.0, 0.0}));
    EXPECT_EQ(models.fold_hessians, (std::vector<double>{0.0, 0.0, 2.0, 2.0, 2.0, 0.0}));
}

TEST(BoostingPoissonRise, EachSetBoundsALeafByItsLabelsOrTheLargerOfItsLabelsAndMeans) {
    // One leaf holding 2.0 at step 0.5 raises its means e-fold. Rows the values were fitted on
    // stop it at labels above the means only; every row counted stops it at the larger of 1.25
    // times the labels and the means, so a leaf already above that does not rise at all.
    struct Case {
        RiseLimit limit;
        double labels, means, expected;
    };
    const double e = std::exp(1.0);
    const Case cases[] = {
        {RiseLimit::Labels, 2.0, 1.0, 2.0 * std::log(2.0)},  // below its labels: up to them
        {RiseLimit::Labels, 4.0, 1.0, 2.0},                  // e-fold stays below 4: unchanged
        {RiseLimit::Labels, 0.5, 1.0, 2.0},                  // above its labels: left alone
        {RiseLimit::LabelsOrMeans, 2.0, 1.0, 2.0 * std::log(2.5)},
        {RiseLimit::LabelsOrMeans, 0.5, 1.0, 0.0},           // above 1.25 times its labels: no rise
        {RiseLimit::LabelsOrMeans, 1.0, 1.0, 2.0 * std::log(1.25)},
        {RiseLimit::LabelsOrMeans, e, 1.0, 2.0},
        {RiseLimit::LabelsOrMeans, 3.0, 0.0, 2.0},           // no rows: unbounded
    };
    const OrnavexModel poisson = model_for("poisson");
    for (const Case& c : cases) {
        NodeArrays a = node_arrays_with_capacity(1);
        push_leaf_node(a);
        DecisionTree leaf = tree_from_node_arrays(std::move(a));
        leaf.values[0] = 2.0;
        const NodeRiseSums sums[] = {{{c.labels}, {c.means}, c.limit}};
        bound_moves_to_labels_by_sums(poisson, sums, {.margins = 0.5}, leaf);
        EXPECT_DOUBLE_EQ(leaf.values[0], c.expected) << c.labels << " " << c.means;
        bound_moves_to_labels_by_sums(model_for("regression"), sums, {.margins = 0.5}, leaf);
        EXPECT_DOUBLE_EQ(leaf.values[0], c.expected);
    }
}

TEST(BoostingPoissonRise, AFreeLeafFarBelowItsLabelsIsHeldNearThemAtTheFullStep) {
    // At step 0.1 a leaf's Newton value labels / means - 1 lands its rows short of their labels,
    // but at the full step 1 a leaf 20-fold below them would close 19 log units of a gap of 3:
    // rows it was fitted on hold it to ln(20) + 0.25. A leaf whose value lies within a quarter
    // log unit of ln(labels / means), one above its labels, every row counted, or a fit without
    // the full step keep their values.
    struct Case {
        RiseLimit limit;
        double labels, value, full, expected;
    };
    const Case cases[] = {
        {RiseLimit::Labels, 20.0, 19.0, 1.0, std::log(20.0 * std::exp(0.25))},
        {RiseLimit::Labels, 20.0, 19.0, 2.0, 0.5 * std::log(20.0 * std::exp(0.25))},  // two trees a round
        {RiseLimit::Labels, 1.5, 0.5, 1.0, 0.5},
        {RiseLimit::Labels, 0.5, 0.3, 1.0, 0.3},
        {RiseLimit::LabelsOrMeans, 20.0, 19.0, 1.0, 19.0},
        {RiseLimit::Labels, 20.0, 19.0, 0.0, 19.0},
    };
    for (const Case& c : cases) {
        NodeArrays a = node_arrays_with_capacity(1);
        push_leaf_node(a);
        DecisionTree leaf = tree_from_node_arrays(std::move(a));
        leaf.values[0] = c.value;
        const NodeRiseSums sums[] = {{{c.labels}, {1.0}, c.limit}};
        bound_moves_to_labels_by_sums(model_for("poisson"), sums, {.margins = 0.1, .full = c.full}, leaf);
        EXPECT_NEAR(leaf.values[0], c.expected, 1e-12) << c.labels << " " << c.value << " " << c.full;
    }
}

TEST(BoostingBinaryMove, ALeafOfOneClassAtACorrectionsLandingIsBoundedBothWays) {
    // 55 rows of label 0 at p = 0.004, read with pseudo-rows at the set's rate of 0.453: their own
    // labels lie below p, the pseudo-rows' above it. Each side bounds the move toward its own rate;
    // the union of the two one-sided ranges held no move at all.
    const double p = 0.004;
    const BinaryUnit unit{0.0, 55.0 * p, 55.0, 55.0 * p * (1.0 - p)};
    const LabelPrior prior{453.0, 1000.0, 1000.0 * 0.453 * 0.547, 1000.0, 1.0, true};
    const std::optional<MoveRange> range = free_move_range(unit, prior, 0.3);
    ASSERT_TRUE(range.has_value());
    EXPECT_TRUE(std::isfinite(range->low) && std::isfinite(range->high)) << range->low << " " << range->high;
    EXPECT_LT(range->low, 0.0);
    EXPECT_GT(range->low, -1.0);
    EXPECT_GT(range->high, 0.0);
}

// A one-leaf tree over eight rows in two folds: a numeric column with codes 0..3 and a
// categorical one with levels 0, 1.
struct ModelLeafFixture {
    BinnedData b = binned_rows({{{0.5, 1.5, 2.5, 3.5}}, {{0.0, 1.0}, true}},
                               {{0.0, 0.0}, {1.0, 1.0}, {2.0, 0.0}, {3.0, 1.0},
                                {0.0, 1.0}, {1.0, 0.0}, {2.0, 1.0}, {3.0, 0.0}});
    std::vector<uint8_t> folds{0, 0, 0, 0, 1, 1, 1, 1};
    DecisionTree leaf = [] {
        NodeArrays a = node_arrays_with_capacity(1);
        push_leaf_node(a);
        return tree_from_node_arrays(std::move(a));
    }();
};

TEST(BoostingFoldOrdered, TracksRefitLookupTablesOutOfFold) {
    ModelLeafFixture f;
    CatLookup table;
    table.feature = 1;
    table.bin_values = {9.0, 9.0, 9.0};
    table.default_value = 9.0;
    f.leaf.cat_lookups[0] = table;
    // Track 0 reads rows 4..7 (levels 1, 0, 1, 0), track 1 rows 0..3 (levels 0, 1, 0, 1).
    std::vector<double> g(16, 0.0);
    const std::vector<double> h(16, 1.0);
    for (std::size_t i = 4; i < 8; ++i) g[i] = f.b.cll_hash_bins[8 + i] == 1 ? -2.0 : 1.0;
    for (std::size_t i = 0; i < 4; ++i) g[8 + i] = f.b.cll_hash_bins[8 + i] == 1 ? 4.0 : -4.0;
    const double lambda = 1.0, smooth = 2.0;
    const FoldTrackModels models =
        fit_fold_track_models(f.leaf, f.b, g, h, lambda, 0.0, f.folds, 2, {}, {.smooth = smooth, .min_hessian = 1.0});
    const auto entry = [&](double p, double gc, double hc) {
        return (p * smooth - (gc / (lambda + hc)) * hc) / (smooth + hc);
    };
    const double p0 = -(-2.0) / (4.0 + 1.0), p1 = 0.0;
    ASSERT_TRUE(models.trees[0].cat_lookups[0] && models.trees[1].cat_lookups[0]);
    EXPECT_EQ(models.trees[0].cat_lookups[0]->bin_values,
              (std::vector<double>{entry(p0, 2.0, 2.0), entry(p0, -4.0, 2.0), p0}));
    EXPECT_EQ(models.trees[1].cat_lookups[0]->bin_values,
              (std::vector<double>{entry(p1, -8.0, 2.0), entry(p1, 8.0, 2.0), p1}));
    EXPECT_EQ(models.trees[0].cat_lookups[0]->default_value, p0);

    // Each track moves by its own table; the stored table is their mean.
    std::vector<double> tracks(16, 0.0);
    move_fold_tracks(models, f.b, 1.0, tracks);
    for (std::size_t k = 0; k < 2; ++k) {
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(tracks[k * 8 + i], models.trees[k].cat_lookups[0]->bin_values[f.b.cll_hash_bins[8 + i]]);
        }
    }
    DecisionTree stored = f.leaf;
    set_mean_track_values(stored, models.trees, 0.5);
    for (std::size_t c = 0; c < 3; ++c) {
        const double mean = (models.trees[0].cat_lookups[0]->bin_values[c] +
                             models.trees[1].cat_lookups[0]->bin_values[c]) / 2.0;
        EXPECT_EQ(stored.cat_lookups[0]->bin_values[c], mean * 0.5);
    }
    EXPECT_EQ(stored.cat_lookups[0]->default_value, (p0 + p1) / 2.0 * 0.5);
}

TEST(BoostingFoldOrdered, TracksRefitRampSlopesOutOfFold) {
    ModelLeafFixture f;
    f.leaf.ramp_k = 2;
    f.leaf.ramp_features = {0, kNoFeature};
    f.leaf.ramp_slopes = {7.0, 0.0};
    f.leaf.leaf_pair_features = {kNoFeature, kNoFeature};
    f.leaf.leaf_pair_slopes = {0.0};
    // Newton targets -g / h linear in the code c of feature 0: track 0 (rows 4..7) 1 + 2c,
    // track 1 (rows 0..3) -c. Without ridge a track would recover them exactly.
    std::vector<double> g(16, 0.0);
    const std::vector<double> h(16, 1.0);
    for (std::size_t i = 0; i < 4; ++i) {
        const double c = static_cast<double>(f.b.bin_indices[4 + i]);
        g[4 + i] = -(1.0 + 2.0 * c);
        g[8 + i] = c;
    }
    const FoldTrackModels models = fit_fold_track_models(f.leaf, f.b, g, h, 1e-9, 0.0, f.folds, 2, {}, {});
    // Codes are divided by the feature's 4 bins before the ridge applies.
    EXPECT_NEAR(models.trees[0].ramp_slopes[0], 2.0, 1e-6);
    EXPECT_NEAR(models.trees[1].ramp_slopes[0], -1.0, 1e-6);
    EXPECT_NEAR(models.trees[0].values[0], 1.0, 1e-6);
    EXPECT_NEAR(models.trees[1].values[0], 0.0, 1e-6);
    std::vector<double> tracks(16, 0.0);
    move_fold_tracks(models, f.b, 1.0, tracks);
    for (std::size_t i = 0; i < 8; ++i) {
        const double c = static_cast<double>(f.b.bin_indices[i]);
        EXPECT_NEAR(tracks[i], 1.0 + 2.0 * c, 1e-6);
        EXPECT_NEAR(tracks[8 + i], -c, 1e-6);
    }
    DecisionTree stored = f.leaf;
    set_mean_track_values(stored, models.trees);
    EXPECT_EQ(stored.ramp_slopes[0], (models.trees[0].ramp_slopes[0] + models.trees[1].ramp_slopes[0]) / 2.0);
    EXPECT_EQ(stored.ramp_slopes[1], 0.0);
}

}  // namespace
}  // namespace ornavex
