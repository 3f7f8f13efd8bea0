/*
 * Checks tree growing in which structure rows propose each node's split and separate estimation
 * rows re-score it, the two gains being combined by a numbered mode. The tests climb from the
 * combining rule and hand-worked re-scores, through the per-feature search and its fold over
 * features, to whole trees. The middle tests share one prepared node whose histograms hold
 * structure rows only, viewed through a context that also carries the estimation rows and their
 * sums. Results are held against hand arithmetic, a serial loop, a recursive reference grower, the
 * plain grower or a walk of the finished tree. Where thread count or data layout should not
 * matter, gains are compared bit for bit.
 */
#include "tree/grow/honest_grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "helpers/pools.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/honest_splits.h"
#include "tree/algorithms/split_scan.h"
#include "tree/grow/held_out_rows.h"
#include "tree/grow/tree_build_params.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"
#include "grow_fixtures.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using grow_test::expect_same_tree;
using split_test::GradHess;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Combining and re-scoring ------------------------------------------------------------

TEST(HonestCombine, ModesFloorBothGainsAtZero) {
    struct Case {
        uint8_t mode;
        double structure, estimation, expected;
    };
    // Mode 1 is the geometric mean, sqrt(4 * 9) = 6, mode 2 the smaller gain and mode 3 the
    // average, 6.5; the other modes listed return the structure gain. A negative or non-finite
    // gain counts as 0 before combining, plus infinity included, so mode 3 on 4 and infinity gives
    // (4 + 0) / 2 = 2.
    const Case cases[] = {
        {1, 4.0, 9.0, 6.0},  {2, 4.0, 9.0, 4.0},   {3, 4.0, 9.0, 6.5},   {7, 4.0, 9.0, 4.0},   {0, 4.0, 9.0, 4.0},
        {1, 4.0, -1.0, 0.0}, {2, 4.0, -kInf, 0.0}, {3, 4.0, kNaN, 2.0},  {3, 4.0, kInf, 2.0},  {1, -2.0, 9.0, 0.0},
        {3, -2.0, 9.0, 4.5}, {2, 9.0, 4.0, 4.0},   {4, 9.0, kNaN, 9.0},
    };
    for (const Case& c : cases) {
        // Exact equality holds because every expected value is exactly representable in a double.
        EXPECT_EQ(combine_honest_gains(c.mode, c.structure, c.estimation), c.expected)
            << int(c.mode) << " " << c.structure << " " << c.estimation;
    }
}

// Six rows: feature 0 numeric with 3 bins (row 4 missing), feature 1 categorical with 70 levels.
BinnedData six_rows() {
    BinnedData b;
    b.n_rows = 6;
    b.n_features = 2;
    b.n_raw_features = 2;
    b.bin_edges = {{0.0, 1.0, 2.0}, std::vector<double>(70)};
    std::iota(b.bin_edges[1].begin(), b.bin_edges[1].end(), 0.0);
    b.is_categorical = {false, true};
    // Has to agree with the codes below: feature 0 holds a kMissingBin code, feature 1 none.
    b.feature_has_missing = {true, false};
    // Codes are stored feature by feature, so the first six belong to feature 0 and the last six
    // to feature 1; row r of feature f sits at f * 6 + r.
    b.bin_indices = {0, 0, 1, 2, kMissingBin, 2, 3, 65, 3, 5, 65, 5};
    return b;
}

