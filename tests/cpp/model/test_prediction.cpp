/*
 * Checks prediction by computing every expected score independently: a reference function beside
 * each small tree gives that tree's output, and the outputs are added up in tree order and
 * compared, mostly for exact equality. The fixtures turn those trees into a model and the test
 * rows into a matrix, and an extra column on the same rows switches the walk from stored codes to
 * raw values. Tree order matters throughout, because a score split reads the sum built by the
 * trees before it. Larger random forests have no reference functions, so they are compared only
 * between layouts, thread pools and single-row calls. The last tests damage a model or add derived
 * columns before predicting.
 */
#include "model/prediction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "prediction_fixtures.h"

namespace ornavex {
namespace {

using namespace prediction_test;

// predict on the rows as given (coded with the stored edges) and with one extra column (raw).
void expect_reference_in_both_layouts(const OrnavexModel& m, const std::vector<RefTree>& trees) {
    for (std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra == 0 ? "coded rows" : "raw rows");
        const RowMatrix rows = matrix_of(kRows, extra);
        // The full width is passed as the caller's column count, so the extra column counts as
        // given even though the trees do not read it.
        const std::vector<double> got = predict_values(m, rows, rows.width, nullptr);
        // This has to stop the test on a mismatch, since the loop below indexes got for every row.
        ASSERT_EQ(got.size(), kRows.size());
        for (std::size_t r = 0; r < kRows.size(); ++r) {
            // Exact comparison of doubles works only while the reference multiplies and adds in
            // the same order as the driver.
            EXPECT_EQ(got[r], reference_sum(trees, kRows[r], m.base_score, m.learning_rate, m.dart_tree_weights,
                                            trees.size()))
                << "row " << r;
        }
    }
}

// ---- layouts, weights and the running score -------------------------------------------------

// numeric_tree with its children stored right first: a valid tree that the block walk leaves
// to the row-by-row walk.
RefTree twisted_numeric_tree() {
    RefTree t = numeric_tree();
    // Swapping the child links and the two leaf values together keeps each row's output: the left
    // link now points to node 2, which holds the value node 1 had. The reference function copied
    // from numeric_tree therefore still fits.
    std::swap(t.tree.left_children[0], t.tree.right_children[0]);
    std::swap(t.tree.values[1], t.tree.values[2]);
    return t;
}

TEST(PredictLayouts, EveryLayoutMatchesTheHandWrittenTrees) {
    // Numeric trees alone walk the raw rows side by side; with a mask or ramp all trees walk
    // row-major codes; adding a lookup or a score split moves them to feature-major codes; an
    // extra column moves every layout to raw rows.
    const std::vector<std::vector<RefTree>> ensembles = {
        {numeric_tree(), numeric_tree()},
        {numeric_tree(), category_tree(), ramp_tree(), twisted_numeric_tree()},
        {numeric_tree(), category_tree(), ramp_tree(), lookup_tree(), twisted_numeric_tree()},
        {score_tree(), numeric_tree(), score_tree(), category_tree(), ramp_tree(), lookup_tree(), score_tree()},
    };
    // In the last ensemble score trees stand first, in the middle and at the end, so they read
    // both the bare base score and sums left by other trees.
    for (std::size_t e = 0; e < ensembles.size(); ++e) {
        SCOPED_TRACE("ensemble " + std::to_string(e));
        expect_reference_in_both_layouts(model_of(ensembles[e]), ensembles[e]);
    }
}

TEST(PredictLayouts, TreeWeightsScaleTheLearningRateAndMissingWeightsCountOne) {
    // With a learning rate of 0.1 the weights below give steps of 0.2, 0.0, 0.05 and 0.1. The
    // score tree comes last, so a wrong weight on an earlier tree can also send it down the wrong
    // branch.
    const std::vector<RefTree> trees = {numeric_tree(), category_tree(), ramp_tree(), score_tree()};
    OrnavexModel m = model_of(trees);
    m.dart_tree_weights = {2.0, 0.0, 0.5};  // tree 3 has no weight: 1.0
    expect_reference_in_both_layouts(m, trees);
}

TEST(PredictLayouts, CategoryLookupCodesAgreeWithMainCodes) {
    const std::vector<RefTree> trees = {lookup_tree(), numeric_tree()};
    OrnavexModel m = model_of(trees);
    m.cat_lookup_smooth = 1.0;  // lookup leaves read lookup codes of their own
    // Only f2 is marked as a category. The reference stays the same as without smoothing, so both
    // sets of codes have to lead a row to the same lookup value.
    m.cat_features = {false, false, true};
    expect_reference_in_both_layouts(m, trees);
}

// ---- start values -----------------------------------------------------------------------

TEST(PredictStart, InitScoreThenVerticalPriorThenBaseScore) {
    // One tree that splits on f0 is enough here: the start value is the only part that changes
    // between the calls.
    const std::vector<RefTree> trees = {numeric_tree()};
    OrnavexModel m = model_of(trees);
    // f0: positions 0.1 (<= 1), 0.2 (<= 2), 0.3 (above), 0.4 (NaN, inf); f1: one effect only,
    // skipped; f2: 1.0 (<= 5), 2.0 (above), NaN beyond the list adds nothing.
    m.vertical_prior = {0.25, {{1.0, 2.0}, {}, {5.0}}, {{0.1, 0.2, 0.3, 0.4}, {7.0}, {1.0, 2.0}}};
    const std::vector<std::vector<double>> rows = {{1, 0, 5}, {1.5, 0, 6}, {9, 0, nan}, {nan, 0, 3}, {-inf, 0, 9}};
    // Each start is the mean plus at most one effect per feature. Row 1 has 1.5, which lies above
    // 1 and up to 2, and 6, which lies above 5, so it starts at 0.25 + 0.2 + 2.0 = 2.45.
    const std::vector<double> prior = {0.25 + 0.1 + 1.0, 0.25 + 0.2 + 2.0, 0.25 + 0.3, 0.25 + 0.4 + 1.0,
                                       0.25 + 0.4 + 2.0};
    const RowMatrix x = matrix_of(rows);
    const std::vector<double> init = {-1, -2, -3, -4, -5};
    // The start is a parameter so that the same tree output can be checked on top of the prior,
    // the given scores and the base score.
    auto expected = [&](std::size_t r, double start) {
        return reference_sum(trees, rows[r], start, 0.1, {}, 1);
    };

    const std::vector<double> with_prior = predict_values(m, x, 3, nullptr);
    // The prior is still set on the model here, so this call shows that given scores replace it
    // rather than add to it.
    const std::vector<double> with_init = predict_values(m, x, 3, &init);
    // Only the first two columns are the caller's: f2 of the prior is not read.
    const std::vector<double> narrow_prior = predict_values(m, x, 2, nullptr);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // The prior is a sum of several terms whose order of addition is not fixed by this test,
        // so a few units of rounding are allowed. A given score enters as one number and is
        // compared exactly.
        EXPECT_DOUBLE_EQ(with_prior[r], expected(r, prior[r])) << r;
        EXPECT_EQ(with_init[r], expected(r, init[r])) << r;
        // Takes back what f2 added to the prior: 1.0 for rows 0 and 3, 2.0 for rows 1 and 4, and
        // nothing for row 2, whose f2 is NaN. The tree term needs no correction because the tree
        // does not read f2.
        const double f2_effect = r < 2 ? (r == 0 ? 1.0 : 2.0) : (r == 3 ? 1.0 : r == 4 ? 2.0 : 0.0);
        EXPECT_DOUBLE_EQ(narrow_prior[r], expected(r, prior[r] - f2_effect)) << r;
    }

