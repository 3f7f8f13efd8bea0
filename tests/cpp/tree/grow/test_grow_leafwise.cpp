/*
 * Checks the leaf-wise tree grower against expectations built independently of it. The first tests
 * pin the pop order of the priority heap and the weighting that favours balanced splits. A slow
 * reference builder then grows trees by rescanning rows, and grown trees must match it node by
 * node. The remaining tests grow trees from one shared parameter builder, adjust single settings
 * and check tiny inputs, the choice of the next leaf, the row-to-leaf cache, per-depth feature
 * sampling and independence from the thread count.
 */
#include "tree/grow/leafwise_grower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "helpers/pools.h"
#include "tree/algorithms/split_gain.h"
#include "tree/grow/grow_steps.h"
#include "tree/predict/tree_adders.h"
#include "grow_fixtures.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using grow_test::expect_same_tree;
using split_test::GradHess;

// ---- The heap ---------------------------------------------------------------------------

TEST(LeafHeap, EqualPrioritiesFollowTheArrayDiscipline) {
    // An id is the position of its push, so each row states which push comes out at each pop.
    struct Case {
        std::vector<double> pushes;
        std::vector<uint32_t> pops;  // ids in pop order
    };
    // The second row by hand: four equal pushes lie in the array as 0 1 2 3. Popping 0 opens a
    // hole at the root, the right child 2 moves up on the tie and the last entry 3 fills its slot,
    // leaving 2 1 3. Then 2 comes out, and 1 moves up ahead of 3. Equal priorities are therefore
    // not first in, first out, and a heap with another tie rule would fail here.
    const Case cases[] = {
        {{5, 5, 5}, {0, 1, 2}},
        {{1, 1, 1, 1}, {0, 2, 1, 3}},  // the hole walks right on ties
        {{1, 3, 3, 2}, {1, 2, 3, 0}},  // a newer equal entry never rises above an older one
        {{2, 2, 2, 2, 2, 2, 2}, {0, 2, 5, 6, 4, 1, 3}},
    };
    for (const Case& c : cases) {
        PriorityHeap heap;
        for (uint32_t i = 0; i < c.pushes.size(); ++i) heap_push(heap, c.pushes[i], i);
        std::vector<uint32_t> order;
        while (!heap.id.empty()) order.push_back(heap_pop(heap));
        EXPECT_EQ(order, c.pops) << ::testing::PrintToString(c.pushes);
    }
    // Pops between pushes.
    PriorityHeap heap;
    // After 0 is popped the array is 1 2, and the two new pushes make it 1 2 3 4. Popping 1 lets
    // the right child 3 rise before 2, hence the order 1, 3, 2, 4 below.
    for (uint32_t i = 0; i < 3; ++i) heap_push(heap, 1.0, i);
    EXPECT_EQ(heap_pop(heap), 0u);
    heap_push(heap, 1.0, 3);
    heap_push(heap, 1.0, 4);
    std::vector<uint32_t> order;
    while (!heap.id.empty()) order.push_back(heap_pop(heap));
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 2, 4}));
    // The loop above has drained the heap, so this pop meets an empty one and must raise an
    // internal failure.
    grow_test::expect_internal_failure([&] { heap_pop(heap); }, "empty", "empty heap");
}

TEST(LeafHeap, TrunkPriorityFavoursBalancedSplits) {
    // The expected values fit gain * (0.25 + 4p(1 - p)), with p the third argument over the
    // second. Here p = 0.5 gives 10 * 1.25 = 12.5; on the next line p = 0.01 gives 11 * 0.2896 =
    // 3.1856, so the larger raw gain ranks lower.
    EXPECT_DOUBLE_EQ(trunk_priority(10.0, 8.0, 4.0), 12.5);
    EXPECT_NEAR(trunk_priority(11.0, 100.0, 1.0), 3.1856, 1e-12);
    EXPECT_GT(trunk_priority(10.0, 8.0, 4.0), trunk_priority(11.0, 100.0, 1.0));
    // The factor would turn p = 1 into 7 * 0.25 = 1.75, so an empty side is a case of its own, and
    // a NaN weight is treated the same way.
    EXPECT_EQ(trunk_priority(7.0, 8.0, 8.0), 7.0);  // an empty side keeps the gain
    EXPECT_EQ(trunk_priority(7.0, 8.0, NAN), 7.0);
}

