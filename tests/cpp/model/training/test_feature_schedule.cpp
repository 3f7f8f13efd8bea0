// Which features the trees of a round may use (main-effect, cyclic and negative-correlation
// rounds), how many trees such a round grows, and the parallel build of a round's trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "boosting_fixtures.h"
#include "helpers/pools.h"
#include "model/training/boosting_state.h"
#include "model/training/feature_schedule.h"
#include "model/training/loo_track.h"
#include "model/training/round_build.h"
#include "model/training/sampling.h"
#include "model/training/tree_finishing.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {
namespace {

using namespace boosting_test;

// Binary features in a full factorial design (every combination `repeats` times) with
// gradients sum_f weight_f (2 x_f - 1) plus `extra`(row codes): the features are orthogonal, so
// feature f's gain is proportional to weight_f^2.
struct Factorial {
    BinnedData b;
    std::vector<double> g;
    std::vector<double> h;

    // The row count doubles with each feature: 16 weights give 65,536 rows per repeat. An empty
    // `extra` adds nothing to the gradients.
    Factorial(const std::vector<double>& weights, std::size_t repeats,
              const std::function<double(const std::vector<int>&)>& extra = {}) {
        const std::size_t f_count = weights.size();
        const std::size_t combos = std::size_t{1} << f_count;
        const std::size_t n = combos * repeats;
        b.n_features = f_count;
        b.n_rows = n;
        b.bin_indices.assign(f_count * n, 0);
        b.bin_edges.assign(f_count, std::vector<double>{0.5, 1.5});
        b.is_categorical.assign(f_count, false);
        g.assign(n, 0.0);
        h.assign(n, 1.0);
        for (std::size_t r = 0; r < n; ++r) {
            std::vector<int> x(f_count);
            for (std::size_t f = 0; f < f_count; ++f) {
                // Bit f of the row's position within its repeat is the code of feature f. With
                // three features, row 5 (binary 101) has codes {1, 0, 1}, and row 13 has the same
                // ones because 13 mod 8 = 5.
                x[f] = static_cast<int>((r % combos) >> f & 1);
                // Bins are stored one whole column after another, so feature f starts at f * n.
                b.bin_indices[f * n + r] = static_cast<uint16_t>(x[f]);
                // Codes 0 and 1 become -1 and +1. Each column then sums to zero over the design,
                // which keeps the features orthogonal.
                g[r] += weights[f] * (2.0 * x[f] - 1.0);
            }
            if (extra) g[r] += extra(x);
        }
    }
    GainInputs gains() const { return {b, g, h, 1.0}; }
};

const double kRootOf1_6 = std::sqrt(1.6);  // feature 0 gains 1.6 times feature 1

std::vector<double> gains_of(const OrnavexModel& m, const Factorial& fx) {
    return feature_gains(m, fx.gains(), fx.b.n_features);
}

// Leaves main_effect empty; the test of a main-effect round fills in its own FeatureRound.
FeatureRound round_of(std::size_t n_features, std::size_t round, std::size_t n_trees, bool negative_correlation = false) {
    return {.n_features = n_features, .round = round, .n_trees = n_trees, .negative_correlation = negative_correlation,
            .main_effect = std::nullopt};
}

// The indices come out in increasing order, so the lists they are compared with must be sorted as
// well.
std::vector<std::size_t> allowed(const FeatureMask& mask) {
    std::vector<std::size_t> out;
    for (std::size_t f = 0; f < mask.size(); ++f) {
        if (mask[f]) out.push_back(f);
    }
    return out;
}

TEST(FeatureSchedule, NegativeCorrelationTreeCount) {
    // Equal columns: e = the column count; k = min(k0, floor(sqrt(e / 2))).
    OrnavexModel m = model_for("regression");
    m.ncl_lambda = 0.5;
    struct Case {
        std::size_t columns, k0, k;
    };
    // Four columns give floor(sqrt(2)) = 1 and sixteen give floor(sqrt(8)) = 2, while a planned
    // count of 1 caps the third case. A single column falls outside the formula: floor(sqrt(0.5))
    // would be 0, but the planned 4 trees stay.
    for (const Case c : {Case{4, 4, 1}, Case{16, 8, 2}, Case{16, 1, 1}, Case{1, 4, 4}}) {
        SCOPED_TRACE(c.columns);
        Factorial one({1.0}, 32);
        BinnedData b = one.b;
        for (std::size_t f = 1; f < c.columns; ++f) {
            // Bins are stored by column, so appending the first column again adds an identical
            // feature with exactly the same gain.
            b.bin_indices.insert(b.bin_indices.end(), one.b.bin_indices.begin(), one.b.bin_indices.end());
        }
        b.n_features = c.columns;
        EXPECT_EQ(negative_correlation_tree_count(m, {b, one.g, one.h, 1.0}, c.k0), c.k);
    }
    // Without negative correlation the planned count stands; without any gain one tree.
    Factorial fx(std::vector<double>(16, 1.0), 1);
    // The same sixteen equal columns would cut 8 trees to 2 if ncl_lambda were set, so an
    // unchanged 8 shows that the limit is not applied.
    EXPECT_EQ(negative_correlation_tree_count(model_for("regression"), fx.gains(), 8), 8u);
    const std::vector<double> flat(fx.g.size(), 0.0);
    // All gradients are zero here, so no column has a gain to count.
    EXPECT_EQ(negative_correlation_tree_count(m, {fx.b, flat, fx.h, 1.0}, 8), 1u);
}

TEST(FeatureSchedule, CyclicPicksOfASequentialRound) {
    struct Case {
        const char* what;
        std::vector<double> weights;
        std::function<void(OrnavexModel&)> set;
        std::size_t round, n_trees;
        std::vector<std::size_t> picks;
    };
    // The rotation starts at round x n_trees. In the first case that is 3 x 5 = 15, so tree t gets
    // feature t. In the second the three features are first visited by falling gain as 1, 0, 2,
    // and tree 3 then takes (4 + 3) mod 3 = 1.
    const std::vector<Case> cases = {
        {"rotation (5r + t) mod 5 = t", {0.2, 0.3, 1.0, 0.5, 0.1}, [](OrnavexModel&) {}, 3, 5, {0, 1, 2, 3, 4}},
        {"by falling gain, then the rotation (4 + 3) mod 3", {0.5, 1.0, 0.3},
         [](OrnavexModel& m) { m.adaptive_cyclic_order = true; }, 1, 4, {1, 0, 2, 1}},
        // Revisits: gain / ((0.65 picks + 1) x 1.35 for the last pick). Tree 4 takes feature 1
        // only because feature 0 was the last pick.
        {"revisits", {kRootOf1_6, 1.0, 0.5},
         [](OrnavexModel& m) {
             // Gains stand at 1.6, 1 and 0.25, and trees 0 to 2 visit each feature once. Tree 3:
             // 1.6 / 1.65 = 0.97 beats 1 / 1.65 = 0.61, so feature 0. Tree 4: feature 0 falls to
             // 1.6 / (2.3 x 1.35) = 0.52, below 0.61, so feature 1. Tree 5: feature 0 is back at
             // 1.6 / 2.3 = 0.70, while feature 1 has dropped to 0.32.
             m.adaptive_cyclic_order = true;
             m.cyclic_feature_reuse = true;
         },
         0, 6, {0, 1, 2, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrnavexModel m = model_for("regression");
        m.cyclic_features = true;
        c.set(m);
        const Factorial fx(c.weights, 4);
        const FeatureRound fr = round_of(c.weights.size(), c.round, c.n_trees);
        // One state serves the whole round. Revisits depend on the earlier picks it holds, so the
        // trees must be scheduled in order, t = 0 first.
        FeatureRoundState st = start_feature_round(m, fx.gains(), fr);
        Rng rng(1);
        std::vector<std::size_t> picks;
        for (std::size_t t = 0; t < c.n_trees; ++t) {
            const std::optional<TreeFeatures> tf = schedule_tree_features(m, st, fx.gains(), fr, rng, t);
            // An empty result means that the round has stopped, so it must be ruled out before the
            // mask is read.
            ASSERT_TRUE(tf);
            const std::vector<std::size_t> on = allowed(tf->mask);
            ASSERT_EQ(on.size(), 1u);
            // A cyclic round without partner features has one allowed feature and needs no forced
            // root.
            EXPECT_FALSE(tf->forced_root);
            picks.push_back(on[0]);
        }
        EXPECT_EQ(picks, c.picks);
    }
}

TEST(FeatureSchedule, RevisitStopIsStrict) {
    // ratio x G_ref against the best current gain G*: equal continues, above stops the round.
    const Factorial fx({1.0, 0.5}, 4);
    OrnavexModel m = model_for("regression");
    m.cyclic_features = m.adaptive_cyclic_order = m.cyclic_feature_reuse = true;
    m.cyclic_revisit_min_pressure_ratio = 0.25;
    // Feature 0 has the best gain: its weight is twice that of feature 1, so its gain is four
    // times as large.
    const double best = gains_of(m, fx)[0];
    const FeatureRound fr = round_of(2, 0, 3);
    // With a ratio of 0.25, a reference of 4 x best gives a threshold of exactly best, as scaling
    // by powers of two loses no precision. The factor 1.01 puts the threshold just above best.
    for (const auto& [reference, stops] : {std::pair{4.0 * best, false}, std::pair{4.0 * best * 1.01, true}}) {
        FeatureRoundState st = start_feature_round(m, fx.gains(), fr);
        EXPECT_EQ(st.reference_gain, best);
        // The gradients stay fixed in this test, so the fall in gain during a round is imitated by
        // raising the reference instead.
        st.reference_gain = reference;
        Rng rng(1);
        // Trees 0 and 1 are the first visits to the two features and must go through even with the
        // higher reference; the stop applies from tree 2, the first revisit.
        for (std::size_t t = 0; t < 2; ++t) ASSERT_TRUE(schedule_tree_features(m, st, fx.gains(), fr, rng, t));
        EXPECT_EQ(schedule_tree_features(m, st, fx.gains(), fr, rng, 2).has_value(), !stops);
    }
}

TEST(FeatureSchedule, PartnerJoinsTheMaskAndTheCyclicFeatureIsForcedAtTheRoot) {
    OrnavexModel m = model_for("regression");
    m.cyclic_features = m.cyclic_partner_features = true;
    // Round 0, tree 0 of the plain rotation takes feature 0.
    const FeatureRound fr = round_of(3, 0, 3);
    Rng rng(1);
    // Additive gradients: no pure interaction, so no partner, yet the root is forced.
    const Factorial additive({1.0, 0.5, 0.3}, 4);
    FeatureRoundState st = start_feature_round(m, additive.gains(), fr);
    std::optional<TreeFeatures> tf = schedule_tree_features(m, st, additive.gains(), fr, rng, 0);
    EXPECT_EQ(allowed(tf->mask), std::vector<std::size_t>({0}));
    EXPECT_EQ(tf->forced_root, std::optional<uint64_t>(0));
    // Features 0 and 2 interact.
    const Factorial xor02({1.0, 0.5, 0.3}, 4, [](const std::vector<int>& x) { return x[0] != x[2] ? 1.0 : -1.0; });
    // The extra term is +1 when codes 0 and 2 differ and -1 when they match. It averages to zero
    // over either feature alone, so it shows up only when both are looked at together. The state
    // can be used again for tree 0 because the plain rotation goes by round and tree index, not by
    // earlier picks.
    tf = schedule_tree_features(m, st, xor02.gains(), fr, rng, 0);
    EXPECT_EQ(allowed(tf->mask), std::vector<std::size_t>({0, 2}));
    EXPECT_EQ(tf->forced_root, std::optional<uint64_t>(0));
}

TEST(FeatureSchedule, MainEffectRoundsConfineTheirFirstTree) {
    const Factorial fx({3.0, 0.3, 0.2}, 4);
    OrnavexModel m = model_for("regression");
    m.main_effect_interval = 5;
    std::vector<std::size_t> rounds;
    for (std::size_t r = 0; r < 12; ++r) {
        // With an interval of 5 the main-effect rounds are those where r + 1 is a multiple of 5,
        // so the first is round 4 and not round 0. Feature 0 is the expected leader, as its gain
        // is 100 times that of feature 1 (3.0 against 0.3, squared).
        if (main_effect_feature(m, fx.gains(), r, std::nullopt) == std::optional<uint64_t>(0)) rounds.push_back(r);
    }
    EXPECT_EQ(rounds, std::vector<std::size_t>({4, 9}));
    // The self-score column never leads a main-effect tree.
    EXPECT_NE(main_effect_feature(m, fx.gains(), 4, 0), std::optional<uint64_t>(0));
    // Here 0 is a feature index, not a missing value: feature 0 may lead a tree, so presence has
    // to be read from the optional itself.
    const FeatureRound fr{.n_features = 3, .round = 4, .n_trees = 2, .main_effect = 0};
    FeatureRoundState st = start_feature_round(m, fx.gains(), fr);
    Rng rng(1);
    const std::optional<TreeFeatures> first = schedule_tree_features(m, st, fx.gains(), fr, rng, 0);
    EXPECT_TRUE(first->main_effect);
    EXPECT_EQ(allowed(first->mask), std::vector<std::size_t>({0}));
    // Only tree 0 is confined to the leading feature; tree 1 of the same round gets every column
    // again.
    const std::optional<TreeFeatures> second = schedule_tree_features(m, st, fx.gains(), fr, rng, 1);
    EXPECT_FALSE(second->main_effect);
    EXPECT_EQ(allowed(second->mask), std::vector<std::size_t>({0, 1, 2}));
    // Cyclic rounds have no main-effect tree.
    m.cyclic_features = true;
    // Round 4 qualified above, so the empty result comes from the cyclic setting alone.
    EXPECT_EQ(main_effect_feature(m, fx.gains(), 4, std::nullopt), std::nullopt);
}

TEST(FeatureSchedule, AdaptiveMaskAndRootAnchorSpreadTheTrees) {
    const Factorial fx({kRootOf1_6, 1.0, 0.5, 0.4}, 4);
    OrnavexModel m = model_for("regression");
    m.adaptive_feature_mask = true;
    m.adaptive_root_anchor = true;
    m.colsample_bytree = 0.5;
    // The last argument marks a negative-correlation round, which the adaptive mask and the root
    // anchor both need.
    const FeatureRound fr = round_of(4, 0, 3, true);
    FeatureRoundState st = start_feature_round(m, fx.gains(), fr);
    Rng rng(1);
    std::vector<std::optional<uint64_t>> anchors;
    for (std::size_t t = 0; t < 3; ++t) {
        const std::optional<TreeFeatures> tf = schedule_tree_features(m, st, fx.gains(), fr, rng, t);
        // 0.5 x 4 columns gives two allowed features per tree.
        EXPECT_EQ(allowed(tf->mask).size(), 2u);
        // The anchor has to lie inside the mask; otherwise the tree would be told to split first
        // on a feature it may not use.
        EXPECT_TRUE(tf->mask[*tf->forced_root]);
        anchors.push_back(tf->forced_root);
    }
    // Anchor score gain / (0.5 x anchorings + 1): 1.6/1.5 still beats 1, 1.6/2 no longer does.
    EXPECT_EQ(anchors, std::vector<std::optional<uint64_t>>({0, 0, 1}));
    // Features 0 and 1 stay on top in all three trees: gains of 0.25 and 0.16 are too far below
    // 1.6 and 1 for the earlier picks to change the ranking.
    EXPECT_EQ(st.mask_counts, std::vector<uint64_t>({3, 3, 0, 0}));

    // With colsample_bytree 1 the features are still re-ranked and counted, but all are allowed.
    const Factorial ten(std::vector<double>(10, 1.0), 1);
    // The model is changed in place from here on, so the checks below depend on the settings left
    // by those above.
    m.colsample_bytree = 1.0;
    m.adaptive_root_anchor = false;
    const FeatureRound wide = round_of(10, 0, 2, true);
    FeatureRoundState all = start_feature_round(m, ten.gains(), wide);
    const std::optional<TreeFeatures> tf = schedule_tree_features(m, all, ten.gains(), wide, rng, 0);
    EXPECT_EQ(allowed(tf->mask).size(), 10u);
    EXPECT_FALSE(tf->forced_root);
    EXPECT_EQ(all.mask_counts, std::vector<uint64_t>(10, 1));

    // Without negative correlation neither has any effect: the plain column mask, no anchor.
    const FeatureRound plain = round_of(4, 0, 3);
    FeatureRoundState none = start_feature_round(m, fx.gains(), plain);
    EXPECT_FALSE(schedule_tree_features(m, none, fx.gains(), plain, rng, 0)->forced_root);
    // Outside negative-correlation rounds the counters are not even sized, so code must not index
    // them there.
    EXPECT_TRUE(none.mask_counts.empty() && none.anchor_counts.empty());
}

// The inputs of a parallel round on `d`, the round's gradients taken at a zero margin.
struct ParallelRound {
    Rows d;
    BinnedData b;
    std::vector<double> g, h;
    // Both stay unset: these rounds have no monotone constraints and no categorical tuples.
    std::vector<int8_t> monotone;
    std::optional<CatTupleSettings> tuples;
    std::vector<RowList> subsets;
    RowList pool;

    // The row lists come one per tree, and their number becomes the tree count of the round.
    ParallelRound(const Rows& rows, std::vector<RowList> lists)
        : d(rows), b(bin_rows(rows)), subsets(std::move(lists)), pool(weighted_rows(std::nullopt, rows.n)) {
        g.resize(d.n);
        h.assign(d.n, 1.0);
        // For squared error the gradient is margin - y, which is -y at a zero margin, and the
        // hessian is 1. Tests of another task must overwrite g and h.
        for (std::size_t i = 0; i < d.n; ++i) g[i] = -d.y[i];
    }
    // Splits and leaf values use the same gradients and hessians here. The tree count goes into
    // both the settings and the growth inputs, and the two must agree at the start.
    RoundBuildInputs inputs(const OrnavexModel& m) const {
        RoundValues v{.depth = m.max_depth, .lambda = m.lambda_reg, .n_trees = subsets.size()};
        return {.growth = {.binned = b,
                           .split_gradients = g,
                           .split_hessians = h,
                           .gradients = g,
                           .hessians = h,
                           .monotone = monotone,
                           .cat_tuples = tuples,
                           .n_trees = subsets.size()},
                .round_settings = tree_settings(m, v),
                .n_features = b.n_features,
                .round = 0,
                .main_effect = std::nullopt,
                .cyclic_order = {},
                .n_rows = d.n,
                .pool = pool,
                .flags = {},
                .keep_in_bag = false};
    }
};

RowList first_rows(std::size_t n) {
    RowList rows(n);
    for (uint32_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

TEST(ParallelRoundBuild, HonestAndAuditRowSplits) {
    struct Case {
        const char* what;
        std::size_t subset;
        std::function<void(OrnavexModel&)> set;
        std::size_t structure, estimation;
        bool audit;
    };
    // Structure and estimation rows add up to the subset. An audit of 40 rows at 0.3 holds out 12
    // and leaves 28. For 33 rows a share of 0.1 would be about 3, yet 8 are held out, so the
    // held-out part has a minimum size. With 20 rows there is no audit at all, and every row stays
    // with the structure.
    const std::vector<Case> cases = {
        {"honest_fraction 0.5", 100, [](OrnavexModel& m) { m.honest = true; }, 50, 50, false},
        {"audit of 40 rows", 40,
         [](OrnavexModel& m) {
             m.split_audit_fraction = 0.3;
             m.complement_debias_mode = 1;
         },
         28, 12, true},
        {"audit of 20 rows", 20,
         [](OrnavexModel& m) {
             m.split_audit_fraction = 0.3;
             m.complement_debias_mode = 1;
         },
         20, 0, false},
        {"audit of 33 rows at 0.1", 33,
         [](OrnavexModel& m) {
             m.split_audit_fraction = 0.1;
             m.complement_debias_mode = 1;
         },
         25, 8, true},
    };
    const Rows rows = make_rows("regression", 100, 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrnavexModel m = model_for("regression");
        m.honest_fraction = 0.5;
        // Applied after the common fraction is set, so a case could still override it.
        c.set(m);
        // Both trees get the same rows, so a difference between their splits can come only from
        // their seeds.
        const ParallelRound pr(rows, {first_rows(c.subset), first_rows(c.subset)});
        const std::vector<uint64_t> seeds = {7, 8};
        const std::vector<RoundTreeResult> out = par_build_round_trees(m, pr.inputs(m), pr.subsets, seeds);
        const TreeSample& s = out[0].sample;
        EXPECT_EQ(s.rows.size(), c.structure);
        EXPECT_EQ(s.estimation.size(), c.estimation);
        EXPECT_EQ(s.split_audit, c.audit);
        // Joined and sorted, the two parts must give back the subset, which shows that no row is
        // lost or used twice.
        RowList all = s.rows;
        all.insert(all.end(), s.estimation.begin(), s.estimation.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, first_rows(c.subset));
        // Each tree shuffles from its own stream.
        if (c.estimation > 0) {
            // Checked only when rows were held out: without a split both trees keep the whole
            // subset, and their rows would be equal.
            EXPECT_NE(out[1].sample.rows, s.rows);
        }
    }
    // honest_fraction 0 with subsampling: the out-of-bag rows, in increasing order, are the leaf rows.
    OrnavexModel m = model_for("regression");
    m.honest = true;
    m.honest_fraction = 0.0;
    m.subsample_rate = 0.8;
    RowList in_bag = first_rows(100);
    // Removes rows 10 to 29, which leaves 80 of 100 in the bag, in line with the rate of 0.8. The
    // lists are passed in ready-made, so no subsampling is drawn here.
    in_bag.erase(in_bag.begin() + 10, in_bag.begin() + 30);
    const ParallelRound pr(rows, {in_bag, in_bag});
    const std::vector<uint64_t> seeds = {7, 8};
    const std::vector<RoundTreeResult> out = par_build_round_trees(m, pr.inputs(m), pr.subsets, seeds);
    const TreeSample& s = out[0].sample;
    EXPECT_EQ(s.rows, in_bag);
    RowList out_of_bag(20);
    for (uint32_t i = 0; i < 20; ++i) out_of_bag[i] = 10 + i;
    const std::span<const uint32_t> leaves = leaf_rows(m, s);
    // leaf_rows returns a span, so its content is copied into a list for the comparison.
    EXPECT_EQ(RowList(leaves.begin(), leaves.end()), out_of_bag);
    for (uint32_t row : in_bag) EXPECT_TRUE(bit_set(s.in_bag, row));
    for (uint32_t row : out_of_bag) EXPECT_FALSE(bit_set(s.in_bag, row));
}

TEST(ParallelRoundBuild, TreeVariants) {
    OrnavexModel m = model_for("regression");
    m.max_depth = 4;
    m.lambda_reg = 2.0;
    m.main_effect_depth = 2;
    const Rows rows = make_rows("regression", 300, 32);
    const ParallelRound three(rows, {first_rows(300), first_rows(300), first_rows(300)});
    // One set of inputs is changed step by step below, and each check relies on the changes made
    // before it.
    RoundBuildInputs in = three.inputs(m);

    // Main-effect round: tree 0 depth-wise on feature 2 alone, the oblique switch kept.
    in.main_effect = 2;
    const std::vector<uint64_t> seeds = {1, 2, 3};
    const std::vector<RoundTreeResult> out = par_build_round_trees(m, in, three.subsets, seeds);
    // Set only after the build, so the trees above grow without oblique splits and this looks at
    // the settings alone. It is switched off again before the later variants.
    in.round_settings.sparse_oblique_splits = true;
    const TreeSettings first = round_tree_settings(m, in, 0);
    EXPECT_EQ(first.max_depth, 2u);
    EXPECT_TRUE(first.sparse_oblique_splits);
    in.round_settings.sparse_oblique_splits = false;
    EXPECT_EQ(allowed(out[0].sample.mask), std::vector<std::size_t>({2}));
    // Leaves hold kLeafFeature in place of a feature index, so that value is allowed next to
    // feature 2.
    for (uint32_t f : out[0].tree.split_features) EXPECT_TRUE(f == 2 || f == kLeafFeature);
    EXPECT_EQ(allowed(out[1].sample.mask).size(), rows.width);
    EXPECT_EQ(round_tree_settings(m, in, 1).max_depth, 4u);
    in.main_effect = std::nullopt;

    // hetero_trees with k = 3, by tree index mod 3; no effect with k = 2.
    m.hetero_trees = true;
    m.grow_policy = "leafwise";
    // The round settings were worked out from the model earlier, so a new grow_policy does not
    // reach them by itself.
    in.round_settings.policy = GrowthPolicy::Leafwise;
    struct Variant {
        GrowthPolicy policy;
        double lambda;
        uint64_t depth;
        bool extra;
    };
    // The base is leafwise, lambda 2 and depth 4. Tree 0 only changes the policy, tree 1 doubles
    // lambda and loses a level, and tree 2 halves lambda, gains a level and turns on extra trees.
    // Index 3 wraps around to the first variant.
    const std::vector<Variant> expected = {{GrowthPolicy::Depthwise, 2.0, 4, false},
                                           {GrowthPolicy::Oblivious, 4.0, 3, false},
                                           {GrowthPolicy::Depthwise, 1.0, 5, true},
                                           {GrowthPolicy::Depthwise, 2.0, 4, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const TreeSettings t = round_tree_settings(m, in, i);
        EXPECT_EQ(t.policy, expected[i].policy);
        EXPECT_EQ(t.lambda_reg, expected[i].lambda);
        EXPECT_EQ(t.max_depth, expected[i].depth);
        EXPECT_EQ(t.extra_trees, expected[i].extra);
    }
    // The second variant takes off one level, so a base of 1 would give depth 0 without the lower
    // limit.
    in.round_settings.max_depth = 1;
    EXPECT_EQ(round_tree_settings(m, in, 1).max_depth, 2u);  // never below 2
    // Only the count in the growth inputs changes, and it is enough to switch the variants off:
    // tree 1 keeps the leafwise base policy.
    in.growth.n_trees = 2;
    EXPECT_EQ(round_tree_settings(m, in, 1).policy, GrowthPolicy::Leafwise);
}

TEST(ParallelRoundBuild, LeaveOneOutMarginsCarryTheRoundShare) {
    const Rows rows = make_rows("binary", 400, 33);
    OrnavexModel m = model_for("binary");
    RowList even, odd;
    // Even and odd rows split the data in two, so each row is in the bag of one tree and out of
    // the bag of the other.
    for (uint32_t i = 0; i < rows.n; ++i) (i % 2 == 0 ? even : odd).push_back(i);
    ParallelRound pr(rows, {even, odd});
    for (std::size_t i = 0; i < rows.n; ++i) {
        // At a zero margin the logistic probability is 0.5, so the gradient is 0.5 - y and the
        // hessian 0.5 x 0.5 = 0.25. They replace the squared-error values set by the constructor.
        pr.g[i] = 0.5 - rows.y[i];
        pr.h[i] = 0.25;
    }
    const std::vector<uint64_t> seeds = {4, 5};
    std::vector<RoundTreeResult> out = par_build_round_trees(m, pr.inputs(m), pr.subsets, seeds);
    BoostingFit fit{.binned = pr.b, .y = rows.y, .n_rows = rows.n, .rng = Rng(1)};
    fit.n_features = pr.b.n_features;
    fit.sample_pool = pr.pool;
    fit.margins.assign(rows.n, 0.0);
    fit.gradients = pr.g;
    fit.hessians = pr.h;
    // The track starts from the margins, so these must be filled first.
    fit.loo = start_leave_one_out_track(fit.margins);
    fit.loo->value_gradients = pr.g;
    fit.loo->value_hessians = pr.h;
    const RoundValues v{.depth = m.max_depth, .lambda = m.lambda_reg, .n_trees = 2};
    std::vector<double> track(rows.n, 0.0), served(rows.n, 0.0);
    for (RoundTreeResult& r : out) {
        // finish_tree appends the tree to the model and moves both sets of margins in `fit`. The
        // two calls after it read that tree through trees.back(), so they must come later.
        finish_tree(m, fit, v, r.sample, std::move(r.tree));
        // The factor 0.5 is the share of one tree in a round of two; the served margins below get
        // no such factor in their call.
        move_leave_one_out_track(m.trees.back(), pr.b, track, pr.g, pr.h, m.learning_rate,
                                 {.lambda = m.lambda_reg, .factor = 0.5, .shrink = 0.0}, r.sample.sample);
        add_tree_output(m.trees.back(), pr.b, served, m.learning_rate);
    }
    // Compared exactly, without a tolerance, so the replay has to add the trees in the same order
    // as the fit.
    EXPECT_EQ(fit.loo->margins, track);
    EXPECT_EQ(fit.margins, served);
}

// Every setting of the feature schedule and the parallel round trains the same model at 1, 2
// and 8 threads, and again the same with the same seed.
TEST(ParallelRoundBuild, EverySettingTrainsTheSameAtAnyThreadCount) {
    const Rows regression = make_rows("regression", 5000, 61);
    const Rows binary = make_rows("binary", 5000, 62);
    struct Case {
        const char* what;
        const Rows* rows;
        std::function<void(OrnavexModel&)> set;
    };
    const std::vector<Case> cases = {
        {"n_trees_per_round 3", &binary,
         [](OrnavexModel& m) {
             m.n_trees_per_round = 3;
             m.subsample_rate = 0.7;
             m.colsample_bytree = 0.7;
         }},
        {"hetero_trees", &regression,
         [](OrnavexModel& m) {
             m.n_trees_per_round = 3;
             m.hetero_trees = true;
             m.honest = true;
         }},
        {"cyclic with partner", &regression,
         [](OrnavexModel& m) {
             m.cyclic_features = true;
             m.cyclic_partner_features = true;
             m.adaptive_cyclic_order = true;
         }},
        {"sequential cyclic revisits", &regression,
         [](OrnavexModel& m) {
             m.cyclic_features = true;
             m.adaptive_cyclic_order = true;
             m.cyclic_feature_reuse = true;
             m.cyclic_revisit_min_pressure_ratio = 0.2;
             m.bagging_temperature = 0.5;
         }},
        {"main_effect_interval", &binary,
         [](OrnavexModel& m) {
             m.main_effect_interval = 2;
             m.n_trees_per_round = 2;
             m.ordered_boost = true;
             m.subsample_rate = 0.8;
         }},
        {"main_effect_interval, one tree", &regression, [](OrnavexModel& m) { m.main_effect_interval = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The task follows from which of the two data sets the pointer names; a case with a third
        // one would run as regression.
        const std::string task = c.rows == &binary ? "binary" : "regression";
        auto run = [&](unsigned threads) { return scored_fit_on(threads, task, *c.rows, c.set, 6); };
        const OrnavexModel one = run(1);
        ASSERT_FALSE(one.trees.empty());
        // A falling validation loss shows that the models learned something, so their equality is
        // not that of untrained ones.
        EXPECT_LT(one.val_losses.back(), one.val_losses.front());
        // The second run with 8 threads repeats the first, which would reveal results that depend
        // on how the threads happen to be scheduled.
        for (unsigned threads : {2u, 8u, 8u}) {
            expect_same_fit(one, run(threads));
        }
    }
}

// Negative-correlation rounds need columns of similar strength to grow several trees.
TEST(ParallelRoundBuild, NegativeCorrelationRoundsGrowSeveralTreesSequentially) {
    const std::size_t n = 3000;
    const std::size_t width = 20;
    Rows d;
    d.n = n;
    d.width = width;
    d.x.resize(n * width);
    d.y.assign(n, 0.0);
    Rng rng(9);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t f = 0; f < width; ++f) {
            // Raw values are stored row by row, unlike the binned columns.
            d.x[r * width + f] = rng.next_f64();
            // Each column adds +1 or -1 with the same threshold, which makes all twenty about
            // equally strong.
            d.y[r] += d.x[r * width + f] > 0.5 ? 1.0 : -1.0;
        }
        // Noise between -0.5 and 0.5, smaller than the step of any column. It is drawn after the
        // row's features, so another order of draws would change the data.
        d.y[r] += rng.next_f64() - 0.5;
    }
    for (const bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive);
        auto run = [&](unsigned threads) {
            OrnavexModel m = model_for("regression");
            m.n_trees_per_round = 4;
            m.ncl_lambda = 0.5;
            m.adaptive_feature_mask = adaptive;
            m.adaptive_root_anchor = adaptive;
            m.colsample_bytree = 0.5;
            // Each run bins the rows again and trains a fresh model, so nothing carries over
            // between thread counts.
            BinnedData b = bin_rows(d);
            TrainingPool(threads).run([&] { fit(m, b, d, {.rounds = 3}); });
            return m;
        };
        const OrnavexModel one = run(1);
        // e = 20 equal-ish columns: floor(sqrt(10)) = 3 trees a round.
        EXPECT_EQ(one.trees.size(), 9u);
        expect_same_fit(one, run(8));
    }
}

}  // namespace
}  // namespace ornavex
