#include "model/training/boosting_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "boosting_fixtures.h"
#include "grow_fixtures.h"
#include "helpers/failure.h"
#include "helpers/pools.h"
#include "model/internals/eval_loss.h"
#include "model/training/column_masks.h"
#include "model/training/fold_ordered.h"
#include "model/training/loo_track.h"
#include "tree/refit/leaf_values.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
#include "model/prediction.h"
#include "model/training/sampling.h"
#include "tree/binning/binned_columns.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/honest_grower.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {
namespace {

using namespace boosting_test;
using grow_test::expect_same_tree;

std::vector<uint32_t> all_rows(std::size_t n) {
    std::vector<uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), uint32_t{0});
    return rows;
}

// The depth-wise tree a default fit of `m` grows on the given gradients and rows, its
// missing-value cost in the loss's units of those gradients.
DecisionTree default_tree(const OrnavexModel& m, const BinnedData& b, const std::vector<double>& g,
                          const std::vector<double>& h, const std::vector<uint32_t>& rows,
                          const std::vector<uint8_t>& mask, uint64_t seed) {
    TreeBuildParams p;
    p.gradients = g;
    p.hessians = h;
    p.settings.gain_unit = gain_unit(m, g, h, rows);
    p.settings.lambda_reg = 1.0;
    p.settings.min_child_weight = 1.0;
    p.rows = rows;
    p.settings.max_depth = 6;
    p.feature_mask = mask;
    p.seed = seed;
    return grow_depthwise(b, p);
}

// The trees of a default fit rebuilt by hand: gradients at the start margins, the grower with
// seeds drawn one per tree from a stream seeded by `seed`, margins updated plainly. A "binary"
// fit grows on a leave-one-out track: its leaf values are re-estimated at the served margins by
// the grower's own rule,
// and the track moves by the leave-one-out values of its own gradients.
TEST(BoostingLoop, DefaultFitGrowsTheTreesOfTheRoundGradients) {
    for (const std::string task : {"regression", "binary"}) {
        SCOPED_TRACE(task);
        const bool binary = task == "binary";
        const Rows d = make_rows(task, 300, 1);
        BinnedData b = bin_rows(d);
        ensure_row_major_bins(b);
        OrnavexModel m = model_for(task);
        m.base_score = 0.25;
        m.seed = 7;
        BinnedData trained = b;
        fit(m, trained, d, {.rounds = 2});
        ASSERT_EQ(m.trees.size(), 2u);
        EXPECT_EQ(m.dart_tree_weights, std::vector<double>({1.0, 1.0}));
        EXPECT_TRUE(m.val_losses.empty());
        EXPECT_EQ(m.best_round, 0u);

        Rng rng(7);
        const std::vector<uint32_t> rows = all_rows(d.n);
        const std::vector<uint8_t> mask(d.width, 1);
        std::vector<double> served(d.n, 0.25), track(d.n, 0.25), g(d.n), h(d.n), gs(d.n), hs(d.n);
        for (std::size_t t = 0; t < 2; ++t) {
            compute_gradients(m, d.y, std::nullopt, binary ? track : served, g, h);
            DecisionTree tree = default_tree(m, b, g, h, rows, mask, rng.next_u64());
            if (binary) {
                compute_gradients(m, d.y, std::nullopt, served, gs, hs);
                reestimate_grown_values(tree, b, gs, hs, 1.0, 0.0, rows);
            }
            expect_same_tree(m.trees[t], tree, "tree " + std::to_string(t));
            add_tree_output(tree, b, served, 0.3);
            if (binary) move_leave_one_out_track(tree, b, track, g, h, 0.3, {.lambda = 1.0}, rows);
        }
    }
}