    m.vertical_prior.effects.clear();  // edges alone do not make a prior
    const std::vector<double> with_base = predict_values(m, x, 3, nullptr);
    // The prior's mean of 0.25 drops out together with its effects, and the start is the model's
    // base score of 0.5.
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(with_base[r], expected(r, 0.5)) << r;
}

// The start value still passes through the task's final step when there is nothing to add to it.
TEST(PredictStart, ModelWithoutTreesGivesTheStartValue) {
    OrnavexModel m = model_of({});
    const RowMatrix x = matrix_of(kRows);
    const std::vector<double> init(kRows.size(), 2.0);
    for (double v : predict_values(m, x, 3, nullptr)) EXPECT_EQ(v, 0.5);
    // Asking for 7 trees of an empty model is allowed, and the given 2.0 takes precedence over the
    // base score of 0.5.
    for (double v : predict_truncated_values(m, x, 3, 7, &init)) EXPECT_EQ(v, 2.0);
    m.task = "poisson";
    // The exponential is applied to the bare start as well, so the result is exp(0.5) and not 0.5.
    for (double v : predict_values(m, x, 3, nullptr)) EXPECT_EQ(v, std::exp(0.5));
    EXPECT_TRUE(leaf_index_values(m, x, 3).empty());
}

// ---- truncation, checkpoints and the consistency of the three ------------------------------

