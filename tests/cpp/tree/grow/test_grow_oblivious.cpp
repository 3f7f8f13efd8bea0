/*
 * Checks the oblivious tree grower, which picks one split per level and shares it among that
 * level's nodes, and the level search beneath it. The main test grows a tree and holds it against
 * a slow reference: a fixture supplies binned data, gradients and a row subset, the reference
 * picks each level's split by full enumeration, and a recursive walk compares both along every
 * path. Further tests cover edge shapes, monotone signs, the row-to-leaf cache, extra-trees bins,
 * the noise audit, thread counts and serial against parallel search. Gradients and bins are
 * indexed by row id in the whole data set, so row lists select entries without renumbering them.
 */
#include "tree/grow/oblivious_grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "helpers/pools.h"
#include "tree/grow/oblivious_level_search.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"
#include "grow_fixtures.h"
#include "split_fixtures.h"

namespace ornavex {
namespace {

using grow_test::expect_same_tree;
using split_test::GradHess;

// Tests override single fields by designated initializers, so {.depth = 0} keeps lambda and mcw at
// 1. Such initializers must follow declaration order, so reordering these fields breaks the
// callers.
struct Settings {
    double lambda = 1.0;
    double mcw = 1.0;
    uint64_t depth = 3;
};

TreeBuildParams params_of(const GradHess& gh, const std::vector<uint32_t>& rows, const std::vector<uint8_t>& mask,
                          const Settings& s) {
    TreeBuildParams p;
    p.settings.policy = GrowthPolicy::Oblivious;
    p.gradients = gh.grad;
    p.hessians = gh.hess;
    p.settings.lambda_reg = s.lambda;
    p.settings.min_child_weight = s.mcw;
    p.settings.max_depth = s.depth;
    p.rows = rows;
    p.feature_mask = mask;
    // The extra-trees test repeats this 42 in its hash of the expected bin, so the two must change
    // together.
    p.seed = 42;
    return p;
}

// A score still at 0 after the search marks a level with no useful split; such a level ends the
// reference and is not stored.
struct RefLevel {
    double score = 0.0;
    uint32_t feature = 0;
    uint16_t bin = 0;
    bool missing_left = true;
};

// Level by level over numeric features: every threshold and missing direction is scored by
// the plain Newton gains of the level's nodes of two or more rows, the first best above 0 wins.
std::vector<RefLevel> ref_levels(const BinnedData& b, const GradHess& gh, const std::vector<uint32_t>& rows,
                                 const Settings& s) {
    // The root is the only node at first. The list doubles at each level, empty nodes included, so
    // a run with depth 40 relies on the stop at score 0 to stay small.
    std::vector<std::vector<uint32_t>> level{rows};
    std::vector<RefLevel> out;
    for (uint64_t d = 0; d < s.depth; ++d) {
        RefLevel best;
        for (uint32_t f = 0; f < b.n_features; ++f) {
            // The last bin is no threshold, since it would send every non-missing row left: 5
            // edges give t = 0 to 3. Adding 1 on the left, instead of subtracting it from size(),
            // avoids wrap-around for an empty edge list.
            for (uint16_t t = 0; t + 1u < b.bin_edges[f].size(); ++t) {
                for (const bool ml : {true, false}) {
                    double score = 0.0;
                    for (const auto& node : level) {
                        if (node.size() < 2) continue;
                        double g = 0, h = 0, gl = 0, hl = 0;
                        for (uint32_t r : node) {
                            g += gh.grad[r];
                            h += gh.hess[r];
                            // Bins are stored feature after feature: with 400 rows, row 5 of
                            // feature 2 is entry 2 * 400 + 5 = 805.
                            const uint16_t code = b.bin_indices[f * b.n_rows + r];
                            if (code == kMissingBin ? ml : code <= t) {
                                gl += gh.grad[r];
                                hl += gh.hess[r];
                            }
                        }
                        // A node whose child would be too light adds nothing to the score but does
                        // not veto the level; the other nodes can still carry it.
                        if (hl < s.mcw || h - hl < s.mcw) continue;
                        score += 0.5 * (gl * gl / (hl + s.lambda) + (g - gl) * (g - gl) / (h - hl + s.lambda) -
                                        g * g / (h + s.lambda));
                    }
                    // The relative margin keeps rounding differences from replacing an earlier
                    // equal split, so ties go to the lower feature, then the lower bin, then
                    // missing left. A feature without missing values scores the same both ways and
                    // therefore keeps missing_left true.
                    if (score > best.score * (1 + 1e-12)) best = {score, f, t, ml};
                }
            }
        }
        if (!(best.score > 0.0)) break;
        out.push_back(best);
        std::vector<std::vector<uint32_t>> next;
        for (const auto& node : level) {
            std::vector<uint32_t> l, r;
            for (uint32_t row : node) {
                const uint16_t code = b.bin_indices[best.feature * b.n_rows + row];
                (code == kMissingBin ? best.missing_left : code <= best.bin) ? l.push_back(row) : r.push_back(row);
            }
            // Both children are kept even when one is empty. An empty or single-row node is
            // skipped in scoring, so this does not alter later levels.
            next.push_back(l);
            next.push_back(r);
        }
        level = std::move(next);
    }
    return out;
}

struct Fixture {
    BinnedData b;
    GradHess gh;
    std::vector<uint32_t> rows;
};

Fixture fixture(uint64_t n, uint64_t seed) {
    Fixture f{split_test::random_binned(n, {{5}, {9, false, 0.1}, {12}, {3}}, seed), {},
              split_test::row_subset(n, 0.9, seed + 1)};
    // The gradients are made last because they take the finished bins as input. Bins, row subset
    // and gradients use seed, seed + 1 and seed + 2.
    f.gh = grow_test::signal_grad_hess(f.b, seed + 2);
    return f;
}

// Walks the tree beside the reference levels: a node takes the first level from `level` on
// whose split sends its rows both ways, or is a leaf when none does. A node whose rows hold no
// missing value sends one to the child of the larger hessian sum (left on a tie).
void expect_levels_along_paths(const DecisionTree& t, uint32_t node, const std::vector<uint32_t>& rows,
                               std::size_t level, const BinnedData& b, const GradHess& gh,
                               const std::vector<RefLevel>& ref, const std::string& what) {
    // A level that leaves this node's rows together is passed over without using up a tree node,
    // so a path can be shorter than the number of reference levels.
    for (; level < ref.size(); ++level) {
        const RefLevel& r = ref[level];
        std::vector<uint32_t> left, right;
        bool held_missing = false;
        double left_hess = 0.0, right_hess = 0.0;
        for (uint32_t row : rows) {
            const uint16_t code = b.bin_indices[r.feature * b.n_rows + row];
            held_missing |= code == kMissingBin;
            const bool goes_left = code == kMissingBin ? r.missing_left : code <= r.bin;
            (goes_left ? left : right).push_back(row);
            (goes_left ? left_hess : right_hess) += gh.hess[row];
        }
        if (left.empty() || right.empty()) continue;
        // The assertion must be fatal: on a leaf it returns here, before the recursion below would
        // read child indices that a leaf does not have.
        ASSERT_NE(t.split_features[node], kLeafFeature) << what << " node " << node;
        EXPECT_EQ(t.split_features[node], r.feature) << what << " node " << node;
        EXPECT_EQ(t.split_bins[node], r.bin) << what << " node " << node;
        // The reference direction only binds a node that really held missing rows. Otherwise the
        // heavier side is expected: hessian sums of 12 left and 30 right give false, 12 and 12
        // give true.
        const bool missing_left = held_missing ? r.missing_left : left_hess >= right_hess;
        EXPECT_EQ(bool(t.missing_goes_left[node]), missing_left) << what << " node " << node;
        // Both children resume at level + 1, because the level just used cannot separate either
        // child's rows again.
        expect_levels_along_paths(t, t.left_children[node], left, level + 1, b, gh, ref, what);
        expect_levels_along_paths(t, t.right_children[node], right, level + 1, b, gh, ref, what);
        return;
    }
    // Reached when no remaining level separates the rows, which includes a walk that started past
    // the last level.
    EXPECT_EQ(t.split_features[node], kLeafFeature) << what << " node " << node;
    EXPECT_EQ(t.node_count[node], rows.size()) << what << " node " << node;
}

TEST(GrowOblivious, MatchesABruteForceLevelConstruction) {
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    for (uint64_t seed : {3ULL, 17ULL}) {
        // The three settings vary what ends growth: a small depth, a heavy child minimum of 30,
        // and a depth of 40 that leaves the end to the lack of any gain.
        for (const Settings s : {Settings{}, Settings{.lambda = 0.2, .mcw = 30.0, .depth = 5},
                                 Settings{.lambda = 0.2, .mcw = 1e-3, .depth = 40}}) {
            const Fixture f = fixture(400, seed);
            const DecisionTree t = grow_oblivious(f.b, params_of(f.gh, f.rows, mask, s));
            const std::vector<RefLevel> ref = ref_levels(f.b, f.gh, f.rows, s);
            const std::string what = "seed " + std::to_string(seed) + " depth " + std::to_string(s.depth);
            // With no reference level the walk would only check that the root is a leaf, and the
            // comparison would prove little.
            ASSERT_FALSE(ref.empty()) << what;
            expect_levels_along_paths(t, 0, f.rows, 0, f.b, f.gh, ref, what);
            // Each leaf holds at least one row, and a binary tree with k leaves has 2k - 1 nodes;
            // 3 rows allow at most 5 nodes.
            EXPECT_LE(t.split_features.size(), 2 * f.rows.size() - 1) << what;
        }
    }
}

TEST(GrowOblivious, EdgeShapes) {
    const Fixture f = fixture(300, 5);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    double g = 0, h = 0;
    for (uint32_t r : f.rows) {
        g += f.gh.grad[r];
        h += f.gh.hess[r];
    }
    // The last 1.0 is the default lambda; the other added term shrinks with the row count, for
    // example 1 / 15 at 225 rows.
    const double root_value = -g / (h + 1.0 / std::sqrt(double(f.rows.size())) + 1.0);
    // Depth 0 and no allowed feature: the root alone, with its Newton value and statistics.
    const std::vector<uint8_t> none{0, 0, 0, 0};
    for (const auto& [what, p] : {std::pair{"depth 0", params_of(f.gh, f.rows, mask, {.depth = 0})},
                                  std::pair{"no feature", params_of(f.gh, f.rows, none, {})}}) {
        const DecisionTree t = grow_oblivious(f.b, p);
        ASSERT_EQ(t.split_features.size(), 1u) << what;
        EXPECT_NEAR(t.values[0], root_value, 1e-12) << what;
        EXPECT_EQ(t.node_count[0], f.rows.size()) << what;
        EXPECT_NEAR(t.node_h_sum[0], h, 1e-9) << what;
    }
    // A level split that sends a node's rows one way leaves that node a leaf with its rows and
    // value; the nodes it separates are split.
    BinnedData b = f.b;
    GradHess gh = f.gh;
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < 300; ++r) {
        // The 300 rows make feature 0 fill entries 0 to 299 and feature 3 start at entry 900. The
        // gradients follow the same pattern, -1 in the first half and 0.5 or 1.5 in the second, so
        // both levels have something to gain.
        b.bin_indices[r] = r < 150 ? 0 : 4;           // feature 0: two halves
        b.bin_indices[300 * 3 + r] = r < 150 || r % 2 == 0 ? 0 : 2;  // feature 3 splits the second half only
        gh.grad[r] = r < 150 ? -1.0 : (r % 2 == 0 ? 0.5 : 1.5);
        rows.push_back(r);
    }
    const std::vector<uint8_t> only_halves{1, 0, 0, 1};
    const DecisionTree t = grow_oblivious(b, params_of(gh, rows, only_halves, {.lambda = 0.0, .mcw = 1e-3, .depth = 2}));
    // Five nodes are the root, its children 1 and 2, and the children 3 and 4 of node 2. Node 1
    // has only code 0 in feature 3, so the second level cannot part it.
    ASSERT_EQ(t.split_features.size(), 5u);
    EXPECT_EQ(t.split_features[0], 0u);
    EXPECT_EQ(t.split_features[1], kLeafFeature);
    EXPECT_EQ(t.node_count[1], 150u);
    // Node 1 sums 150 gradients of -1, and lambda is 0, so its value is 150 over its hessian sum.
    EXPECT_NEAR(t.values[1], 150.0 / t.node_h_sum[1], 1e-12);
    EXPECT_EQ(t.split_features[2], 3u);
    EXPECT_EQ(t.node_count[3] + t.node_count[4], 150u);
}

// Feature 3 (free) parts the rows in two; feature 0 (rising) halves each part. In the first part
// its halves' gradients lie far apart; in the second they differ by 0.04 along the sign, where
// each half's gradients spread by about 1: that difference is noise, and the node stays whole.
TEST(GrowOblivious, SignedLevelSplitsOnlyNodesWhoseChildrenLieApartBeyondNoise) {
    const Fixture f = fixture(300, 5);
    BinnedData b = f.b;
    GradHess gh = f.gh;
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < 300; ++r) {
        const bool first_part = r < 150;
        const bool high_half = r % 2 == 1;
        b.bin_indices[r] = high_half ? 4 : 0;
        b.bin_indices[300 * 3 + r] = first_part ? 0 : 2;
        // Rows 2k and 2k + 1 share r / 2 and so the same spread, which cancels between the halves
        // and leaves exactly the 0.04 between 0.02 and -0.02. A lower gradient means a higher leaf
        // value, so the high halves rise as the sign asks.
        const double spread = std::sin(0.7 * double(r / 2)) * 1.5;  // the same for both halves of a pair
        gh.grad[r] = first_part ? (high_half ? -1.0 : 1.0) : 0.5 + spread + (high_half ? -0.02 : 0.02);
        gh.hess[r] = 1.0;
        rows.push_back(r);
    }
    const std::vector<uint8_t> halves_and_parts{1, 0, 0, 1};
    // Only feature 0 carries a sign; a 0 leaves the feature free.
    const std::vector<int8_t> rising{1, 0, 0, 0};
    TreeBuildParams p = params_of(gh, rows, halves_and_parts, {.lambda = 0.0, .mcw = 1e-3, .depth = 2});
    p.monotone_signs = rising;
    const DecisionTree t = grow_oblivious(b, p);
    ASSERT_EQ(t.split_features[0], 3u);  // the free level above the signed one
    EXPECT_EQ(t.split_features[t.left_children[0]], 0u);
    const uint32_t noisy = t.right_children[0];
    EXPECT_EQ(t.split_features[noisy], kLeafFeature);
    EXPECT_EQ(t.node_count[noisy], 150u);
}