// ---- A brute-force best-first construction -----------------------------------------------

struct Settings {
    // Cases override these defaults with designated initializers, which must follow the
    // declaration order.
    double lambda = 1.0;
    double l1 = 0.0;
    double mcw = 1.0;
    uint64_t depth = 4;
    uint64_t leaves = 6;
};

// The seed is fixed, so two calls with equal arguments describe the same growth. Tests that need
// another policy, sampling or constraints change the returned struct.
TreeBuildParams params_of(const GradHess& gh, const std::vector<uint32_t>& rows, const std::vector<uint8_t>& mask,
                          const Settings& s) {
    TreeBuildParams p;
    p.settings.policy = GrowthPolicy::Leafwise;
    p.gradients = gh.grad;
    p.hessians = gh.hess;
    p.settings.lambda_reg = s.lambda;
    p.settings.l1_reg = s.l1;
    p.settings.min_child_weight = s.mcw;
    p.settings.max_depth = s.depth;
    p.settings.max_leaves = s.leaves;
    p.rows = rows;
    p.feature_mask = mask;
    p.seed = 42;
    return p;
}

// A leaf waiting in the reference queue, with its own row list and the best split found when it
// was created.
struct RefLeaf {
    uint32_t node = 0;
    std::vector<uint32_t> rows;
    uint64_t depth = 0;
    double gain = 0.0;
    uint32_t feature = 0;
    uint16_t bin = 0;
};

struct RefTree {
    std::vector<uint32_t> feature, left, right;
    std::vector<uint16_t> bin;
    std::vector<double> value;

    // Appends a node as a leaf with value 0 and returns its index. A later split overwrites the
    // feature, bin and children in place, so node ids follow creation order.
    uint32_t push() {
        feature.push_back(kLeafFeature);
        left.push_back(0);
        right.push_back(0);
        bin.push_back(0);
        value.push_back(0.0);
        return static_cast<uint32_t>(feature.size() - 1);
    }
};