TEST(PredictTruncated, FirstTreesOnlyAndTheFullCountEqualsPredict) {
    // The first score tree sees only the base score, while the last one sees the weighted sum of
    // the four trees before it.
    const std::vector<RefTree> trees = {score_tree(), numeric_tree(), category_tree(), lookup_tree(), score_tree()};
    OrnavexModel m = model_of(trees);
    m.dart_tree_weights = {1.0, 3.0, 0.5, 1.0, 2.0};
    for (std::size_t extra : {0u, 1u}) {
        const RowMatrix x = matrix_of(kRows, extra);
        // 0 gives the start value alone, 1 and 3 stop within the list, 5 is the exact tree count
        // and 99 lies beyond it.
        for (uint64_t n : {0u, 1u, 3u, 5u, 99u}) {
            const std::vector<double> got = predict_truncated_values(m, x, x.width, n, nullptr);
            for (std::size_t r = 0; r < kRows.size(); ++r) {
                // Counts above the number of trees are clamped, so 99 has to give the same scores
                // as 5.
                const std::size_t used = std::min<uint64_t>(n, 5);
                EXPECT_EQ(got[r], reference_sum(trees, kRows[r], 0.5, 0.1, m.dart_tree_weights, used))
                    << "n " << n << " row " << r << " extra " << extra;
            }
        }
        const std::vector<double> full = predict_values(m, x, x.width, nullptr);
        // One checkpoint at the full count gives a result of the same length as predict, so the
        // vectors can be compared directly.
        const std::vector<double> last = predict_checkpoint_values(m, x, x.width, std::vector<uint64_t>{5}, nullptr);
        EXPECT_EQ(full, predict_truncated_values(m, x, x.width, 5, nullptr));
        EXPECT_EQ(full, last);
    }
}

TEST(PredictCheckpoints, CheckpointMajorWithRepeatsAndClampedCounts) {
    const std::vector<RefTree> trees = {numeric_tree(), score_tree(), category_tree(), ramp_tree()};
    const OrnavexModel m = model_of(trees);
    const RowMatrix x = matrix_of(kRows);
    // The counts are unsorted, 2 appears twice and 1000 exceeds the four trees. Results must
    // follow this order and repeat for the repeated count, so a walk that visits checkpoints in
    // ascending order has to put them back.
    const std::vector<uint64_t> checkpoints = {2, 0, 4, 2, 1000, 1};
    const std::vector<double> init(kRows.size() + 3, 0.75);  // longer lists are fine
    // The cast gives both list entries one pointer type, without which the element type of the
    // braced list could not be deduced.
    for (const std::vector<double>* start : {static_cast<const std::vector<double>*>(nullptr), &init}) {
        const std::vector<double> got = predict_checkpoint_values(m, x, 3, checkpoints, start);
        // One score per checkpoint and row; the indexing below relies on this size.
        ASSERT_EQ(got.size(), checkpoints.size() * kRows.size());
        for (std::size_t j = 0; j < checkpoints.size(); ++j) {
            const std::size_t n = std::min<uint64_t>(checkpoints[j], trees.size());
            for (std::size_t r = 0; r < kRows.size(); ++r) {
                // All rows of a checkpoint lie together, so checkpoint 2, row 1 is found at 2 *
                // kRows.size() + 1. Only the first kRows.size() entries of the longer start list
                // matter.
                EXPECT_EQ(got[j * kRows.size() + r], reference_sum(trees, kRows[r], start ? 0.75 : 0.5, 0.1, {}, n))
                    << "checkpoint " << j << " row " << r;
            }
        }
    }
    // An empty list of checkpoints is valid and gives an empty result, not an error.
    EXPECT_TRUE(predict_checkpoint_values(m, x, 3, {}, nullptr).empty());
}