TEST(GrowOblivious, LeafCacheHoldsEachTreeRowsLeaf) {
    const Fixture f = fixture(600, 11);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    const std::vector<int8_t> rising{1, 0, 0, 0};
    for (const bool constrained : {false, true}) {
        TreeBuildParams p = params_of(f.gh, f.rows, mask, {.mcw = 1e-3, .depth = 4});
        if (constrained) p.monotone_signs = rising;  // the leaves are refitted in order
        std::vector<uint32_t> cache{7, 7};  // replaced
        const DecisionTree t = grow_oblivious(f.b, p, &cache);
        // A tree of more than 9 nodes gives the cache several leaves to tell apart, so a constant
        // cache could not pass.
        EXPECT_GT(t.split_features.size(), 9u) << constrained;
        ASSERT_EQ(cache.size(), f.b.n_rows) << constrained;
        std::vector<uint8_t> in_tree(f.b.n_rows, 0);
        for (const uint32_t r : f.rows) in_tree[r] = 1;
        for (uint32_t r = 0; r < f.b.n_rows; ++r) {
            // The cache covers the whole data set, not just the rows of the tree. Rows in the tree
            // must match a fresh routing through the finished tree, and the others hold
            // kNoCachedLeaf.
            const uint32_t expected = in_tree[r] ? leaf_index_binned(t, f.b, r) : kNoCachedLeaf;
            ASSERT_EQ(cache[r], expected) << constrained << ", row " << r;
        }
    }
}