TEST(HonestEstimationGains, HandComputedGains) {
    BinnedData b = six_rows();
    // The gradients sum to 1.5 and the hessians to 6. Bin 0 holds rows 0 and 1, so the left side
    // has gradient -3 and hessian 2, and the right side 4.5 and 4 when the missing row goes there.
    const std::vector<double> g{-2.0, -1.0, 1.0, 2.0, 0.5, 1.0};
    const std::vector<double> h(6, 1.0);
    const auto rows = split_test::all_rows(6);
    SplitCandidate numeric;
    numeric.split_bin = 0;
    numeric.missing_goes_left = false;
    SplitCandidate missing_left = numeric;
    // Sending row 4 left moves 0.5 of gradient and 1 of hessian across: 0.5 (6.25/4 + 16/4 -
    // 2.25/7) - 0.5 ln 7 = 1.6476.
    missing_left.missing_goes_left = true;
    SplitCandidate categorical;
    categorical.feature = 1;
    categorical.is_cat_split = true;
    // Rows 0 and 2 go left with gradient -1, the other four right with 2.5, so the expected gain
    // is 0.5 (1/3 + 6.25/5 - 2.25/7) = 0.63095, with no logarithmic term.
    categorical.cat_left_mask = {uint64_t{1} << 3};  // level 65 lies beyond the mask: right
    struct Case {
        const char* what;
        const SplitCandidate* c;
        std::size_t n_rows;
        double gamma, mcw, penalty, pessimism, expected;
        double l1 = 0.0;
    };
    // Each case changes one thing against a base case, so a wrong number points to one term. Gamma
    // 0.5 comes straight off the gain; a gain penalty of 2 takes off 0.5 * 2 * (1/3 + 1/5 - 1/7) =
    // 0.390476. The light cases fail on weight: the left side's hessian 2 is under 2.5, and the
    // node's 6 is under 6.5.
    const Case cases[] = {
        // 0.5 (9/3 + 20.25/5 - 2.25/7) - 0.5 ln 7: the missing row counts toward the cost.
        {"numeric, missing right", &numeric, 6, 0.0, 0.0, 0.0, 0.0, 2.3913306397580576},
        {"numeric, missing left", &missing_left, 6, 0.0, 0.0, 0.0, 0.0, 1.6475806397580577},
        {"gamma", &numeric, 6, 0.5, 0.0, 0.0, 0.0, 1.8913306397580576},
        {"gain penalty", &numeric, 6, 0.0, 0.0, 2.0, 0.0, 2.000854449281867},
        {"pessimism over 2 x 2 candidates", &numeric, 6, 0.0, 0.0, 0.0, 0.1, 2.146186424499992},
        {"categorical mask", &categorical, 6, 0.0, 0.0, 0.0, 0.0, 0.6309523809523809},
        {"categorical pessimism over 2 x 70 candidates", &categorical, 6, 0.0, 0.0, 0.0, 0.1, 0.4094632435132628},
        {"light left side", &numeric, 6, 0.0, 2.5, 0.0, 0.0, -kInf},
        {"light node", &numeric, 6, 0.0, 6.5, 0.0, 0.0, -kInf},
        {"a single row", &numeric, 1, 0.0, 0.0, 0.0, 0.0, -kInf},
        // 0.5 (2^2/3 + 3.5^2/5 - 0.5^2/7) - 0.5 ln 7: every sum moved toward 0 by L1 1.
        {"L1", &numeric, 6, 0.0, 0.0, 0.0, 0.0, 0.9008544492818672, 1.0},
    };
    for (const Case& c : cases) {
        b.split_pessimism = c.pessimism;
        // The node is the first n_rows rows, and its sums are taken over just those, since the
        // context expects totals that match its row list.
        const auto r = std::span(rows).first(c.n_rows);
        double gs = 0.0, hs = 0.0;
        for (uint32_t i : r) {
            gs += g[i];
            hs += h[i];
        }
        SplitParams params;
        params.lambda_reg = 1.0;
        params.gamma = c.gamma;
        params.min_child_weight = c.mcw;
        params.gain_penalty = c.penalty;
        params.l1_reg = c.l1;
        const HonestContext ctx{
            .binned = b, .gradients = g, .hessians = h, .params = params, .estimation_rows = r,
            .estimation_grad = gs, .estimation_hess = hs};
        // estimation_gains takes a list of candidate pointers and returns one gain per entry, so a
        // single candidate needs a one-element list.
        const SplitCandidate* const one[] = {c.c};
        const double got = estimation_gains(ctx, one)[0];
        // Minus infinity less itself is NaN, which no tolerance accepts, so rejected splits are
        // compared by equality.
        if (std::isinf(c.expected)) {
            EXPECT_EQ(got, c.expected) << c.what;
        } else {
            EXPECT_NEAR(got, c.expected, 1e-14) << c.what;
        }
    }
}

// ---- The per-feature search and its folds ------------------------------------------------

// Five numeric features; feature 3 repeats feature 1's codes, so the two always tie.
struct SearchNode {
    BinnedData b;
    GradHess gh;
    // Rows that fill the histograms and propose splits; search_node keeps them disjoint from the
    // estimation rows.
    std::vector<uint32_t> structure;
    std::vector<uint32_t> estimation;
    std::vector<uint64_t> features{0, 1, 2, 3, 4};
    // Maps a feature to its histogram slot. Here it is the identity, and a test overwrites an
    // entry with kNoHistogramSlot to take a feature's histogram away.
    std::vector<uint32_t> slots;
    HistogramSet set;
    SplitParams params;
    // Gradient and hessian totals of the estimation rows. The structure totals live in params
    // instead, and swapping the two would score a split against the wrong parent.
    GradHessSum held;
};

SearchNode search_node(uint64_t n, uint64_t seed,
                       const std::vector<split_test::FeatureShape>& shapes = {{8}, {16}, {6}, {16}, {30}}) {
    SearchNode s;
    s.b = split_test::random_binned(n, shapes, seed);
    // The codes exist column by column and row by row, and both copies need the change or the two
    // reading paths would see different data. The row stride of 5 ties this helper to five shapes,
    // with features 1 and 3 equally wide.
    for (uint64_t r = 0; r < n; ++r) {
        s.b.bin_indices[3 * n + r] = s.b.bin_indices[n + r];
        s.b.row_major_bins[r * 5 + 3] = s.b.bin_indices[n + r];
    }
    // Drawn after the columns are made equal, so the gradients are built from the data that the
    // search will see.
    s.gh = grow_test::signal_grad_hess(s.b, seed + 1);
    // Rows 0, 3, 6 and so on become estimation rows: n = 600 gives 200 of them and 400 structure
    // rows, both in ascending order.
    for (uint32_t r = 0; r < n; ++r) (r % 3 == 0 ? s.estimation : s.structure).push_back(r);
    s.slots = {0, 1, 2, 3, 4};
    // The 5 and 30 match the number of features and the widest shape used with this helper, so
    // wider shapes need a change here too.
    HistogramPool pool{{}, 5, 30};
    s.set = take_histogram_set(pool);
    // Only structure rows enter the histograms. An estimation row counted here would help to
    // choose the very split it is later meant to judge.
    build_node_histograms(s.b, s.gh.grad, s.gh.hess, s.structure, s.features, s.set);
    const GradHessSum st = sum_node_gradients(s.gh.grad, s.gh.hess, s.structure);
    s.held = sum_node_gradients(s.gh.grad, s.gh.hess, s.estimation);
    s.params.grad_sum = st.grad;
    s.params.hess_sum = st.hess;
    s.params.lambda_reg = 1.0;
    s.params.min_child_weight = 1.0;
    s.params.seed = 3;
    return s;
}