TEST(PredictCheckpoints, ShortInitScoreIsAnInternalFailure) {
    const OrnavexModel m = model_of({numeric_tree()});
    // One entry fewer than there are rows is enough to be refused; a start list may be longer than
    // the rows but not shorter.
    const std::vector<double> init(kRows.size() - 1, 0.0);
    EXPECT_THROW(predict_checkpoint_values(m, matrix_of(kRows), 3, std::vector<uint64_t>{1}, &init), InternalFailure);
}

// ---- tasks: the exponential and category offsets ---------------------------------------------

TEST(PredictTasks, PoissonExponentiatesOnlyTheWeightedPredictions) {
    // Predict, truncation and checkpoints return exponentiated values for this task, while pruned
    // and masked prediction stay on the raw scale. A caller that compares the two groups has to
    // convert one of them.
    const std::vector<RefTree> trees = {numeric_tree(), category_tree()};
    OrnavexModel m = model_of(trees);
    m.task = "poisson";
    const RowMatrix x = matrix_of(kRows);
    const std::vector<double> plain = predict_values(m, x, 3, nullptr);
    const std::vector<double> truncated = predict_truncated_values(m, x, 3, 1, nullptr);
    // Checkpoint 0 uses no tree, which shows that the exponential also covers the start value.
    const std::vector<double> checkpoints = predict_checkpoint_values(m, x, 3, std::vector<uint64_t>{0}, nullptr);
    // A tau of 0 shrinks nothing and the empty mask below leaves no tree out, so both calls should
    // equal the raw sum of the two trees.
    const std::vector<double> pruned = predict_pruned_values(m, x, 3, 0.0);
    const std::vector<double> masked = predict_masked_values(m, x, 3, {});
    for (std::size_t r = 0; r < kRows.size(); ++r) {
        const double raw = reference_sum(trees, kRows[r], 0.5, 0.1, {}, 2);
        EXPECT_EQ(plain[r], std::exp(raw));
        EXPECT_EQ(truncated[r], std::exp(reference_sum(trees, kRows[r], 0.5, 0.1, {}, 1)));
        EXPECT_EQ(checkpoints[r], std::exp(0.5));
        EXPECT_EQ(pruned[r], raw);
        EXPECT_EQ(masked[r], raw);
    }
}

TEST(PredictTasks, BinaryCategoryOffsetsFollowTheTreesInPredictOnly) {
    const std::vector<RefTree> trees = {numeric_tree()};
    OrnavexModel m = model_of(trees);
    m.task = "binary";
    // There is one map per feature, from integer key to offset. The empty map of f1 adds nothing
    // whatever the row holds.
    m.cat_offset_maps = {{{2, 0.5}, {-2, 0.25}}, {}, {{7, 4.0}}};
    // Keys truncate toward zero; NaN and infinities add nothing; f2 = 7 adds 4.0.
    const std::vector<std::vector<double>> rows = {{2.7, 0, 3}, {2.2, 0, 7}, {-2.7, 0, 9}, {nan, 0, 7},
                                                   {inf, 0, 3}, {5, 0, nan}};
    // In row 1, 2.2 becomes key 2 for 0.5 and f2 = 7 adds 4.0, which makes 4.5. In row 2, -2.7
    // becomes -2 and not -3, so it finds 0.25. In the last row 5 is no key.
    const std::vector<double> offsets = {0.5, 4.5, 0.25, 4.0, 0.0, 0.0};
    const RowMatrix x = matrix_of(rows);
    const std::vector<double> got = predict_values(m, x, 3, nullptr);
    const std::vector<double> truncated = predict_truncated_values(m, x, 3, 1, nullptr);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double sum = reference_sum(trees, rows[r], 0.5, 0.1, {}, 1);
        EXPECT_DOUBLE_EQ(got[r], sum + offsets[r]) << r;
        // Truncation leaves the offsets out even when its count covers the whole model, so it
        // differs from predict for this task.
        EXPECT_EQ(truncated[r], sum) << r;
    }
    m.task = "regression";
    // The maps are still filled, but they apply only to the binary task, so predict falls back to
    // the plain sum.
    EXPECT_EQ(predict_values(m, x, 3, nullptr), truncated);
}