// Every leaf is scanned once; the queued leaf with the largest gain splits next (the earliest
// on ties) until the budget is spent.
RefTree ref_leafwise(const BinnedData& b, const GradHess& gh, const std::vector<uint32_t>& rows, const Settings& s) {
    RefTree t;
    std::vector<RefLeaf> queue;
    const auto sums = [&](const std::vector<uint32_t>& rs) {
        GradHessSum out;
        for (uint32_t r : rs) {
            out.grad += gh.grad[r];
            out.hess += gh.hess[r];
        }
        return out;
    };
    // The value is stored before the early return, so a node that cannot split still gets its
    // output.
    const auto evaluate = [&](uint32_t node, std::vector<uint32_t> rs, uint64_t depth, uint64_t leaves) {
        const GradHessSum sum = sums(rs);
        // The regularisation has a part that shrinks with the row count: with lambda 1 and 4 rows
        // the denominator is hess + 0.5 + 1. The max keeps an empty row list from dividing by
        // zero.
        t.value[node] = -soft_threshold(sum.grad, s.l1) /
                        (sum.hess + s.lambda / std::sqrt(std::max<double>(rs.size(), 1)) + s.lambda);
        if (rs.size() < 2 || depth >= s.depth || sum.hess < s.mcw || leaves >= s.leaves) return;
        RefLeaf leaf{node, rs, depth};
        leaf.gain = -INFINITY;
        for (uint32_t f = 0; f < b.n_features; ++f) {
            const auto c = grow_test::scan_reference(b, gh, rs, f, sum.grad, sum.hess, s.lambda, s.l1, 0.0, s.mcw);
            // The strict comparison leaves a tie between features with the lowest index.
            if (c.gain > leaf.gain) {
                leaf.gain = c.gain;
                leaf.feature = f;
                leaf.bin = c.bin;
            }
        }
        if (leaf.gain > 0.0) queue.push_back(leaf);
    };
    evaluate(t.push(), rows, 0, 1);
    uint64_t leaves = 1;
    while (!queue.empty()) {
        std::size_t pick = 0;
        for (std::size_t i = 1; i < queue.size(); ++i) {
            // Strict again, and erase below keeps the queue order, so the earliest queued leaf
            // wins a tie.
            if (queue[i].gain > queue[pick].gain) pick = i;
        }
        const RefLeaf leaf = queue[pick];
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pick));
        // Leaves still queued when the budget is spent simply stay leaves.
        if (leaves >= s.leaves) break;
        std::vector<uint32_t> l, r;
        // Bins are stored feature by feature, and a row goes left when its bin is at most the
        // split bin.
        for (uint32_t row : leaf.rows) (b.bin_indices[leaf.feature * b.n_rows + row] <= leaf.bin ? l : r).push_back(row);
        // A one-sided split is dropped before any node is pushed, so it uses no budget.
        if (l.empty() || r.empty()) continue;
        const uint32_t li = t.push();
        const uint32_t ri = t.push();
        t.feature[leaf.node] = leaf.feature;
        t.bin[leaf.node] = leaf.bin;
        t.left[leaf.node] = li;
        t.right[leaf.node] = ri;
        // Counted before the children are evaluated: the children of the split that spends the
        // budget get values but are not queued.
        ++leaves;
        evaluate(li, l, leaf.depth + 1, leaves);
        evaluate(ri, r, leaf.depth + 1, leaves);
    }
    return t;
}

struct Fixture {
    BinnedData b;
    GradHess gh;
    std::vector<uint32_t> rows;
};

// The gradients are derived from the binned data, so they are filled in after it. Data, row subset
// and gradients use three consecutive seeds.
Fixture fixture(uint64_t n, uint64_t seed) {
    Fixture f{split_test::random_binned(n, {{5}, {9}, {12}, {3}}, seed), {}, split_test::row_subset(n, 0.9, seed + 1)};
    f.gh = grow_test::signal_grad_hess(f.b, seed + 2);
    return f;
}

TEST(GrowLeafwise, MatchesABruteForceBestFirstConstruction) {
    // The reference scans every feature and knows no mask, so the comparison holds only with all
    // features enabled.
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    const struct {
        const char* what;
        Settings s;
    } cases[] = {
        {"six leaves", {}},
        {"budget above what the depth allows", {.depth = 2, .leaves = 64}},
        {"soft threshold and a heavy weight limit", {.lambda = 0.5, .l1 = 0.3, .mcw = 20.0, .depth = 5, .leaves = 9}},
        {"max_leaves 1", {.leaves = 1}},
        {"max_depth 1", {.depth = 1, .leaves = 30}},
    };
    for (uint64_t seed : {3ULL, 11ULL}) {
        const Fixture f = fixture(500, seed);
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + " seed " + std::to_string(seed);
            const DecisionTree t = grow_leafwise(f.b, params_of(f.gh, f.rows, mask, c.s), nullptr);
            const RefTree ref = ref_leafwise(f.b, f.gh, f.rows, c.s);
            // An assertion rather than an expectation, because the loop below indexes the grown
            // values by the reference's node count.
            ASSERT_EQ(t.split_features, ref.feature) << what;
            EXPECT_EQ(t.split_bins, ref.bin) << what;
            EXPECT_EQ(t.left_children, ref.left) << what;
            EXPECT_EQ(t.right_children, ref.right) << what;
            for (std::size_t i = 0; i < ref.value.size(); ++i) EXPECT_NEAR(t.values[i], ref.value[i], 1e-12) << what;
            const auto leaves = std::count(t.split_features.begin(), t.split_features.end(), kLeafFeature);
            EXPECT_LE(static_cast<uint64_t>(leaves), c.s.leaves) << what;
        }
    }
}