// Each tree draws its rows first, then its features, then its grower seed, all from the loop's
// stream: a fit with both samplings on is rebuilt by replaying the stream in that order.
TEST(BoostingLoop, RowsThenFeaturesThenSeedAreDrawnPerTree) {
    const Rows d = make_rows("regression", 300, 2);
    BinnedData b = bin_rows(d);
    ensure_row_major_bins(b);
    OrnavexModel m = model_for("regression");
    m.seed = 11;
    m.subsample_rate = 0.6;
    m.colsample_bytree = 0.5;
    BinnedData trained = b;
    fit(m, trained, d, {.rounds = 3});
    ASSERT_EQ(m.trees.size(), 3u);

    Rng rng(11);
    std::vector<double> margins(d.n, m.base_score), g(d.n), h(d.n);
    for (std::size_t t = 0; t < 3; ++t) {
        compute_gradients(m, d.y, std::nullopt, margins, g, h);
        const RowList rows = sample_rows(false, rng, weighted_rows(std::nullopt, d.n), 0.6);
        const FeatureMask mask = feature_view_mask(m, rng, d.width, t, 0);
        const DecisionTree tree = default_tree(m, b, g, h, rows, mask, rng.next_u64());
        expect_same_tree(m.trees[t], tree, "tree " + std::to_string(t));
        add_tree_output(tree, b, margins, 0.3);
    }
}

// With fold-ordered boosting each round's gradients come from the row's own fold track; every
// track moves by its own leaf values, taken at its own margins, and the stored tree holds their
// mean, also when "binary" takes its trees in leave-one-out.
TEST(BoostingLoop, FoldOrderedRoundsReadTheirFoldTracks) {
    for (const std::string task : {"regression", "binary"}) {
        SCOPED_TRACE(task);
        const Rows d = make_rows(task, 300, 4);
        BinnedData b = bin_rows(d);
        ensure_row_major_bins(b);
        OrnavexModel m = model_for(task);
        m.seed = 9;
        m.fold_ordered = 3;
        BinnedData trained = b;
        fit(m, trained, d, {.rounds = 3});
        ASSERT_EQ(m.trees.size(), 3u);

        std::vector<uint32_t> order = all_rows(d.n);
        Rng fold_rng(9 + 77178);
        fold_rng.shuffle(order);
        std::vector<uint8_t> fold(d.n);
        for (std::size_t i = 0; i < d.n; ++i) fold[order[i]] = static_cast<uint8_t>(i % 3);
        std::vector<double> tracks(3 * d.n, 0.0), margins(d.n), g(d.n), h(d.n);
        std::vector<double> track_g(3 * d.n), track_h(3 * d.n), labels_per_track;
        for (std::size_t k = 0; k < 3; ++k) labels_per_track.insert(labels_per_track.end(), d.y.begin(), d.y.end());
        Rng rng(9);
        const std::vector<uint8_t> mask(d.width, 1);
        for (std::size_t t = 0; t < 3; ++t) {
            for (std::size_t i = 0; i < d.n; ++i) margins[i] = tracks[fold[i] * d.n + i];
            compute_gradients(m, d.y, std::nullopt, margins, g, h);
            DecisionTree tree = default_tree(m, b, g, h, all_rows(d.n), mask, rng.next_u64());
            compute_gradients(m, labels_per_track, std::nullopt, tracks, track_g, track_h);
            const FoldTrackModels models = fit_fold_track_models(tree, b, track_g, track_h, 1.0, 0.0, fold, 3, {}, {});
            move_fold_tracks(models, b, 0.3, tracks);
            set_mean_track_values(tree, models.trees);
            expect_same_tree(m.trees[t], tree, "tree " + std::to_string(t));
        }
        EXPECT_NE(m.trees[1].values, m.trees[2].values);
    }
}