HonestContext context_of(const SearchNode& s, uint8_t mode) {
    // The context keeps a pointer to the node's histogram set, so the node has to outlive it.
    // Tests that change the node build a fresh context afterwards, and those that need held-out
    // copies or gain weights set them on the result.
    return HonestContext{.binned = s.b,
                         .gradients = s.gh.grad,
                         .hessians = s.gh.hess,
                         .params = s.params,
                         .estimation_rows = s.estimation,
                         .estimation_grad = s.held.grad,
                         .estimation_hess = s.held.hess,
                         .combine_mode = mode,
                         .histograms = &s.set,
                         .feature_slot = s.slots};
}

// The honest search over one feature.
SplitCandidate search_one(const HonestContext& ctx, uint64_t feature) {
    // Uses the same entry point as the full search, with a list of one, so that results for single
    // features can be folded by hand and compared with it. The span points at the by-value
    // parameter, which lives until the call returns.
    return par_find_best_split_honest(std::span(&feature, 1), ctx);
}

TEST(HonestSearch, StructureSplitCarriesTheCombinedGain) {
    SearchNode s = search_node(600, 41);
    // Mode 9 has no rule of its own, so there the combined gain is the structure gain.
    for (const uint8_t mode : {1, 2, 3, 9}) {
        const HonestContext ctx = context_of(s, mode);
        for (const uint64_t f : s.features) {
            const SplitCandidate c = search_one(ctx, f);
            // Repeats the structure half from the same histogram slot. The estimation rows may
            // change the gain the search returns, but not the bin or the left sum.
            const SplitCandidate structure = find_best_split_from_histogram(
                f, s.b, slot_grad(s.set, f), slot_hess(s.set, f), s.set.missing_grad[f], s.set.missing_hess[f],
                s.params, 0);
            // A structure gain that is not positive makes the search return no split, and the
            // comparisons below would then be meaningless.
            ASSERT_GT(structure.gain, 0.0);
            EXPECT_EQ(c.split_bin, structure.split_bin);
            EXPECT_EQ(c.left_hess_sum, structure.left_hess_sum);
            const SplitCandidate* const one[] = {&structure};
            const double e = estimation_gains(ctx, one)[0];
            EXPECT_EQ(c.gain, combine_honest_gains(mode, structure.gain, e)) << int(mode) << " feature " << f;
        }
    }
    // A feature without a slot, and a structure gain that is not positive, give no split.
    s.slots[2] = kNoHistogramSlot;
    EXPECT_EQ(search_one(context_of(s, 1), 2).gain, -kInf);
    // Feature 7 lies past the end of the five-entry slot list, which has to count as having no
    // slot.
    EXPECT_EQ(search_one(context_of(s, 1), 7).gain, -kInf);
    // A cost this large pushes the structure gain below zero before the estimation rows are
    // consulted. The context is built again so that it carries the new value.
    s.params.gamma = 1e6;
    EXPECT_EQ(search_one(context_of(s, 1), 0).gain, -kInf);
}

TEST(HonestSearch, FoldsEqualTheSerialLoopOnAnyThreadCount) {
    const SearchNode s = search_node(30000, 42);
    for (const uint8_t mode : {1, 3}) {
        const HonestContext ctx = context_of(s, mode);
        SplitCandidate serial;
        for (const uint64_t f : s.features) {
            SplitCandidate c = search_one(ctx, f);
            // The strict comparison keeps the earlier feature on a tie, and the parallel fold has
            // to do the same however the features are shared out.
            if (c.gain > serial.gain) serial = c;
        }
        // Feature 3 ties with feature 1 but comes later, so it cannot be the serial winner.
        ASSERT_TRUE(serial.feature == 1 || serial.feature == 0) << serial.feature;
        for (const unsigned threads : {1u, 8u}) {
            const SplitCandidate hist =
                TrainingPool(threads).run([&] { return par_find_best_split_honest(s.features, ctx); });
            EXPECT_EQ(hist.feature, serial.feature);
            // Compares bits, not a tolerance: a gain that shifted with the thread count could turn
            // a near tie and change the tree.
            EXPECT_TRUE(grow_test::same_bits(hist.gain, serial.gain));
            EXPECT_EQ(hist.split_bin, serial.split_bin);
        }
    }
}