TEST(GrowOblivious, ExtraTreesThresholdFollowsTheLevelHash) {
    const Fixture f = fixture(500, 7);
    const std::vector<uint8_t> only_two{0, 0, 1, 0};
    TreeBuildParams p = params_of(f.gh, f.rows, only_two, {.mcw = 1e-3, .depth = 3});
    p.settings.extra_trees = true;
    const DecisionTree t = grow_oblivious(f.b, p);
    const auto depth = grow_test::node_depths(t);
    for (std::size_t i = 0; i < t.split_features.size(); ++i) {
        if (t.split_features[i] == kLeafFeature) continue;
        // The product and sum wrap modulo 2^64 by design. The remainder by 11 picks one of the
        // thresholds 0 to 10 of the 12-bin feature, and since only the depth varies, all split
        // nodes of one depth expect the same bin.
        const uint64_t expected = (((depth[i] + 2 + 42 * 0x517CC1B727220A95ULL) * 0x9E3779B97F4A7C15ULL) >> 33) % 11;
        EXPECT_EQ(t.split_bins[i], expected) << i;
    }
    // A lone root would skip every check in the loop, so at least one split is required.
    EXPECT_GT(t.split_features.size(), 1u);
}

TEST(GrowOblivious, PermutationAuditStopsOnNoise) {
    const Fixture f = fixture(2000, 9);
    const std::vector<uint8_t> mask{1, 1, 1, 1};
    const GradHess noise = split_test::random_grad_hess(2000, 99);
    BinnedData gated = f.b;
    gated.signal_gate = 1.5;
    // Returns the node count of the tree, not a number of levels: a full tree of depth 4 has 1 + 2
    // + 4 + 8 + 16 = 31 nodes.
    const auto levels = [&](const BinnedData& b, const GradHess& gh, const std::vector<uint32_t>& rows) {
        return grow_oblivious(b, params_of(gh, rows, mask, {.mcw = 1e-3, .depth = 4})).split_features.size();
    };
    EXPECT_EQ(levels(f.b, noise, f.rows), 31u);  // without the gate noise grows every level
    EXPECT_LT(levels(gated, noise, f.rows), 31u);
    // Three nodes are a root and two leaves, the smallest tree with a split.
    EXPECT_GE(levels(gated, f.gh, f.rows), 3u);  // the signal passes the root level
    const std::vector<uint32_t> few(f.rows.begin(), f.rows.begin() + 15);
    EXPECT_EQ(levels(gated, noise, few), levels(f.b, noise, few));  // under 16 rows no audit
}