TEST(PredictTasks, SoftBandwidthServesPredictButNotTruncation) {
    const std::vector<RefTree> trees = {numeric_tree()};
    OrnavexModel m = model_of(trees);
    m.soft_predict_bandwidth = 1.0;
    // At the edge the row goes half each way; far below it almost all left.
    const RowMatrix x = matrix_of({{2, 0, 3}, {-100, 0, 3}});
    const std::vector<double> soft = predict_values(m, x, 3, nullptr);
    // Half of 1.0 and half of -1.0 cancel, so the tree adds 0 to the base score of 0.5.
    EXPECT_DOUBLE_EQ(soft[0], 0.5);
    EXPECT_DOUBLE_EQ(soft[1], 0.5 + 0.1);
    // Truncation takes the hard walk despite the bandwidth: a value equal to the edge goes left,
    // to the leaf with 1.0.
    EXPECT_EQ(predict_truncated_values(m, x, 3, 1, nullptr)[0], 0.5 + 0.1);
    // A NaN bandwidth turns the soft walk off instead of spreading NaN into the scores.
    m.soft_predict_bandwidth = std::nan("");
    EXPECT_EQ(predict_values(m, x, 3, nullptr)[0], 0.5 + 0.1);
}

// ---- pruning, masks and leaf indices ---------------------------------------------------------

TEST(PredictPruned, TauZeroIsThePlainRawSumWithoutWeights) {
    const std::vector<RefTree> trees = {numeric_tree(), score_tree(), category_tree(), lookup_tree(), ramp_tree()};
    OrnavexModel m = model_of(trees);
    m.dart_tree_weights = {3.0, 3.0, 3.0, 3.0, 3.0};
    const RowMatrix x = matrix_of(kRows);
    // Pruned prediction ignores tree weights and predict applies them, so the expected values come
    // from a copy without weights. The copy leaves m itself weighted for the calls under test.
    const std::vector<double> unweighted = [&] {
        OrnavexModel u = m;
        u.dart_tree_weights.clear();
        return predict_values(u, x, 3, nullptr);
    }();
    // A negative tau behaves like zero: no node is shrunk.
    for (double tau : {0.0, -1.0}) EXPECT_EQ(predict_pruned_values(m, x, 3, tau), unweighted);
}

TEST(PredictPruned, PositiveTauPullsDeepNodesTowardTheirAncestors) {
    RefTree t = numeric_tree();  // root value 0.4, leaves 1.0 and -1.0
    // One value per node. Only the root's 10.0 enters the weight expected below, because the
    // leaves are not shrunk themselves.
    t.tree.node_h_sum = {10.0, 4.0, 6.0};
    RefTree bare = numeric_tree();
    bare.tree.node_h_sum.clear();  // never shrunk
    const OrnavexModel m = model_of({t, bare});
    const RowMatrix x = matrix_of({{0.5, 0, 3}, {3, 0, 3}});
    // Root weight w = h / (2^0 * tau + h) = 10 / 11; leaves give their value.
    const double w = 10.0 / 11.0;
    const std::vector<double> got = predict_pruned_values(m, x, 3, 1.0);
    // The shrunk tree gives 0.4 / 11 + 10 / 11, about 0.945, instead of 1.0. The bare tree adds
    // its full leaf, so the row ends near 0.695.
    EXPECT_DOUBLE_EQ(got[0], 0.5 + ((1 - w) * 0.4 + 1.0 * w) * 0.1 + 1.0 * 0.1);
    // On the right side the pull toward 0.4 makes the output less negative: about -0.873 instead
    // of -1.0.
    EXPECT_DOUBLE_EQ(got[1], 0.5 + ((1 - w) * 0.4 - 1.0 * w) * 0.1 - 1.0 * 0.1);
}

TEST(PredictPruned, NanTauShrinksWhereShrunkLeavesGiveBareValues) {
    RefTree t = lookup_tree();  // leaf 1: bare value 0, lookup value 20 for level 7
    t.tree.node_h_sum = {10.0, 4.0, 6.0};
    const OrnavexModel m = model_of({t});
    const RowMatrix x = matrix_of({{0.5, 0, 7}});
    // With no shrinkage the lookup value is used: 0.5 + 20 * 0.1 = 2.5.
    EXPECT_EQ(predict_pruned_values(m, x, 3, 0.0)[0], 0.5 + 20 * 0.1);
    // D = 1 * NaN + h is not positive, so every weight is 1 and the walk ends on bare values.
    EXPECT_EQ(predict_pruned_values(m, x, 3, std::nan(""))[0], 0.5);
}

