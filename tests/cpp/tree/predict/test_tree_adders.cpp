/*
 * Checks the routines that add a tree's scaled leaf outputs to a vector of scores against a plain
 * loop that handles one row at a time. The small builders make trees with different node kinds and
 * leaf terms, all walked over one shared set of binned rows. Each test computes its expected
 * scores with the single-row functions, then runs the batch routine inside a pool, with both one
 * and eight threads in most of the comparisons. Equality is exact, so splitting the work must not
 * change even the rounding.
 */
#include "tree/predict/tree_adders.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "tree/predict/routing.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

constexpr std::size_t kRows = 10000;

// The second feature is categorical with levels 0 to 4. The values drawn below reach both sides of
// every edge of the two numeric features.
const std::vector<TestFeature> kFeatures = {
    {{1, 2, 3, 4, 5, 6, 7}},
    {{0, 1, 2, 3, 4}, true},
    {{0.5, 1.5, 2.5}},
};

BinnedData random_rows() {
    Rng rng(5);
    std::vector<std::vector<double>> rows(kRows);
    for (auto& row : rows) {
        const double missing = rng.next_f64();
        // About a tenth of the rows miss the first feature. Braced initialisers are evaluated from
        // left to right, so the order of the draws, and with it the data, is fixed by the seed.
        row = {missing < 0.1 ? nan : 8 * rng.next_f64(), static_cast<double>(rng.gen_range_u32(0, 5)),
               3 * rng.next_f64()};
    }
    return binned_rows(kFeatures, rows);
}

const BinnedData& rows_fixture() {
    // Built on first use and shared by the tests as const; a test that needs other codes has to
    // change its own copy.
    static const BinnedData b = random_rows();
    return b;
}

// Numeric, mask, oblique and pair nodes over leaves 3 .. 8 with distinct values.
DecisionTree mixed_tree() {
    // Each split appends two children, so node 0 gets 1 and 2, node 1 gets 3 and 4, node 2 gets 5
    // and 6, and node 3 gets 7 and 8. The node numbers passed below depend on this order, and
    // nodes 4 to 8 remain as leaves.
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 3, false);
    split_mask(a, 1, 1, mask_of({0, 3}), true);
    split_oblique(a, 2, 0, 0.5f, 2, 1.0f, 4.0f, true);
    apply_split_candidate(a, 3, pair_candidate(1, 2, 2, {0, 1, 0, 1, 1}, {1, 0, 1}, 0b0110, false), 0.0);
    // Leaf 4 gets 0.125 * 4 - 0.5 = 0 and leaf 8 gets 0.5. Distinct values make a wrong leaf show
    // up in the sums.
    for (uint32_t i = 0; i < a.values.size(); ++i) set_value(a, i, 0.125 * i - 0.5);
    return tree_from_node_arrays(std::move(a));
}

// Numeric and mask nodes only, leaves at depths 1 to 3: walked in lockstep by the adders.
DecisionTree lockstep_tree() {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 4, true);
    split_mask(a, 1, 1, mask_of({1, 4}), false);
    // Node 3 is the left child of node 1, so the leaves are 2 at depth 1, 4 at depth 2, and 5 and
    // 6 at depth 3.
    split_numeric(a, 3, 2, 1, false);
    for (uint32_t i = 0; i < a.values.size(); ++i) set_value(a, i, 0.25 * i);
    return tree_from_node_arrays(std::move(a));
}

// The mixed tree with a lookup on leaf 4 and ramp slots on the other leaves.
DecisionTree full_tree() {
    DecisionTree t = mixed_tree();
    CatLookup lookup;
    lookup.feature = 1;
    lookup.bin_values = {2, 4, 6, 8, 10};
    t.cat_lookups[4] = lookup;
    // The ramp arrays are indexed by node, so they need an entry for each of the nine nodes, split
    // nodes included.
    t.ramp_features.assign(t.split_features.size(), 2);
    t.ramp_slopes.assign(t.split_features.size(), 0.25);
    return t;
}

std::vector<double> start_scores(std::size_t n) {
    std::vector<double> pred(n);
    // The scores run from -0.03 to 0.066 and repeat every 97 rows, so both signs occur, which the
    // score split test relies on.
    for (std::size_t r = 0; r < n; ++r) pred[r] = 0.001 * static_cast<double>(r % 97) - 0.03;
    return pred;
}

template <class Add>
std::vector<double> run_in_pool(unsigned threads, std::size_t n, Add&& add) {
    std::vector<double> pred = start_scores(n);
    TrainingPool pool(threads);
    // The adder runs inside the pool and changes the scores in place through the reference; a
    // fresh pool for each call sets the thread count under test.
    pool.run([&] { add(pred); });
    return pred;
}

