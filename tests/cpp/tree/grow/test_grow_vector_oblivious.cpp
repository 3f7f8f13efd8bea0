// The oblivious vector-leaf grower and its level search: the level search against every
// candidate scored by brute force, the complete level-by-level structure, stopping rules, the
// categorical-pair challenger and determinism across thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "grow_fixtures.h"
#include "helpers/pools.h"
#include "split_fixtures.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/vector_oblivious_grower.h"
#include "tree/grow/vector_oblivious_level_search.h"
#include "tree/node_ops.h"
#include "tree/predict/routing.h"
#include "vector_grow_fixtures.h"
#include "vector_split_fixtures.h"

namespace ornavex {
namespace {

using vector_test::ClassArrays;
using vector_test::SideSums;
using vector_test::expect_leaves_match_routing;
using vector_test::GrowFixture;

// Tests pick features by position: 1 is the one categorical feature, 2 has just two bins and no
// missing rows, and 3 is the widest with nine bins.
const std::vector<split_test::FeatureShape> kShapes = {
    {.bins = 6, .missing_share = 0.15},
    {.bins = 5, .categorical = true, .missing_share = 0.15},
    {.bins = 2},
    {.bins = 9, .missing_share = 0.05},
};

// A level of a tree written out: its nodes' row lists (one of them empty) and the context the
// grower would build for them.
struct LevelFixture {
    BinnedData binned;
    ClassArrays a;
    std::vector<uint32_t> rows;
    // Half-open ranges into `rows`, one per node, in the same order as node_rows.
    std::vector<RowRange> ranges;
    std::vector<std::vector<uint32_t>> node_rows;
    std::vector<uint64_t> features;
    // The node_ arrays hold one block per node in node order, the empty node included. `parent`
    // has one score per node, while the level_ arrays and the direction describe the whole level.
    std::vector<double> node_grad, node_hess, node_prob, node_outer, parent, level_grad, level_hess, direction;
    vector_test::ReferenceTerms terms;

    // Parent scores and direction are computed here from lambda, so changing terms.lambda
    // afterwards would leave them stale. The tests change only the gain penalty, the pessimism,
    // the features and the binned data.
    LevelFixture(uint64_t k, bool coupled, uint64_t seed) {
        binned = split_test::random_binned(40, kShapes, seed);
        a = vector_test::random_class_arrays(40, k, seed + 1, &binned, 1.0);
        node_rows = {{}, {}, {}, {}};
        // Remainders 0, 1 and 2 go to nodes 0, 1 and 3, which get 14, 13 and 13 rows. Node 2 stays
        // empty, and the ranges become [0, 14), [14, 27), [27, 27) and [27, 40).
        for (uint32_t r = 0; r < 40; ++r) node_rows[r % 3 == 0 ? 0 : (r % 3 == 1 ? 1 : 3)].push_back(r);
        for (const auto& nr : node_rows) {
            // The range must be taken before the insert, while rows.size() is still the node's
            // start.
            ranges.push_back({rows.size(), rows.size() + nr.size()});
            rows.insert(rows.end(), nr.begin(), nr.end());
        }
        features = {0, 1, 2, 3};
        terms.lambda = 0.7;
        terms.gamma = 0.05;
        terms.min_child_weight = 0.3;
        terms.coupled = coupled;
        level_grad.assign(k, 0.0);
        level_hess.assign(k, 0.0);
        for (const auto& nr : node_rows) {
            // A predicate that accepts all rows turns the side sums into the node's totals.
            const SideSums s = vector_test::side_sums(a, nr, [](uint32_t) { return true; });
            node_grad.insert(node_grad.end(), s.g.begin(), s.g.end());
            node_hess.insert(node_hess.end(), s.h.begin(), s.h.end());
            node_prob.insert(node_prob.end(), s.p.begin(), s.p.end());
            node_outer.insert(node_outer.end(), s.pp.begin(), s.pp.end());
            parent.push_back(vector_test::raw_side_score(s, terms));
            for (uint64_t c = 0; c < k; ++c) level_grad[c] += s.g[c], level_hess[c] += s.h[c];
        }
        // This has to follow the loop, since it needs the class sums over all nodes.
        direction = diagonal_newton_direction(level_grad, level_hess, terms.lambda);
    }