// The estimation pass reads the row-major copy when there is one, else the columns.
TEST(HonestSearch, ColumnCodesScoreAsTheRowMajorCopy) {
    const SearchNode s = search_node(20000, 44);
    SearchNode columns = search_node(20000, 44);
    // The histograms were already built, so dropping the row-major copy changes only where the
    // estimation pass reads its codes. The same seed makes the two nodes otherwise equal.
    columns.b.row_major_bins.clear();
    for (const uint8_t mode : {1, 2}) {
        const SplitCandidate a =
            TrainingPool(8).run([&] { return par_find_best_split_honest(s.features, context_of(s, mode)); });
        const SplitCandidate b = TrainingPool(3).run(
            [&] { return par_find_best_split_honest(columns.features, context_of(columns, mode)); });
        EXPECT_EQ(a.feature, b.feature);
        EXPECT_TRUE(grow_test::same_bits(a.gain, b.gain));
        for (const uint64_t f : s.features) {
            EXPECT_TRUE(grow_test::same_bits(search_one(context_of(s, mode), f).gain,
                                             search_one(context_of(columns, mode), f).gain));
        }
    }
}

// The grower's held-out copies: re-scoring from them gives the bits of re-scoring through the
// matrix, and a split moves them exactly as partition_rows moves the row ids.
TEST(HonestSearch, HeldOutCopiesScoreAndMoveAsTheRowList) {
    // Missing codes in feature 0, a categorical feature 4; 20,000 estimation rows reach the
    // pool's partition.
    const SearchNode s = search_node(60000, 45, {{8, false, 0.1}, {16}, {6}, {16}, {30, true, 0.05}});
    const std::size_t n = s.estimation.size();
    // Copies the estimation rows' ids, gradients, hessians and codes. Scoring from the copies
    // comes first, while they are still in the order of s.estimation; the partitions below reorder
    // them.
    HeldOutRows held = gather_held_out_rows(s.b, s.gh.grad, s.gh.hess, s.estimation, s.features);
    for (const uint8_t mode : {1, 3}) {
        HonestContext copied = context_of(s, mode);
        copied.held_out = held_out_copy(held, RowRange{0, n});
        for (const unsigned threads : {1u, 8u}) {
            const SplitCandidate a = TrainingPool(threads).run([&] { return par_find_best_split_honest(s.features, copied); });
            const SplitCandidate b =
                TrainingPool(threads).run([&] { return par_find_best_split_honest(s.features, context_of(s, mode)); });
            EXPECT_EQ(a.feature, b.feature);
            EXPECT_TRUE(grow_test::same_bits(a.gain, b.gain)) << int(mode) << " " << threads;
        }
        for (const uint64_t f : s.features) {
            EXPECT_TRUE(grow_test::same_bits(search_one(copied, f).gain,
                                             search_one(context_of(s, mode), f).gain));
        }
    }
    SplitCandidate threshold;
    threshold.feature = 0;
    threshold.split_bin = 3;
    // The two splits send missing codes to opposite sides, so both routes are exercised, once by
    // threshold and once by mask.
    threshold.missing_goes_left = false;
    SplitCandidate mask;
    mask.feature = 4;
    mask.is_cat_split = true;
    mask.cat_left_mask = {0x15A5A5A5ULL};
    mask.missing_goes_left = true;
    // Moved by partition_rows alongside the copies. Each case starts from the order the one before
    // left behind, so both sides have to see the same sequence of splits and ranges.
    std::vector<uint32_t> rows = s.estimation;
    const RowRange whole{0, n};
    // Starts above 0 and ends before n, so an offset lost in the partition shows up, as would a
    // write outside the range: the checks below cover all n positions.
    const RowRange node{70, n - 30};
    // The last partition leaves the codes behind; the row ids and gradient pairs still move.
    const RowRange inner{200, n - 500};
    struct Case {
        const SplitCandidate* split;
        RowRange range;
        HeldOutCodes codes;
    };
    // The Leave case has to stay last. After it the codes no longer line up with the row ids, so a
    // later Move case would fail the code check.
    for (const Case& c : {Case{&threshold, whole, HeldOutCodes::Move}, Case{&mask, node, HeldOutCodes::Move},
                          Case{&threshold, node, HeldOutCodes::Move}, Case{&mask, inner, HeldOutCodes::Leave}}) {
        const std::size_t expected = TrainingPool(8).run([&] { return partition_rows(s.b, *c.split, rows_of(rows, c.range)); });
        const std::size_t got = TrainingPool(8).run([&] {
            // The third argument is the feature's position among the gathered features. It equals
            // the feature id only because all five were gathered in order.
            return partition_held_out_rows(held, *c.split, static_cast<uint32_t>(c.split->feature), c.range, c.codes);
        });
        EXPECT_EQ(got, expected);
        // Demands the same order, not just the same set on each side, because the checks below
        // look up position i through rows[i].
        ASSERT_EQ(held.rows, rows);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(held.gradients[i], s.gh.grad[rows[i]]);
            ASSERT_EQ(held.hessians[i], s.gh.hess[rows[i]]);
            if (c.codes == HeldOutCodes::Leave) continue;
            // The copied codes are stored per feature with stride n, the number of estimation
            // rows, while the matrix uses stride n_rows.
            for (const uint64_t f : s.features) ASSERT_EQ(held.codes[f * n + i], s.b.bin_indices[f * s.b.n_rows + rows[i]]);
        }
    }
}

