/*
 * Trains three- and four-class models whose trees share one structure across the classes, and
 * checks tree layout, leaf values and repeatability. A fitting test builds rows, sets a model up
 * through vector_model, bins the rows and hands them to fit_vector, which adds the trees to the
 * model in place; two tests call vector_tree_shape and ordered_buckets directly instead. Tree
 * indices rest on one order: round by round, within a round class by class, and within a class
 * tree by tree. The thread tests fit one setup on pools of one and eight threads and compare the
 * two models.
 */
#include "model/multiclass/vector_rounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "boosting_fixtures.h"
#include "helpers/failure.h"
#include "helpers/pools.h"
#include "model/multiclass/multiclass_loop.h"
#include "model/training/sampling.h"
#include "model/training_start.h"
#include "tree/predict/routing.h"

namespace ornavex {
namespace {

using namespace boosting_test;

// Three classes cut from the regression signal.
Rows class_rows(std::size_t n, uint64_t seed) {
    Rows d = make_rows("regression", n, seed);
    for (double& y : d.y) y = y < 0.2 ? 0.0 : (y < 0.9 ? 1.0 : 2.0);
    return d;
}

// Base scores are derived from d.y here, so a test that rewrites labels has to do it before this
// call. Further settings are then changed on the returned model, ahead of the fit.
OrnavexModel vector_model(const Rows& d) {
    OrnavexModel m = model_for("multiclass");
    m.multi_output_tree = true;
    m.max_depth = 4;
    set_base_scores(m, d.y, d.n, std::nullopt);
    return m;
}

// Adapts run_multiclass_boosting to the callback that fit_with takes, with the last argument fixed
// to false. The model and the bins are passed as mutable references, so tests that fit more than
// once build a new pair for each fit.
void fit_vector(OrnavexModel& m, BinnedData& b, const Rows& d, const FitOptions& o) {
    fit_with([&](OrnavexModel& model, BinnedData& bins, const TrainingData& data, std::size_t rounds) {
        run_multiclass_boosting(model, bins, data, rounds, false);
    }, m, b, d, o);
}

// The class copies of one grown tree: same splits, same leaf for every row.
void expect_same_structure(const DecisionTree& a, const DecisionTree& b, const BinnedData& bins,
                           const std::string& what) {
    SCOPED_TRACE(what);
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its next
    // check.
    ASSERT_EQ(a.split_features, b.split_features);
    EXPECT_EQ(a.split_bins, b.split_bins);
    EXPECT_EQ(a.left_children, b.left_children);
    for (std::size_t i = 0; i < bins.n_rows; ++i) {
        ASSERT_EQ(leaf_index_binned(a, bins, i), leaf_index_binned(b, bins, i)) << "row " << i;
    }
}

TEST(VectorRounds, CopiesShareTheStructureInClassMajorOrder) {
    const Rows d = class_rows(800, 1);
    for (std::size_t per_round : {1, 2}) {
        SCOPED_TRACE(per_round);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(d, b);
        OrnavexModel m = vector_model(d);
        m.n_trees_per_round = per_round;
        fit_vector(m, b, d, {.rounds = 4, .eval = &e});
        ASSERT_EQ(m.trees.size(), 4 * 3 * per_round);
        EXPECT_EQ(m.multiclass_trees_per_class, per_round);
        EXPECT_EQ(m.multiclass_tree_lr_scale, 1.0);
        EXPECT_EQ(m.dart_tree_weights, std::vector<double>(m.trees.size(), 1.0));
        EXPECT_LT(m.val_losses.back(), m.val_losses.front());
        // A round fills 3 * per_round slots, class by class. With two trees per round the second
        // round starts at 6, and its second tree for class 2 is at 6 + 2 * 2 + 1 = 11.
        for (std::size_t round_start = 0; round_start < m.trees.size(); round_start += 3 * per_round) {
            for (std::size_t t = 0; t < per_round; ++t) {
                const DecisionTree& first = m.trees[round_start + t];
                // A lone root would make the structure check pass trivially, so the tree must have
                // at least one split.
                EXPECT_GT(first.split_features.size(), 1u);
                for (std::size_t k = 1; k < 3; ++k) {
                    const DecisionTree& copy = m.trees[round_start + k * per_round + t];
                    expect_same_structure(first, copy, b, "tree " + std::to_string(round_start + k * per_round + t));
                    // Only the leaf values tell the copies apart, so equal values would mean that
                    // one class's fit was reused for another.
                    EXPECT_NE(first.values, copy.values);
                }
            }
        }
    }
}

// Every vector-leaf variant trains, learns and gives the same model at 1 and 8 threads (26000
// rows x 4 features reach the parallel node search).
TEST(VectorRounds, EachVariantTrainsTheSameAtAnyThreadCount) {
    const Rows d = class_rows(26000, 2);
    struct Case {
        const char* what;
        std::size_t rounds;
        std::function<void(OrnavexModel&)> set;
    };
    const std::vector<Case> cases = {
        {"depthwise", 3, [](OrnavexModel&) {}},
        {"adaptive, coupled, smoothed and weighted", 3,
         [](OrnavexModel& m) {
             m.grow_policy = "adaptive";
             m.multiclass_coupled_leaves = true;
             m.label_smooth = 0.1;
             m.class_weights = {1.0, 2.0, 0.5};
         }},
        {"two antithetic trees per round, negative correlation, main effects", 3,
         [](OrnavexModel& m) {
             m.n_trees_per_round = 2;
             m.subsample_rate = 0.6;
             m.antithetic_subtrees = true;
             m.ncl_lambda = 0.3;
             m.main_effect_interval = 2;
             m.colsample_bytree = 0.75;
         }},
        {"honest out-of-bag leaves with robust refits", 3,
         [](OrnavexModel& m) {
             // The zero fraction goes with a subsample rate below 1, as out-of-bag leaves need
             // rows that the tree's sample left out.
             m.honest = true;
             m.honest_fraction = 0.0;
             m.subsample_rate = 0.7;
             m.leaf_trim_pct = 0.05;
         }},
        {"single probability-averaging round of three extra-trees in parallel", 1,
         [](OrnavexModel& m) {
             m.prob_avg = true;
             m.extra_trees = true;
             m.n_trees_per_round = 3;
             m.label_smooth = 0.05;
         }},
        {"symmetric trees, coupled", 3,
         [](OrnavexModel& m) {
             m.grow_policy = "oblivious";
             m.multiclass_coupled_leaves = true;
         }},
        {"three hetero trees per round", 3,
         [](OrnavexModel& m) {
             m.hetero_trees = true;
             m.n_trees_per_round = 3;
         }},
        {"ordered by buckets, coupled, post-steps", 3,
         [](OrnavexModel& m) {
             m.ordered_boost = true;
             m.ordered_n_buckets = 3;
             m.n_trees_per_round = 2;
             m.multiclass_coupled_leaves = true;
             m.leaf_sibling_smooth = 0.2;
             m.newton_decrement_cap = 0.5;
             m.main_effect_interval = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Model, bins and evaluation set are rebuilt inside the run, so the eight-thread fit
        // inherits nothing from the one-thread fit that it is compared with.
        auto run = [&](unsigned threads) {
            OrnavexModel m = vector_model(d);
            c.set(m);
            BinnedData b = bin_rows(d);
            const EvalSet e = eval_set(d, b);
            TrainingPool(threads).run([&] { fit_vector(m, b, d, {.rounds = c.rounds, .eval = &e}); });
            return m;
        };
        const OrnavexModel one = run(1);
        expect_same_fit(one, run(8));
        ASSERT_EQ(one.val_losses.size(), c.rounds);
        // ln 3, about 1.0986, is the log loss of giving each of three classes probability 1/3. A
        // fixed bound also works for the one-round variant, where the first and the last loss are
        // the same value.
        EXPECT_LT(one.val_losses.back(), std::log(3.0));
    }
}

// The categorical-pair challenger reaches vector trees through the round's settings (18000 rows
// x 6 features, so the root's partition and node search take their parallel paths).
TEST(VectorRounds, CategoricalPairSplitsTrainTheSameAtAnyThreadCount) {
    Rows d = with_categories(make_rows("regression", 18000, 9, true), 12, 10);
    for (std::size_t i = 0; i < d.n; ++i) {
        const auto a = static_cast<uint32_t>(d.x[i * d.width + 4]);
        const auto b = static_cast<uint32_t>(d.x[i * d.width + 5]);
        // The label depends on both categories together: with a = 1, the values 0, 1 and 2 of b
        // give classes 1, 2 and 0. One of the columns alone says little about the class, which
        // leaves room for pair splits to win.
        d.y[i] = static_cast<double>((a + b) % 3);
    }
    const std::vector<bool> categorical{false, false, false, false, true, true};
    auto run = [&](unsigned threads) {
        OrnavexModel m = vector_model(d);
        m.jit_catpair_enabled = true;
        m.jit_catpair_min_node_rows = 50;
        m.jit_catpair_max_node_depth = 3;
        BinnedData b = bin_rows(d, categorical);
        TrainingPool(threads).run([&] { fit_vector(m, b, d, {.rounds = 2}); });
        return m;
    };
    const OrnavexModel one = run(1);
    ASSERT_EQ(one.trees.size(), 6u);
    expect_same_fit(one, run(8));
    std::size_t pair_splits = 0;
    for (std::size_t t = 0; t < one.trees.size(); ++t) {
        for (const uint32_t f : one.trees[t].cat_pair_feat2) pair_splits += f != kNoFeature ? 1 : 0;
    }
    // Without this the thread comparison could pass on trees that never used the challenger.
    EXPECT_GT(pair_splits, 0u);
}

// Leaf experts over four classes take their tables from the layouts chosen over all classes;
// with joint tables every class copy of a leaf reads the same cells.
TEST(VectorRounds, LookupLeavesOverClassesTrainTheSameAtAnyThreadCount) {
    Rows d = with_categories(make_rows("regression", 3000, 11, true), 6, 12);
    for (std::size_t i = 0; i < d.n; ++i) {
        const auto a = static_cast<uint32_t>(d.x[i * d.width + 4]);
        const auto b = static_cast<uint32_t>(d.x[i * d.width + 5]);
        // Four classes come from the pair: a = 1 with b = 1 gives 3, and so does b = 3, since 2 *
        // b repeats modulo 4 after two steps.
        d.y[i] = static_cast<double>((a + 2 * b) % 4);
    }
    const std::vector<bool> categorical{false, false, false, false, true, true};
    for (const bool joint : {false, true}) {
        SCOPED_TRACE(joint);
        auto run = [&](unsigned threads) {
            OrnavexModel m = vector_model(d);
            m.max_depth = 2;
            m.adaptive_leaf_experts = true;
            m.cat_lookup_smooth = 2.0;
            m.multiclass_coupled_leaves = joint;
            m.multiclass_joint_cll = joint;
            BinnedData b = bin_rows(d, categorical);
            const EvalSet e = eval_set(d, b);
            TrainingPool(threads).run([&] { fit_vector(m, b, d, {.rounds = 3, .eval = &e}); });
            return m;
        };
        const OrnavexModel one = run(1);
        ASSERT_EQ(one.trees.size(), 12u);
        expect_same_fit(one, run(8));
        EXPECT_LT(one.val_losses.back(), one.val_losses.front());
        std::size_t tables = 0;
        for (std::size_t t = 0; t < one.trees.size(); ++t) {
            for (std::size_t u = 0; u < one.trees[t].cat_lookups.size(); ++u) {
                const std::optional<CatLookup>& table = one.trees[t].cat_lookups[u];
                if (!table) continue;
                ++tables;
                // Copy k of a round's tree sits K trees after copy k - 1 (one tree per round).
                if (t % 4 == 0) continue;
                // The skip above keeps t - 1 inside the same round: at t = 4 it would be class 3
                // of the round before, and at t = 0 the unsigned index would wrap.
                const std::optional<CatLookup>& previous = one.trees[t - 1].cat_lookups[u];
                if (!joint || !previous) continue;
                EXPECT_EQ(previous->feature, table->feature);
                EXPECT_EQ(previous->feature2, table->feature2);
                EXPECT_EQ(previous->bin_values.size(), table->bin_values.size());
            }
        }
        EXPECT_GT(tables, 0u);
    }
}

TEST(VectorRounds, HeteroTreesVaryTheSecondAndThirdTreeOfARound) {
    OrnavexModel m = model_for("multiclass");
    m.max_depth = 5;
    m.lambda_reg = 2.0;
    m.hetero_trees = true;
    m.prob_avg = true;
    m.extra_trees = true;
    m.grow_policy = "adaptive";
    m.main_effect_depth = 2;
    struct Case {
        std::size_t t, n_trees;
        bool main_effect;
        VectorTreeShape shape;
    };
    // From depth 5 and lambda 2, the second tree becomes oblivious with depth 4 and lambda 4, and
    // the third gets depth 6 and lambda 1. Tree 4 of 6 has the shape of tree 1 of 3, in line with
    // 4 % 3 = 1. A main-effect tree takes its depth from main_effect_depth, keeps lambda 2 and
    // drops both extra-trees and adaptive growth.
    const std::vector<Case> cases = {
        {0, 3, false, {false, 5, 2.0, true, true}},
        {1, 3, false, {true, 4, 4.0, false, false}},
        {2, 3, false, {false, 6, 1.0, true, false}},
        {4, 6, false, {true, 4, 4.0, false, false}},
        {1, 2, false, {false, 5, 2.0, true, true}},  // two trees: no variation
        {0, 3, true, {false, 2, 2.0, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tree " << c.t << " of " << c.n_trees);
        const VectorTreeShape s = vector_tree_shape(m, c.t, c.n_trees, c.main_effect);
        EXPECT_EQ(s.oblivious, c.shape.oblivious);
        EXPECT_EQ(s.max_depth, c.shape.max_depth);
        EXPECT_EQ(s.lambda, c.shape.lambda);
        EXPECT_EQ(s.extra_trees, c.shape.extra_trees);
        EXPECT_EQ(s.adaptive, c.shape.adaptive);
    }
    // Under the oblivious policy the second tree is the depth-wise one, never below depth 2.
    m.grow_policy = "oblivious";
    m.max_depth = 1;
    const VectorTreeShape second = vector_tree_shape(m, 1, 3, false);
    EXPECT_FALSE(second.oblivious);
    EXPECT_EQ(second.max_depth, 2u);
    EXPECT_TRUE(vector_tree_shape(m, 0, 3, false).oblivious);
}

// Smoothed class frequencies over the classes of one node sum to 1.
TEST(VectorRounds, ProbabilityRoundLeavesHoldClassFrequencies) {
    const Rows d = class_rows(600, 3);
    BinnedData b = bin_rows(d);
    OrnavexModel m = vector_model(d);
    m.prob_avg = true;
    m.n_trees_per_round = 2;
    m.label_smooth = 0.1;
    fit_vector(m, b, d, {.rounds = 1});
    ASSERT_EQ(m.trees.size(), 6u);
    for (std::size_t t = 0; t < 2; ++t) {
        for (std::size_t u = 0; u < m.trees[t].values.size(); ++u) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 3; ++k) {
                // With two trees per class, tree t of class k is at k * 2 + t: the copies of tree
                // 1 are 1, 3 and 5.
                const double v = m.trees[k * 2 + t].values[u];
                // Label smoothing gives a share to classes that are absent from a node, so even a
                // pure node stays strictly between 0 and 1.
                EXPECT_GT(v, 0.0);
                EXPECT_LT(v, 1.0);
                sum += v;
            }
            EXPECT_NEAR(sum, 1.0, 1e-12) << "tree " << t << " node " << u;
        }
    }
}

// Coupled steps are centred over the classes: the K copies' values of a reached node sum to 0.
TEST(VectorRounds, CoupledLeavesOverrideTheRefitAcrossTheClasses) {
    const Rows d = class_rows(600, 4);
    BinnedData b = bin_rows(d);
    OrnavexModel m = vector_model(d);
    m.multiclass_coupled_leaves = true;
    fit_vector(m, b, d, {.rounds = 2});
    ASSERT_EQ(m.trees.size(), 6u);
    for (std::size_t first : {0, 3}) {
        for (std::size_t u = 0; u < m.trees[first].values.size(); ++u) {
            // A node that no training row reached has no gradients to centre, so the zero sum is
            // not required of it.
            if (m.trees[first].node_count[u] == 0) continue;
            const double sum = m.trees[first].values[u] + m.trees[first + 1].values[u] + m.trees[first + 2].values[u];
            EXPECT_NEAR(sum, 0.0, 1e-12) << "node " << u;
        }
    }
}

// Every copy starts from the fit's start margins (given ones included), row by row.
TEST(OrderedVectorRounds, BucketsSplitTheRowsEvenlyAndTrainOnTheOthers) {
    OrnavexModel m = model_for("multiclass");
    // Asking for four buckets over two rows yields two, one row each, while ten rows in three
    // buckets give sizes of 3 or 4.
    for (const auto& [rows, asked, buckets] : std::vector<std::tuple<std::size_t, uint64_t, std::size_t>>{
             {10, 3, 3}, {2, 4, 2}, {7, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << rows << " rows, " << asked << " buckets");
        m.ordered_n_buckets = asked;
        std::vector<double> start(rows * 2);
        // The margins are distinct, so a value copied from the wrong row or class shows up.
        for (std::size_t j = 0; j < start.size(); ++j) start[j] = 0.25 * static_cast<double>(j) - 1.0;
        const OrderedBuckets b = ordered_buckets(m, 2, weighted_rows(std::nullopt, rows), start);
        ASSERT_EQ(b.n_buckets, buckets);
        std::vector<std::vector<uint32_t>> own(buckets);
        for (uint32_t i = 0; i < rows; ++i) own[b.bucket_of_row[i]].push_back(i);
        for (std::size_t k = 0; k < buckets; ++k) {
            EXPECT_LE(own[k].size(), rows / buckets + 1);
            EXPECT_GE(own[k].size(), rows / buckets);
            std::vector<uint32_t> others;
            for (std::size_t j = 0; j < buckets; ++j) {
                if (j != k) others.insert(others.end(), own[j].begin(), own[j].end());
            }
            // The order matters: the other buckets follow one another by bucket number, not sorted
            // by row. A single bucket has no others, so its list is expected to be empty.
            EXPECT_EQ(b.training_rows[k], others);
        }
        ASSERT_EQ(b.copies.size(), buckets * rows * 2);
        // There is one full set of margins per bucket, back to back: with 10 rows and 2 classes a
        // set has 20 values, so copies[25] must equal start[5].
        for (std::size_t j = 0; j < b.copies.size(); ++j) EXPECT_EQ(b.copies[j], start[j % start.size()]);
    }
}

TEST(OrderedVectorRounds, AppendClassMajorThenBucketMajor) {
    const Rows d = class_rows(900, 5);
    BinnedData b = bin_rows(d);
    const EvalSet e = eval_set(d, b);
    OrnavexModel m = vector_model(d);
    m.ordered_boost = true;
    m.ordered_n_buckets = 3;
    m.n_trees_per_round = 2;
    m.early_stopping_rounds = 50;
    fit_vector(m, b, d, {.rounds = 2, .eval = &e});
    EXPECT_EQ(m.multiclass_trees_per_class, 6u);
    // Each class gets trees from three buckets in a round, and the scale of 1/3 averages over them
    // so that the step does not triple.
    EXPECT_DOUBLE_EQ(m.multiclass_tree_lr_scale, 1.0 / 3.0);
    ASSERT_EQ(m.trees.size(), 2u * 3 * 3 * 2);
    // best_round counts trees here, not rounds: 2 * 18 = 36.
    EXPECT_EQ(m.best_round, 36u);
    EXPECT_LT(m.val_losses.back(), m.val_losses.front());
    // Bucket b's trees grow on the 600 rows of the other two buckets, so each root saw 600
    // rows; the copies of one tree keep its structure in every class.
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t j = 0; j < 6; ++j) {
            // A round has 18 trees, six for class 0, then six each for class 1 and class 2. Index
            // j runs over the buckets and the trees within them, so the last tree is 18 + 2 * 6 +
            // 5 = 35.
            const DecisionTree& first = m.trees[round * 18 + j];
            EXPECT_EQ(first.node_count[0], 600u);
            for (std::size_t k = 1; k < 3; ++k) {
                expect_same_structure(first, m.trees[round * 18 + k * 6 + j], b, "bucket tree " + std::to_string(j));
            }
        }
    }
}

// NaN and negative labels count as class 0; a depth limit beyond any row count is only a bound.
TEST(VectorRounds, OddLabelsAndDeepTreesTrainCleanly) {
    Rows d = class_rows(400, 7);
    // The first 40 rows alternate between NaN and -1. This comes before vector_model, whose base
    // scores are computed from the same labels.
    for (std::size_t i = 0; i < 40; ++i) d.y[i] = i % 2 == 0 ? nan : -1.0;
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered);
        BinnedData b = bin_rows(d);
        const EvalSet e = eval_set(class_rows(100, 8), b);
        OrnavexModel m = vector_model(d);
        // A full tree of depth 70 would have 2^70 leaves, more than a 64-bit integer can count,
        // while 400 rows can fill at most 400.
        m.max_depth = 70;
        m.ordered_boost = ordered;
        m.multiclass_coupled_leaves = true;
        fit_vector(m, b, d, {.rounds = 2, .eval = &e});
        EXPECT_EQ(m.n_classes, 3u);
        ASSERT_EQ(m.val_losses.size(), 2u);
        // A NaN label that leaked into the gradients would spread to the margins and from there to
        // the validation loss.
        EXPECT_TRUE(std::isfinite(m.val_losses[1]));
    }
}

TEST(VectorRounds, BadBucketCountsFailLoudly) {
    const Rows d = class_rows(200, 6);
    const std::vector<std::pair<const char*, std::function<void(OrnavexModel&)>>> cases = {
        {"ordered_n_buckets is 0: ordered boosting needs at least one bucket",
         [](OrnavexModel& m) {
             m.ordered_boost = true;
             m.ordered_n_buckets = 0;
         }},
    };
    for (const auto& [text, set] : cases) {
        SCOPED_TRACE(text);
        BinnedData b = bin_rows(d);
        OrnavexModel m = vector_model(d);
        set(m);
        StderrCapture quiet;
        try {
            fit_vector(m, b, d, {.rounds = 2});
            ADD_FAILURE() << "no failure";
        } catch (const InternalFailure& f) {
            EXPECT_EQ(f.text, text);
            EXPECT_TRUE(m.trees.empty());
        }
    }
}

}  // namespace
}  // namespace ornavex