// The learning-rate decay scales the last round's tree by `lr_decay`, then node values are
// clamped to +-max_delta_step before the tree reaches the margins.
TEST(BoostingLoop, NewTreesAreDecayedThenClamped) {
    const Rows d = make_rows("regression", 300, 25);
    BinnedData b = bin_rows(d);
    ensure_row_major_bins(b);
    OrnavexModel m = model_for("regression");
    m.lr_decay = 0.5;
    m.max_delta_step = 0.4;
    BinnedData trained = b;
    fit(m, trained, d, {.rounds = 2});

    Rng rng(0);
    std::vector<double> margins(d.n, 0.0), g(d.n), h(d.n);
    const std::vector<uint8_t> mask(d.width, 1);
    bool clamped = false;
    for (std::size_t t = 0; t < 2; ++t) {
        compute_gradients(m, d.y, std::nullopt, margins, g, h);
        DecisionTree tree = default_tree(m, b, g, h, all_rows(d.n), mask, rng.next_u64());
        scale_tree_outputs(tree, t == 0 ? 1.0 : 0.5);
        for (double& v : tree.values) {
            clamped = clamped || std::abs(v) > 0.4;
            v = std::min(std::max(v, -0.4), 0.4);
        }
        expect_same_tree(m.trees[t], tree, "tree " + std::to_string(t));
        add_tree_output(tree, b, margins, 0.3);
    }
    EXPECT_TRUE(clamped);
}

// A sample of 600 rows with two 50-level categorical columns among six is held out for a split
// audit: the tree is grown honestly on the shuffled rows minus the last 30 %, then refitted on
// the whole sample in its drawn order.
TEST(BoostingLoop, CategoricalDetailGrowsAnAuditedTree) {
    const Rows d = with_categories(make_rows("regression", 600, 2), 50, 3);
    const std::vector<bool> categorical{false, false, false, false, true, true};
    BinnedData b = bin_rows(d, categorical);
    ensure_row_major_bins(b);
    OrnavexModel m = model_for("regression");
    m.seed = 11;
    BinnedData trained = b;
    fit(m, trained, d, {.rounds = 1});
    ASSERT_EQ(m.trees.size(), 1u);

    std::vector<double> margins(d.n, 0.0), g(d.n), h(d.n);
    compute_gradients(m, d.y, std::nullopt, margins, g, h);
    const std::vector<uint32_t> sample = all_rows(d.n);
    std::vector<uint32_t> shuffled = sample;
    Rng rng(11);
    rng.shuffle(shuffled);
    const std::size_t audit = 180;  // round(600 x 0.3)
    const std::vector<uint32_t> structure(shuffled.begin(), shuffled.end() - audit);
    const std::vector<uint32_t> held_out(shuffled.end() - audit, shuffled.end());
    const std::vector<uint8_t> mask(d.width, 1);
    HonestTreeParams p;
    p.tree.gradients = g;
    p.tree.hessians = h;
    p.tree.settings.lambda_reg = 1.0;
    p.tree.settings.min_child_weight = 1.0;
    p.tree.rows = structure;
    p.tree.estimation_rows = held_out;
    p.tree.settings.max_depth = 6;
    p.tree.settings.gain_unit = gain_unit(m, g, h, structure);
    p.tree.feature_mask = mask;
    p.tree.seed = rng.next_u64();
    p.combine_mode = 2;
    DecisionTree expected = grow_depthwise_honest(b, p);
    refit_leaf_values(expected, b, g, h, 1.0, 0.0, 0.0, sample);
    expect_same_tree(m.trees[0], expected, "audited tree");
}

TEST(BoostingLoop, TrainingLossFallsForEveryTask) {
    for (const std::string task : {"regression", "binary", "poisson", "rank"}) {
        SCOPED_TRACE(task);
        const Rows d = make_rows(task, 400, 5);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(d, b);
        OrnavexModel m = model_for(task);
        if (task == "rank") m.eval_metric = "AUC";
        fit(m, b, d, {.rounds = 15, .eval = &e});
        ASSERT_EQ(m.val_losses.size(), 15u);
        EXPECT_LT(m.val_losses.back(), 0.8 * m.val_losses.front());
        EXPECT_EQ(m.trees.size(), 15u);
    }
}