TEST(HonestSearch, TiesGoToTheEarlierFeature) {
    const SearchNode s = search_node(2000, 43);
    const HonestContext ctx = context_of(s, 3);
    // The tie has to be exact, or the order of the list would not be what decides below.
    ASSERT_EQ(search_one(ctx, 1).gain, search_one(ctx, 3).gain);
    // Features 1 and 3 share their codes: whichever is listed first wins.
    for (const uint64_t first : {uint64_t{1}, uint64_t{3}}) {
        // 4 - first names the twin: 1 gives 3, and 3 gives 1. Features 4 and 2 follow so that the
        // fold covers more than the tied pair.
        const std::vector<uint64_t> list{first, 4 - first, 4, 2};
        EXPECT_EQ(par_find_best_split_honest(list, ctx).feature, first);
    }
}

TEST(HonestSearch, GainWeightsDecideWhichFeatureWins) {
    const SearchNode s = search_node(2000, 43);
    HonestContext ctx = context_of(s, 3);
    const std::vector<uint64_t> list{0, 1, 2, 3, 4};
    const SplitCandidate plain = par_find_best_split_honest(list, ctx);
    // Weighing the winner down hands the node to the best of the others, at its own gain.
    std::vector<double> weights(5, 1.0);
    // A weight of 0 wipes out the winner's gain, so any feature with a positive gain beats it.
    weights[plain.feature] = 0.0;
    ctx.feature_gain_weights = weights;
    const SplitCandidate other = par_find_best_split_honest(list, ctx);
    EXPECT_NE(other.feature, plain.feature);
    // At weight 1 the returned gain is the unweighted one, as a context without weights gives.
    EXPECT_EQ(other.gain, search_one(context_of(s, 3), other.feature).gain);
    // Of the tied features 1 and 3, the weightier wins wherever it is listed; a list shorter
    // than the features leaves the rest at weight 1.
    const std::vector<double> favour_3{0.0, 1.0, 0.0, 2.0};
    ctx.feature_gain_weights = favour_3;
    // Feature 1 is listed first and would win an unweighted tie, so only the weight of 2 against 1
    // can make feature 3 win.
    EXPECT_EQ(par_find_best_split_honest(std::vector<uint64_t>{1, 3}, ctx).feature, 3U);
}

// ---- The honest grower -------------------------------------------------------------------

HonestTreeParams honest_params(const GradHess& gh, const std::vector<uint32_t>& rows,
                               const std::vector<uint32_t>& estimation, const std::vector<uint8_t>& mask,
                               uint8_t mode, uint64_t depth) {
    HonestTreeParams p;
    p.tree.gradients = gh.grad;
    p.tree.hessians = gh.hess;
    // The reference grower below has lambda 1 and a minimum child weight of 1 written into its
    // formulas, so changing either setting here breaks the comparison unless both move together.
    p.tree.settings.lambda_reg = 1.0;
    p.tree.settings.min_child_weight = 1.0;
    p.tree.rows = rows;
    p.tree.estimation_rows = estimation;
    p.tree.settings.max_depth = depth;
    p.tree.feature_mask = mask;
    p.tree.seed = 17;
    p.combine_mode = mode;
    return p;
}

TEST(HonestGrow, RootChoicePerCombineMode) {
    // Structure rows 0..7: feature 0 separates the gradients (settled gain 0.92 * 3.2), feature
    // 1 half of them (0.92 * 0.8). Estimation rows 8..15: feature 0 carries nothing (re-scored
    // 0), feature 1 everything (re-scored 3.2).
    BinnedData b;
    b.n_rows = 16;
    b.n_features = 2;
    b.n_raw_features = 2;
    b.bin_edges = {{0.0, 1.0}, {0.0, 1.0}};
    b.is_categorical = {false, false};
    b.feature_has_missing = {false, false};
    b.bin_indices = {0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1,   // feature 0
                     0, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};  // feature 1
    // With unit hessians feature 0 splits the structure rows into gradients -4 and 4: 0.5 (16/5 +
    // 16/5) = 3.2. Feature 1 gives -2 and 2: 0.5 (4/5 + 4/5) = 0.8. On the estimation rows feature
    // 0 sums to 0 on both sides.
    GradHess gh{{-1, -1, -1, -1, 1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1}, std::vector<double>(16, 1.0)};
    const auto structure = split_test::all_rows(8);
    std::vector<uint32_t> estimation(8);
    std::iota(estimation.begin(), estimation.end(), 8u);
    const std::vector<uint8_t> mask{1, 1};
    struct Case {
        uint8_t mode;
        bool silent_estimation;  // estimation gradients all 0
        uint32_t root;           // expected root split feature
    };
    // With silent estimation rows the re-scored gains are 0, so modes 1 and 2 combine to 0 and the
    // root stays a leaf, while mode 3 still has half of 2.944 for feature 0.
    const Case cases[] = {
        {1, false, 1},  // sqrt(2.944 * 0) = 0 against sqrt(0.736 * 3.2)
        {2, false, 1},  // 0 against min(0.736, 3.2)
        {3, false, 1},  // 1.472 against 1.968
        {6, false, 0},  // structure gains alone
        {1, true, kLeafFeature},
        {2, true, kLeafFeature},
        {3, true, 0},  // half the structure gains
        {6, true, 0},
    };
    for (const Case& c : cases) {
        GradHess local = gh;
        // Clears rows 8 to 15 only; the structure rows keep their signal, so a changed root comes
        // from the estimation side alone.
        if (c.silent_estimation) std::fill(local.grad.begin() + 8, local.grad.end(), 0.0);
        const DecisionTree t = grow_depthwise_honest(b, honest_params(local, structure, estimation, mask, c.mode, 1));
        EXPECT_EQ(t.split_features[0], c.root) << int(c.mode) << " " << c.silent_estimation;
        // Values and statistics come from the structure rows only.
        EXPECT_EQ(t.values[0], -0.0 / (1.0 / std::sqrt(8.0) + 9.0));
        EXPECT_EQ(t.node_h_sum[0], 8.0);
        EXPECT_EQ(t.node_count[0], 8u);
        // A root that stayed a leaf has no child value to check.
        if (c.root == kLeafFeature) continue;
        // The left child has 4 rows: gradient -4 under feature 0 gives 4 / (0.5 + 5), and gradient
        // -2 under feature 1 gives half of that.
        EXPECT_EQ(t.values[1], 4.0 / (1.0 / 2.0 + 5.0) * (c.root == 0 ? 1.0 : 0.5));
    }
}

