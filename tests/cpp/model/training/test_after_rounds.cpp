/*
 * Checks the passes that run once the boosting rounds are done: choosing a bandwidth for soft
 * routing, keeping or dropping linear leaf terms, fitting category offsets and admitting expert
 * leaves. Most tests fit small synthetic data twice, with and without a setting, and compare the
 * finished models with expect_same_outputs or by leaf values. The data is shaped so that the right
 * decision is known beforehand, such as a pure step that soft routing can only blur. The last test
 * repeats the passes at one and eight threads and requires the same model.
 */
#include "model/training/after_rounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "boosting_fixtures.h"
#include "grow_fixtures.h"
#include "helpers/pools.h"

namespace ornavex {
namespace {

using namespace boosting_test;
using grow_test::expect_same_tree;

// Compares the trees with their slope vectors and also the model-level results of the passes,
// since a pass can change category offsets or the prediction bandwidth without touching a tree.
void expect_same_outputs(const OrnavexModel& a, const OrnavexModel& b) {
    // The counts must agree before the loop, which uses one index for both tree lists.
    ASSERT_EQ(a.trees.size(), b.trees.size());
    for (std::size_t t = 0; t < a.trees.size(); ++t) {
        expect_same_tree(a.trees[t], b.trees[t], "tree " + std::to_string(t));
        EXPECT_EQ(a.trees[t].ramp_slopes, b.trees[t].ramp_slopes) << t;
        EXPECT_EQ(a.trees[t].ramp_features, b.trees[t].ramp_features) << t;
        EXPECT_EQ(a.trees[t].leaf_pair_slopes, b.trees[t].leaf_pair_slopes) << t;
        EXPECT_EQ(a.trees[t].quad_slopes, b.trees[t].quad_slopes) << t;
    }
    EXPECT_EQ(a.cat_offset_maps, b.cat_offset_maps);
    EXPECT_EQ(a.soft_predict_bandwidth, b.soft_predict_bandwidth);
}

// Builds the model for the task first and applies the caller's settings before fitting. The rows
// are binned anew in each call, so two fits under comparison share no binned state.
OrnavexModel fitted(const std::string& task, const Rows& d, const std::function<void(OrnavexModel&)>& set,
                    FitOptions o = {}) {
    OrnavexModel m = model_for(task);
    set(m);
    BinnedData b = bin_rows(d);
    fit(m, b, d, o);
    return m;
}

// Labels that are a step in feature 0 and nothing else: hard trees fit them, soft routing
// only blurs the step.
Rows step_rows(std::size_t n, uint64_t seed) {
    Rows d = make_rows("regression", n, seed);
    // Features are stored row by row with d.width values each, so r * d.width is feature 0 of row
    // r. The generated labels are replaced and the features are kept.
    for (std::size_t r = 0; r < n; ++r) d.y[r] = d.x[r * d.width] > 0.5 ? 1.0 : 0.0;
    return d;
}

// Noise-free labels linear in two features: soft routing approximates them better than steps.
Rows smooth_rows(std::size_t n, uint64_t seed) {
    Rows d = make_rows("regression", n, seed);
    for (std::size_t r = 0; r < n; ++r) d.y[r] = 2.0 * d.x[r * d.width] + d.x[r * d.width + 2];
    return d;
}

// Without evaluation rows only a given bandwidth is tried, and it is applied when its refit wins
// back on the training rows what soft routing costs there.
TEST(SoftBandwidthChoice, WithoutEvaluationRowsOnlyAGivenBandwidthIsApplied) {
    const Rows d = smooth_rows(800, 5);
    // The preset 0.25 is a tracer: it shows whether a pass left the prediction bandwidth alone or
    // wrote to it.
    auto plain = fitted("regression", d, [](OrnavexModel& m) { m.soft_predict_bandwidth = 0.25; });
    auto automatic = fitted("regression", d, [](OrnavexModel& m) {
        m.soft_predict_bandwidth = 0.25;
        m.soft_leaf_bandwidth = -1.0;
    });
    // A value of -1 asks for an automatic choice. With no evaluation rows to judge candidates by,
    // the outcome must equal a fit that never asked for one, preset included.
    expect_same_outputs(plain, automatic);
    auto given = fitted("regression", d, [](OrnavexModel& m) { m.soft_leaf_bandwidth = 0.5; });
    EXPECT_EQ(given.soft_predict_bandwidth, 0.5);
    // Applying a bandwidth is more than setting a number: the leaf values are refitted for soft
    // routing, so a tree must differ from the plain fit.
    EXPECT_NE(given.trees[3].values, plain.trees[3].values);
    // A step is fitted exactly by hard routing; soft routing only blurs it.
    const Rows steps = step_rows(800, 6);
    auto hard = fitted("regression", steps, [](OrnavexModel&) {});
    auto refused = fitted("regression", steps, [](OrnavexModel& m) {
        m.soft_leaf_bandwidth = 0.5;
        m.soft_predict_bandwidth = 0.25;
    });
    // A refused bandwidth must leave no trace. The trees match the hard fit, and the preset 0.25
    // has to give way to the value that a fit without it ends with.
    expect_same_outputs(hard, refused);
    // Other tasks never refit for soft routing.
    const Rows counts = make_rows("poisson", 800, 5);
    auto poisson = fitted("poisson", counts, [](OrnavexModel& m) {
        m.soft_leaf_bandwidth = 0.5;
        m.soft_predict_bandwidth = 0.25;
    });
    auto poisson_plain = fitted("poisson", counts, [](OrnavexModel& m) { m.soft_predict_bandwidth = 0.25; });
    expect_same_outputs(poisson, poisson_plain);
}

TEST(SoftBandwidthChoice, NoCandidateBeatingHardRoutingRestoresEveryLeaf) {
    const Rows d = step_rows(800, 6);
    BinnedData b = bin_rows(d);
    // The evaluation rows are the training rows themselves, so hard routing fits them as exactly
    // as it fits the training labels and no candidate can gain from a difference in data.
    const EvalSet eval = eval_set(d, b);
    auto plain = fitted("regression", d, [](OrnavexModel&) {}, {.rounds = 10, .eval = &eval});
    auto chosen = fitted("regression", d, [](OrnavexModel& m) {
        m.soft_leaf_bandwidth = -1.0;
        // Starts away from 0 so that the check for 0.0 below proves the pass wrote its decision.
        m.soft_predict_bandwidth = 0.25;
    }, {.rounds = 10, .eval = &eval});
    // The step is fitted exactly by hard routing; every soft candidate blurs it.
    EXPECT_EQ(chosen.soft_predict_bandwidth, 0.0);
    for (std::size_t t = 0; t < plain.trees.size(); ++t) {
        EXPECT_EQ(chosen.trees[t].values, plain.trees[t].values) << t;
        // Trying a candidate may overwrite a node's Hessian sum and row count along with its
        // value, so a full restore has to cover these too. They are compared exactly.
        EXPECT_EQ(chosen.trees[t].node_h_sum, plain.trees[t].node_h_sum) << t;
        EXPECT_EQ(chosen.trees[t].node_count, plain.trees[t].node_count) << t;
    }
}

TEST(LinearTermCheck, AucMarginIsOnePairAndOtherwiseAShareOfTheLoss) {
    OrnavexModel m = model_for("binary");
    m.eval_metric = "AUC";
    EvalSet eval;
    eval.n_rows = 100;
    eval.y.assign(100, 0.0);
    for (std::size_t i = 0; i < 30; ++i) eval.y[i] = 1.0;
    // AUC moves in steps of one pair. With 30 positive and 70 negative rows there are 30 * 70 =
    // 2100 pairs, so the margin is 1/2100 whatever the loss passed in. The upper-case metric name
    // must still be recognised.
    EXPECT_DOUBLE_EQ(linear_term_margin(m, eval, 0.2), 1.0 / 2100.0);
    m.eval_metric = "logloss";
    // The size of the loss is used without its sign, so -0.2 gives 0.2 * 5e-4 = 1e-4 and not a
    // negative margin.
    EXPECT_DOUBLE_EQ(linear_term_margin(m, eval, -0.2), 0.2 * 5e-4);
    m.task = "regression";
    m.eval_metric = "auc";
    // Regression uses the loss share even when the metric is set to "auc". A loss of 0 is raised
    // to 1e-12 first, so the margin stays above zero.
    EXPECT_DOUBLE_EQ(linear_term_margin(m, eval, 0.0), 1e-12 * 5e-4);
}

// The check either keeps every slope the trees had or zeroes every kind of slope.
TEST(LinearTermCheck, KeepsOrDropsAllSlopesTogether) {
    const Rows d = make_rows("regression", 1500, 8);
    BinnedData b = bin_rows(d);
    const EvalSet eval = eval_set(d, b);
    const auto linear = [](OrnavexModel& m) {
        m.leaf_linear = true;
        m.leaf_quadratic = true;
        m.n_refine = 1;
    };
    // Without evaluation rows the slopes stay as fitted, which makes this the reference for what
    // the check may keep.
    const OrnavexModel unchecked = fitted("regression", d, linear);
    const OrnavexModel checked = fitted("regression", d, linear, {.rounds = 10, .eval = &eval});
    const auto any_slope = [](const OrnavexModel& m) {
        bool any = false;
        for (const DecisionTree& t : m.trees) {
            for (const double s : t.ramp_slopes) any = any || s != 0.0;
        }
        return any;
    };
    // Guards the rest of the test: had the fit produced no slopes, keeping and dropping them would
    // look the same.
    ASSERT_TRUE(any_slope(unchecked));
    // Linear labels: the terms pay on the evaluation rows and stay.
    EXPECT_TRUE(any_slope(checked));

    Rows noisy = d;
    BinnedData nb = bin_rows(noisy);
    // The training rows stay the same and the evaluation labels come from another draw, so linear
    // terms learnt in training may not pay there. Either decision is accepted, as long as it is
    // not a mixture.
    EvalSet noise_eval = eval_set(make_rows("regression", 1500, 9, true), nb);
    const OrnavexModel dropped = fitted("regression", noisy, linear, {.rounds = 10, .eval = &noise_eval});
    bool kept = false;
    bool zeroed = true;
    for (std::size_t t = 0; t < dropped.trees.size(); ++t) {
        // kept turns true once a tree's ramp slopes equal those of the unchecked fit, while zeroed
        // turns false at the first nonzero slope of any of the three kinds.
        kept = kept || dropped.trees[t].ramp_slopes == unchecked.trees[t].ramp_slopes;
        for (const auto* slopes : {&dropped.trees[t].ramp_slopes, &dropped.trees[t].leaf_pair_slopes,
                                   &dropped.trees[t].quad_slopes}) {
            for (const double s : *slopes) zeroed = zeroed && s == 0.0;
        }
    }
    // Exactly one of the two must hold. If ramp slopes were zeroed but pair or quadratic slopes
    // survived, both would be false and the test would fail.
    EXPECT_TRUE(zeroed != kept);
}

// Category offsets of a "binary" fit with no trees: only the start margins move the rows.
struct OffsetCase {
    Rows rows;
    std::vector<bool> categorical;
};

OffsetCase offset_rows(std::size_t n) {
    // Four columns, of which just the last is marked categorical, so the other three must end up
    // with empty offset maps.
    OffsetCase c{make_rows("binary", n, 12), std::vector<bool>(4, false)};
    c.categorical[3] = true;
    for (std::size_t r = 0; r < n; ++r) {
        const double level = static_cast<double>(r % 4);
        // Keys: 3.7 and 3.2 share 3, -0.5 and 0.4 share 0.
        const double raw[] = {-0.5, 1.0, 3.7, 0.4};
        // Rows with r % 8 == 1 hold 3.2 where the other rows of their level hold 1.0. Key 3
        // therefore gathers two raw values, and key 1 keeps the rows with r % 8 == 5.
        c.rows.x[r * 4 + 3] = level == 1.0 && r % 8 == 1 ? 3.2 : raw[r % 4];
        // Rows holding 3.7 are positive without exception, and elsewhere one row in three is. This
        // gives key 3 a far higher positive rate than keys 0 and 1.
        c.rows.y[r] = level == 2.0 || r % 3 == 0 ? 1.0 : 0.0;
    }
    return c;
}

OrnavexModel offsets_fit(const OffsetCase& c, uint64_t passes, std::vector<double> start) {
    OrnavexModel m = model_for("binary");
    m.cat_features = c.categorical;
    m.cat_offset_smooth = 1.0;
    m.cat_offset_passes = passes;
    BinnedData b = bin_rows(c.rows, c.categorical);
    // Zero rounds grow no trees, so the margins that the offsets correct are the given starting
    // margins. The smoothing of 1 is the same in each call, which leaves the number of passes as
    // the thing varied.
    fit(m, b, c.rows, {.rounds = 0, .init_margins = std::move(start)});
    return m;
}

TEST(CategoryOffsets, CappedDampedStepsOverAtMostFourPasses) {
    const OffsetCase c = offset_rows(400);
    // A margin of -3 is a probability of about 0.047, far below the positive rate of key 3, so
    // that key asks for a large upward step.
    const std::vector<double> start(400, -3.0);
    const OrnavexModel one = offsets_fit(c, 1, start);
    ASSERT_EQ(one.cat_offset_maps.size(), 4u);
    EXPECT_TRUE(one.cat_offset_maps[0].empty());
    // Every row of the level-2 key (3.7, and 3.2 in key 3 too) is positive: the step is capped.
    const KeyedValueMap& levels = one.cat_offset_maps[3];
    std::vector<int64_t> keys;
    // The map is walked in its own order, so this also requires the keys to come out ascending: 0,
    // 1, 3.
    for (const auto& [k, v] : levels) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<int64_t>{0, 1, 3}));
    // The offset stops at exactly 2.0 after one pass, which is the cap and not a fitted value.
    EXPECT_EQ(levels.at(3), 2.0);
    // Asking for 7 passes gives the same maps as 4, and 4 still differs from 3. Together these
    // place the limit at four passes and show that the fourth one does work.
    EXPECT_EQ(offsets_fit(c, 7, start).cat_offset_maps, offsets_fit(c, 4, start).cat_offset_maps);
    EXPECT_NE(offsets_fit(c, 4, start).cat_offset_maps, offsets_fit(c, 3, start).cat_offset_maps);
    OrnavexModel regression = model_for("regression");
    regression.cat_features = c.categorical;
    regression.cat_offset_smooth = 1.0;
    regression.cat_offset_passes = 2;
    BinnedData b = bin_rows(c.rows, c.categorical);
    fit(regression, b, c.rows, {.rounds = 2});
    // Offsets are not fitted for regression, even with the same categories, smoothing and a
    // positive number of passes.
    EXPECT_TRUE(regression.cat_offset_maps.empty());
}