TEST(GrowLeafwise, TinyTreesAreOneLeaf) {
    const Fixture f = fixture(40, 5);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    const std::vector<uint32_t> one{7};
    const std::vector<uint32_t> none;
    // One row is too few to split, and an empty row list must still give a root with a count of 0.
    for (const auto* rows : {&one, &none}) {
        const DecisionTree t = grow_leafwise(f.b, params_of(f.gh, *rows, mask, {}), nullptr);
        ASSERT_EQ(t.split_features.size(), 1u);
        EXPECT_EQ(t.node_count[0], rows->size());
    }
}

TEST(GrowLeafwise, TrunkPolicyTakesTheBalancedSplitFirst) {
    // Feature 2 splits the rows into halves A and B. In A, feature 0 peels off 4 rows with a
    // gain of about 39; in B, feature 1 halves the rows with a gain of about 12. With a budget
    // of three leaves only one of the two happens.
    const uint64_t n = 400;
    BinnedData b = split_test::random_binned(n, {{2}, {2}, {2}}, 1);
    GradHess gh{std::vector<double>(n, 0.0), std::vector<double>(n, 1.0)};
    // Every bin of the three features is overwritten, so the random fill does not matter.
    for (uint32_t r = 0; r < n; ++r) {
        const bool in_a = r < 200;
        b.bin_indices[r] = r < 4 ? 0 : 1;
        b.bin_indices[n + r] = r % 2;
        b.bin_indices[2 * n + r] = in_a ? 0 : 1;
        gh.grad[r] = in_a ? (r < 4 ? -12.0 : -5.0) : (r % 2 == 0 ? 4.5 : 5.5);
    }
    const std::vector<uint32_t> rows = split_test::all_rows(n);
    const std::vector<uint8_t> mask{1, 1, 1};
    TreeBuildParams p = params_of(gh, rows, mask, {.mcw = 0.5, .depth = 3, .leaves = 3});
    const DecisionTree plain = grow_leafwise(b, p, nullptr);
    ASSERT_EQ(plain.split_features.size(), 5u);
    EXPECT_EQ(plain.split_features[0], 2u);
    EXPECT_EQ(plain.split_features[1], 0u);
    EXPECT_EQ(plain.split_features[2], kLeafFeature);
    // With the factor checked in the heap test, A has p = 4 / 200 = 0.02 and ranks at about 39 *
    // 0.33 = 13, while B has p = 0.5 and ranks at about 12 * 1.25 = 15. The last split therefore
    // moves from node 1 to node 2.
    p.settings.policy = GrowthPolicy::Trunk1Balanced;
    const DecisionTree trunk = grow_leafwise(b, p, nullptr);
    ASSERT_EQ(trunk.split_features.size(), 5u);
    EXPECT_EQ(trunk.split_features[1], kLeafFeature);
    EXPECT_EQ(trunk.split_features[2], 1u);
}

TEST(GrowLeafwise, LeafCacheMapsTreeRowsToTheirLeaves) {
    const Fixture f = fixture(600, 9);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    std::vector<uint32_t> cache{1, 2, 3};  // emptied first
    const DecisionTree t = grow_leafwise(f.b, params_of(f.gh, f.rows, mask, {.leaves = 8}), &cache);
    // The cache covers all rows of the data, not just those the tree was grown on.
    ASSERT_EQ(cache.size(), f.b.n_rows);
    std::vector<uint8_t> in_tree(f.b.n_rows, 0);
    for (uint32_t r : f.rows) in_tree[r] = 1;
    for (uint32_t r = 0; r < f.b.n_rows; ++r) {
        if (!in_tree[r]) {
            EXPECT_EQ(cache[r], kNoCachedLeaf) << r;
            continue;
        }
        ASSERT_LT(cache[r], t.split_features.size()) << r;
        EXPECT_EQ(t.split_features[cache[r]], kLeafFeature) << r;
    }
    // Cached margins equal routed ones.
    std::vector<double> routed(f.b.n_rows, 0.5), cached(f.b.n_rows, 0.5);
    // Rows outside the tree have no cached leaf, so the cached version must still give them their
    // routed output for the two vectors to be equal.
    add_tree_output(t, f.b, routed, 0.3);
    add_tree_output_cached(t, f.b, cache, cached, 0.3);
    EXPECT_EQ(cached, routed);
}