TEST(PredictMasked, MaskedTreesAreLeftOutAndTreesBeyondTheMaskAreUsed) {
    const std::vector<RefTree> trees = {numeric_tree(), category_tree(), score_tree(), ramp_tree(), lookup_tree()};
    OrnavexModel m = model_of(trees);
    m.dart_tree_weights = {5.0, 5.0, 5.0, 5.0, 5.0};  // not used by masks
    const RowMatrix x = matrix_of(kRows);
    // Rebuilds the sum tree by tree because a left-out tree also changes the running score that
    // later score trees read. Subtracting its output from the full sum would not give the same
    // result.
    auto masked_reference = [&](std::size_t r, const std::vector<uint8_t>& mask) {
        double f = 0.5;
        for (std::size_t i = 0; i < trees.size(); ++i) {
            // The length is tested first, so trees past the end of the mask are used: {1, 0, 1}
            // drops only tree 1 of the five.
            if (i < mask.size() && mask[i] == 0) continue;
            f = f + 0.1 * trees[i].ref(kRows[r], f);
        }
        return f;
    };
    // Any nonzero byte keeps a tree, so the last mask keeps trees 1, 3 and 4. Its three entries
    // beyond the five trees have no effect.
    const std::vector<std::vector<uint8_t>> masks = {{}, {1, 0, 1}, {0, 0, 0, 0, 0}, {0, 2, 0, 255, 1, 0, 0, 0}};
    for (const auto& mask : masks) {
        const std::vector<double> got = predict_masked_values(m, x, 3, mask);
        for (std::size_t r = 0; r < kRows.size(); ++r) EXPECT_EQ(got[r], masked_reference(r, mask)) << r;
    }
    // With every tree kept, masking is the same unweighted raw sum that pruning gives without
    // shrinkage.
    EXPECT_EQ(predict_masked_values(m, x, 3, std::vector<uint8_t>(5, 1)), predict_pruned_values(m, x, 3, 0.0));
}

TEST(PredictLeafIndices, RowMajorLeavesWithUnseenCategoriesGoingRight) {
    // The results are node numbers within each tree. A tree that is a single leaf therefore gives
    // 0 for every row.
    const OrnavexModel m = model_of({numeric_tree(), category_tree(), leaf_tree(3.0), ramp_tree()});
    const std::vector<std::vector<double>> rows = {{0.5, 5, 3}, {2.5, 15, 5}, {nan, nan, nan}, {3.5, 10, 9}};
    // Each line is one row with its four trees side by side. In the all-NaN row the numeric tree
    // sends the missing value left to node 1, and the category tree sends it right to node 2.
    const std::vector<uint32_t> expected = {1, 1, 0, 3,  //
                                            2, 2, 0, 2,  // 5 is no level: right
                                            1, 2, 0, 2,  //
                                            2, 1, 0, 4};
    EXPECT_EQ(leaf_index_values(m, matrix_of(rows), 3), expected);
    // Narrower rows read the missing features as missing.
    EXPECT_EQ(leaf_index_values(m, matrix_of({{0.5}}), 1), (std::vector<uint32_t>{1, 2, 0, 2}));
}

// ---- threads and blocks --------------------------------------------------------------------

// A deterministic forest of depth-4 numeric and mask trees over kFeatures.
std::vector<RefTree> random_forest(Rng& rng, std::size_t n_trees) {
    std::vector<RefTree> trees;
    for (std::size_t t = 0; t < n_trees; ++t) {
        NodeArrays a;
        // Node 0 has to exist before the first split, which turns it into the root.
        push_leaf_node(a);
        // Holds the nodes of the current depth. Each round splits all of them, so it grows from 1
        // to 16 nodes, and those 16 are the leaves.
        std::vector<uint32_t> level = {0};
        for (int d = 0; d < 4; ++d) {
            std::vector<uint32_t> next;
            for (uint32_t node : level) {
                // The draws for feature, missing direction and cut happen in a fixed sequence, so
                // one seed gives one forest. Reordering them would change each tree built
                // afterwards.
                const uint32_t f = rng.gen_range_u32(0, 3);
                const bool missing_left = rng.next_f64() < 0.5;
                const ChildPair c = f == 2 ? split_mask(a, node, 2, mask_of({rng.gen_range_u32(0, 3)}), missing_left)
                                           : split_numeric(a, node, f, static_cast<uint16_t>(rng.gen_range_u32(0, 2)),
                                                           missing_left);
                next.push_back(c.left);
                next.push_back(c.right);
            }
            level = std::move(next);
        }
        // Values are set once the tree is complete, since only the nodes left in the last level
        // are leaves.
        for (uint32_t leaf : level) set_value(a, leaf, rng.next_f64() - 0.5);
        // There is no reference function here, so these trees must not be passed to reference_sum.
        trees.push_back({tree_from_node_arrays(std::move(a)), nullptr});
    }
    return trees;
}