TEST(TreeAdders, BlocksOfRowsReachTheLeavesOfTheRowByRowWalk) {
    const BinnedData& b = rows_fixture();
    EXPECT_FALSE(plan_leaf_walk(lockstep_tree(), b.bin_indices, b.n_rows).nodes.empty());
    // The mixed tree gets an empty plan, yet the block call below must still return the right
    // leaves for it, so an empty plan is a valid argument there.
    EXPECT_TRUE(plan_leaf_walk(mixed_tree(), b.bin_indices, b.n_rows).nodes.empty());
    for (const DecisionTree& t : {lockstep_tree(), mixed_tree()}) {
        const LeafWalkPlan plan = plan_leaf_walk(t, b.bin_indices, b.n_rows);
        // The last start is 9979, so its 21 rows end exactly at the final row, 9999.
        for (uint64_t first : {uint64_t{0}, uint64_t{3}, kRows - 21}) {
            std::vector<uint32_t> leaves(21);
            leaf_indices_binned_rows(t, plan, b.bin_indices, b.n_rows, first, leaves);
            for (std::size_t k = 0; k < leaves.size(); ++k) {
                EXPECT_EQ(leaves[k], leaf_index_binned(t, b, first + k)) << first + k;
            }
        }
    }
    // A damaged tree is not planned and fails in the checked walk.
    DecisionTree cycle = lockstep_tree();
    // Node 3 now leads back to its ancestor 1. A row sent right at node 3 meets the same decisions
    // again and would circle between 1 and 3 without reaching a leaf.
    cycle.right_children[3] = 1;
    const LeafWalkPlan plan = plan_leaf_walk(cycle, b.bin_indices, b.n_rows);
    EXPECT_TRUE(plan.nodes.empty());
    std::vector<uint32_t> leaves(kRows);
    EXPECT_THROW(leaf_indices_binned_rows(cycle, plan, b.bin_indices, b.n_rows, 0, leaves), InternalFailure);
    DecisionTree outside = lockstep_tree();
    // The data has features 0 to 2, so 3 is the first index outside it.
    outside.split_features[3] = 3;
    EXPECT_TRUE(plan_leaf_walk(outside, b.bin_indices, b.n_rows).nodes.empty());
}

TEST(TreeAdders, BatchUpdatesEqualTheRowByRowUpdateAtOneAndManyThreads) {
    const BinnedData& b = rows_fixture();
    const double s = 0.3;
    for (const DecisionTree& t : {lockstep_tree(), mixed_tree(), full_tree()}) {
        // The length of the score vector sets how many rows are updated, while the data keeps its
        // 10000 rows. The sizes cover no rows, one row and both sides of 4096.
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, kRows}) {
            std::vector<double> expected = start_scores(n);
            // The product is formed first and the old score added to it. The comparison is exact,
            // so the batch routines have to match this rounding.
            for (std::size_t r = 0; r < n; ++r) expected[r] = leaf_output_binned(t, b, r) * s + expected[r];
            for (unsigned threads : {1u, 8u}) {
                SCOPED_TRACE(testing::Message() << n << " rows on " << threads << " threads");
                EXPECT_EQ(run_in_pool(threads, n, [&](auto& p) { add_tree_output(t, b, p, s); }), expected);
                EXPECT_EQ(run_in_pool(threads, n,
                                      [&](auto& p) { add_tree_output_bins(t, b.bin_indices, b.n_rows, p, s,
                                                                          b.cll_hash_bins); }),
                          expected);
            }
        }
    }
}

TEST(TreeAdders, ScoreSplitsSeeEachRowsScoreBeforeTheTree) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 0, true);
    set_value(a, 1, -1.0);
    set_value(a, 2, 1.0);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.split_features[0] = kScoreSplitFeature;
    const BinnedData& b = rows_fixture();
    std::vector<double> expected = start_scores(kRows);
    // A score of at most zero goes left to the leaf valued -1. Row 0 starts at -0.03 and ends at
    // -0.53, while row 96 goes from 0.066 to 0.566. The decision uses the score as it was before
    // this tree's output was added.
    for (double& p : expected) p = (p <= 0.0 ? -1.0 : 1.0) * 0.5 + p;
    for (unsigned threads : {1u, 8u}) {
        const auto add = [&](auto& p) { add_tree_output_bins_with_score(t, b.bin_indices, b.n_rows, p, 0.5, {}); };
        EXPECT_EQ(run_in_pool(threads, kRows, add), expected);
    }
}

