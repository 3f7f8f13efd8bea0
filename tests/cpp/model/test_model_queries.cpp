// Introspection counts and post-fit edits on small hand-built trees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "model/model_queries.h"

namespace ornavex {
namespace {

// Leaf and score split markers sit in the same uint32_t list as feature numbers, so a literal such
// as {0, S, L, L, L} spells out a whole tree. L equals 4294967295, as the out-of-range message
// expected in ABadEntryFailsWithItsMessage shows.
constexpr uint32_t L = kLeafFeature;
constexpr uint32_t S = kScoreSplitFeature;
constexpr uint32_t None = kNoFeature;

// A tree whose per-node lists the counters read are all at full length with leaf entries;
// each test then marks the nodes it needs. Children are irrelevant to the counters.
DecisionTree tree_of(std::vector<uint32_t> split_features) {
    DecisionTree t;
    // The length is read before the next line moves the list away; read afterwards, it could no
    // longer be relied on.
    size_t n = split_features.size();
    t.split_features = std::move(split_features);
    t.values.assign(n, 0.0);
    t.is_oblique_split.assign(n, false);
    t.is_cat_split.assign(n, false);
    // Each node owns two slots, at 2 * node and 2 * node + 1, so this list is twice as long as the
    // others.
    t.oblique_features.assign(2 * n, None);
    t.cat_lookups.assign(n, std::nullopt);
    t.cat_pair_feat2.assign(n, None);
    return t;
}

// Leaves split_features[node] as it was, so a test can tell whether a counter read the slots or
// the split feature. The lists are indexed unchecked: node must lie below the length given to
// tree_of.
void make_oblique(DecisionTree& t, size_t node, uint32_t slot0, uint32_t slot1) {
    t.is_oblique_split[node] = true;
    t.oblique_features[2 * node] = slot0;
    t.oblique_features[2 * node + 1] = slot1;
}

// The first feature is fixed at 0 because the lookup test varies only the other two, the numeric
// flag and the number of entries. The 0.5 values are filler: only how many there are enters the
// counts.
CatLookup lookup_of(uint32_t feature2, uint32_t feature3, bool is_numeric, size_t n_entries) {
    CatLookup c;
    c.feature = 0;
    c.feature2 = feature2;
    c.feature3 = feature3;
    c.is_numeric = is_numeric;
    c.bin_values.assign(n_entries, 0.5);
    return c;
}

using Counts = std::array<uint64_t, 5>;

// Each pair is (leaves, internal nodes). In the second tree the split on feature 0 and the score
// split make 2 internal nodes beside 3 leaves, and a tree without nodes still gets its own {0, 0}
// pair.
TEST(IntrospectionTest, TreeInfoCountsLeavesAndEveryOtherNodeAsInternal) {
    std::vector<DecisionTree> trees = {tree_of({L}), tree_of({0, S, L, L, L}), DecisionTree{}};
    using Info = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(tree_info(trees), (Info{{1, 0}, {3, 2}, {0, 0}}));
    EXPECT_TRUE(tree_info({}).empty());
}

// Features 0 and 1 numeric, 2 categorical; 7 is beyond the matrix's list.
class SplitOpCountsTest : public ::testing::Test {
protected:
    SplitOpCountsTest() { binned.is_categorical = {false, false, true}; }
    BinnedData binned;
};

// Seven of the nine nodes split, and each lands in one class: 0 and 1 numeric, 5 and 6
// categorical, 4 interval, 2 oblique, 3 pair, which gives {2, 2, 1, 1, 1}. Nodes 2 and 3 carry
// several marks at once to pin the order in which the classes are tried.
TEST_F(SplitOpCountsTest, EachSplitNodeCountsInTheFirstClassThatApplies) {
    DecisionTree t = tree_of({0, S, 0, 2, 1, 2, 7, L, L});
    make_oblique(t, 2, 0, 1);
    t.cat_pair_feat2[2] = 1;  // oblique wins over a pair ...
    t.is_cat_split[2] = true;
    t.cat_pair_feat2[3] = 0;  // ... and a pair over a bin mask
    t.is_cat_split[3] = true;
    t.is_cat_split[4] = true;  // mask on a numeric feature: interval
    t.is_cat_split[5] = true;  // on a categorical feature: categorical
    t.is_cat_split[6] = true;  // on a feature the matrix does not list: categorical
    t.is_oblique_split[7] = true;  // a leaf never counts, whatever its flags
    // (numeric, categorical, interval, oblique, categorical_pair); node 0 threshold, node 1 score
    EXPECT_EQ(split_op_counts({t}, &binned), (Counts{2, 2, 1, 1, 1}));
    // The single-leaf tree adds nothing, so two copies of t give exactly twice the counts above.
    EXPECT_EQ(split_op_counts({t, tree_of({L}), t}, &binned), (Counts{4, 4, 2, 2, 2}));
}

// A null matrix gives five zeros even though node 0 is a split.
TEST_F(SplitOpCountsTest, AnUntrainedModelCountsNothing) {
    DecisionTree t = tree_of({0, L, L});
    EXPECT_EQ(split_op_counts({t}, nullptr), (Counts{0, 0, 0, 0, 0}));
}

// Node 0 has a mask on numeric feature 0 and is an interval. Nodes 1 and 2 have no flags to read
// and count as numeric, although node 1 splits on categorical feature 2: the mask flag, not the
// kind of feature, takes a node out of the threshold class.
TEST_F(SplitOpCountsTest, NodesBeyondShortFlagListsAreThresholdSplits) {
    DecisionTree t = tree_of({0, 2, 1, L, L});
    t.is_oblique_split.clear();
    t.cat_pair_feat2 = {None};
    t.is_cat_split = {true};  // node 0 only
    EXPECT_EQ(split_op_counts({t}, &binned), (Counts{2, 0, 1, 0, 0}));
}

// The tables are counted along cat_lookups, here seven slots for three nodes, and not along the
// nodes. The entries sum to 3 + 4 + 5 + 2 + 1 + 0 = 15; the empty table adds no entries but still
// counts as a single.
TEST(IntrospectionTest, LookupCountsClassifyEveryPresentTableAndSumItsEntries) {
    DecisionTree t = tree_of({0, L, L});
    t.cat_lookups = {
        std::nullopt,
        lookup_of(None, None, false, 3),  // single
        lookup_of(1, None, false, 4),     // pair
        lookup_of(1, 2, false, 5),        // triple
        lookup_of(1, None, true, 2),      // numeric, whatever its features
        lookup_of(None, 2, false, 1),     // a third feature alone still makes a triple
        lookup_of(None, None, false, 0),  // entries beyond the node count count too
    };
    // (single, pair, triple, numeric, table_entries)
    EXPECT_EQ(lookup_op_counts({t}), (Counts{2, 1, 2, 1, 15}));
    EXPECT_EQ(lookup_op_counts({t, tree_of({L}), t}), (Counts{4, 2, 4, 2, 30}));
    EXPECT_EQ(lookup_op_counts({}), (Counts{0, 0, 0, 0, 0}));
}

// Feature 0 is counted at nodes 1 and 6, feature 1 at nodes 0 and 2, and feature 2 at nodes 1 and
// 5, so each reaches 2. The split features of nodes 0 to 2 differ from what their slots add, so
// counting those instead would change the result.
TEST(IntrospectionTest, FeatureSplitCountsCountObliqueSlotsInsteadOfTheSplitFeature) {
    DecisionTree t = tree_of({0, 2, 1, S, 9, 2, 0, L});
    make_oblique(t, 0, 1, None);  // an empty slot counts nothing
    make_oblique(t, 1, 0, 2);
    make_oblique(t, 2, 5, 1);  // a slot feature beyond the count list is dropped
    t.cat_pair_feat2[5] = 0;   // a pair counts its first feature only
    // node 3 is a score split and node 4 splits beyond the count list: neither counts
    EXPECT_EQ(feature_split_counts({t}, 3), (std::vector<double>{2.0, 2.0, 2.0}));
    // A longer count list gains a zero for feature 3; features 5 and 9 still fall outside it.
    EXPECT_EQ(feature_split_counts({t, t}, 4), (std::vector<double>{4.0, 4.0, 4.0, 0.0}));
}

// Node 0 has two empty slots and adds nothing. Node 1 adds feature 2 from its first slot, its
// second being past the end of the list, and node 2 adds feature 2 as its split feature, hence
// 2.0.
TEST(IntrospectionTest, FeatureSplitCountsReadShortObliqueListsAsEmptySlots) {
    DecisionTree t = tree_of({0, 1, 2, L});
    t.is_oblique_split = {true, true};  // node 2 lies beyond: an ordinary split
    t.oblique_features = {None, None, 2};  // node 1 has its first slot only
    EXPECT_EQ(feature_split_counts({t}, 3), (std::vector<double>{0.0, 0.0, 2.0}));
}

// With a feature count of 0 the result still has one entry, and a split on feature 0 is counted in
// it.
TEST(IntrospectionTest, FeatureSplitCountsHaveAtLeastOneEntry) {
    EXPECT_EQ(feature_split_counts({}, 0), (std::vector<double>{0.0}));
    EXPECT_EQ(feature_split_counts({tree_of({0, L, L})}, 0), (std::vector<double>{1.0}));
}

// Compares the whole message, so a changed wording fails the test. A call that returns normally is
// recorded as a non-fatal failure, which lets the caller go on to check that its data is
// unchanged. Exceptions of other types are not caught here.
template <class Call>
void expect_value_error(Call call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const HostError& e) {
        EXPECT_EQ(e.kind, HostErrorKind::Value);
        EXPECT_EQ(e.text, text);
    }
}

// An empty list is exempt from the length rule: it is accepted for 2 trees as well as for 0.
TEST(TreeWeightsTest, AnEmptyListClearsTheWeights) {
    std::vector<double> weights = {0.5, 2.0};
    set_tree_weights(weights, 2, {});
    EXPECT_TRUE(weights.empty());
    set_tree_weights(weights, 0, {});
    EXPECT_TRUE(weights.empty());
}

TEST(TreeWeightsTest, FiniteNonNegativeWeightsReplaceThePreviousOnes) {
    std::vector<double> weights = {1.0, 1.0, 1.0};
    set_tree_weights(weights, 3, {0.0, -0.0, 3.5});
    EXPECT_EQ(weights, (std::vector<double>{0.0, 0.0, 3.5}));
    // Negative zero passes the non-negative rule and keeps its sign. The comparison above cannot
    // show that, since -0.0 == 0.0.
    EXPECT_TRUE(std::signbit(weights[1]));
}

TEST(TreeWeightsTest, AWrongCountFailsAndKeepsThePreviousWeights) {
    std::vector<double> weights;
    expect_value_error([&] { set_tree_weights(weights, 0, {1.0}); },
                       "tree weight length (1) must equal number of trees (0)");
    EXPECT_TRUE(weights.empty());
    weights = {0.25, 0.75};
    expect_value_error([&] { set_tree_weights(weights, 2, {1.0, 1.0, 1.0}); },
                       "tree weight length (3) must equal number of trees (2)");
    EXPECT_EQ(weights, (std::vector<double>{0.25, 0.75}));
}

// The bad weight stands between two good ones, so writing weights while checking them would
// already have changed the first entry. The smallest negative subnormal is refused too, so the
// rule has no tolerance below zero.
TEST(TreeWeightsTest, ANegativeOrNonFiniteWeightFailsAndKeepsThePreviousWeights) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::nan(""), inf, -inf, -0.5, -std::numeric_limits<double>::denorm_min()}) {
        SCOPED_TRACE(bad);
        std::vector<double> weights = {0.25, 0.75, 1.0};
        expect_value_error([&] { set_tree_weights(weights, 3, {1.0, bad, 1.0}); },
                           "tree weights must be finite and non-negative");
        EXPECT_EQ(weights, (std::vector<double>{0.25, 0.75, 1.0}));
    }
}