    // The context points to the fixture's binned data, so the fixture must outlive it. Tests build
    // a new context after changing the fixture, so that the changed terms and features are picked
    // up.
    VectorLevelContext context() const {
        return VectorLevelContext{.active_features = features,
                                  .binned = &binned,
                                  .n_classes = a.k,
                                  .coupled = terms.coupled,
                                  .node_ranges = ranges,
                                  .rows = rows,
                                  .n_rows = a.n_rows,
                                  .hessians = a.hess,
                                  .level_grad = level_grad,
                                  .level_hess = level_hess,
                                  .direction = direction,
                                  .lambda_reg = terms.lambda,
                                  .node_grad = node_grad,
                                  .node_hess = node_hess,
                                  .min_child_hess = terms.min_child_weight,
                                  .node_prob = node_prob,
                                  .node_prob_outer = node_outer,
                                  .parent_score = parent,
                                  .gamma = terms.gamma,
                                  .gain_penalty = terms.gain_penalty,
                                  .seed = 9,
                                  .level = 2};
    }

    // The level's score of the division `left`, node gains summed, light nodes skipped.
    double brute_force(const std::function<bool(uint32_t)>& left, double pessimism) const {
        // The pessimism goes into a copy because its strength depends on the feature being scored,
        // while the fixture's own terms stay as they are.
        vector_test::ReferenceTerms t = terms;
        t.pessimism = pessimism;
        double total = 0.0;
        for (const auto& nr : node_rows) {
            const auto all = [](uint32_t) { return true; };
            const double g = vector_test::reference_gain(vector_test::side_sums(a, nr, all), vector_test::side_sums(a, nr, left),
                                                         vector_test::side_sums(a, nr, [&](uint32_t r) { return !left(r); }), t);
            // Minus infinity marks a node the division cannot be used in. It adds nothing instead
            // of spoiling the sum: gains of 0.4, minus infinity and 0.1 make 0.5, and a level
            // where no node counts scores 0.
            if (g != -INFINITY) total += g;
        }
        return total;
    }