TEST(BoostingLoop, ZeroRoundsAndMissingEvaluationRowsLeaveNoHistory) {
    const Rows d = make_rows("regression", 200, 6);
    BinnedData b = bin_rows(d);
    const EvalSet e = eval_set(make_rows("regression", 50, 7, true), b);
    OrnavexModel m = model_for("regression");
    m.early_stopping_rounds = 1;
    fit(m, b, d, {.rounds = 0, .eval = &e});
    EXPECT_TRUE(m.trees.empty());
    EXPECT_TRUE(m.val_losses.empty());
    EXPECT_EQ(m.best_round, 0u);

    BinnedData b2 = bin_rows(d);
    OrnavexModel plain = model_for("regression");
    plain.early_stopping_rounds = 1;
    fit(plain, b2, d, {.rounds = 6});
    EXPECT_EQ(plain.trees.size(), 6u);
    EXPECT_TRUE(plain.val_losses.empty());
    EXPECT_EQ(plain.best_round, 0u);
}

// Labels unrelated to the features make the evaluation loss stall: the fit stops `patience`
// rounds after its best round and is cut back to it unless `keep_all_trees` is set.
TEST(BoostingLoop, EarlyStoppingCutsTheEnsembleToItsBestRound) {
    const Rows d = make_rows("regression", 300, 8);
    const Rows noise = make_rows("regression", 200, 9, true);
    for (const bool keep_all : {false, true}) {
        SCOPED_TRACE(keep_all);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(noise, b);
        OrnavexModel m = model_for("regression");
        m.early_stopping_rounds = 3;
        m.keep_all_trees = keep_all;
        fit(m, b, d, {.rounds = 60, .eval = &e});
        const auto& losses = m.val_losses;
        ASSERT_LT(losses.size(), 60u);
        const std::size_t best = std::min_element(losses.begin(), losses.end()) - losses.begin();
        EXPECT_EQ(losses.size(), best + 1 + 3);
        EXPECT_EQ(m.best_round, best + 1);
        EXPECT_EQ(m.trees.size(), keep_all ? losses.size() : best + 1);
        // The weights are cut with the trees, so tree_weights() is accepted back.
        EXPECT_EQ(m.dart_tree_weights.size(), m.trees.size());
    }
}

// The progress lines as the rules give them, from the recorded losses.
std::string expected_lines(const std::vector<double>& losses, uint64_t verbose, uint64_t patience) {
    std::string out;
    double best = DBL_MAX;
    std::size_t best_trees = 0, stalled = 0;
    char buf[1024];
    for (std::size_t r = 0; r < losses.size(); ++r) {
        bool stop = false;
        if (best > losses[r]) {
            best = losses[r];
            best_trees = r + 1;
            stalled = 0;
        } else {
            stop = patience != 0 && ++stalled >= patience;
        }
        if (r == 0 || (r + 1) % verbose == 0 || stop) {
            auto fixed = [](double v) {
                char b[512];
                if (std::isnan(v)) return std::string("NaN");
                std::snprintf(b, sizeof b, "%.6f", v);
                return std::string(b);
            };
            std::snprintf(buf, sizeof buf, "[%zu]\tvalid-loss=%s\tbest=%s\tbest_trees=%zu\n", r + 1,
                          fixed(losses[r]).c_str(), fixed(best).c_str(), best_trees);
            out += buf;
        }
        if (stop) {
            std::snprintf(buf, sizeof buf, "early stopping at round %zu, best_trees=%zu\n", r + 1, best_trees);
            out += buf;
        }
    }
    return out;
}