// Tree 0: a root split with two leaves. Tree 1: one leaf, but two values, so node 1 lies beyond
// split_features within values and counts as a leaf.
class LeafCorrectionsTest : public ::testing::Test {
protected:
    LeafCorrectionsTest() {
        trees = {tree_of({0, L, L}), tree_of({L})};
        trees[0].values = {0.1, 1.0, 2.0};
        trees[1].values = {5.0, 6.0};
    }
    std::vector<double> values(size_t t) const { return trees[t].values; }
    std::vector<DecisionTree> trees;
};

// The three lists run in parallel, one correction per position. Node 1 of tree 0 gets 1.0 + 0.25 +
// 0.25 = 1.5, and tree 1 ends at 5.0 - 1.0 = 4.0 and 6.0 + 0.5 = 6.5.
TEST_F(LeafCorrectionsTest, EntriesAddToTheirLeavesAndRepeatedEntriesAddUp) {
    add_leaf_corrections(trees, {0, 0, 1, 1}, {1, 1, 0, 1}, {0.25, 0.25, -1.0, 0.5});
    EXPECT_EQ(values(0), (std::vector<double>{0.1, 1.5, 2.0}));
    EXPECT_EQ(values(1), (std::vector<double>{4.0, 6.5}));
}

// The two deltas for node 2 add up to 0.75, which goes to the leaf value (2.0 to 2.75), to both
// table entries and to the default (4.0 to 4.75). Binary fractions keep these sums exact, so plain
// equality works.
TEST_F(LeafCorrectionsTest, ALookupLeafGetsTheDeltaOnEveryEntryAndItsDefault) {
    trees[0].cat_lookups.assign(3, std::nullopt);
    trees[0].cat_lookups[2] = CatLookup{.feature = 0, .bin_values = {-1.0, 0.5}, .default_value = 4.0};
    add_leaf_corrections(trees, {0, 0}, {2, 2}, {0.25, 0.5});
    EXPECT_EQ(values(0), (std::vector<double>{0.1, 1.0, 2.75}));
    EXPECT_EQ(trees[0].cat_lookups[2]->bin_values, (std::vector<double>{-0.25, 1.25}));
    EXPECT_EQ(trees[0].cat_lookups[2]->default_value, 4.75);

    // An entry that would overflow refuses the call, though the leaf's value stays finite.
    trees[0].cat_lookups[2]->bin_values[1] = 1.5e308;
    // 1.5e308 + 1e308 exceeds the largest double, about 1.8e308, while 2.75 + 1e308 does not. The
    // good correction to node 1 comes first and must not be applied either.
    expect_value_error([&] { add_leaf_corrections(trees, {0, 0}, {1, 2}, {1.0, 1e308}); },
                       "leaf corrections must be finite and keep the leaf values finite");
    EXPECT_EQ(values(0), (std::vector<double>{0.1, 1.0, 2.75}));
    EXPECT_EQ(trees[0].cat_lookups[2]->bin_values, (std::vector<double>{-0.25, 1.5e308}));
    EXPECT_EQ(trees[0].cat_lookups[2]->default_value, 4.75);
}