TEST(GrowOblivious, SameTreeOnOneAndEightThreadsAndSerially) {
    const uint64_t n = 20000;
    BinnedData b = split_test::random_binned(
        n, {{16}, {40}, {7, true}, {64, false, 0.15}, {12}, {30, true, 0.05}, {100}, {9}}, 21);
    // The penalties and audits are switched on together so that their code also has to give the
    // same result on any thread count.
    b.split_pessimism = 0.05;
    b.signal_gate = 0.2;
    b.cat_audit_strength = 0.1;
    b.split_contrast_penalty = 0.05;
    const GradHess gh = grow_test::signal_grad_hess(b, 22, 0.5);
    const auto rows = split_test::row_subset(n, 0.85, 23);
    const std::vector<uint8_t> mask(8, 1);
    for (const bool extra : {false, true}) {
        TreeBuildParams p = params_of(gh, rows, mask, {.lambda = 1.0, .mcw = 2.0, .depth = 6});
        p.settings.l1_reg = 0.1;
        p.settings.gain_penalty = 0.5;
        p.settings.leaf_var_shrink = 1.0;
        p.settings.extra_trees = extra;
        const auto grow = [&](unsigned threads) {
            return TrainingPool(threads).run([&] { return grow_oblivious(b, p); });
        };
        const DecisionTree one = grow(1);
        // A tree of depth 2 has at most 7 nodes, so more than 7 proves at least three levels were
        // grown and compared.
        EXPECT_GT(one.split_features.size(), 7u);
        expect_same_tree(grow(8), one, extra ? "extra trees" : "exact");
    }
}