TEST(TreeAdders, TheLeafCacheStandsInForTheWalk) {
    const BinnedData& b = rows_fixture();
    const DecisionTree t = mixed_tree();
    std::vector<uint32_t> cache(kRows, kNoCachedLeaf);
    // Leaf 8 is worth 0.5, so at scale 2 every even row gains exactly 1, whatever its own codes
    // say. Odd rows keep the marker and are walked.
    for (std::size_t r = 0; r < kRows; r += 2) cache[r] = 8;  // not necessarily the row's leaf
    std::vector<double> expected = start_scores(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
        const uint32_t leaf = r % 2 == 0 ? 8 : leaf_index_binned(t, b, r);
        expected[r] = t.values[leaf] * 2.0 + expected[r];
    }
    for (unsigned threads : {1u, 8u}) {
        EXPECT_EQ(run_in_pool(threads, kRows, [&](auto& p) { add_tree_output_cached(t, b, cache, p, 2.0); }),
                  expected);
    }
    // A cache of another length is ignored.
    const std::vector<double> walked = run_in_pool(8, 100, [&](auto& p) { add_tree_output(t, b, p, 2.0); });
    // The cache has 10000 entries against 100 scores. Had it been used, the even rows would have
    // received leaf 8's value.
    EXPECT_EQ(run_in_pool(8, 100, [&](auto& p) { add_tree_output_cached(t, b, cache, p, 2.0); }), walked);
    // A tree with lookups and linear terms reads them at the cached leaf, with the row's codes.
    const DecisionTree full = full_tree();
    std::vector<double> expected_full = start_scores(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
        const uint32_t leaf = r % 2 == 0 ? 8 : leaf_index_binned(full, b, r);
        expected_full[r] = output_of_leaf_binned(full, leaf, b, r) * 2.0 + expected_full[r];
    }
    EXPECT_EQ(run_in_pool(8, kRows, [&](auto& p) { add_tree_output_cached(full, b, cache, p, 2.0); }), expected_full);
    // The nodes are numbered 0 to 8, so 9 is the first invalid leaf. This comes last because the
    // calls above need the cache intact.
    cache[9000] = 9;  // beyond the node count
    // The failure is raised inside the pool's work and must still reach the caller of the run.
    EXPECT_THROW(run_in_pool(8, kRows, [&](auto& p) { add_tree_output_cached(t, b, cache, p, 2.0); }),
                 InternalFailure);
}

// The mixed tree with tables of one column on three leaves, one of fewer cells than the column's
// codes, and a leaf valued -0.0; `pair` makes one a table of two columns.
DecisionTree table_tree(bool pair) {
    DecisionTree t = mixed_tree();
    CatLookup five;
    five.feature = 1;
    five.bin_values = {2, 4, 6, 8, 10};
    five.default_value = -1.5;
    // Copied after the default is set, so both tables share the feature and the default -1.5. With
    // three cells, codes 3 and 4 find no cell and take that default.
    CatLookup three = five;
    three.bin_values = {-3, 0.5, 7};
    t.cat_lookups[3] = five;
    t.cat_lookups[4] = three;
    // Both arms yield a table, so the slot is filled in either case and the arrows below have
    // something to point at.
    t.cat_lookups[8] = pair ? CatLookup{} : five;
    if (pair) {
        t.cat_lookups[8]->feature = 1;
        t.cat_lookups[8]->feature2 = 1;
        t.cat_lookups[8]->pair_stride = 5;
        t.cat_lookups[8]->bin_values.assign(25, 0.75);
        // Both columns are feature 1, so a row with code c reads cell 5 * c + c. Code 1 gives cell
        // 6, the only one that differs from 0.75.
        t.cat_lookups[8]->bin_values[6] = 9.0;
    }
    t.values[5] = -0.0;
    return t;
}