// The first two cases also hold nodes or a tree out of range, so getting the length message shows
// that lengths are compared first. Each of the three lists is the odd one out once.
TEST_F(LeafCorrectionsTest, UnequalLengthsFailBeforeAnyEntryIsChecked) {
    struct Lists {
        std::vector<uint32_t> tree_idx, node_idx;
        std::vector<double> delta;
    };
    for (const Lists& c : {Lists{{0, 0}, {3, 4}, {0.5}}, Lists{{9}, {1, 1}, {0.5, 0.5}},
                           Lists{{0, 0}, {1}, {0.5, 0.5}}}) {
        expect_value_error([&] { add_leaf_corrections(trees, c.tree_idx, c.node_idx, c.delta); },
                           "tree_idx, node_idx and delta must have equal lengths");
    }
    EXPECT_EQ(values(0), (std::vector<double>{0.1, 1.0, 2.0}));
}

// The node limit is the length of that tree's values: 3 for tree 0 and 2 for tree 1. Node 0 of
// tree 0 is in range but splits, so it gets a message of its own.
TEST_F(LeafCorrectionsTest, ABadEntryFailsWithItsMessage) {
    struct Case {
        uint32_t tree, node;
        const char* text;
    };
    for (const Case& c : {Case{2, 0, "tree_idx 2 out of range (2 trees)"},
                          Case{L, 0, "tree_idx 4294967295 out of range (2 trees)"},
                          Case{0, 3, "node_idx 3 out of range for tree 0"},
                          Case{1, 2, "node_idx 2 out of range for tree 1"},
                          Case{0, 0, "node 0 of tree 0 is not a leaf"}}) {
        SCOPED_TRACE(c.text);
        expect_value_error([&] { add_leaf_corrections(trees, {c.tree}, {c.node}, {0.5}); }, c.text);
    }
    EXPECT_EQ(values(0), (std::vector<double>{0.1, 1.0, 2.0}));
    EXPECT_EQ(values(1), (std::vector<double>{5.0, 6.0}));
}