TEST(ObliviousLevelSearch, SerialAndParallelFoldsAgree) {
    const Fixture f = fixture(3000, 12);
    std::vector<uint32_t> rows = f.rows;
    // The middle range is empty on purpose: its sums stay zero and it must not disturb the score.
    // The last range needs more than 1000 rows in the fixture.
    const std::vector<RowRange> ranges{{0, 1000}, {1000, 1000}, {1000, rows.size()}};
    std::vector<PartSums> sums;
    for (const RowRange& r : ranges) {
        PartSums s;
        for (std::size_t i = r.start; i < r.end; ++i) {
            s.grad += f.gh.grad[rows[i]];
            s.hess += f.gh.hess[rows[i]];
            s.sq_grad += f.gh.grad[rows[i]] * f.gh.grad[rows[i]];
            s.count += 1;
        }
        sums.push_back(s);
    }
    const LevelScanContext c{.binned = &f.b, .ranges = ranges, .rows = rows, .hessians = f.gh.hess,
                             .node_sums = sums, .lambda_reg = 1.0, .min_child_weight = 1.0};
    const std::vector<uint64_t> features{0, 1, 2, 3};
    const LevelSplit serial = best_level_split(c, features, f.gh.grad, false);
    const LevelSplit parallel = best_level_split(c, features, f.gh.grad, true);
    EXPECT_GT(serial.score, 0.0);
    // The scores are compared for equality without a tolerance, so the parallel fold may not
    // change even the rounding of the sums.
    EXPECT_EQ(serial.score, parallel.score);
    EXPECT_EQ(serial.feature, parallel.feature);
    EXPECT_EQ(serial.split_bin, parallel.split_bin);
    // A feature of one bin cannot split: the level keeps the neutral split.
    BinnedData single = f.b;
    single.bin_edges[3] = {0.0};
    LevelScanContext on_single = c;
    on_single.binned = &single;
    // Feature 3 is the only candidate, so the feature 0 checked below is a default and not a
    // choice; the score of 0 is what tells callers that no split was found.
    const LevelSplit neutral = best_level_split(on_single, std::vector<uint64_t>{3}, f.gh.grad, false);
    EXPECT_EQ(neutral.score, 0.0);
    EXPECT_EQ(neutral.feature, 0u);
}

}  // namespace
}  // namespace ornavex