struct RefTree {
    // Parallel arrays indexed by node id. A new node starts as a leaf and becomes a split only
    // when ref_honest fills in its feature and bin.
    std::vector<uint32_t> feature, count;
    std::vector<uint16_t> bin;
    std::vector<double> value;
    uint32_t push() {
        feature.push_back(kLeafFeature);
        count.push_back(0);
        bin.push_back(0);
        value.push_back(0.0);
        return static_cast<uint32_t>(feature.size() - 1);
    }
};

// The plain gain of a fixed threshold on the estimation rows; -inf when not admissible.
double ref_estimation_gain(const BinnedData& b, const GradHess& gh, const std::vector<uint32_t>& rows, uint32_t f,
                           uint16_t bin) {
    double g = 0.0, h = 0.0, gl = 0.0, hl = 0.0;
    for (uint32_t r : rows) {
        g += gh.grad[r];
        h += gh.hess[r];
        // Codes above the threshold count only toward the node's totals; the right side is later
        // taken as total minus left.
        if (b.bin_indices[f * b.n_rows + r] > bin) continue;
        gl += gh.grad[r];
        hl += gh.hess[r];
    }
    // The 1.0 limits are the minimum child weight, applied to the node and to both sides. Minus
    // infinity then counts as 0 when the gains are combined.
    if (rows.size() < 2 || h < 1.0 || hl < 1.0 || h - hl < 1.0) return -kInf;
    return 0.5 * (gl * gl / (hl + 1.0) + (g - gl) * (g - gl) / (h - hl + 1.0) - g * g / (h + 1.0));
}

// Node by node, left subtree first: each feature's scanned structure split, re-scored on the
// node's estimation rows and combined; the first largest positive combined gain splits.
void ref_honest(const BinnedData& b, const GradHess& gh, uint8_t mode, uint64_t max_depth,
                const std::vector<uint32_t>& rows, const std::vector<uint32_t>& est, uint64_t depth, uint32_t node,
                RefTree& t) {
    double g = 0.0, h = 0.0;
    for (uint32_t r : rows) {
        g += gh.grad[r];
        h += gh.hess[r];
    }
    const std::size_t n = rows.size();
    // Uses structure rows alone. The max keeps an empty node from dividing by zero.
    t.value[node] = -g / (1.0 / std::sqrt(std::max<double>(n, 1)) + (1.0 + h));
    t.count[node] = static_cast<uint32_t>(n);
    // Value and count are written before this exit, so a leaf carries them as well.
    if (n < 2 || depth >= max_depth || h < 1.0) return;
    double best = -kInf;
    uint32_t best_f = 0;
    uint16_t best_bin = 0;
    for (uint32_t f = 0; f < b.n_features; ++f) {
        // The threshold is chosen from the structure rows; the next step only re-scores that one,
        // never looking for a better one on the estimation rows.
        const grow_test::RefSplit s = grow_test::scan_reference(b, gh, rows, f, g, h, 1.0, 0.0, 0.0, 1.0);
        if (!(s.gain > 0.0) || !std::isfinite(s.gain)) continue;
        const double combined = combine_honest_gains(mode, s.gain, ref_estimation_gain(b, gh, est, f, s.bin));
        // Strict, so the lowest feature index wins a tie.
        if (combined > best) {
            best = combined;
            best_f = f;
            best_bin = s.bin;
        }
    }
    // A positive structure gain is not enough: in modes 1 and 2 an estimation gain at or below 0
    // combines to 0 and the node stays a leaf.
    if (!(best > 0.0) || !std::isfinite(best)) return;
    std::vector<uint32_t> left, right, left_est, right_est;
    for (uint32_t r : rows) (b.bin_indices[best_f * b.n_rows + r] <= best_bin ? left : right).push_back(r);
    // Estimation rows follow the same threshold, so each child is judged by the held-out rows that
    // reach it.
    for (uint32_t r : est) (b.bin_indices[best_f * b.n_rows + r] <= best_bin ? left_est : right_est).push_back(r);
    // Both children get their ids before either subtree grows, so siblings are adjacent and the
    // left subtree is numbered before the right. Node arrays are compared by position, so this
    // order is part of the check.
    const uint32_t l = t.push();
    const uint32_t rt = t.push();
    t.feature[node] = best_f;
    t.bin[node] = best_bin;
    ref_honest(b, gh, mode, max_depth, left, left_est, depth + 1, l, t);
    ref_honest(b, gh, mode, max_depth, right, right_est, depth + 1, rt, t);
}

