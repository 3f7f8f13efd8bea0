/*
 * Runs whole multiclass fits on small generated data and checks what they leave in the model and
 * on stderr. A test draws class rows, builds a model whose starting scores come from those labels,
 * changes settings, bins the rows and calls fit_classes, then reads the trees, validation losses
 * and best_round. Evaluation sets are made from the training bins, so binning comes first. Trees
 * are stored round after round, and best_round counts trees rather than rounds, which is why the
 * expected sizes multiply rounds, classes and trees per class.
 */
#include "model/multiclass/multiclass_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boosting_fixtures.h"
#include "grow_fixtures.h"
#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "model/training_start.h"
#include "model/internals/leaf_refit.h"
#include "model/refine/refine_multiclass.h"

namespace ornavex {
namespace {

using namespace boosting_test;

// Three classes cut from the regression signal; `noise_only` labels ignore the features.
Rows class_rows(std::size_t n, uint64_t seed, bool noise_only = false) {
    Rows d = make_rows("regression", n, seed, noise_only);
    // The cuts differ because the two signals spread differently: 0.5 is class 1 under the wide
    // cuts but class 2 under the noise cuts. A value equal to a cut goes to the upper class.
    const double low = noise_only ? -0.17 : 0.2;
    const double high = noise_only ? 0.17 : 0.9;
    for (double& y : d.y) y = y < low ? 0.0 : (y < high ? 1.0 : 2.0);
    return d;
}

OrnavexModel class_model(const Rows& d) {
    OrnavexModel m = model_for("multiclass");
    // The starting scores are derived from the labels here, so d.y must already hold class
    // numbers. Tests change settings on the returned model afterwards.
    set_base_scores(m, d.y, d.n, std::nullopt);
    return m;
}

void fit_classes(OrnavexModel& m, BinnedData& b, const Rows& d, const FitOptions& o, bool debug = false) {
    // The shared harness calls a function of four arguments; the lambda captures debug to pass the
    // fifth.
    fit_with([&](OrnavexModel& model, BinnedData& bins, const TrainingData& data, std::size_t rounds) {
        run_multiclass_boosting(model, bins, data, rounds, debug);
    }, m, b, d, o);
}

// Mean over rows of -log softmax(margins of the row)[label], written out by hand.
double mean_log_loss(const std::vector<double>& margins, const std::vector<double>& y, std::size_t k) {
    double sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        double z = 0.0;
        for (std::size_t c = 0; c < k; ++c) z += std::exp(margins[i * k + c]);
        // Margins lie row by row, so the label picks its own entry at i * k + label. Equal margins
        // give log(k), about 1.0986 for three classes.
        sum += std::log(z) - margins[i * k + static_cast<std::size_t>(y[i])];
    }
    return sum / static_cast<double>(y.size());
}

TEST(MulticlassLoop, FirstLossAtLearningRateZeroIsTheStartingLoss) {
    const Rows d = class_rows(300, 1);
    const Rows held = class_rows(120, 2);
    BinnedData b = bin_rows(d);
    const EvalSet e = eval_set(held, b);
    OrnavexModel m = class_model(d);
    // At rate 0 the round's trees add nothing to the margins, so the loss recorded after round one
    // is that of the starting margins.
    m.learning_rate = 0.0;
    fit_classes(m, b, d, {.rounds = 1, .eval = &e});
    std::vector<double> base;
    // Without given margins, each held-out row starts at the class base scores, laid out in the
    // same row-by-row order that mean_log_loss reads.
    for (std::size_t i = 0; i < held.n; ++i) base.insert(base.end(), m.class_base_scores.begin(), m.class_base_scores.end());
    ASSERT_EQ(m.val_losses.size(), 1u);
    EXPECT_NEAR(m.val_losses[0], mean_log_loss(base, held.y, 3), 1e-12);

    Rng rng(3);
    std::vector<double> start(held.n * 3);
    // Values that vary by row and class would expose a swapped layout or a fallback to the base
    // scores, which a constant offset could hide.
    for (double& v : start) v = rng.next_f64() * 4.0 - 2.0;
    OrnavexModel again = class_model(d);
    again.learning_rate = 0.0;
    fit_classes(again, b, d, {.rounds = 1, .eval = &e, .eval_init_margins = start});
    EXPECT_NEAR(again.val_losses[0], mean_log_loss(start, held.y, 3), 1e-12);
}

TEST(MulticlassLoop, TreesFollowTheClassOrderAndLearn) {
    const Rows d = class_rows(600, 4);
    for (uint64_t per_round : {1, 2}) {
        SCOPED_TRACE(per_round);
        BinnedData b = bin_rows(d);
        // Evaluating on the training rows makes the loss a measure of fitting, so it is expected
        // to fall through all six rounds.
        const EvalSet e = eval_set(d, b);
        OrnavexModel m = class_model(d);
        m.n_trees_per_round = per_round;
        m.ncl_lambda = per_round == 2 ? 0.5 : 0.0;
        fit_classes(m, b, d, {.rounds = 6, .eval = &e});
        EXPECT_EQ(m.n_classes, 3u);
        EXPECT_EQ(m.multiclass_trees_per_class, per_round);
        // Two trees per class give 6 * 3 * 2 = 36 trees, and best_round below reaches the same 36
        // when the last round is the best.
        EXPECT_EQ(m.trees.size(), 6 * 3 * per_round);
        EXPECT_EQ(m.dart_tree_weights, std::vector<double>(m.trees.size(), 1.0));
        EXPECT_EQ(m.best_round, 0u + 3 * per_round * 6);  // the training rows keep improving
        EXPECT_LT(m.val_losses.back(), m.val_losses.front());
    }
}

TEST(MulticlassLoop, EarlyStoppingKeepsTheBestRoundOnly) {
    // Labels that ignore the features, with a learning rate of 1 below, make the held-out loss
    // stop improving early, so the stop is reached well before round 60.
    const Rows d = class_rows(400, 5, true);
    const Rows held = class_rows(200, 6, true);
    for (bool keep_all : {false, true}) {
        SCOPED_TRACE(keep_all);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(held, b);
        OrnavexModel m = class_model(d);
        m.learning_rate = 1.0;
        m.n_trees_per_round = 2;
        m.early_stopping_rounds = 5;
        m.keep_all_trees = keep_all;
        // The interval exceeds the 60 rounds, so no periodic progress line falls due after round
        // one.
        m.verbose = 1000;
        StderrCapture err;
        fit_classes(m, b, d, {.rounds = 60, .eval = &e});
        const std::string text = err.finish();
        const std::size_t rounds = m.val_losses.size();
        ASSERT_LT(rounds, 60u);
        ASSERT_EQ(m.n_classes, 3u);
        // min_element returns the first of equal minima, and the added 1 turns its index into a
        // round number counted from one.
        const std::size_t best = static_cast<std::size_t>(
            std::min_element(m.val_losses.begin(), m.val_losses.end()) - m.val_losses.begin() + 1);
        // The fit runs on for the patience of five rounds: a best round of 3 ends at round 8, with
        // best_round = 2 * 3 * 3 = 18 trees.
        EXPECT_EQ(rounds, best + 5);
        EXPECT_EQ(m.best_round, 2 * best * 3);
        // In that example keep_all_trees leaves all 48 trees, with best_round still marking the
        // first 18; otherwise the tail is cut.
        EXPECT_EQ(m.trees.size(), keep_all ? 2 * rounds * 3 : m.best_round);
        EXPECT_EQ(m.dart_tree_weights.size(), m.trees.size());
        EXPECT_NE(text.find("early stopping at round " + std::to_string(rounds) +
                            ", best_trees=" + std::to_string(m.best_round) + "\n"),
                  std::string::npos)
            << text;
    }
}

TEST(MulticlassLoop, ProgressLinesAtRoundOneAndEveryVerboseRound) {
    const Rows d = class_rows(200, 7);
    BinnedData b = bin_rows(d);
    const EvalSet e = eval_set(d, b);
    OrnavexModel m = class_model(d);
    m.verbose = 3;
    StderrCapture err;
    fit_classes(m, b, d, {.rounds = 10, .eval = &e});
    const std::string text = err.finish();
    std::vector<std::string> starts;
    // Steps from line to line: the position after a newline starts the next line, and after the
    // last newline it equals the text's size, which ends the loop. The part before the tab is the
    // round label.
    for (std::size_t pos = 0; pos < text.size(); pos = text.find('\n', pos) + 1) {
        starts.push_back(text.substr(pos, text.find('\t', pos) - pos));
    }
    // Round 10 is the last round but no multiple of 3, so it prints nothing.
    EXPECT_EQ(starts, (std::vector<std::string>{"[1]", "[3]", "[6]", "[9]"})) << text;
    EXPECT_NE(text.find("[3]\tvalid-logloss="), std::string::npos) << text;
}

TEST(MulticlassLoop, FoldOrderedDebugLinesOnlyWhenAsked) {
    struct Case {
        std::size_t rows;
        bool debug;
        std::string setup;
        std::size_t round_lines;
    };
    // The first two cases differ in row count alone: at 11 rows the setup line reports fold
    // ordering off although three folds are asked for, and no round lines follow.
    const std::vector<Case> cases = {
        {100, true, "[fob-debug] fold_ordered=3 multi_output=false ordered_multi=false n_rows=100 -> use_fob=true fob_f=3\n", 3},
        {11, true, "[fob-debug] fold_ordered=3 multi_output=false ordered_multi=false n_rows=11 -> use_fob=false fob_f=0\n", 0},
        {100, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        const Rows d = class_rows(c.rows, 8);
        BinnedData b = bin_rows(d);
        OrnavexModel m = class_model(d);
        m.fold_ordered = 3;
        StderrCapture err;
        fit_classes(m, b, d, {.rounds = 5}, c.debug);
        const std::string text = err.finish();
        EXPECT_EQ(text.substr(0, c.setup.size()), c.setup);
        std::size_t lines = 0;
        // Debug rounds count from zero. Five are fitted, and the count of matching lines shows
        // that just three of them report.
        for (std::size_t r = 0; r < 5; ++r) {
            const std::string line = "[fob-debug] round=" + std::to_string(r) + " k=0 track-divergence=";
            lines += text.find(line) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(lines, c.round_lines) << text;
        // Text beyond the setup line may appear only with round lines, so the 11-row case must
        // print the setup line alone and the case without debug nothing.
        EXPECT_EQ(text.size() > c.setup.size(), c.round_lines > 0) << text;
    }
}

TEST(MulticlassLoop, SameModelAtOneAndEightThreads) {
    const Rows d = class_rows(6000, 9);
    // Each entry switches on several features together, since a sum or a random draw that depends
    // on how work is split would show up as a difference between the fits.
    const std::vector<std::pair<const char*, std::function<void(OrnavexModel&)>>> cases = {
        {"default", [](OrnavexModel&) {}},
        {"fold-ordered, sampled, two trees per class with negative correlation",
         [](OrnavexModel& m) {
             m.fold_ordered = 3;
             m.subsample_rate = 0.7;
             m.colsample_bytree = 0.6;
             m.n_trees_per_round = 2;
             m.ncl_lambda = 0.3;
             m.antithetic_subtrees = true;
         }},
        {"smoothed, weighted, tempered, main effects, refits, diversity",
         [](OrnavexModel& m) {
             m.label_smooth = 0.1;
             m.class_weights = {1.0, 2.0, 0.5};
             m.jensen_train_temp = 1.5;
             m.main_effect_interval = 2;
             m.refine_every = 2;
             m.refine_alpha = 0.5;
             m.diversity_penalty = 0.5;
             m.ordered_boost = true;
         }},
        {"pair sequence, leaf splits, refinement with linear terms",
         [](OrnavexModel& m) {
             m.multiclass_pair_sequence = true;
             m.n_leaf_splits = 1;
             m.n_refine = 2;
             m.leaf_linear = true;
             m.refine_alpha = 0.7;
         }},
        {"honest out-of-bag trees, leaf splits and refinement",
         [](OrnavexModel& m) {
             m.honest = true;
             m.subsample_rate = 0.6;
             m.n_leaf_splits = 1;
             m.n_refine = 1;
         }},
    };
    for (const auto& [what, set] : cases) {
        SCOPED_TRACE(what);
        auto run = [&](unsigned threads) {
            OrnavexModel m = class_model(d);
            set(m);
            // The fit takes the bins by mutable reference, so each run builds its own and cannot
            // inherit changes from the run before.
            BinnedData b = bin_rows(d);
            const EvalSet e = eval_set(d, b);
            // The fit runs inside the pool, which is how the thread count reaches it; everything
            // else is the same for both runs.
            TrainingPool(threads).run([&] { fit_classes(m, b, d, {.rounds = 4, .eval = &e}); });
            return m;
        };
        const OrnavexModel one = run(1);
        const OrnavexModel eight = run(8);
        expect_same_fit(one, eight);
        EXPECT_EQ(one.tree_in_sample, eight.tree_in_sample);
    }
}

// Leaves of a tree, and whether every split sends rows both ways.
std::size_t leaf_count(const DecisionTree& t) {
    return static_cast<std::size_t>(std::count(t.split_features.begin(), t.split_features.end(), kLeafFeature));
}

// Reads the row counts stored on the nodes rather than routing rows again. Leaves are passed over,
// as they have no children to look up.
bool splits_separate_rows(const DecisionTree& t) {
    for (std::size_t j = 0; j < t.split_features.size(); ++j) {
        if (t.split_features[j] == kLeafFeature) continue;
        if (t.node_count[t.left_children[j]] == 0 || t.node_count[t.right_children[j]] == 0) return false;
    }
    return true;
}

// Each growth policy shapes the class trees its own way, the same at 1 and 8 threads (above the
// leaf-wise histogram threshold of 8192 rows).
TEST(MulticlassLoop, EachGrowthPolicyGrowsItsTreesAtAnyThreadCount) {
    const Rows d = class_rows(9000, 21);
    for (const char* policy : {"leafwise", "trunk1_balanced", "oblivious"}) {
        SCOPED_TRACE(policy);
        auto run = [&](unsigned threads) {
            OrnavexModel m = class_model(d);
            m.grow_policy = policy;
            m.max_depth = 4;
            // Depth 4 alone would allow 2^4 = 16 leaves, so a budget of 5 is the tighter limit for
            // the policies that are checked by leaf count.
            m.max_leaves = 5;
            m.n_trees_per_round = 2;
            m.l1_reg = 0.5;
            BinnedData b = bin_rows(d);
            const EvalSet e = eval_set(d, b);
            TrainingPool(threads).run([&] { fit_classes(m, b, d, {.rounds = 3, .eval = &e}); });
            return m;
        };
        const OrnavexModel one = run(1);
        // 3 rounds * 3 classes * 2 trees per class.
        ASSERT_EQ(one.trees.size(), 18u);
        expect_same_fit(one, run(8));
        for (std::size_t t = 0; t < one.trees.size(); ++t) {
            const DecisionTree& tree = one.trees[t];
            // Oblivious trees are held to the depth limit and not to max_leaves. They use one
            // split for a whole level, which can send all rows of some node one way; the finished
            // tree must hold no such split.
            if (std::string(policy) == "oblivious") {
                const auto depths = grow_test::node_depths(tree);
                EXPECT_LE(*std::max_element(depths.begin(), depths.end()), 4u);
                EXPECT_TRUE(splits_separate_rows(tree));
            } else {
                EXPECT_LE(leaf_count(tree), 5u);
            }
        }
        EXPECT_LT(one.val_losses.back(), one.val_losses.front());
    }
}

TEST(MulticlassLoop, SettingsChangeTheModel) {
    const Rows d = class_rows(800, 10);
    // Trains from fresh bins with one change to the defaults and returns the validation losses as
    // a fingerprint of the fit.
    auto train = [&](const std::function<void(OrnavexModel&)>& set) {
        OrnavexModel m = class_model(d);
        set(m);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(d, b);
        fit_classes(m, b, d, {.rounds = 4, .eval = &e});
        return m.val_losses;
    };
    const std::vector<double> plain = train([](OrnavexModel&) {});
    const std::vector<std::pair<const char*, std::function<void(OrnavexModel&)>>> cases = {
        {"class_weights", [](OrnavexModel& m) { m.class_weights = {1.0, 3.0, 1.0}; }},
        {"label_smooth", [](OrnavexModel& m) { m.label_smooth = 0.2; }},
        {"jensen_train_temp", [](OrnavexModel& m) { m.jensen_train_temp = 2.0; }},
        {"fold_ordered", [](OrnavexModel& m) { m.fold_ordered = 4; }},
        {"main_effect_interval", [](OrnavexModel& m) { m.main_effect_interval = 1; }},
        {"refine_every", [](OrnavexModel& m) { m.refine_every = 1; }},
        {"ordered_boost", [](OrnavexModel& m) { m.ordered_boost = true; }},
        {"lr_decay", [](OrnavexModel& m) { m.lr_decay = 0.5; }},
        {"max_delta_step", [](OrnavexModel& m) { m.max_delta_step = 0.05; }},
    };
    // The comparison is exact, so a change in a single round is enough. It shows that a setting
    // reaches the fit, not that it improves the loss.
    for (const auto& [what, set] : cases) EXPECT_NE(train(set), plain) << what;
    // Weights of another length than K are ignored.
    EXPECT_EQ(train([](OrnavexModel& m) { m.class_weights = {5.0, 1.0}; }), plain);
}

TEST(MulticlassLoop, MainEffectTreesSplitOnOneFeatureOnly) {
    const Rows d = class_rows(800, 11);
    BinnedData b = bin_rows(d);
    OrnavexModel m = class_model(d);
    m.main_effect_interval = 2;
    m.main_effect_depth = 2;
    // Ordinary trees may go down to depth 5, so a depth of at most 2 helps to tell a main-effect
    // tree from them.
    m.max_depth = 5;
    fit_classes(m, b, d, {.rounds = 2});
    // Round 2's first tree of every class is a main-effect tree when a feature dominates.
    std::size_t main_effect_trees = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        // With one tree per class, round 2 starts at index 3, so class k's tree is 3 + k, for
        // instance tree 5 for class 2.
        const DecisionTree& t = m.trees[3 + k];
        std::vector<uint32_t> features;
        for (uint32_t f : t.split_features) {
            if (f != kLeafFeature) features.push_back(f);
        }
        const auto depths = grow_test::node_depths(t);
        // A tree without splits uses no feature at all; requiring at least one keeps it from being
        // counted as a main-effect tree.
        const bool one_feature = !features.empty() && std::all_of(features.begin(), features.end(),
                                                                  [&](uint32_t f) { return f == features[0]; });
        if (one_feature && *std::max_element(depths.begin(), depths.end()) <= 2) ++main_effect_trees;
    }
    EXPECT_GE(main_effect_trees, 1u);
}

TEST(MulticlassLoop, ZeroRoundsAndNoEvaluationRows) {
    const Rows d = class_rows(100, 12);
    BinnedData b = bin_rows(d);
    EvalSet empty;
    OrnavexModel m = class_model(d);
    // Early stopping stays on for both fits to show that, with no evaluation rows to judge by, it
    // cuts nothing: 3 rounds * 3 classes leave all 9 trees.
    m.early_stopping_rounds = 2;
    fit_classes(m, b, d, {.rounds = 0});
    EXPECT_TRUE(m.trees.empty() && m.val_losses.empty());
    EXPECT_EQ(m.best_round, 0u);
    // An evaluation set without rows counts as none: nothing is recorded or cut.
    fit_classes(m, b, d, {.rounds = 3, .eval = &empty});
    EXPECT_EQ(m.trees.size(), 9u);
    EXPECT_TRUE(m.val_losses.empty());
}

bool all_zero(const std::vector<double>& v) {
    // Comparing with == also accepts -0.0, which negating a zero value produces.
    return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

// Takes its argument by value, so the tree's own values stay as they are.
std::vector<double> negated(std::vector<double> v) {
    for (double& x : v) x = -x;
    return v;
}

// Every round appends one tree per class: the grown tree for class a, its negation for class b
// and zeros for the rest, so with two classes the second tree is the first one negated.
TEST(MulticlassLoop, PairSequenceRoundsAppendOneTreePerClass) {
    for (const std::size_t classes : {2, 3}) {
        SCOPED_TRACE(classes);
        Rows d = class_rows(600, 14);
        if (classes == 2) {
            // Folds class 2 into class 1, which leaves the labels 0 and 1 for the two-class run.
            for (double& y : d.y) y = y == 2.0 ? 1.0 : y;
        }
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(d, b);
        OrnavexModel m = class_model(d);
        m.multiclass_pair_sequence = true;
        fit_classes(m, b, d, {.rounds = 5, .eval = &e});
        ASSERT_EQ(m.trees.size(), 5 * classes);
        EXPECT_LT(m.val_losses.back(), m.val_losses.front());
        for (std::size_t r = 0; r < 5; ++r) {
            std::vector<const DecisionTree*> kept;
            std::size_t zero_trees = 0;
            for (std::size_t c = 0; c < classes; ++c) {
                const DecisionTree& t = m.trees[r * classes + c];
                // The trees of a round share the structure of its first one, zero trees included;
                // only their leaf values differ.
                EXPECT_EQ(t.split_features, m.trees[r * classes].split_features);
                if (all_zero(t.values)) {
                    ++zero_trees;
                } else {
                    kept.push_back(&t);
                }
            }
            // Two classes leave no zero tree, three leave one.
            EXPECT_EQ(zero_trees, classes - 2);
            ASSERT_EQ(kept.size(), 2u);
            // The grown tree may belong to the later of the two classes, but negation works both
            // ways, so the order in kept does not matter.
            EXPECT_EQ(kept[1]->values, negated(kept[0]->values));
        }
    }
}

// Pair rounds move F only; fold-ordered boosting is off with them rather than feeding every
// round the starting probabilities. With two trees per round the pair path is not taken.
TEST(MulticlassLoop, PairSequenceTurnsFoldOrderingOffAndNeedsOneTreePerRound) {
    const Rows d = class_rows(400, 15);
    auto train = [&](uint64_t fold_ordered, uint64_t per_round) {
        BinnedData b = bin_rows(d);
        OrnavexModel m = class_model(d);
        m.multiclass_pair_sequence = true;
        m.fold_ordered = fold_ordered;
        m.n_trees_per_round = per_round;
        StderrCapture err;
        // Debug is on so that the setup line is written; it must report fold ordering off in all
        // three runs, the one asking for four folds included.
        fit_classes(m, b, d, {.rounds = 3}, true);
        EXPECT_NE(err.finish().find("use_fob=false fob_f=0"), std::string::npos);
        return m;
    };
    const OrnavexModel plain = train(0, 1);
    const OrnavexModel folded = train(4, 1);
    ASSERT_EQ(plain.trees.size(), folded.trees.size());
    // Equal values in each pair of trees show that asking for folds left the pair fit untouched,
    // beyond what the debug line claims.
    for (std::size_t t = 0; t < plain.trees.size(); ++t) EXPECT_EQ(plain.trees[t].values, folded.trees[t].values);
    // Two trees per round give the usual 3 rounds * 3 classes * 2 trees, where pair rounds would
    // append one tree per class.
    EXPECT_EQ(train(0, 2).trees.size(), 3u * 3u * 2u);
}

// The after-round passes refit against the fit's own starting margins (here a given offset),
// not against the class base scores.
TEST(MulticlassLoop, RefinementStartsFromTheGivenMargins) {
    const Rows d = class_rows(500, 16);
    std::vector<double> offset(d.n * 3);
    // Raises class 0 by 2 in each row and leaves the other classes at 0, a start that differs from
    // the base scores.
    for (std::size_t i = 0; i < d.n; ++i) offset[i * 3] = 2.0;
    auto train = [&](uint64_t n_refine) {
        BinnedData b = bin_rows(d);
        OrnavexModel m = class_model(d);
        m.n_refine = n_refine;
        fit_classes(m, b, d, {.rounds = 4, .init_margins = offset});
        return m;
    };
    const OrnavexModel refined = train(2);
    OrnavexModel by_hand = train(0);
    // Copied before any refinement, so both models hold the same unrefined trees and differ only
    // in the starting margins passed below.
    OrnavexModel from_base = by_hand;
    const BinnedData b = bin_rows(d);
    std::vector<double> base;
    const std::vector<double>& scores = by_hand.class_base_scores;
    for (std::size_t i = 0; i < d.n; ++i) base.insert(base.end(), scores.begin(), scores.end());
    // Repeats by hand what the fit does after its rounds: two refinement passes first, then the
    // collapse of weak splits. The order matters, because the collapse works on the refined trees.
    refine_ensemble_multiclass(by_hand, b, d.y, {}, offset, 3, 2);
    refine_ensemble_multiclass(from_base, b, d.y, {}, base, 3, 2);
    collapse_weak_splits_in_ensemble(by_hand, 1.0);
    collapse_weak_splits_in_ensemble(from_base, 1.0);
    ASSERT_EQ(refined.trees.size(), by_hand.trees.size());
    // Without this check the test could pass even if the starting margins had no effect on
    // refinement.
    bool differs_from_base = false;
    for (std::size_t t = 0; t < refined.trees.size(); ++t) {
        grow_test::expect_same_tree(refined.trees[t], by_hand.trees[t], "tree " + std::to_string(t));
        differs_from_base = differs_from_base || refined.trees[t].values != from_base.trees[t].values;
    }
    EXPECT_TRUE(differs_from_base);
}

// One in-sample entry per tree while `n_refine` is set: the in-bag rows of honest trees
// estimated out of bag, empty otherwise; early stopping cuts it with the trees.
TEST(MulticlassLoop, InSampleEntriesFollowTheTrees) {
    // Noise labels and a learning rate of 1 again force an early stop, so the entries have to be
    // cut along with the trees.
    const Rows d = class_rows(300, 17, true);
    const Rows held = class_rows(200, 18, true);
    // Covers one tree per class and multi-output trees, each with and without honest estimation.
    for (const auto& [vector, honest] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        SCOPED_TRACE(std::to_string(vector) + " " + std::to_string(honest));
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(held, b);
        OrnavexModel m = class_model(d);
        m.multi_output_tree = vector;
        m.honest = honest;
        m.honest_fraction = 0.0;
        m.subsample_rate = 0.5;
        m.n_refine = 1;
        m.learning_rate = 1.0;
        m.early_stopping_rounds = 3;
        fit_classes(m, b, d, {.rounds = 40, .eval = &e});
        // Confirms that the fit did stop early; otherwise the size comparison below would not
        // exercise the cut.
        ASSERT_LT(m.val_losses.size(), 40u);
        ASSERT_EQ(m.tree_in_sample.size(), m.trees.size());
        for (const auto& bits : m.tree_in_sample) {
            // Each row takes one bit in 64-bit words, rounded up: 300 rows need (300 + 63) / 64 =
            // 5 words.
            EXPECT_EQ(bits.size(), honest ? (d.n + 63) / 64 : 0u);
            if (!honest) continue;
            std::size_t in_bag = 0;
            for (uint64_t w : bits) in_bag += static_cast<std::size_t>(__builtin_popcountll(w));
            // At a sampling rate of 0.5 a tree must have rows on both sides: some in the bag to
            // grow it and some outside to estimate its leaves.
            EXPECT_GT(in_bag, 0u);
            EXPECT_LT(in_bag, d.n);
        }
    }
}

}  // namespace
}  // namespace ornavex