// A start margin that already holds each category's effect leaves nothing for the offsets.
TEST(CategoryOffsets, StartFromTheFitsStartingMargins) {
    OffsetCase c = offset_rows(4000);
    Rng rng(3);
    std::vector<double> start(4000);
    for (std::size_t r = 0; r < 4000; ++r) {
        const double effect = r % 4 == 2 ? 2.0 : -1.5;
        start[r] = effect;
        // Labels are drawn with the probability that the margin implies, about 0.88 for an effect
        // of 2.0 and 0.18 for -1.5. The fixed seed makes the draw repeatable.
        c.rows.y[r] = rng.next_f64() < 1.0 / (1.0 + std::exp(-effect)) ? 1.0 : 0.0;
    }
    const OrnavexModel m = offsets_fit(c, 4, start);
    // What remains is sampling noise, hence a bound of 0.2 and not equality. Had the offsets
    // started from zero margins, key 0, whose rows all have the effect -1.5, would be pulled well
    // past the bound.
    for (const auto& [key, offset] : m.cat_offset_maps[3]) EXPECT_LT(std::fabs(offset), 0.2) << key;
}

// Every after-round pass trains, changes the model, and gives the same model at 1 and 8 threads.
TEST(AfterRoundPasses, SameModelAtOneAndEightThreads) {
    const Rows regression = make_rows("regression", 6000, 31);
    const Rows smooth = smooth_rows(3000, 34);
    const Rows binary = make_rows("binary", 6000, 32);
    BinnedData sb = bin_rows(smooth);
    const EvalSet smooth_eval = eval_set(smooth_rows(1000, 35), sb);
    // The rows and evaluation set are held by pointer to the locals above. Cases that name no
    // evaluation set run without one, and the default is 8 rounds.
    struct Case {
        const char* what;
        const Rows* rows;
        std::function<void(OrnavexModel&)> set;
        const EvalSet* eval = nullptr;
        std::size_t rounds = 8;
    };
    const std::vector<Case> cases = {
        {"leaf_linear",
         &smooth,
         [](OrnavexModel& m) {
             m.leaf_linear = true;
             m.n_refine = 1;
         },
         &smooth_eval},
        {"soft_leaf_bandwidth automatic",
         &smooth,
         [](OrnavexModel& m) {
             // The automatic choice needs a model in which soft routing wins, so this case uses
             // deeper trees, a higher learning rate and 30 rounds.
             m.soft_leaf_bandwidth = -1.0;
             m.max_depth = 6;
             m.learning_rate = 0.3;
         },
         &smooth_eval,
         30},
        {"soft_leaf_bandwidth given", &smooth, [](OrnavexModel& m) { m.soft_leaf_bandwidth = 0.8; }},
        {"expert_leaf_admission", &regression, [](OrnavexModel& m) { m.expert_leaf_admission = true; }},
        {"expert_leaf_admission binary", &binary, [](OrnavexModel& m) { m.expert_leaf_admission = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The task follows from which row set the case points at, compared by address.
        const std::string task = c.rows == &binary ? "binary" : "regression";
        auto run = [&](unsigned threads, bool with_setting) {
            OrnavexModel m = model_for(task);
            c.set(m);
            // The baseline applies the case's settings and then switches off just the three pass
            // settings. Depth, learning rate and refinement stay as they were, so a difference can
            // be put down to the pass.
            if (!with_setting) {
                m.leaf_linear = m.expert_leaf_admission = false;
                m.soft_leaf_bandwidth = 0.0;
            }
            // Each run bins its own copy, so nothing a fit does to the binned data can reach the
            // next run.
            BinnedData b = bin_rows(*c.rows);
            TrainingPool(threads).run([&] { fit(m, b, *c.rows, {.rounds = c.rounds, .eval = c.eval}); });
            return m;
        };
        const OrnavexModel one = run(1, true);
        expect_same_outputs(one, run(8, true));
        if (one.soft_leaf_bandwidth != 0.0) {
            // Also covers the automatic case, where -1 must have been resolved to a real positive
            // bandwidth and not left as a request.
            EXPECT_GT(one.soft_predict_bandwidth, 0.0);
        }
        const OrnavexModel plain = run(1, false);
        bool changed = false;
        for (std::size_t t = 0; t < plain.trees.size(); ++t) {
            changed = changed || plain.trees[t].values != one.trees[t].values ||
                      plain.trees[t].split_features != one.trees[t].split_features;
        }
        // Equal models at both thread counts would prove little if the pass had done nothing, so
        // some leaf value or split feature must differ from the baseline.
        EXPECT_TRUE(changed);
    }
}

}  // namespace
}  // namespace ornavex