TEST(HonestGrow, MatchesABruteForceConstructionInEveryMode) {
    const BinnedData b = split_test::random_binned(500, {{5}, {9}, {12}, {3}, {7}}, 51);
    const GradHess gh = grow_test::signal_grad_hess(b, 52, 1.5);
    std::vector<uint32_t> structure, estimation;
    // Rows ending in 0, 1, 5 or 6 become estimation rows: 200 of the 500, leaving 300 for
    // structure.
    for (uint32_t r = 0; r < 500; ++r) (r % 5 < 2 ? estimation : structure).push_back(r);
    const std::vector<uint8_t> mask(5, 1);
    std::vector<std::vector<uint32_t>> shapes;
    for (const uint8_t mode : {1, 2, 3, 5}) {
        const DecisionTree tree = grow_depthwise_honest(b, honest_params(gh, structure, estimation, mask, mode, 4));
        RefTree ref;
        ref.push();
        ref_honest(b, gh, mode, 4, structure, estimation, 0, 0, ref);
        // More than three nodes means at least a second split, so the routing of both row sets
        // below the root is tested too.
        ASSERT_GT(ref.feature.size(), 3u) << int(mode);
        EXPECT_EQ(tree.split_features, ref.feature) << int(mode);
        EXPECT_EQ(tree.node_count, ref.count) << int(mode);
        // Bounded by both sizes, because a failed size comparison above does not stop the test.
        for (std::size_t i = 0; i < ref.feature.size() && i < tree.split_features.size(); ++i) {
            // Bins are compared at split nodes only; a leaf's bin carries no meaning.
            if (ref.feature[i] != kLeafFeature) {
                EXPECT_EQ(tree.split_bins[i], ref.bin[i]) << int(mode) << " node " << i;
            }
            EXPECT_NEAR(tree.values[i], ref.value[i], 1e-12) << int(mode) << " node " << i;
        }
        shapes.push_back(tree.split_features);
    }
    // The modes do choose differently here.
    EXPECT_TRUE(shapes[0] != shapes[3] || shapes[1] != shapes[3] || shapes[2] != shapes[3]);
}

TEST(HonestGrow, FallsBackToThePlainGrower) {
    const BinnedData b = split_test::random_binned(400, {{5}, {9}, {12}}, 61);
    const GradHess gh = grow_test::signal_grad_hess(b, 62);
    const auto structure = split_test::row_subset(400, 0.6, 63);
    const std::vector<uint32_t> estimation{1, 2, 3, 5, 8, 13, 21, 34, 55};
    const std::vector<uint32_t> none;
    const std::vector<uint8_t> mask{1, 1, 1};
    HonestTreeParams p = honest_params(gh, structure, estimation, mask, 0, 4);
    p.tree.settings.gamma = 0.1;
    // Column sampling and random strength make the tree depend on seeded draws, so the fallback
    // has to use the seed just as the plain grower does.
    p.tree.settings.colsample_bylevel = 0.5;
    p.tree.settings.random_strength = 0.2;
    TreeBuildParams plain;
    plain.gradients = gh.grad;
    plain.hessians = gh.hess;
    plain.settings.lambda_reg = 1.0;
    plain.settings.gamma = 0.1;
    plain.settings.min_child_weight = 1.0;
    plain.settings.colsample_bylevel = 0.5;
    plain.settings.random_strength = 0.2;
    plain.rows = structure;
    plain.settings.max_depth = 4;
    plain.feature_mask = mask;
    plain.seed = 17;
    const DecisionTree expected = grow_depthwise(b, plain);
    expect_same_tree(grow_depthwise_honest(b, p), expected, "mode 0");
    p.combine_mode = 1;
    p.tree.estimation_rows = none;
    expect_same_tree(grow_depthwise_honest(b, p), expected, "no estimation rows");
    // Mode 1 is still set and the estimation rows are back, so extra trees alone has to trigger
    // the fallback here.
    p.tree.estimation_rows = estimation;
    p.tree.settings.extra_trees = true;
    plain.settings.extra_trees = true;
    // The plain tree is grown again because the changed setting applies to it as well.
    expect_same_tree(grow_depthwise_honest(b, p), grow_depthwise(b, plain), "extra trees");
}

