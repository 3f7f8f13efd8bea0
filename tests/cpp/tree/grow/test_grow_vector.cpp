// The depth-wise vector-leaf grower: degenerate trees, node values and sums against the rows
// the tree evaluators route, column sampling, the null test, the complexity gate and
// determinism across thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "grow_fixtures.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "split_fixtures.h"
#include "tree/algorithms/vector_split_search.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/vector_grower.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"
#include "tree_fixtures.h"
#include "vector_grow_fixtures.h"
#include "vector_split_fixtures.h"

namespace ornavex {
namespace {

using vector_test::class0_value;
using vector_test::expect_leaves_match_routing;
using vector_test::GrowFixture;

// A feature's position in this list is its id, so the hard-coded lists {0, 1, 2, 3} below depend
// on there being four entries. Numeric and categorical features both occur with and without
// missing rows.
const std::vector<split_test::FeatureShape> kShapes = {
    {.bins = 12, .missing_share = 0.1},
    {.bins = 7, .categorical = true, .missing_share = 0.1},
    {.bins = 20},
    {.bins = 5, .categorical = true},
};

TEST(VectorGrower, DegenerateTrees) {
    for (const auto& [what, depth, n_rows] :
         std::vector<std::tuple<std::string, uint64_t, uint64_t>>{{"depth 0", 0, 50}, {"one row", 4, 1}}) {
        GrowFixture fx(50, kShapes, 3, 5);
        fx.p.settings.max_depth = depth;
        // The data still has 50 rows; only the list of rows given to the tree is cut, so the
        // expected count is 1 in the second case and 50 in the first.
        fx.rows.resize(n_rows);
        const DecisionTree t = fx.grow();
        // This must be an ASSERT: the next lines read element 0 of the tree's arrays.
        ASSERT_EQ(t.split_features.size(), 1u) << what;
        EXPECT_EQ(t.split_features[0], kLeafFeature) << what;
        EXPECT_EQ(t.node_count[0], n_rows) << what;
        expect_leaves_match_routing(t, fx, what);
        EXPECT_EQ(t.ramp_k, 1u) << what;
        EXPECT_TRUE(t.ramp_slopes.empty()) << what;
    }
    GrowFixture none(50, kShapes, 3, 5);
    // A zero mask entry forbids the feature. With all four forbidden the root has no candidate,
    // although depth and row count would allow a split.
    none.mask.assign(kShapes.size(), 0);
    EXPECT_EQ(none.grow().split_features.size(), 1u) << "no allowed feature";
    // A depth limit of 2^64 - 1 is safe: the node reservation saturates.
    GrowFixture deep(200, kShapes, 3, 6);
    deep.p.settings.max_depth = std::numeric_limits<uint64_t>::max();
    // With depth no longer a limit, a child weight of 5 keeps the tree from splitting down to very
    // small nodes.
    deep.p.settings.min_child_weight = 5.0;
    const DecisionTree t = deep.grow();
    EXPECT_GT(t.split_features.size(), 3u);
    expect_leaves_match_routing(t, deep, "unbounded depth");
}

TEST(VectorGrower, TreesRouteAsGrownAndKeepTheStructureRules) {
    for (uint64_t k : {1, 3, 5}) {
        for (bool coupled : {false, true}) {
            GrowFixture fx(600, kShapes, k, 10 + k);
            fx.p.coupled = coupled;
            // The tree sees a subset of the 600 data rows, so a grower that counted data rows
            // instead of listed rows would fail the routing check.
            fx.rows = split_test::row_subset(600, 0.7, 3);
            const DecisionTree t = fx.grow();
            const std::string what = "K " + std::to_string(k) + (coupled ? " coupled" : "");
            EXPECT_GT(t.split_features.size(), 5u) << what;
            const auto depth = grow_test::node_depths(t);
            for (std::size_t i = 0; i < t.split_features.size(); ++i) {
                EXPECT_LE(depth[i], fx.p.settings.max_depth) << what;
                if (t.split_features[i] == kLeafFeature) continue;
                // Siblings are stored side by side, and a left child comes after its parent. A
                // single forward pass over the arrays therefore meets parents before their
                // children.
                EXPECT_EQ(t.right_children[i], t.left_children[i] + 1) << what;
                EXPECT_GT(t.left_children[i], i) << what;
                // Both children together hold exactly the parent's rows: none is lost or counted
                // twice by the partition.
                EXPECT_EQ(t.node_count[i], t.node_count[t.left_children[i]] + t.node_count[t.right_children[i]])
                    << what;
            }
            expect_leaves_match_routing(t, fx, what);
        }
    }
}

TEST(VectorGrower, SameSeedSameTreeOnAnyThreadCount) {
    struct Case {
        std::string what;
        bool extra_trees;
        bool coupled;
        bool adaptive;
        double colsample;
    };
    for (const Case& c : std::vector<Case>{{"plain", false, false, false, 1.0},
                                           {"coupled", false, true, false, 1.0},
                                           {"extra trees", true, false, false, 1.0},
                                           {"adaptive, sampled", false, false, true, 0.6}}) {
        // Six equal numeric shapes, of which the second is then replaced by a categorical one with
        // nine bins.
        std::vector<split_test::FeatureShape> shapes(6, {.bins = 32, .missing_share = 0.05});
        shapes[1] = {.bins = 9, .categorical = true, .missing_share = 0.05};
        GrowFixture fx(20000, shapes, 3, 77);
        // The pessimism and the signal gate are set on the binned data, not in the grower's
        // settings.
        fx.binned.split_pessimism = 0.1;
        fx.binned.signal_gate = 0.5;
        fx.p.settings.max_depth = 5;
        fx.p.settings.extra_trees = c.extra_trees;
        fx.p.coupled = c.coupled;
        fx.p.settings.policy = c.adaptive ? GrowthPolicy::Adaptive : GrowthPolicy::Depthwise;
        fx.p.settings.colsample_bylevel = c.colsample;
        fx.p.settings.random_strength = 0.2;
        // The fixture is left as it is between calls, so the thread count of the pool is the one
        // thing that differs between the trees compared.
        const auto grow = [&](unsigned threads) { return TrainingPool(threads).run([&] { return fx.grow(); }); };
        const DecisionTree one = grow(1);
        // A full tree of two levels has 1 + 2 + 4 = 7 nodes, so more than 7 means at least one
        // node at depth 3. The comparison would say little about a smaller tree.
        EXPECT_GT(one.split_features.size(), 7u) << c.what;
        grow_test::expect_same_tree(grow(8), one, c.what);
        grow_test::expect_same_tree(grow(3), one, c.what);
    }
}

// The cached leaf of a tree row is the walk's leaf, also where a gate undoes a split after the
// rows were partitioned; rows outside the tree have none.
TEST(VectorGrower, LeafCacheHoldsTheWalkedLeafOfEveryTreeRow) {
    struct Case {
        std::string what;
        bool extra_trees;
        bool coupled;
        bool adaptive;
    };
    for (const Case& c : std::vector<Case>{{"plain", false, false, false},
                                           {"coupled", false, true, false},
                                           {"extra trees", true, false, false},
                                           {"adaptive gate", false, false, true}}) {
        GrowFixture fx(3000, kShapes, 3, 31, 0.5);
        fx.binned.signal_gate = 0.5;
        fx.rows = split_test::row_subset(3000, 0.7, 32);
        // The list now names one data row twice, while the cache has one entry per data row, so
        // both mentions must end in the same leaf. Passing a vector's own element to push_back is
        // allowed even if it reallocates.
        fx.rows.push_back(fx.rows[3]);  // a repeated row
        fx.p.settings.max_depth = 6;
        fx.p.settings.extra_trees = c.extra_trees;
        fx.p.coupled = c.coupled;
        if (c.adaptive) {
            // Deep and small nodes: the gate turns about half of the depth-wise tree's splits down.
            fx.p.settings.policy = GrowthPolicy::Adaptive;
            fx.p.settings.max_depth = 10;
            fx.p.settings.min_child_weight = 0.01;
        }
        // The wrong size and stale contents are deliberate: the grower has to resize the cache to
        // the 3000 data rows, not to the length of the row list, and overwrite what was there.
        std::vector<uint32_t> cache{7, 7};  // replaced
        const DecisionTree t = fx.grow(&cache);
        EXPECT_GT(t.split_features.size(), 9u) << c.what;
        ASSERT_EQ(cache.size(), 3000u) << c.what;
        // Flags are indexed by data row, so the repeated row is simply marked twice.
        std::vector<uint8_t> in_tree(3000, 0);
        for (const uint32_t r : fx.rows) in_tree[r] = 1;
        for (uint32_t r = 0; r < 3000; ++r) {
            const uint32_t expected = in_tree[r] ? leaf_index_binned(t, fx.binned, r) : kNoCachedLeaf;
            ASSERT_EQ(cache[r], expected) << c.what << ", row " << r;
        }
    }
}

TEST(VectorGrower, SingleClassGivesNewtonValues) {
    GrowFixture fx(500, kShapes, 1, 21);
    fx.p.settings.lambda_reg = 2.0;
    const DecisionTree t = fx.grow();
    EXPECT_GT(t.split_features.size(), 5u);
    expect_leaves_match_routing(t, fx, "K = 1");
    // The root has been split here, yet its value must still be the one computed from all the
    // tree's rows with the same lambda of 2.
    EXPECT_NEAR(t.values[0], class0_value(fx.a, fx.rows, 2.0), 1e-12) << "internal nodes keep their own value";
}

TEST(VectorGrower, TinyColumnSampleOffersOneFeaturePerNode) {
    GrowFixture fx(800, kShapes, 3, 31);
    // One percent of four features is 0.04 of a feature; the node must still be offered one, not
    // none.
    fx.p.settings.colsample_bylevel = 0.01;
    const DecisionTree t = fx.grow();
    const auto depth = grow_test::node_depths(t);
    const std::vector<uint64_t> allowed = {0, 1, 2, 3};
    std::size_t splits = 0;
    for (uint32_t i = 0; i < t.split_features.size(); ++i) {
        if (t.split_features[i] == kLeafFeature) continue;
        ++splits;
        // The draw is repeated from the allowed list, the depth, the seed and the node index. The
        // match holds only if the grower samples with the index the node has in the finished tree.
        EXPECT_EQ(t.split_features[i], sample_node_features(allowed, 1, depth[i], fx.p.seed, i)[0]) << "node " << i;
    }
    // Without this the loop could pass on a bare root, having compared nothing.
    EXPECT_GT(splits, 3u);
}

// A node whose best candidate sends every row left: the rounding residue of the right side's
// sums makes it admissible, and the grower turns the node into a leaf instead.
TEST(VectorGrower, OneSidedPartitionMakesALeaf) {
    GrowFixture fx(5, kShapes, 1, 1);
    // The values 0.5 and 1.5 fall in bins 0 and 1 of the cuts 1, 2, 3. A split at bin 1 takes
    // codes 0 and 1 to the left, which is all five rows.
    fx.binned = tree_test::binned_rows({{{1.0, 2.0, 3.0}, false}}, {{0.5}, {1.5}, {1.5}, {1.5}, {1.5}});
    // Magnitudes from about 0.3 to 4e11 make the sums depend on the order of addition, so total
    // minus left need not be zero for an empty right side. The digits and the row order matter:
    // other values may lose the residue.
    fx.a.grad = {-0.3161599133452515, -377929.3929897857, 0.4173976761294712, 210696766065.78592,
                 -427633077568.6639};
    fx.a.hess = {0.00023433466016367088, 79337378.98141299, 0.10373493115264829, 82146665.05685385,
                 0.0009393597913624358};
    fx.a.probs.clear();
    // The replaced data has one feature, so the mask must shrink from the four entries of kShapes.
    fx.mask = {1};
    fx.p.settings.lambda_reg = 0.0;
    fx.p.settings.min_child_weight = 0.0;
    std::vector<double> g(1), h(1);
    sum_vector_stats(fx.a.data(), fx.rows, g, h);
    const std::vector<uint64_t> features = {0};
    VectorScanBuffers buffers = vector_scan_buffers(1, 3, false);
    // The search is run directly first to prove that the one-sided candidate really wins.
    // Otherwise a single-node tree could just mean that no split was found.
    const SplitCandidate c = find_best_vector_split(
        fx.binned, fx.a.data(), VectorSplitSettings{.min_child_weight = 1e-10},
        VectorNodeSearch{.rows = fx.rows, .features = features, .grad_sums = g, .hess_sums = h, .node_seed = 1},
        buffers);
    ASSERT_GT(c.gain, 0.0);
    ASSERT_EQ(c.split_bin, 1) << "every row's code is at most 1";
    const DecisionTree t = fx.grow();
    EXPECT_EQ(t.split_features.size(), 1u);
    EXPECT_EQ(t.node_count[0], 5u);
}

TEST(VectorGrower, NullTestRunsFromSixteenRows) {
    // At 15 rows even a gate of 1e9 does not stop the split, at 16 it does. A gate of 0 lets the
    // split through, and at 40 rows the outcome depends on the gate's size.
    for (const auto& [n_rows, gate, splits] : std::vector<std::tuple<uint64_t, double, bool>>{
             {15, 1e9, true}, {16, 1e9, false}, {16, 0.0, true}, {40, 1e9, false}, {40, 0.01, true}}) {
        GrowFixture fx(n_rows, kShapes, 3, 41, 4.0);
        fx.binned.signal_gate = gate;
        fx.p.settings.min_child_weight = 0.01;
        // With one level the tree has either 1 node or 3, so its size tells whether the root was
        // split.
        fx.p.settings.max_depth = 1;
        const DecisionTree t = fx.grow();
        EXPECT_EQ(t.split_features.size() > 1, splits) << n_rows << " rows, gate " << gate;
    }
}

// The complexity gate at the root, written out.
double root_gate(const GrowFixture& fx, const SplitCandidate& c) {
    double hl = 0.0, hn = 0.0;
    for (uint32_t r : fx.rows) {
        for (uint64_t k = 0; k < fx.a.k; ++k) {
            // Hessians are stored class by class: class k of row r is at k * n_rows + r. Both
            // totals run over all classes.
            const double h = fx.a.hess[k * fx.a.n_rows + r];
            hn += h;
            if (candidate_goes_left(c, fx.binned, r)) hl += h;
        }
    }
    const double hr = hn - hl;
    const double dd = 1.0 / static_cast<double>(fx.p.settings.max_depth);
    const double rate = c.is_cat_split ? 0.027 : 0.02;
    // For 300 rows and depth 3 the depth factor is 1 + 1.5 / 9 = 1.167 and the bracket is 0.485 +
    // 2.852 = 3.337, so a numeric split costs about 0.078 and a categorical one about 0.105 before
    // the balance factor.
    const double pen = (1.0 + 1.5 * dd * dd) *
                       (0.35 * std::log(4.0) + 0.5 * std::log(static_cast<double>(fx.rows.size()))) * rate;
    // z is 1 for an even division and falls as it gets lopsided: shares of 0.5 and 0.5 give a
    // factor of 1, z = 0.25 gives 1.25. The floor of 1e-4 prevents a division by zero and caps the
    // factor at 25.75.
    const double z = std::min(std::max(std::min(hr / hn, 1.0) * 4.0 * std::min(hl / hn, 1.0), 1e-4), 1.0);
    return pen * (1.0 + 0.25 * (1.0 / std::sqrt(z) - 1.0));
}

TEST(VectorGrower, AdaptiveGateAtTheRoot) {
    // gamma leaves the root's best split `margin` above zero: small margins fall under the gate.
    for (const auto& [seed, margin] :
         std::vector<std::pair<uint64_t, double>>{{51, 0.02}, {51, 1.0}, {52, 0.05}, {52, 0.5}}) {
        GrowFixture fx(300, kShapes, 3, seed, 0.0);
        fx.p.settings.max_depth = 3;
        std::vector<double> g(3), h(3);
        sum_vector_stats(fx.a.data(), fx.rows, g, h);
        const std::vector<uint64_t> features = {0, 1, 2, 3};
        VectorScanBuffers buffers = vector_scan_buffers(3, 20, false);
        // Lambda and the child weight must equal what the grower uses, or this would not be the
        // split that the grower weighs at its root.
        const auto root_split = [&](double gamma) {
            return find_best_vector_split(
                fx.binned, fx.a.data(), VectorSplitSettings{.lambda_reg = 1.0, .gamma = gamma, .min_child_weight = 1.0},
                VectorNodeSearch{.rows = fx.rows, .features = features, .grad_sums = g, .hess_sums = h,
                                 .node_seed = seed},
                buffers);
        };
        // Gamma is subtracted from the gain, so a gain of 5 with margin 0.02 would give gamma 4.98
        // and leave 0.02.
        fx.p.settings.gamma = root_split(0.0).gain - margin;
        const SplitCandidate root = root_split(fx.p.settings.gamma);
        ASSERT_GT(root.gain, 0.0) << seed;
        const bool gated_root = root_gate(fx, root) >= root.gain;
        // The limit of 0.08 parts the margins 0.02 and 0.05 from 0.5 and 1. The balance factor is
        // never below 1, so the gate cannot fall under the 0.078 of a numeric split.
        EXPECT_EQ(gated_root, margin < 0.08) << seed << " margin " << margin;
        fx.p.settings.policy = GrowthPolicy::Adaptive;
        EXPECT_EQ(fx.grow().split_features.size() == 1, gated_root) << seed << " margin " << margin;
        // With the same data and gamma, the depth-wise policy splits even at the small margins,
        // which shows that the gate made the difference.
        fx.p.settings.policy = GrowthPolicy::Depthwise;
        EXPECT_GT(fx.grow().split_features.size(), 1u) << seed << " margin " << margin;
    }
}

bool always_stop() { return true; }

// A tree of many classes on many rows takes seconds: the grower asks the host before each node.
TEST(VectorGrower, AsksTheHostBeforeItsFirstNode) {
    GrowFixture fx(600, kShapes, 3, 7);
    // The guard needs a name: a temporary would be destroyed at the end of this statement, before
    // grow() runs.
    const ScopedInterruptCheck stop(always_stop);
    EXPECT_THROW(fx.grow(), Interrupted);
}

}  // namespace
}  // namespace ornavex