// Corrections are all or nothing, and the first bad entry in list order names the error: the first
// case reports the split node at position 2, not tree 5 after it. In the last case each delta is
// finite and 5.0 + 1e308 still fits, but the second 1e308 takes the sum past the double range, so
// repeated entries are judged by their total.
TEST_F(LeafCorrectionsTest, AFailingEntryAfterGoodOnesChangesNoLeaf) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<uint32_t> tree_idx, node_idx;
        std::vector<double> delta;
        const char* text;
    };
    const char* non_finite = "leaf corrections must be finite and keep the leaf values finite";
    for (const Case& c : {Case{{0, 1, 0, 5}, {1, 1, 0, 0}, {0.5, 0.5, 0.5, 0.5}, "node 0 of tree 0 is not a leaf"},
                          Case{{0, 1, 2}, {2, 0, 0}, {0.5, 0.5, 0.5}, "tree_idx 2 out of range (2 trees)"},
                          Case{{1, 0}, {1, 3}, {0.5, 0.5}, "node_idx 3 out of range for tree 0"},
                          Case{{0, 0}, {1, 2}, {0.5, inf}, non_finite},
                          Case{{1, 1, 0}, {0, 0, 1}, {1e308, 1e308, 0.5}, non_finite}}) {
        SCOPED_TRACE(c.text);
        expect_value_error([&] { add_leaf_corrections(trees, c.tree_idx, c.node_idx, c.delta); }, c.text);
        EXPECT_EQ(values(0), (std::vector<double>{0.1, 1.0, 2.0}));
        EXPECT_EQ(values(1), (std::vector<double>{5.0, 6.0}));
    }
}

// Infinities clamp to the nearer bound. NaN is checked with isnan because it never equals itself,
// and negative zero with signbit because it compares equal to 0.0.
TEST(SoftPredictBandwidthTest, ClampsToZeroToTenKeepingNanAndNegativeZero) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in, out;
    };
    for (const Case& c : {Case{25.0, 10.0}, Case{-3.0, 0.0}, Case{10.0, 10.0}, Case{0.5, 0.5},
                          Case{inf, 10.0}, Case{-inf, 0.0}}) {
        EXPECT_EQ(clamp_soft_predict_bandwidth(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(std::isnan(clamp_soft_predict_bandwidth(std::nan(""))));
    double negative_zero = clamp_soft_predict_bandwidth(-0.0);
    EXPECT_EQ(negative_zero, 0.0);
    EXPECT_TRUE(std::signbit(negative_zero));
}

}  // namespace
}  // namespace ornavex