TEST(HonestGrow, NodeWithoutGradientOrCurvatureGetsValueZero) {
    const BinnedData b = split_test::random_binned(20, {{4}}, 71);
    const GradHess flat{std::vector<double>(20, 0.0), std::vector<double>(20, 0.0)};
    const std::vector<uint32_t> structure{0, 1, 2, 3};
    const std::vector<uint32_t> estimation{4, 5};
    const std::vector<uint8_t> mask{1};
    HonestTreeParams p = honest_params(flat, structure, estimation, mask, 1, 3);
    // With lambda, gradient and hessian all zero, the bare quotient -g / (h + lambda) would be
    // 0/0, a NaN; the value has to come out as 0.
    p.tree.settings.lambda_reg = 0.0;
    EXPECT_EQ(grow_depthwise_honest(b, p).values[0], 0.0);
}

TEST(HonestGrow, SameTreeOnOneAndEightThreads) {
    const uint64_t n = 30000;
    // Mixes numeric and categorical features, with and without missing codes and from 7 to 255
    // bins, so that different search paths run side by side.
    BinnedData b = split_test::random_binned(
        n, {{16}, {40}, {7, true}, {64, false, 0.15}, {12}, {30, true, 0.05}, {255}, {9}}, 81);
    b.split_pessimism = 0.05;
    const GradHess gh = grow_test::signal_grad_hess(b, 82, 0.5);
    std::vector<uint32_t> structure, estimation;
    for (uint32_t r = 0; r < n; ++r) (r % 3 == 0 ? estimation : structure).push_back(r);
    const std::vector<uint8_t> mask(8, 1);
    HonestTreeParams p = honest_params(gh, structure, estimation, mask, 1, 6);
    p.tree.settings.colsample_bylevel = 0.8;
    p.tree.settings.random_strength = 0.3;
    p.tree.settings.cat_smooth = 5.0;
    p.tree.settings.gain_penalty = 0.5;
    const auto grow = [&](unsigned threads) {
        return TrainingPool(threads).run([&] { return grow_depthwise_honest(b, p); });
    };
    const DecisionTree one = grow(1);
    // Guards against a trivial tree, on which one and eight threads would agree without proving
    // much.
    EXPECT_GT(one.split_features.size(), 15u);
    expect_same_tree(grow(8), one, "honest");
}

// The cached leaf of a structure or estimation row is the walk's leaf, lookup leaves included;
// rows outside the tree have none. The fallback's tree rows are its structure rows alone.
TEST(HonestGrow, LeafCacheHoldsTheWalkedLeafOfEveryStructureAndEstimationRow) {
    const uint64_t n = 3000;
    BinnedData b = split_test::random_binned(
        n, {{16}, {40, true}, {7, true, 0.1}, {64, false, 0.15}, {12}, {30, true, 0.05}}, 91);
    split_test::add_lookup_codes(b);
    const GradHess gh = grow_test::signal_grad_hess(b, 92, 0.5);
    std::vector<uint32_t> structure, estimation;
    for (uint32_t r = 0; r < n; ++r) {
        // Leaves out rows 3, 10, 17 and so on, which have to end up with kNoCachedLeaf.
        if (r % 7 == 3) continue;  // outside the tree
        (r % 4 == 0 ? estimation : structure).push_back(r);
    }
    // Adds row 9 a second time. A repeated row still has one cache entry, holding the same leaf.
    structure.push_back(structure[5]);  // a repeated row
    const std::vector<uint8_t> mask(6, 1);
    struct Case {
        const char* what;
        uint8_t mode;
        double lookup_smooth;
    };
    for (const Case& c : {Case{"honest", 1, 0.0}, Case{"lookup leaves", 3, 10.0}, Case{"fallback", 0, 0.0}}) {
        HonestTreeParams p = honest_params(gh, structure, estimation, mask, c.mode, 5);
        p.tree.settings.cat_lookup_smooth = c.lookup_smooth;
        // Starts with the wrong size and old contents; the grower has to replace both, giving one
        // entry per row of the matrix.
        std::vector<uint32_t> cache{7, 7};  // replaced
        const DecisionTree t = grow_depthwise_honest(b, p, &cache);
        if (c.lookup_smooth > 0.0) {
            EXPECT_FALSE(tree_is_plain(t)) << c.what;  // some leaf has a lookup
        } else {
            EXPECT_GT(t.split_features.size(), 9u) << c.what;
        }
        ASSERT_EQ(cache.size(), n) << c.what;
        std::vector<uint8_t> in_tree(n, 0);
        for (const uint32_t r : structure) in_tree[r] = 1;
        // Mode 0 falls back to the plain grower, which never sees the estimation rows, so those
        // are expected to have no leaf.
        if (c.mode != 0) {
            for (const uint32_t r : estimation) in_tree[r] = 1;
        }
        for (uint32_t r = 0; r < n; ++r) {
            // The cache is checked against a fresh walk of the finished tree, so it has to use
            // final node ids.
            const uint32_t expected = in_tree[r] ? leaf_index_binned(t, b, r) : kNoCachedLeaf;
            ASSERT_EQ(cache[r], expected) << c.what << ", row " << r;
        }
    }
}

}  // namespace
}  // namespace ornavex