TEST(TreeAdders, TablesOfOneColumnReadEachRowsCodeAtItsCachedLeaf) {
    // Missing lookup codes take the table's default, as codes past its cells do.
    BinnedData b = rows_fixture();
    // The lookup codes are stored column by column, so adding the row count reaches feature 1. The
    // codes used for routing are left alone.
    for (std::size_t r = 0; r < kRows; r += 7) b.cll_hash_bins[b.n_rows + r] = kMissingBin;
    std::vector<uint32_t> cache(kRows, kNoCachedLeaf);
    // Leaf 4 holds the three-cell table. Row 21 is a multiple of both 3 and 7, so it arrives there
    // through the cache with a missing code and reads the default.
    for (std::size_t r = 0; r < kRows; r += 3) cache[r] = 4;
    for (const bool pair : {false, true}) {
        const DecisionTree t = table_tree(pair);
        std::vector<double> expected = start_scores(kRows);
        for (std::size_t r = 0; r < kRows; ++r) {
            const uint32_t leaf = cache[r] != kNoCachedLeaf ? cache[r] : leaf_index_binned(t, b, r);
            expected[r] = output_of_leaf_binned(t, leaf, b, r) * 0.5 + expected[r];
        }
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(testing::Message() << (pair ? "pair" : "one column") << " on " << threads << " threads");
            const std::vector<double> got =
                run_in_pool(threads, kRows, [&](auto& p) { add_tree_output_cached(t, b, cache, p, 0.5); });
            // The byte comparison below reads as many expected scores as were returned, so the
            // lengths have to agree first.
            ASSERT_EQ(got.size(), expected.size());
            // Comparing bytes also tells -0.0 from 0.0, which an ordinary comparison of doubles
            // treats as equal.
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
        }
    }
    // A table whose column lies beyond the lookup codes is read as the row's walk reads it.
    DecisionTree outside = table_tree(false);
    outside.cat_lookups[4]->feature = 7;
    std::vector<double> expected = start_scores(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
        const uint32_t leaf = cache[r] != kNoCachedLeaf ? cache[r] : leaf_index_binned(outside, b, r);
        expected[r] = output_of_leaf_binned(outside, leaf, b, r) * 0.5 + expected[r];
    }
    EXPECT_EQ(run_in_pool(8, kRows, [&](auto& p) { add_tree_output_cached(outside, b, cache, p, 0.5); }), expected);
}

TEST(TreeAdders, PairAndQuadraticTermsMakeATreeNotPlain) {
    DecisionTree t = mixed_tree();
    // Oblique and pair splits do not stop a tree from being plain; the terms added at its leaves
    // do.
    EXPECT_TRUE(tree_is_plain(t));
    t.quad_n_interactions = 1;
    t.quad_pairs = {{2, 2}};
    t.quad_slopes.assign(t.split_features.size(), 1.0);
    EXPECT_FALSE(tree_is_plain(t));
    const BinnedData& b = rows_fixture();
    std::vector<double> expected = start_scores(kRows);
    for (std::size_t r = 0; r < kRows; ++r) expected[r] = leaf_output_binned(t, b, r) * 1.0 + expected[r];
    EXPECT_EQ(run_in_pool(8, kRows, [&](auto& p) { add_tree_output(t, b, p, 1.0); }), expected);
}

// ---- Score splits ---------------------------------------------------------------------

TEST(TreeAdders, ConvertScoreSplitsTurnsOnlyNumericThresholdsOnTheScoreColumn) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 2, 1, true);                                     // converted
    split_mask(a, 1, 2, mask_of({0}), true);                             // mask: kept
    split_oblique(a, 2, 2, 1.0f, kNoFeature, 0.0f, 1.0f, true);          // oblique: kept
    apply_split_candidate(a, 3, pair_candidate(2, 1, 2, {}, {}, 0, true), 0.0);  // pair: kept
    split_numeric(a, 4, 2, 3, true);                                     // beyond the edges: kept
    split_numeric(a, 5, 0, 0, true);                                     // another feature: kept
    split_numeric(a, 6, 2, 0, true);                                     // converted
    // Seven splits make 15 nodes, with 0 to 6 as splits and 7 to 14 as leaves, the order in which
    // the expected features are listed.
    DecisionTree t = tree_from_node_arrays(std::move(a));
    const std::vector<double> edges = {0.1, 1e300, 2.5};
    ASSERT_TRUE(convert_score_splits(t, 2, edges));
    EXPECT_EQ(t.split_features, (std::vector<uint32_t>{kScoreSplitFeature, 2, 2, 2, 2, 0, kScoreSplitFeature,
                                                       kLeafFeature, kLeafFeature, kLeafFeature, kLeafFeature,
                                                       kLeafFeature, kLeafFeature, kLeafFeature, kLeafFeature}));
    // A split's bin picks the edge: node 0 has bin 1 and so 1e300, which is beyond the range of a
    // float and becomes infinity. Node 6 has bin 0 and gets 0.1 rounded to float.
    EXPECT_EQ(t.oblique_thresholds[0], INFINITY);
    EXPECT_EQ(t.oblique_thresholds[6], 0.1f);
    // The converted nodes no longer name column 2 and the others on it stay unfit, so a second
    // call finds nothing to change and returns false.
    EXPECT_FALSE(convert_score_splits(t, 2, edges));
    // Beyond the largest float but within half its last place rounds to the largest float.
    DecisionTree near_max = mixed_tree();
    // The root of the mixed tree splits feature 0 at bin 3, so only the fourth edge matters and
    // the zeros merely fill the places before it.
    ASSERT_TRUE(convert_score_splits(near_max, 0, std::vector<double>{0, 0, 0, -3.4028235e38}));
    EXPECT_EQ(near_max.oblique_thresholds[0], -FLT_MAX);
}

}  // namespace
}  // namespace ornavex
