/*
 * Covers how a tree is written and read back: splits and split candidates go into parallel node
 * arrays, which become a DecisionTree that routing, lookups and linear terms then read. The node
 * tests follow a candidate through apply_split_candidate and compare the written node's routing
 * with the candidate's own. The lookup tests fix which table cell a set of bin codes selects, and
 * the term tests fix the sums a leaf adds from ramps, pairs and quadratic interactions. Expected
 * values are exact, so a changed layout, stride or hash shows up here.
 */
#include "tree/decision_tree.h"

#include <gtest/gtest.h>

#include <tuple>

#include <set>

#include <string>
#include <vector>

#include "helpers/failure.h"
#include "tree/node_ops.h"
#include "tree/predict/routing.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

// ---- Node operations -----------------------------------------------------------------

TEST(TreeNodeOps, SplitsAppendChildrenInPairsAndNodesKeepTheirValue) {
    NodeArrays a = node_arrays_with_capacity(8);
    EXPECT_GE(a.values.capacity(), 8u);
    // Oblique splits take two feature slots per node, so room for 8 nodes means 16 entries.
    EXPECT_GE(a.oblique_features.capacity(), 16u);
    EXPECT_TRUE(a.values.empty());
    EXPECT_EQ(push_leaf_node(a), 0u);
    const ChildPair first = split_numeric(a, 0, 3, 5, false);
    EXPECT_EQ(first.left, 1u);
    EXPECT_EQ(first.right, 2u);
    // Splitting node 2 appends its children after the existing three nodes, so they get ids 3 and
    // 4. The value passed in stays on node 2 even though it is no longer a leaf.
    const ChildPair second = set_split(a, 2, NodeSplit{.feature = 1, .value = 0.75, .mask = {}});
    EXPECT_EQ(second.left, 3u);
    EXPECT_EQ(second.right, 4u);
    EXPECT_EQ(a.values[2], 0.75);
    EXPECT_EQ(a.split_features[0], 3u);
    EXPECT_EQ(a.split_bins[0], 5u);
    EXPECT_FALSE(a.missing_goes_left[0]);
    // Fresh nodes are leaves with every kind's data empty.
    for (uint32_t i : {1u, 3u, 4u}) {
        EXPECT_EQ(a.split_features[i], kLeafFeature);
        // Child index 0 can stand for "no child" because the root is never appended as anyone's
        // child.
        EXPECT_EQ(a.left_children[i], 0u);
        EXPECT_TRUE(a.missing_goes_left[i]);
        EXPECT_EQ(a.oblique_features[2 * i], kNoFeature);
        EXPECT_EQ(a.oblique_features[2 * i + 1], kNoFeature);
        EXPECT_EQ(a.cat_pair_feat2[i], kNoFeature);
        EXPECT_FALSE(a.cat_lookups[i].has_value());
    }
    // The arrays are parallel, so a split has to extend all of them together: 1 root + 2 + 2
    // children = 5. An array left behind would shift or lose the data of later nodes.
    for (std::size_t n : {a.split_bins.size(), a.values.size(), a.node_h_sum.size(), a.cat_pair_k_buckets.size(),
                          a.cat_pair_bucket_map_b.size(), a.cat_lookups.size()}) {
        EXPECT_EQ(n, 5u);
    }
    EXPECT_EQ(a.oblique_weights.size(), 10u);
    const DecisionTree t = tree_from_node_arrays(std::move(a));
    EXPECT_EQ(t.split_features.size(), 5u);
    EXPECT_EQ(t.values[2], 0.75);
    // Growing alone gives no linear terms: the slope list is empty although ramp_k is already 1,
    // so ramp_k by itself does not tell whether a tree has ramps.
    EXPECT_TRUE(t.ramp_slopes.empty());
    EXPECT_EQ(t.ramp_k, 1u);
    EXPECT_EQ(t.quad_n_interactions, 0u);
}

TEST(TreeNodeOps, SplittingANodeThatDidNotExistBeforeTheCallFails) {
    NodeArrays a;
    push_leaf_node(a);
    EXPECT_THROW(split_numeric(a, 1, 0, 0, true), InternalFailure);  // would become its own parent
    EXPECT_EQ(a.split_features.size(), 3u);                        // the children were appended first
    // The array now holds 3 nodes, so node 7 stays out of range even after two more children are
    // appended, unlike node 1 above, which the append itself would have created.
    EXPECT_THROW(split_numeric(a, 7, 0, 0, true), InternalFailure);
}

