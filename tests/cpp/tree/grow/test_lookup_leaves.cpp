// Lookup leaves in every grower: the leaves that may not split take the table of their best
// lookup column, and the lookup challenger ends a node whose split it beats.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "grow_fixtures.h"
#include "split_fixtures.h"
#include "tree/algorithms/cat_lookup_search.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/honest_grower.h"
#include "tree/grow/leafwise_grower.h"
#include "tree/predict/routing.h"

namespace ornavex {
namespace {

using split_test::GradHess;

// Numeric feature 0, categorical features 1 (6 levels) and 2 (3 levels) with lookup codes.
// Integral statistics keep every sum exact in any row order. The gradient moves with feature 0
// and with each level of feature 1 (by `level_weight`).
struct Fixture {
    BinnedData b;
    GradHess gh;
    std::vector<uint32_t> rows;
    std::vector<uint32_t> estimation;
};

Fixture fixture(int level_weight, int numeric_weight) {
    Fixture f;
    f.b = split_test::random_binned(600, {{8}, {7, true}, {4, true, 0.1}}, 31);
    split_test::add_lookup_codes(f.b);
    f.gh = split_test::random_grad_hess(600, 32, true);
    for (uint32_t r = 0; r < 600; ++r) {
        const int level = f.b.bin_indices[600 + r];
        const int high = f.b.bin_indices[r] >= 4 ? 1 : 0;
        f.gh.grad[r] += level_weight * ((level * 5) % 7 - 3) + numeric_weight * (2 * high - 1);
        (r % 3 == 0 ? f.estimation : f.rows).push_back(r);
    }
    return f;
}

struct Grower {
    const char* name;
    std::function<DecisionTree(const BinnedData&, TreeBuildParams&, std::span<const uint32_t>)> grow;
};

const std::vector<Grower>& growers() {
    static const std::vector<Grower> all = {
        {"depthwise", [](const BinnedData& b, TreeBuildParams& p, auto) { return grow_depthwise(b, p); }},
        {"extra trees",
         [](const BinnedData& b, TreeBuildParams& p, auto) {
             p.settings.extra_trees = true;
             return grow_depthwise(b, p);
         }},
        {"honest",
         [](const BinnedData& b, TreeBuildParams& p, std::span<const uint32_t> estimation) {
             p.estimation_rows = estimation;
             return grow_depthwise_honest(b, HonestTreeParams{p, 1});
         }},
        {"leafwise",
         [](const BinnedData& b, TreeBuildParams& p, auto) {
             p.settings.policy = GrowthPolicy::Leafwise;
             p.settings.max_leaves = 5;
             return grow_leafwise(b, p, nullptr);
         }},
    };
    return all;
}

TreeBuildParams params_of(const Fixture& f, const std::vector<uint8_t>& mask, uint64_t depth, double smooth) {
    TreeBuildParams p;
    p.gradients = f.gh.grad;
    p.hessians = f.gh.hess;
    p.rows = f.rows;
    p.feature_mask = mask;
    p.seed = 9;
    p.settings.lambda_reg = 1.0;
    p.settings.min_child_weight = 2.0;
    p.settings.max_depth = depth;
    p.settings.cat_lookup_smooth = smooth;
    return p;
}

// Every lookup table of the tree is the one the search builds from its leaf's (structure) rows;
// returns the number of lookup leaves.
std::size_t check_tables(const DecisionTree& t, const Fixture& f, const TreeBuildParams& p, const std::string& what) {
    std::map<uint32_t, std::vector<uint32_t>> leaf_rows;
    for (uint32_t r : f.rows) leaf_rows[leaf_index_binned(t, f.b, r)].push_back(r);
    std::size_t lookups = 0;
    for (uint32_t node = 0; node < t.split_features.size(); ++node) {
        if (!t.cat_lookups[node]) continue;
        ++lookups;
        EXPECT_EQ(t.split_features[node], kLeafFeature) << what << " node " << node;
        const std::vector<uint32_t>& rows = leaf_rows[node];
        double g = 0.0, h = 0.0;
        for (uint32_t r : rows) {
            g += f.gh.grad[r];
            h += f.gh.hess[r];
        }
        const auto found = find_best_cat_lookup_feature(f.b, f.gh.grad, f.gh.hess, g, h, 1.0, 0.0, 2.0, rows);
        if (!found) {
            ADD_FAILURE() << what << ": node " << node << " has a table its rows do not give";
            continue;
        }
        const CatLookup expected =
            build_cat_lookup(*found, t.values[node], p.settings.cat_lookup_smooth, 1.0, 2.0);
        EXPECT_EQ(t.cat_lookups[node]->feature, expected.feature) << what << " node " << node;
        EXPECT_EQ(t.cat_lookups[node]->bin_values, expected.bin_values) << what << " node " << node;
        EXPECT_EQ(t.cat_lookups[node]->default_value, t.values[node]) << what << " node " << node;
    }
    return lookups;
}

TEST(LookupLeaves, LeavesTakeTheTableOfTheirRowsInEveryGrower) {
    // A strong numeric split and a weaker per-level signal: the leaves at the depth limit carry
    // the levels' tables.
    const Fixture f = fixture(1, 6);
    const std::vector<uint8_t> mask{1, 1, 1};
    for (const Grower& g : growers()) {
        TreeBuildParams p = params_of(f, mask, 2, 3.0);
        const DecisionTree t = g.grow(f.b, p, f.estimation);
        EXPECT_GT(t.split_features.size(), 1u) << g.name;
        EXPECT_GT(check_tables(t, f, p, g.name), 1u) << g.name;

        TreeBuildParams off = params_of(f, mask, 2, 0.0);
        const DecisionTree plain = g.grow(f.b, off, f.estimation);
        for (const auto& lookup : plain.cat_lookups) EXPECT_FALSE(lookup.has_value()) << g.name;
    }
}

TEST(LookupLeaves, ChallengerEndsTheNodeWhenItBeatsTheSplit) {
    // Six levels with distinct means: one table explains them better than any two-way split of
    // the same feature, so the root becomes a lookup leaf; without smoothing it splits.
    const Fixture f = fixture(3, 0);
    const std::vector<uint8_t> level_only{0, 1, 0};
    for (const Grower& g : growers()) {
        TreeBuildParams p = params_of(f, level_only, 3, 2.0);
        const DecisionTree t = g.grow(f.b, p, f.estimation);
        ASSERT_EQ(t.split_features.size(), 1u) << g.name;
        ASSERT_TRUE(t.cat_lookups[0].has_value()) << g.name;
        EXPECT_EQ(t.cat_lookups[0]->feature, 1u) << g.name;
        check_tables(t, f, p, g.name);

        TreeBuildParams off = params_of(f, level_only, 3, 0.0);
        EXPECT_GT(g.grow(f.b, off, f.estimation).split_features.size(), 1u) << g.name;
    }
    // A tree that may not split at all (depth limit 0) is one lookup leaf too.
    const std::vector<uint8_t> all{1, 1, 1};
    TreeBuildParams stump = params_of(f, all, 0, 2.0);
    const DecisionTree t = grow_depthwise(f.b, stump);
    ASSERT_EQ(t.split_features.size(), 1u);
    EXPECT_EQ(check_tables(t, f, stump, "depth 0"), 1u);
}

// A cut of a many-level column pools its cells into two sides whose hessian dwarfs lambda_reg:
// what it draws from the cells' noise does not shrink as lambda_reg grows, though each cell's
// Newton value does. Counted with lambda_reg per cell, the cuts of cells of a row or two (a deep
// node's share of a many-level column) were charged a fraction of their noise and won anyway.
// A cut orders every cell that holds a row, so neither lambda_reg nor min_child_weight, which
// decide what a table's cells keep, lessens the noise it draws.
TEST(LookupLeaves, ACutOfManySmallCellsIsChargedTheirNoiseWhateverLambdaOrMinChildWeight) {
    BinnedData b = split_test::random_binned(400, {{201, true}}, 5);
    split_test::add_lookup_codes(b);
    const GradHess gh = split_test::random_grad_hess(400, 6);
    const std::vector<uint32_t> rows = split_test::all_rows(400);
    GradHessSum sums;
    for (const uint32_t r : rows) {
        sums.grad += gh.grad[r];
        sums.hess += gh.hess[r];
    }
    SplitCandidate cut;
    cut.feature = 0;
    cut.gain = 1.0;
    cut.is_cat_split = true;
    std::vector<double> noise;
    for (const auto& [lambda, min_child_weight] :
         {std::pair{0.0, 0.0}, {1.0, 0.0}, {100.0, 0.0}, {0.0, 3.0}, {0.0, 50.0}}) {
        TreeBuildParams p;
        p.gradients = gh.grad;
        p.hessians = gh.hess;
        p.settings.lambda_reg = lambda;
        p.settings.min_child_weight = min_child_weight;
        LookupColumnCells cells;
        noise.push_back(lookup_cut_noise(b, p, 5.0, sums, rows, cut, cells));
    }
    EXPECT_GT(noise[0], 0.0);
    for (const double n : noise) EXPECT_EQ(n, noise[0]);
}

}  // namespace
}  // namespace ornavex