std::vector<std::vector<double>> random_rows(Rng& rng, std::size_t n) {
    std::vector<std::vector<double>> rows(n);
    const double levels[] = {3, 7, 9};
    for (auto& row : rows) {
        // A braced list is evaluated from left to right, which keeps the order of the draws fixed.
        // The range's upper bound must be exclusive, because the result indexes three levels.
        row = {5 * rng.next_f64(), 40 * rng.next_f64(), levels[rng.gen_range_u32(0, 3)]};
        if (rng.next_f64() < 0.1) row[rng.gen_range_u32(0, 3)] = nan;
    }
    return rows;
}

TEST(PredictThreads, SameScoresOnAnyPoolAndRowByRow) {
    // The forest and the rows draw from the same generator, so the forest has to be built first
    // for the data to stay the same.
    Rng rng(11);
    std::vector<RefTree> forest = random_forest(rng, 40);
    const std::vector<std::vector<double>> rows = random_rows(rng, 1000);
    // This model is built before the next two trees are appended, so it has 40 trees and the
    // second has 42.
    std::vector<OrnavexModel> models = {model_of(forest)};  // row-major codes
    forest.push_back(lookup_tree());
    forest.push_back(score_tree());
    models.push_back(model_of(forest));  // feature-major codes
    for (std::size_t mi = 0; mi < models.size(); ++mi) {
        for (std::size_t extra : {0u, 2u}) {
            SCOPED_TRACE("model " + std::to_string(mi) + " extra " + std::to_string(extra));
            const OrnavexModel& m = models[mi];
            const RowMatrix x = matrix_of(rows, extra);
            // Runs without an explicit arena and serves as the reference for the other calls.
            const std::vector<double> shared = predict_values(m, x, 3, nullptr);
            TrainingPool one(1);
            TrainingPool eight(8);
            EXPECT_EQ(predict_values(m, x, 3, nullptr, one.arena), shared);
            EXPECT_EQ(predict_values(m, x, 3, nullptr, eight.arena), shared);
            // 42 is the full count for the second model and is clamped to 40 for the first.
            EXPECT_EQ(predict_checkpoint_values(m, x, 3, std::vector<uint64_t>{7, 42}, nullptr, one.arena),
                      predict_checkpoint_values(m, x, 3, std::vector<uint64_t>{7, 42}, nullptr, eight.arena));
            EXPECT_EQ(leaf_index_values(m, x, 3, one.arena), leaf_index_values(m, x, 3, eight.arena));
            // Every 37th row is predicted alone, so its score cannot depend on the rows that share
            // its block or on its place in the matrix.
            for (std::size_t r = 0; r < rows.size(); r += 37) {
                EXPECT_EQ(predict_values(m, matrix_of({rows[r]}, extra), 3, nullptr)[0], shared[r]) << r;
            }
        }
    }
    // Coded and raw rows give the same scores for these trees (no split on a last bin).
    EXPECT_EQ(predict_values(models[0], matrix_of(rows), 3, nullptr),
              predict_values(models[0], matrix_of(rows, 1), 3, nullptr));
}

// ---- damaged records -----------------------------------------------------------------------