TEST(BoostingLoop, ProgressLinesGoToDescriptorTwo) {
    const Rows d = make_rows("regression", 300, 10);
    struct Case {
        const char* what;
        Rows eval;
        uint64_t verbose;
        uint64_t patience;
        std::size_t rounds;
    };
    const std::vector<Case> cases = {
        {"every fifth round", make_rows("regression", 100, 11), 5, 0, 12},
        {"stop line", make_rows("regression", 100, 12, true), 10, 2, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(c.eval, b);
        OrnavexModel m = model_for("regression");
        m.verbose = c.verbose;
        m.early_stopping_rounds = c.patience;
        StderrCapture capture;
        fit(m, b, d, {.rounds = c.rounds, .eval = &e});
        const std::string text = capture.finish();
        EXPECT_EQ(text, expected_lines(m.val_losses, c.verbose, c.patience));
        EXPECT_EQ(text.substr(0, 4), "[1]\t");
    }
}

// A NaN loss never improves on the start value, so the line prints that value in full and the
// fit, stopped without a best round, keeps no trees.
TEST(BoostingLoop, NanLossesNeverImprove) {
    const Rows d = make_rows("regression", 200, 13);
    Rows nan_labels = make_rows("regression", 50, 14);
    std::fill(nan_labels.y.begin(), nan_labels.y.end(), nan);
    BinnedData b = bin_rows(d);
    const EvalSet e = eval_set(nan_labels, b);
    OrnavexModel m = model_for("regression");
    m.verbose = 1;
    m.early_stopping_rounds = 2;
    StderrCapture capture;
    fit(m, b, d, {.rounds = 10, .eval = &e});
    const std::string text = capture.finish();
    char max_text[400];
    std::snprintf(max_text, sizeof max_text, "%.6f", DBL_MAX);
    const std::string line = std::string("\tvalid-loss=NaN\tbest=") + max_text + "\tbest_trees=0\n";
    EXPECT_EQ(text, "[1]" + line + "[2]" + line + "early stopping at round 2, best_trees=0\n");
    EXPECT_EQ(m.best_round, 0u);
    EXPECT_TRUE(m.trees.empty());
    EXPECT_TRUE(m.dart_tree_weights.empty());
}

// The evaluation margins start from eval init margins of the right length, else from the
// vertical prior, else from the base score; the first loss shows which.
TEST(BoostingLoop, EvaluationMarginsStartWhereTheRulesSay) {
    const Rows d = make_rows("regression", 200, 15);
    const Rows ev = make_rows("regression", 60, 16);
    VerticalPrior prior;
    prior.mean = 0.4;
    prior.edges = {{0.5}, {}};
    prior.effects = {{-0.3, 0.2, 1.0}, {0.0}};
    auto prior_of = [&](std::size_t r) {
        const double x = ev.x[r * ev.width];
        return 0.4 + (std::isnan(x) ? 1.0 : (x <= 0.5 ? -0.3 : 0.2));
    };
    std::vector<double> init(ev.n);
    for (std::size_t r = 0; r < ev.n; ++r) init[r] = 0.01 * static_cast<double>(r);
    struct Case {
        const char* what;
        std::optional<std::vector<double>> eval_init;
        bool with_prior;
        std::function<double(std::size_t)> start;
    };
    const std::vector<Case> cases = {
        {"base score", std::nullopt, false, [](std::size_t) { return 0.1; }},
        {"eval init", init, true, [&](std::size_t r) { return init[r]; }},
        {"eval init of another length", std::vector<double>(3, 9.0), false, [](std::size_t) { return 0.1; }},
        {"vertical prior", std::nullopt, true, prior_of},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(ev, b);
        OrnavexModel m = model_for("regression");
        m.base_score = 0.1;
        if (c.with_prior) m.vertical_prior = prior;
        fit(m, b, d, {.rounds = 1, .eval = &e, .eval_init_margins = c.eval_init});
        std::vector<double> margins(ev.n);
        for (std::size_t r = 0; r < ev.n; ++r) {
            margins[r] = c.start(r) + 0.3 * predict_bins(m.trees[0], e.bins, ev.n, r, {});
        }
        ASSERT_EQ(m.val_losses.size(), 1u);
        EXPECT_EQ(m.val_losses[0], eval_loss(m, ev.y, margins, ev.n));
    }
}

// Negative and non-finite weights count as 0.
TEST(BoostingLoop, SampleWeightsScaleTheRoundGradients) {
    const Rows d = make_rows("binary", 300, 17);
    std::vector<double> odd(d.n, 1.0), zeroed(d.n, 1.0);
    for (std::size_t i = 0; i < d.n; ++i) {
        if (i % 3 == 0) {
            odd[i] = i % 2 == 0 ? -1.0 : nan;
            zeroed[i] = 0.0;
        }
        if (i % 3 == 1) odd[i] = zeroed[i] = 2.5;
    }
    BinnedData b1 = bin_rows(d), b2 = bin_rows(d), b3 = bin_rows(d);
    OrnavexModel a = model_for("binary"), z = model_for("binary"), u = model_for("binary");
    fit(a, b1, d, {.rounds = 3, .weights = odd});
    fit(z, b2, d, {.rounds = 3, .weights = zeroed});
    fit(u, b3, d, {.rounds = 3});
    for (std::size_t t = 0; t < 3; ++t) expect_same_tree(a.trees[t], z.trees[t], "tree " + std::to_string(t));
    EXPECT_NE(a.trees[0].values, u.trees[0].values);
}

// One correction pass refits every leaf on all rows from gradients at the margins without the
// tree, v' = -G0 / (n + max(10 / n, 1) lambda) for squared error, each leaf keeping it only where
// it lowers the loss of the leaf's rows.
TEST(BoostingLoop, LeafCorrectionRefitsAtTheMarginsWithoutTheTree) {
    const Rows d = make_rows("regression", 300, 18);
    BinnedData b1 = bin_rows(d), b2 = bin_rows(d);
    OrnavexModel grown = model_for("regression"), corrected = model_for("regression");
    corrected.leaf_correction = 1;
    fit(grown, b1, d, {.rounds = 1});
    fit(corrected, b2, d, {.rounds = 1});
    const DecisionTree& t0 = grown.trees[0];
    const DecisionTree& t1 = corrected.trees[0];
    ASSERT_EQ(t0.split_features, t1.split_features);
    std::vector<double> g0(t0.values.size(), 0.0);
    std::vector<double> n(t0.values.size(), 0.0);
    for (std::size_t r = 0; r < d.n; ++r) {
        const uint32_t leaf = leaf_index_binned(t0, b1, r);
        g0[leaf] += 0.0 - d.y[r];
        n[leaf] += 1.0;
    }
    for (std::size_t l = 0; l < t0.values.size(); ++l) {
        if (t0.split_features[l] != kLeafFeature || n[l] == 0.0) continue;
        const double newton = -g0[l] / (n[l] + std::max(10.0 / n[l], 1.0));
        EXPECT_TRUE(t1.values[l] == t0.values[l] || std::abs(t1.values[l] - newton) < 1e-9) << "leaf " << l;
    }
    EXPECT_NE(t1.values, t0.values);
}

// The running-score column is appended once; every split on it becomes a score split, and the
// evaluation losses are those of margins walked with the running score.
TEST(BoostingLoop, SelfScoreColumnTurnsIntoScoreSplits) {
    const Rows d = make_rows("regression", 400, 19);
    BinnedData b = bin_rows(d);
    const Rows ev = make_rows("regression", 80, 20);
    const EvalSet e = eval_set(ev, b);
    OrnavexModel m = model_for("regression");
    m.self_score_splits = true;
    fit(m, b, d, {.rounds = 8, .eval = &e});
    EXPECT_EQ(b.n_features, d.width + 1);
    std::vector<double> margins(ev.n, 0.0);
    bool any_score_split = false;
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        const auto& feats = m.trees[t].split_features;
        EXPECT_EQ(std::count(feats.begin(), feats.end(), d.width), 0) << "tree " << t;
        any_score_split = any_score_split || std::count(feats.begin(), feats.end(), kScoreSplitFeature) > 0;
        add_tree_output_bins_with_score(m.trees[t], e.bins, ev.n, margins, 0.3, {});
        EXPECT_EQ(m.val_losses[t], eval_loss(m, ev.y, margins, ev.n)) << "round " << t;
    }
    EXPECT_TRUE(any_score_split);
}