    // Codes are stored feature by feature: feature 1 of row 3 is at 1 * 40 + 3 = 43.
    uint16_t code(uint64_t f, uint32_t r) const { return binned.bin_indices[f * binned.n_rows + r]; }
};

TEST(VectorObliviousLevelSearch, NumericSplitsMatchBruteForce) {
    for (const auto& [k, coupled, penalty, pessimism] : std::vector<std::tuple<uint64_t, bool, double, double>>{
             {1, false, 0.0, 0.0}, {3, false, 0.0, 0.0}, {3, true, 0.0, 0.0}, {4, false, 0.4, 0.3}, {4, true, 0.4, 0.3}}) {
        LevelFixture fx(k, coupled, 3 + k);
        // The categorical feature is left out, so that trying each threshold covers all the
        // candidates.
        fx.features = {0, 2, 3};
        fx.terms.gain_penalty = penalty;
        fx.binned.split_pessimism = pessimism;
        const std::string what = "K " + std::to_string(k) + (coupled ? " coupled" : "") + " penalty " +
                                 std::to_string(penalty) + " pessimism " + std::to_string(pessimism);
        const VectorLevelSplit best = find_best_vector_level_split(fx.context(), fx.a.grad, fx.a.probs);
        double expected = -INFINITY;
        std::tuple<uint64_t, uint64_t, bool> where{};
        for (const uint64_t f : fx.features) {
            const uint64_t n_bins = kShapes[f].bins;
            // The strength grows with the log of the candidate count, taken over all four features
            // and not just the three searched. Feature 0 with 6 bins and pessimism 0.3 gives 0.3 *
            // ln(5 * 4), about 0.90.
            const double strength = pessimism * std::log(static_cast<double>((n_bins - 1) * kShapes.size()));
            // The last bin is no threshold, as it would send all the non-missing rows left: 6 bins
            // give thresholds 0 to 4.
            for (uint64_t t = 0; t + 1 < n_bins; ++t) {
                for (const bool ml : {true, false}) {
                    const double score = fx.brute_force(
                        [&](uint32_t r) { return fx.code(f, r) == kMissingBin ? ml : fx.code(f, r) <= t; }, strength);
                    // A later candidate must win by more than 1e-12, so ties keep the lower
                    // feature, then the lower bin, then missing rows to the left. The loop order
                    // is therefore part of the expected tie rule.
                    if (score > expected + 1e-12) expected = score, where = {f, t, ml};
                }
            }
        }
        EXPECT_NEAR(best.gain, expected, 1e-10) << what;
        // Comparing the position as well as the gain catches a search that finds the right score
        // but reports another split or breaks ties differently.
        EXPECT_EQ(std::tuple(best.feature, best.bin, best.missing_goes_left), where) << what;
        EXPECT_FALSE(best.is_categorical) << what;
    }
}

TEST(VectorObliviousLevelSearch, CategoricalSplitsScoreTheirSetAndBeatEveryNaturalPrefix) {
    for (const auto& [k, coupled] : std::vector<std::pair<uint64_t, bool>>{{2, false}, {3, false}, {4, true}}) {
        LevelFixture fx(k, coupled, 20 + k);
        fx.features = {1};
        const std::string what = "K " + std::to_string(k) + (coupled ? " coupled" : "");
        const VectorLevelSplit best = find_best_vector_level_split(fx.context(), fx.a.grad, fx.a.probs);
        ASSERT_TRUE(best.is_categorical) << what;
        // Five categories fit in one 64-bit word of the mask, and goes_left reads just word 0.
        ASSERT_EQ(best.left_categories.size(), 1u) << what;
        // The mask and the missing direction are copied into the returned lambda, because the
        // parameters are gone by the time it is called.
        const auto goes_left = [&](const std::vector<uint64_t>& mask, bool ml) {
            return [&, mask, ml](uint32_t r) {
                const uint16_t c = fx.code(1, r);
                return c == kMissingBin ? ml : ((mask[0] >> c) & 1) == 1;
            };
        };
        // The reported set is scored again from the rows, so the gain has to belong to the
        // categories and the missing direction that were returned.
        EXPECT_NEAR(best.gain, fx.brute_force(goes_left(best.left_categories, best.missing_goes_left), 0.0), 1e-10)
            << what;
        double best_bipartition = -INFINITY;
        // m runs from 1 to 30, which are the sets of five categories that are neither empty nor
        // full.
        for (uint64_t m = 1; m + 1 < (uint64_t{1} << 5); ++m) {
            for (const bool ml : {true, false}) {
                const double score = fx.brute_force(goes_left({m}, ml), 0.0);
                best_bipartition = std::max(best_bipartition, score);
                // Adding 1 to an unbroken run of low bits clears it: 7 & 8 is 0, so {0, 1, 2} is a
                // prefix, while 5 & 6 is 4, so {0, 2} is not. The prefixes tried are 1, 3, 7 and
                // 15.
                const bool natural_prefix = (m & (m + 1)) == 0;  // bins 0 .. p of the five populated ones
                if (natural_prefix) {
                    EXPECT_GE(best.gain, score - 1e-10) << what << " prefix " << m;
                }
            }
        }
        // The gain is held between two bounds and not required to equal the upper one: the search
        // must match the natural prefixes but need not find the best of all sets.
        EXPECT_LE(best.gain, best_bipartition + 1e-10) << what;
    }
}

TEST(VectorObliviousLevelSearch, EdgeCases) {
    // Extra trees: one hashed threshold, always bin 0 for a two-bin feature.
    LevelFixture fx(3, false, 31);
    fx.features = {2};
    VectorLevelContext c = fx.context();
    c.extra_trees = true;
    const VectorLevelSplit two_bins = find_best_vector_level_split(c, fx.a.grad, fx.a.probs);
    // Two bins leave one threshold, so whatever the hash gives, its remainder modulo 1 is 0.
    EXPECT_EQ(two_bins.bin, 0u);
    EXPECT_TRUE(std::isfinite(two_bins.gain));
    EXPECT_TRUE(two_bins.missing_goes_left) << "no missing rows: both directions tie, left wins";
    // On a wider feature the level's hashed threshold, the one the single-output search draws.
    fx.features = {3};
    // The context is built again because the feature list has changed.
    VectorLevelContext wide_context = fx.context();
    wide_context.extra_trees = true;
    wide_context.level = 2;
    wide_context.seed = 42;
    const uint64_t n_bins = slot_bin_count(fx.binned, 3);
    // The terms are level 2, feature 3 and seed 42, in unsigned arithmetic that wraps at 2^64. The
    // shift keeps the upper 31 bits, and for nine bins the remainder modulo 8 is a valid threshold
    // from 0 to 7.
    const uint64_t hashed = (((2 + 3 + 42 * 0x517CC1B727220A95ULL) * 0x9E3779B97F4A7C15ULL) >> 33) % (n_bins - 1);
    const VectorLevelSplit wide = find_best_vector_level_split(wide_context, fx.a.grad, fx.a.probs);
    EXPECT_TRUE(std::isfinite(wide.gain));
    EXPECT_EQ(wide.bin, hashed);
    // Equal features: the earlier wins.
    fx.binned = split_test::random_binned(40, {kShapes[0], kShapes[0]}, 5);
    // Equal shapes still get different random codes, so feature 0's codes are copied over feature
    // 1's. Each split of one then ties with the same split of the other.
    for (uint32_t r = 0; r < 40; ++r) fx.binned.bin_indices[40 + r] = fx.binned.bin_indices[r];
    fx.features = {0, 1};
    EXPECT_EQ(find_best_vector_level_split(fx.context(), fx.a.grad, fx.a.probs).feature, 0u);
    // No feature with two bins: no candidate.
    fx.binned = split_test::random_binned(40, {{.bins = 1}}, 5);
    // The replaced data holds a single feature, so the list must not name any other.
    fx.features = {0};
    const VectorLevelSplit none = find_best_vector_level_split(fx.context(), fx.a.grad, fx.a.probs);
    // Minus infinity tells the caller that there was no candidate at all, which differs from a
    // level whose nodes all add nothing and which scores 0.
    EXPECT_EQ(none.gain, -INFINITY);
    EXPECT_TRUE(none.missing_goes_left);
}

// The shared grower fixture set for oblivious trees of three levels.
GrowFixture oblivious_fixture(uint64_t n_rows, const std::vector<split_test::FeatureShape>& shapes, uint64_t k,
                              uint64_t seed, double signal = 1.5) {
    GrowFixture fx(n_rows, shapes, k, seed, signal);
    // These are defaults for the tests below, which override the depth and the child weight on the
    // returned fixture where they need to.
    fx.p.settings.policy = GrowthPolicy::Oblivious;
    fx.p.settings.max_depth = 3;
    fx.p.settings.min_child_weight = 0.1;
    return fx;
}

// The tree is complete and numbered level by level, every level shares one split, and every
// leaf's count, hessian total and class-0 value agree with the rows routed to it.
// An oblivious tree of at most `levels` levels: every split node sends rows both ways and is
// split by one of the levels' splits (whose categories a node's rows did not hold may go either
// way); a node that a level's split cannot separate stays a leaf.
void expect_oblivious_tree(const DecisionTree& t, const GrowFixture& fx, uint64_t levels, const std::string& what) {
    const std::vector<uint64_t> depth = grow_test::node_depths(t);
    // A failed ASSERT leaves just this helper, not the calling test. It also requires the helper
    // to return void.
    ASSERT_LE(*std::max_element(depth.begin(), depth.end()), levels) << what;
    // Distinct splits are collected over the whole tree, not per depth. Two levels with the same
    // feature, bin and kind merge into one entry, which is why the size is bounded by the level
    // count and not compared for equality.
    std::set<std::tuple<uint32_t, uint16_t, bool>> splits;
    for (std::size_t i = 0; i < t.split_features.size(); ++i) {
        if (t.split_features[i] == kLeafFeature) continue;
        splits.emplace(t.split_features[i], t.split_bins[i], bool(t.is_cat_split[i]));
        // A split that moves all of a node's rows to one side must not be stored, so neither child
        // may be empty.
        EXPECT_GT(t.node_count[t.left_children[i]], 0u) << what << " node " << i;
        EXPECT_GT(t.node_count[t.right_children[i]], 0u) << what << " node " << i;
        EXPECT_EQ(t.node_count[i], t.node_count[t.left_children[i]] + t.node_count[t.right_children[i]]) << what;
    }
    EXPECT_LE(splits.size(), levels) << what;
    expect_leaves_match_routing(t, fx, what);
}

TEST(VectorObliviousGrower, GrowsCompleteLevels) {
    for (uint64_t k : {1, 3, 5}) {
        for (bool coupled : {false, true}) {
            GrowFixture fx = oblivious_fixture(500, kShapes, k, 10 + k);
            fx.p.coupled = coupled;
            fx.p.settings.gain_penalty = coupled ? 0.1 : 0.0;
            fx.rows = split_test::row_subset(500, 0.7, 3);
            const std::string what = "K " + std::to_string(k) + (coupled ? " coupled" : "");
            // The 3 is the depth set by oblivious_fixture.
            expect_oblivious_tree(fx.grow(), fx, 3, what);
        }
    }
    // Few rows and many levels: nodes run down to rows that a level does not separate and stay
    // leaves, so the tree holds at most 2 n - 1 nodes for n rows, not 2^(levels + 1) - 1.
    GrowFixture small = oblivious_fixture(24, kShapes, 3, 7, 3.0);
    small.p.settings.max_depth = 60;
    small.p.settings.min_child_weight = 1e-3;
    small.p.settings.lambda_reg = 0.01;  // a heavier one makes splits of small nodes lose
    const DecisionTree t = small.grow();
    const std::vector<uint64_t> depth = grow_test::node_depths(t);
    // The depth actually reached is used instead of the limit of 60, which makes the bound on
    // distinct splits much tighter.
    const uint64_t levels = *std::max_element(depth.begin(), depth.end());
    ASSERT_GE(levels, 3u);
    expect_oblivious_tree(t, small, levels, "24 rows");
    // With no empty leaf, 24 rows give at most 24 leaves. That takes 23 splits, and 24 + 23 = 47
    // nodes.
    EXPECT_LE(t.split_features.size(), 2 * 24 - 1);
}

TEST(VectorObliviousGrower, StopsWhereTheLevelDoesNotPay) {
    struct Case {
        std::string what;
        uint64_t depth;
        double gamma;
        uint64_t n_rows;
        double gate;
        std::size_t nodes;
    };
    // With depth 2, five nodes mean that the root and one of its children were split, 1 + 2 + 2,
    // while the other child stayed a leaf; a full tree would have 7. The 15 and 16 row cases share
    // the same huge gate and fall on either side of its row minimum.
    for (const Case& c : std::vector<Case>{{"depth 0: bare root", 0, 0.0, 200, 0.0, 1},
                                           {"gamma above every gain", 3, 1e9, 200, 0.0, 1},
                                           {"audit at 16 rows", 3, 0.0, 16, 1e9, 1},
                                           {"no audit under 16 rows", 1, 0.0, 15, 1e9, 3},
                                           {"weak gate", 2, 0.0, 200, 1e-6, 5}}) {
        GrowFixture fx = oblivious_fixture(c.n_rows, kShapes, 3, 41, 4.0);
        fx.p.settings.max_depth = c.depth;
        fx.p.settings.gamma = c.gamma;
        fx.p.settings.min_child_weight = 0.01;
        fx.binned.signal_gate = c.gate;
        const DecisionTree t = fx.grow();
        EXPECT_EQ(t.split_features.size(), c.nodes) << c.what;
        // For trees that do split, the node count is the whole check.
        if (c.nodes != 1) continue;
        // At depth 0 the root is returned with zero value, count and hessian sum although there
        // are 200 rows. The routing check compares against the rows, so it is used just for trees
        // that stopped at their first level.
        if (c.depth == 0) {
            EXPECT_EQ(t.values[0], 0.0) << c.what;
            EXPECT_EQ(t.node_count[0], 0u) << c.what;
            EXPECT_EQ(t.node_h_sum[0], 0.0) << c.what;
        } else {
            expect_oblivious_tree(t, fx, 0, c.what);
        }
    }
}

TEST(VectorObliviousGrower, DepthBoundIsTheSingleOutputOne) {
    // Full levels fit up to level 22; the bound counts nodes, whatever their depth.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Splitting all nodes of a level adds two nodes for each. A full tree down to level 22 has
    // 2^23 - 1 nodes, and its 2^22 last ones add 2^23, which gives 2^24 - 1 and fits; one level
    // further would give 2^25 - 1. A tree of 2^24 - 2 nodes may still split one node. In size_t,
    // kMax + 2 wraps round to 1, so a plain sum would wrongly look small.
    for (const auto& [tree_nodes, level_nodes, fits] : std::vector<std::tuple<std::size_t, std::size_t, bool>>{
             {1, 1, true},
             {(std::size_t{1} << 23) - 1, std::size_t{1} << 22, true},
             {(std::size_t{1} << 24) - 1, std::size_t{1} << 23, false},
             {(std::size_t{1} << 24) - 2, 1, true},
             {kMax, 1, false},
             {1, kMax, false}}) {
        EXPECT_EQ(oblivious_level_fits(tree_nodes, level_nodes), fits) << tree_nodes << " " << level_nodes;
    }
    GrowFixture fx = oblivious_fixture(64, kShapes, 3, 8, 3.0);
    // A limit this large must not be used to size anything as a power of two; growth has to end
    // because the 64 rows run out of useful splits.
    fx.p.settings.max_depth = std::numeric_limits<uint64_t>::max();
    fx.p.settings.min_child_weight = 1e-3;
    const DecisionTree t = fx.grow();
    // Seven nodes take at least three splits, so the tree went past its first level.
    EXPECT_GE(t.split_features.size(), 7u);
}

// Classes follow the parity of two categorical features: no single feature separates them,
// the pair of their cells does.
TEST(VectorObliviousGrower, CategoricalPairChallengesTheLevel) {
    const uint64_t n = 600;
    GrowFixture fx =
        oblivious_fixture(n, {{.bins = 3, .categorical = true}, {.bins = 4, .categorical = true}, {.bins = 8}}, 3, 61, 0.0);
    // The fixture's gradients and hessians are overwritten, so the parity is all there is to
    // learn.
    for (uint32_t r = 0; r < n; ++r) {
        const bool odd = (fx.binned.bin_indices[r] + fx.binned.bin_indices[n + r]) % 2 == 1;
        for (uint64_t k = 0; k < 3; ++k) {
            // An odd row has -0.6 for class 0 and 0.3 for the other two; an even row has 0.3 for
            // class 0 and -0.6 for the others. With constant hessians, the two parities pull in
            // opposite directions in all three classes.
            fx.a.grad[k * n + r] = (k == 0) == odd ? -0.6 : 0.3;
            fx.a.hess[k * n + r] = 0.2;
        }
    }
    // A single level leaves no second split to make up for a poor first one, so the pair has to
    // win at the root.
    fx.p.settings.max_depth = 1;
    fx.p.settings.jit = JitCatPairConfig{.top_k = 4, .k_buckets = 4, .min_node_rows = 10, .max_node_depth = 2,
                                         .gain_margin = 1.05, .enabled = true};
    const DecisionTree with_pair = fx.grow();
    ASSERT_EQ(with_pair.split_features.size(), 3u);
    // A second feature other than kNoFeature marks the root as a pair split.
    EXPECT_NE(with_pair.cat_pair_feat2[0], kNoFeature);
    expect_oblivious_tree(with_pair, fx, 1, "pair");
    // One leaf per parity is enough to prove the separation: expect_oblivious_tree has already
    // shown that both children hold rows, so the two parities cannot share a leaf.
    std::map<bool, std::set<uint32_t>> leaves_by_parity;
    for (uint32_t r = 0; r < n; ++r) {
        const bool odd = (fx.binned.bin_indices[r] + fx.binned.bin_indices[n + r]) % 2 == 1;
        leaves_by_parity[odd].insert(leaf_index_binned(with_pair, fx.binned, r));
    }
    EXPECT_EQ(leaves_by_parity[false].size(), 1u) << "the pair separates the parities";
    EXPECT_EQ(leaves_by_parity[true].size(), 1u) << "the pair separates the parities";
    // The data stays the same and just the challenger is turned off, so the pair seen above must
    // have come from it.
    fx.p.settings.jit.enabled = false;
    const DecisionTree without = fx.grow();
    EXPECT_EQ(without.cat_pair_feat2[0], kNoFeature);
}

TEST(VectorObliviousGrower, SameSeedSameTreeOnAnyThreadCount) {
    for (const auto& [what, coupled, extra] : std::vector<std::tuple<std::string, bool, bool>>{
             {"plain", false, false}, {"coupled", true, false}, {"extra trees", false, true}}) {
        std::vector<split_test::FeatureShape> shapes(6, {.bins = 32, .missing_share = 0.05});
        // Feature 1 becomes categorical so that numeric and categorical searches both run under
        // several threads.
        shapes[1] = {.bins = 9, .categorical = true, .missing_share = 0.05};
        GrowFixture fx = oblivious_fixture(20000, shapes, 3, 77);
        fx.binned.split_pessimism = 0.1;
        fx.binned.signal_gate = 0.5;
        fx.p.settings.max_depth = 5;
        fx.p.settings.extra_trees = extra;
        fx.p.coupled = coupled;
        // Each call builds a pool of its own size and grows inside it from the same fixture, so
        // the trees may differ by thread count alone.
        const auto grow = [&](unsigned threads) { return TrainingPool(threads).run([&] { return fx.grow(); }); };
        const DecisionTree one = grow(1);
        // Two full levels make at most 7 nodes, so a larger tree has gone through at least three
        // level searches.
        EXPECT_GT(one.split_features.size(), 7u) << what;
        grow_test::expect_same_tree(grow(8), one, what);
        // Three threads divide the work differently from eight, so sums that depended on the
        // division would show up as a different tree.
        grow_test::expect_same_tree(grow(3), one, what);
    }
}

}  // namespace
}  // namespace ornavex