TEST(PredictDamagedRecords, IndicesOutsideTheRecordAreInternalFailures) {
    // Each case pairs a label for the failure trace with a function that breaks one part of an
    // otherwise valid model.
    struct Case {
        const char* what;
        std::function<void(OrnavexModel&)> damage;
    };
    const std::vector<Case> cases = {
        {"child beyond the nodes", [](OrnavexModel& m) { m.trees[1].left_children[0] = 9; }},
        {"values shorter than the nodes", [](OrnavexModel& m) { m.trees[0].values.resize(1); }},
        {"split feature beyond the edges", [](OrnavexModel& m) { m.binned->bin_edges.resize(1); }},
        {"derived table", [](OrnavexModel& m) { m.ordered_ctr_features = {0}; }},
        {"untrained", [](OrnavexModel& m) { m.binned.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The damage is permanent, so every case starts from a fresh model.
        OrnavexModel m = model_of({numeric_tree(), category_tree(), lookup_tree()});
        c.damage(m);
        // As the prediction methods run: extension first, then the driver.
        auto predict = [&](std::size_t extra) {
            // The extension sits inside the lambda because a broken record may be refused there as
            // well as in the driver, and both count.
            const RowMatrix x = extend_with_derived_columns(m, matrix_of(kRows, extra));
            return predict_values(m, x, 3, nullptr);
        };
        // Coded and raw rows take different walks, and each has to detect the damage by itself.
        EXPECT_THROW(predict(0), InternalFailure);
        EXPECT_THROW(predict(1), InternalFailure);
    }
}

TEST(PredictSoft, ColumnsPastTheTrainedOnesAreNotRead) {
    OrnavexModel m = model_of({numeric_tree()});
    m.soft_predict_bandwidth = 0.5;
    const std::vector<double> narrow = predict_values(m, matrix_of(kRows), 3, nullptr);
    // Both calls pass 3 as the column count although the second matrix is 4 wide, so the soft walk
    // must step over the extra value in each row.
    EXPECT_EQ(predict_values(m, matrix_of(kRows, 1), 3, nullptr), narrow);
}

// ---- derived columns -----------------------------------------------------------------------

TEST(DerivedColumns, RowsComeBackUnchangedWithoutDerivedTables) {
    const OrnavexModel m = model_of({});
    RowMatrix x = matrix_of(kRows);
    // The address is taken before the move; comparing it afterwards shows whether the buffer was
    // handed over.
    const double* data = x.values.data();
    const std::size_t size = x.values.size();
    const RowMatrix out = extend_with_derived_columns(m, std::move(x));
    EXPECT_EQ(out.values.data(), data);  // taken over, not copied
    EXPECT_EQ(out.values.size(), size);
    EXPECT_EQ(out.width, 3u);
    EXPECT_EQ(out.n_rows, kRows.size());
    RowMatrix misshapen = matrix_of(kRows);
    // The width now claims 4 columns while the values still hold 3 per row, and the mismatch has
    // to be refused before rows are read at wrong offsets.
    misshapen.width = 4;
    EXPECT_THROW(extend_with_derived_columns(m, std::move(misshapen)), InternalFailure);
}

TEST(DerivedColumns, FoldEvidenceTablesAddTheirColumnsAfterTheRawOnes) {
    // One pair tuple whose table knows no key: every evidence value is 0 and every pooled value
    // the prior; the residual columns give 0 and the residual prior.
    OrnavexModel m = model_of({});
    m.cfe_tuples = {{0, 2}};
    m.cfe_tables = {{}};
    m.cfe_prior = {0.5};
    m.cfe_n_out = 1;
    m.cfe_resid_tables = {{}};
    m.cfe_resid_prior = 0.25;
    // The tables alone decide this; n_features is not yet adjusted at this point.
    EXPECT_TRUE(has_derived_columns(m));
    EXPECT_THROW(extend_with_derived_columns(m, matrix_of(kRows)), InternalFailure);  // more derived columns than features
    // Three raw columns, four from the pair tuple and two from its residual table. The feature
    // count has to include the derived columns for the extension to accept the rows.
    m.n_features = 3 + 4 + 2;
    const RowMatrix out = extend_with_derived_columns(m, matrix_of(kRows));
    ASSERT_EQ(out.width, 9u);
    for (std::size_t r = 0; r < kRows.size(); ++r) {
        // Rows are 9 wide in the result, so row r starts at r * 9 and its derived part at offset
        // 3.
        const std::span<const double> row(out.values.data() + r * out.width, out.width);
        EXPECT_EQ(std::vector<double>(row.begin() + 3, row.end()),
                  (std::vector<double>{0.0, 0.5, 0.5, 0.0, 0.0, 0.25}))
            << r;
    }
    EXPECT_FALSE(has_derived_columns(model_of({})));
}

}  // namespace
}  // namespace ornavex