// Orthogonalisation and the sibling-block correction route the stored trees, score splits
// included, by the rows' running scores; the evaluation losses stay those of score-walked margins.
TEST(BoostingLoop, ScoreSplitsMeetOrthogonalisationAndSiblingBlocks) {
    const Rows d = make_rows("regression", 600, 31);
    const Rows ev = make_rows("regression", 80, 32);
    const std::vector<std::pair<const char*, std::function<void(OrnavexModel&)>>> cases = {
        {"orthogonalisation", [](OrnavexModel& m) { m.ortho_alpha = 0.5; }},
        {"sibling block, parallel rounds",
         [](OrnavexModel& m) {
             m.sibling_block_correction = 1.0;
             m.n_trees_per_round = 2;
         }},
        {"sibling block, sequential rounds, orthogonalised",
         [](OrnavexModel& m) {
             m.sibling_block_correction = 0.5;
             m.n_trees_per_round = 2;
             m.bagging_temperature = 1.0;
             m.ortho_alpha = 1.0;
         }},
    };
    for (const auto& [what, set] : cases) {
        SCOPED_TRACE(what);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(ev, b);
        OrnavexModel m = model_for("regression");
        m.self_score_splits = true;
        set(m);
        fit(m, b, d, {.rounds = 8, .eval = &e});
        ASSERT_EQ(m.val_losses.size(), 8u);
        std::vector<double> margins(ev.n, m.base_score);
        bool any_score_split = false;
        for (std::size_t t = 0; t < m.trees.size(); ++t) {
            any_score_split = any_score_split || has_score_split(m.trees[t]);
            add_tree_output_bins_with_score(m.trees[t], e.bins, ev.n, margins, 0.3 * m.dart_tree_weights[t], {});
        }
        EXPECT_TRUE(any_score_split);
        EXPECT_NEAR(m.val_losses.back(), eval_loss(m, ev.y, margins, ev.n), 1e-12);
        EXPECT_LT(m.val_losses.back(), m.val_losses.front());
    }
}