TEST(GrowLeafwise, PerLevelFeatureListsComeFromOneStream) {
    const Fixture f = fixture(800, 13);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    TreeBuildParams p = params_of(f.gh, f.rows, mask, {.depth = 6, .leaves = 20});
    p.settings.colsample_bylevel = 0.5;
    const DecisionTree t = grow_leafwise(f.b, p, nullptr);
    expect_same_tree(grow_leafwise(f.b, p, nullptr), t, "same seed");
    // Every split of one depth uses a feature of that depth's list of two.
    const auto depth = grow_test::node_depths(t);
    // A maximum depth of 6 allows splits at depths 0 to 5, one slot each. Best-first growth
    // reaches the nodes of one depth at different times, so features are gathered by depth, not by
    // node order.
    std::vector<std::vector<uint32_t>> used(6);
    for (std::size_t i = 0; i < t.split_features.size(); ++i) {
        if (t.split_features[i] == kLeafFeature) continue;
        auto& u = used[depth[i]];
        if (std::find(u.begin(), u.end(), t.split_features[i]) == u.end()) u.push_back(t.split_features[i]);
    }
    for (const auto& u : used) EXPECT_LE(u.size(), 2u);
}

TEST(GrowLeafwise, SameTreeOnOneAndEightThreads) {
    const uint64_t n = 20000;
    const BinnedData b = split_test::random_binned(
        n, {{16}, {40}, {7, true}, {64, false, 0.15}, {12}, {30, true, 0.05}, {100}, {9}}, 21);
    BinnedData audited = b;
    audited.split_pessimism = 0.05;
    audited.signal_gate = 0.2;
    const GradHess gh = grow_test::signal_grad_hess(b, 22, 0.5);
    const auto rows = split_test::row_subset(n, 0.85, 23);
    const std::vector<uint8_t> mask(8, 1);
    // Signs are given for the first four of the eight features only.
    const std::vector<int8_t> monotone{1, 0, 0, -1};
    for (const BinnedData* data : std::vector<const BinnedData*>{&b, &audited}) {
        for (const bool extra : {false, true}) {
            TreeBuildParams p = params_of(gh, rows, mask, {.lambda = 1.0, .l1 = 0.1, .mcw = 2.0, .depth = 7, .leaves = 40});
            p.settings.colsample_bylevel = 0.8;
            p.settings.random_strength = 0.3;
            p.settings.cat_smooth = 5.0;
            p.settings.gain_penalty = 0.5;
            p.settings.leaf_var_shrink = 1.0;
            p.settings.sparse_oblique_splits = true;
            p.settings.extra_trees = extra;
            p.settings.policy = GrowthPolicy::Trunk1Balanced;
            p.monotone_signs = monotone;
            const auto grow = [&](unsigned threads) {
                return TrainingPool(threads).run([&] { return grow_leafwise(*data, p, nullptr); });
            };
            const DecisionTree one = grow(1);
            // A binary tree with more than 30 nodes has at least 16 leaves, so the thread
            // comparison is not made on a trivial tree.
            EXPECT_GT(one.split_features.size(), 30u);
            expect_same_tree(grow(8), one, extra ? "extra trees" : "histograms");
        }
    }
}

}  // namespace
}  // namespace ornavex