TEST(TreeNodeOps, CandidatesAreWrittenByKind) {
    NodeArrays a;
    push_leaf_node(a);
    // A pair split is described by its own fields only; the plain category flag, the category mask
    // and the split bin keep their leaf defaults, so a reader can tell the kinds apart by which
    // fields are set.
    apply_split_candidate(a, 0, pair_candidate(2, 3, 2, {0, 1}, {1, 0, 1}, 0b0110, false), 1.5);
    EXPECT_EQ(a.split_features[0], 2u);
    EXPECT_EQ(a.cat_pair_feat2[0], 3u);
    EXPECT_EQ(a.cat_pair_bucket_map_b[0], (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(a.cat_pair_cell_mask[0], 0b0110u);
    EXPECT_EQ(a.cat_pair_k_buckets[0], 2u);
    EXPECT_FALSE(a.is_cat_split[0]);
    EXPECT_TRUE(a.cat_left_masks[0].empty());
    EXPECT_EQ(a.split_bins[0], 0u);
    EXPECT_EQ(a.values[0], 1.5);

    SplitCandidate numeric;
    numeric.feature = 4;
    numeric.split_bin = 9;
    numeric.missing_goes_left = false;
    numeric.cat_pair_bucket_map_a = {1, 2, 3};  // discarded: not a pair
    // The node keeps only the fields of the candidate's kind, so the leftover bucket map must not
    // reach the arrays, where it would suggest a pair split.
    apply_split_candidate(a, 1, std::move(numeric), -2.0);
    EXPECT_EQ(a.split_features[1], 4u);
    EXPECT_EQ(a.split_bins[1], 9u);
    EXPECT_EQ(a.cat_pair_feat2[1], kNoFeature);
    EXPECT_EQ(a.cat_pair_k_buckets[1], 0u);
    EXPECT_TRUE(a.cat_pair_bucket_map_a[1].empty());

    SplitCandidate oblique;
    oblique.feature = 0;
    oblique.is_oblique_split = true;
    oblique.oblique_features = {0, 1};
    oblique.oblique_weights = {0.5f, -1.0f};
    oblique.oblique_threshold = 2.5f;
    // Node 2 owns oblique slots 4 and 5, so the candidate's second feature and weight are looked
    // up at index 5.
    apply_split_candidate(a, 2, std::move(oblique), 0.0);
    EXPECT_TRUE(a.is_oblique_split[2]);
    EXPECT_EQ(a.oblique_features[5], 1u);
    EXPECT_EQ(a.oblique_weights[5], -1.0f);
    EXPECT_EQ(a.oblique_thresholds[2], 2.5f);
}

TEST(TreeNodeOps, ClonesAreIndependent) {
    SplitCandidate c = pair_candidate(1, 2, 3, {0, 1, 2}, {2, 1}, 5, true);
    c.cat_left_mask = {7};
    // The original is changed after the copy is taken, both by overwriting an entry and by
    // emptying a list; the copy must keep its own contents in both cases.
    SplitCandidate copy = clone_split_candidate(c);
    c.cat_left_mask[0] = 0;
    c.cat_pair_bucket_map_a.clear();
    EXPECT_EQ(copy.cat_left_mask, std::vector<uint64_t>{7});
    EXPECT_EQ(copy.cat_pair_bucket_map_a, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(copy.cat_pair_bucket_map_b, (std::vector<uint8_t>{2, 1}));
}

TEST(TreeNodeOps, TheNoSplitCandidateIsTheDefault) {
    const SplitCandidate c;
    // Negative infinity loses to every finite gain, so a search can start from this candidate
    // without a separate "nothing found" flag.
    EXPECT_EQ(c.gain, -inf);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_FALSE(c.is_oblique_split || c.is_cat_split || c.is_cat_pair_split);
    EXPECT_EQ(c.oblique_features[1], kNoFeature);
    EXPECT_EQ(c.cat_pair_feat2, kNoFeature);
    // NaN keeps sums that were never filled in apart from a real sum of 0.
    EXPECT_TRUE(std::isnan(c.left_grad_sum) && std::isnan(c.left_hess_sum));
}

// A grower partitions rows by the candidate; the written node must route them the same way.
TEST(TreeNodeOps, CandidatesRouteTrainingRowsAsTheirWrittenNode) {
    const std::vector<TestFeature> features = {{{1, 2, 3, 4}}, {{10, 20, 30}}, {{3, 7, 9}, true}, {{0, 1, 2, 5}, true}};
    // The grid crosses 5 * 3 * 4 * 4 values into 240 rows. Each feature takes NaN in some rows, so
    // missing values meet present ones in every combination, including both features of a
    // two-feature split.
    std::vector<std::vector<double>> rows;
    for (double v0 : {nan, 0.5, 2.0, 3.5, 9.0})
        for (double v1 : {nan, 10.0, 25.0})
            for (double v2 : {nan, 3.0, 7.0, 9.0})
                for (double v3 : {nan, 0.0, 2.0, 5.0}) rows.push_back({v0, v1, v2, v3});
    const BinnedData b = binned_rows(features, rows);

    std::vector<SplitCandidate> candidates;
    SplitCandidate numeric;
    numeric.feature = 0;
    numeric.split_bin = 1;
    numeric.missing_goes_left = false;
    candidates.push_back(numeric);
    SplitCandidate mask;
    mask.feature = 2;
    mask.is_cat_split = true;
    mask.cat_left_mask = mask_of({1, 2});
    candidates.push_back(mask);
    SplitCandidate oblique;
    oblique.is_oblique_split = true;
    oblique.oblique_features = {0, 1};
    oblique.oblique_weights = {1.0f, -0.5f};
    oblique.oblique_threshold = 1.0f;
    oblique.missing_goes_left = false;
    candidates.push_back(oblique);
    SplitCandidate one_feature = oblique;
    // An empty second slot makes this an oblique split on feature 1 alone; the weight left in that
    // slot belongs to no feature.
    one_feature.oblique_features = {1, kNoFeature};
    one_feature.missing_goes_left = true;
    candidates.push_back(one_feature);
    candidates.push_back(pair_candidate(2, 3, 2, {0, 1, 1}, {1, 0, 0}, 0b1010, true));
    candidates.push_back(pair_candidate(2, 3, 0, {0, 1, 1}, {1, 0, 1}, ~0ull, false));  // no buckets

    for (std::size_t k = 0; k < candidates.size(); ++k) {
        NodeArrays a;
        push_leaf_node(a);
        // The candidate is cloned because applying it consumes its argument, while the original is
        // still needed below to route the rows.
        const ChildPair children = apply_split_candidate(a, 0, clone_split_candidate(candidates[k]), 0.0);
        const DecisionTree t = tree_from_node_arrays(std::move(a));
        std::size_t left = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const bool goes_left = candidate_goes_left(candidates[k], b, r);
            // The tree has one split, so reaching the left child's index is the same as going
            // left, and any other leaf means right.
            ASSERT_EQ(leaf_index_binned(t, b, r) == children.left, goes_left) << "candidate " << k << " row " << r;
            left += goes_left;
        }
        // A candidate that sent all rows one way would make the comparison above nearly empty, so
        // both sides must receive rows. The last candidate has no buckets to separate rows by and
        // is exempt.
        if (k + 1 < candidates.size()) {
            EXPECT_GT(left, 0u) << k;
            EXPECT_LT(left, rows.size()) << k;
        }
    }
}

TEST(TreeNodeOps, AOneWordMaskSendsHighBinsRightAndMissingCodesFollowTheCandidate) {
    BinnedData b;
    b.n_rows = 3;
    b.n_features = 1;
    // Codes 63 and 64 lie on either side of a 64-bit word boundary: 63 is the last bit of the only
    // mask word, while 64 would need a second word and so counts as not in the mask. The missing
    // code is not looked up in the mask at all; missing_goes_left decides it.
    b.bin_indices = {63, 64, kMissingBin};
    SplitCandidate c;
    c.is_cat_split = true;
    c.cat_left_mask = {~0ull};
    c.missing_goes_left = false;
    EXPECT_TRUE(candidate_goes_left(c, b, 0));
    EXPECT_FALSE(candidate_goes_left(c, b, 1));
    EXPECT_FALSE(candidate_goes_left(c, b, 2));
    c.feature = 1;  // beyond the matrix
    EXPECT_THROW(candidate_goes_left(c, b, 0), InternalFailure);
}

// ---- Lookup values -------------------------------------------------------------------

TEST(TreeLookup, CellsByModeAndFeatureCount) {
    struct Case {
        const char* what;
        CatLookup lookup;
        std::array<uint16_t, 3> codes;
        double expected;
    };
    // Every cell holds its own index, so an expected value names the cell that was read, and -1
    // shows that the default was used.
    auto table = [](std::size_t size, uint32_t f2, uint32_t f3, bool numeric, uint64_t c, uint64_t ps,
                    uint64_t ts) {
        CatLookup l;
        l.feature2 = f2;
        l.feature3 = f3;
        l.is_numeric = numeric;
        // In coarse mode a code is scaled from 256 codes to the bucket count and rounded down:
        // with 8 buckets, 255 * 8 / 256 gives 7 and 31 * 8 / 256 gives 0. Code 1000 would give 31
        // and is capped at the last bucket, 7.
        l.n_coarse_bins = c;
        // With a pair stride the first code is multiplied by it and the second added: codes 3 and
        // 5 with stride 10 give 35. Coarse pairs do this on buckets, using the bucket count when
        // no stride is set: codes 128 and 64 fall in buckets 4 and 2, so 4 * 8 + 2 = 34, or 4 * 3
        // + 2 = 14 with stride 3.
        l.pair_stride = ps;
        // A strided triple needs both strides: (1 * 5 + 2) * 7 + 3 = 52. If either is 0 the cell
        // is hashed instead, which is why both such cases expect 294.
        l.triple_stride = ts;
        l.default_value = -1.0;
        for (std::size_t i = 0; i < size; ++i) l.bin_values.push_back(static_cast<double>(i));
        return l;
    };
    // A hashed cell is reduced by the table size, so the pair landing in cell 776 of 1000 lands in
    // 76 of 100. An empty table has no size to reduce by and gives the default. The third feature
    // is read only when a second one is set.
    const std::vector<Case> cases = {
        {"one feature", table(10, kNoFeature, kNoFeature, false, 0, 0, 0), {7, 0, 0}, 7},
        {"one feature beyond the table", table(10, kNoFeature, kNoFeature, false, 0, 0, 0), {10, 0, 0}, -1},
        {"missing code", table(10, kNoFeature, kNoFeature, false, 0, 0, 0), {kMissingBin, 0, 0}, -1},
        {"unused codes ignored", table(10, kNoFeature, 2, false, 0, 0, 0), {3, kMissingBin, kMissingBin}, 3},
        {"hashed pair reduced", table(100, 1, kNoFeature, false, 0, 0, 0), {3, 5, 0}, 76},
        {"hashed pair kept", table(1000, 1, kNoFeature, false, 0, 0, 0), {3, 5, 0}, 776},
        {"strided pair", table(100, 1, kNoFeature, false, 0, 10, 0), {3, 5, 0}, 35},
        {"pair, second missing", table(100, 1, kNoFeature, false, 0, 10, 0), {3, kMissingBin, 0}, -1},
        {"hashed triple", table(1000, 1, 2, false, 0, 5, 0), {1, 2, 3}, 294},
        {"hashed triple, no strides", table(1000, 1, 2, false, 0, 0, 7), {1, 2, 3}, 294},
        {"strided triple", table(1000, 1, 2, false, 0, 5, 7), {1, 2, 3}, 52},
        {"triple, third missing", table(1000, 1, 2, false, 0, 5, 7), {1, 2, kMissingBin}, -1},
        {"hashed cell into an empty table", table(0, 1, kNoFeature, false, 0, 0, 0), {3, 5, 0}, -1},
        {"coarse top code", table(8, kNoFeature, kNoFeature, true, 8, 0, 0), {255, 0, 0}, 7},
        {"coarse code 31", table(8, kNoFeature, kNoFeature, true, 8, 0, 0), {31, 0, 0}, 0},
        {"coarse beyond 256 bins capped", table(8, kNoFeature, kNoFeature, true, 8, 0, 0), {1000, 0, 0}, 7},
        {"coarse pair, stride c", table(64, 1, kNoFeature, true, 8, 0, 0), {128, 64, 0}, 34},
        {"coarse pair, own stride", table(64, 1, kNoFeature, true, 8, 3, 0), {128, 64, 0}, 14},
        {"coarse ignores the third feature", table(64, 1, 2, true, 8, 0, 0), {128, 64, kMissingBin}, 34},
        {"coarse with no buckets", table(8, kNoFeature, kNoFeature, true, 0, 0, 0), {200, 0, 0}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cat_lookup_value(c.lookup, c.codes), c.expected) << c.what;
}

// Tables written before the mixed hash and the coarse code count keep the cells above; tables
// with them spread an interaction over the cells and a feature's own codes over the buckets.
TEST(TreeLookup, MixedHashAndCoarseCodeCountsSpreadTheCells) {
    // Counts the distinct cells that 10 * 12 = 120 code pairs reach in a table of 128.
    const auto pair_cells = [](bool mixed) {
        std::set<uint64_t> cells;
        for (uint16_t a = 0; a < 10; ++a) {
            for (uint16_t b = 0; b < 12; ++b) {
                cells.insert(category_lookup_cell(CategoryLayout{.feature2 = 1, .n_cells = 128, .mixed_hash = mixed},
                                                  {a, b, 0}));
            }
        }
        return cells.size();
    };
    // The sums a + b run from 0 to 20, giving 21 values; pairs with equal sums share a cell.
    EXPECT_EQ(pair_cells(false), 21u) << "one cell per anti-diagonal";
    // Throwing 120 pairs at random into 128 cells fills about 78 of them on average, so 70 leaves
    // a little slack.
    EXPECT_GE(pair_cells(true), 70u) << "about what random cells give";
    const auto triple_cell = [](bool mixed, std::array<uint16_t, 3> codes) {
        return category_lookup_cell(
            CategoryLayout{.feature2 = 1, .feature3 = 2, .n_cells = 128, .mixed_hash = mixed}, codes);
    };
    // The plain hash cannot tell these two apart when the first and third codes trade places; the
    // mixed hash depends on the order.
    EXPECT_EQ(triple_cell(false, {1, 0, 2}), triple_cell(false, {2, 0, 1}));
    EXPECT_NE(triple_cell(true, {1, 0, 2}), triple_cell(true, {2, 0, 1}));

    // The bucket is code * 4 / coarse_codes, rounded down and capped at 3, with a count of 0 read
    // as 256. Code 63 therefore falls in bucket 0 of 256 codes but in bucket 3 of 64, and 767 * 4
    // / 1024 rounds down to 2.
    CatLookup coarse{.bin_values = {0.0, 1.0, 2.0, 3.0}, .default_value = -1.0, .is_numeric = true, .n_coarse_bins = 4};
    for (const auto& [codes, code, cell] : std::vector<std::tuple<uint64_t, uint16_t, double>>{
             {0, 63, 0.0}, {0, 64, 1.0}, {0, 1000, 3.0},          // 256 codes: the older layout
             {64, 15, 0.0}, {64, 16, 1.0}, {64, 63, 3.0},          // 64 codes over all four cells
             {1024, 255, 0.0}, {1024, 256, 1.0}, {1024, 767, 2.0}, {1024, 1023, 3.0}}) {
        coarse.coarse_codes = codes;
        EXPECT_EQ(cat_lookup_value(coarse, {code, 0, 0}), cell) << codes << " codes, code " << code;
    }
}

// ---- Linear terms --------------------------------------------------------------------

// Three features over two rows, feature-major.
const std::vector<uint16_t> kTermCodes = {2, kMissingBin, 3, 5, 4, 1};

DecisionTree terms_tree() {
    DecisionTree t;
    t.ramp_k = 2;
    // Node 1: ramp slots on features 0 and 2; node 0 has one empty slot.
    t.ramp_features = {kNoFeature, 1, 0, 2};
    // Slopes line up with ramp_features, two per node. The 9.0 sits in node 0's empty slot and
    // must never be added.
    t.ramp_slopes = {9.0, 0.5, 0.25, 2.0};
    t.leaf_pair_features = {kNoFeature, kNoFeature, 0, 1};
    t.leaf_pair_slopes = {0.0, 0.125};
    // The feature pairs are shared by all nodes, while the slopes come in blocks of two per node;
    // node 1's are 1.0 for feature 1 squared and -0.5 for features 2 and 0.
    t.quad_n_interactions = 2;
    t.quad_pairs = {{1, 1}, {2, 0}};
    t.quad_slopes = {0.0, 0.0, 1.0, -0.5};
    return t;
}

TEST(TreeLinearTerms, RampPairAndQuadraticTermsOnCodes) {
    const DecisionTree t = terms_tree();
    // Row 0: codes 2, 3, 4. Ramp 2 * 0.25 + 4 * 2; pair 3 * (2 * 0.125); quad 3 * (3 * 1) + 2 * (4 * -0.5).
    EXPECT_EQ(leaf_linear_terms(t, 1, kTermCodes, 2, 0), 8.5 + 0.75 + 5.0);
    // Row 1: feature 0 missing, so only the ramp on feature 2 and the square of feature 1.
    EXPECT_EQ(leaf_linear_terms(t, 1, kTermCodes, 2, 1), 2.0 + 25.0);
    // Node 0 only has a ramp slot on feature 1 (code 3 for row 0).
    EXPECT_EQ(leaf_linear_terms(t, 0, kTermCodes, 2, 0), 1.5);
    // The codes cover rows 0 and 1 only. For feature 0, position 0 * 2 + 2 still lies inside the
    // list but holds feature 1's code, so the row itself has to be checked, not just the position.
    EXPECT_EQ(leaf_linear_terms(t, 1, kTermCodes, 2, 2), 0.0);
}

TEST(TreeLinearTerms, ShortListsAndPositionsOutsideSkipTerms) {
    DecisionTree t = terms_tree();
    t.ramp_features.resize(3);  // node 1 has a partial ramp block: no ramp term at all
    // Node 1's ramp block needs entries 2 and 3. With entry 3 gone the whole block is skipped,
    // including the intact slot on feature 0, and the pair and quadratic terms still count.
    EXPECT_EQ(leaf_linear_terms(t, 1, kTermCodes, 2, 0), 0.75 + 5.0);
    // A pair feature outside the matrix ends the sum before the quadratic terms.
    t.leaf_pair_features[3] = 7;
    // The ramp is already lost to the short list, so stopping at the pair leaves nothing, not even
    // the quadratic 5.0.
    EXPECT_EQ(leaf_linear_terms(t, 1, kTermCodes, 2, 0), 0.0);
    t.quad_pairs.resize(1);  // an interaction without its feature pair is a damaged tree
    // The valid pair feature has to come back first; otherwise the sum would end at the pair and
    // never reach the damaged interaction.
    t.leaf_pair_features[3] = 1;
    EXPECT_THROW(leaf_linear_terms(t, 1, kTermCodes, 2, 0), InternalFailure);
    // Row-major: the row's codes start at r * m; a row starting outside adds nothing.
    const DecisionTree u = terms_tree();
    // These are the codes of kTermCodes transposed, so both layouts must give the same sums.
    const std::vector<uint16_t> row_major = {2, 3, 4, kMissingBin, 5, 1};
    EXPECT_EQ(leaf_linear_terms_row_major(u, 1, row_major, 3, 0), 8.5 + 0.75 + 5.0);
    EXPECT_EQ(leaf_linear_terms_row_major(u, 1, row_major, 3, 1), 2.0 + 25.0);
    // Row 2 would start at 2 * 3 = 6, exactly the length of the list.
    EXPECT_EQ(leaf_linear_terms_row_major(u, 1, row_major, 3, 2), 0.0);
    // With no features per row there are no codes to read, so the sum is 0 even for row 0.
    EXPECT_EQ(leaf_linear_terms_row_major(u, 1, row_major, 0, 0), 0.0);
}

}  // namespace
}  // namespace ornavex