TEST(BoostingLoop, SameModelAtOneAndEightThreads) {
    const Rows numeric = make_rows("binary", 6000, 21);
    const Rows categorical = with_categories(make_rows("regression", 6000, 22), 40, 23);
    struct Case {
        const char* what;
        const Rows* rows;
        std::vector<bool> categorical;
        std::function<void(OrnavexModel&)> set;
    };
    const std::vector<Case> cases = {
        {"binary", &numeric, {}, [](OrnavexModel& m) { m.task = "binary"; }},
        {"fold-ordered sampled regression", &numeric, {},
         [](OrnavexModel& m) {
             m.fold_ordered = 3;
             m.subsample_rate = 0.7;
             m.colsample_bytree = 0.6;
             m.leaf_correction = 1;
             m.grad_momentum = 0.3;
         }},
        {"audited categorical regression", &categorical, {false, false, false, false, true, true},
         [](OrnavexModel&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&](unsigned threads) {
            return scored_fit_on(threads, "regression", *c.rows, c.set, 4, c.categorical);
        };
        const OrnavexModel one = run(1);
        const OrnavexModel eight = run(8);
        ASSERT_EQ(one.trees.size(), eight.trees.size());
        for (std::size_t t = 0; t < one.trees.size(); ++t) {
            expect_same_tree(one.trees[t], eight.trees[t], "tree " + std::to_string(t));
        }
        EXPECT_EQ(one.val_losses, eight.val_losses);
    }
}

}  // namespace
}  // namespace ornavex
