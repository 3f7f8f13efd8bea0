/*
 * Checks that walking a tree on raw feature values, compared with bin edges, ends at the same
 * leaves as walking it on bin codes. One seeded generator supplies rows and trees, and the rows
 * are binned with the same edges the raw plan reads, so both walks must make the same decisions. A
 * plan has to be built before a walk; one without nodes means the tree was refused, which the
 * later tests provoke with unfit edges, a mask split and feature flags.
 */
#include "tree/predict/block_walk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers/rng.h"
#include "tree/binning/new_row_binning.h"
#include "tree/node_ops.h"
#include "tree_fixtures.h"

namespace ornavex {
namespace {

using namespace tree_test;

// Edges with a signed zero, a repeated edge, a single edge and infinite ones.
const std::vector<std::vector<double>> kEdges = {
    {1, 2, 3, 4},
    {-0.0, 0.5},
    {1, 1, 2},
    {7},
    {-inf, 0, inf},
};

// Every edge, its neighbours, both zeros, both infinities, NaN and values far out.
std::vector<double> probe_values() {
    std::vector<double> values = {nan, -inf, inf, 0.0, -0.0, 1e300, -1e300};
    for (const auto& edges : kEdges) {
        for (const double e : edges) {
            values.push_back(e);
            // One representable step to either side shows whether a comparison takes an edge
            // itself to the right side. For the edge 7 the probes are 7 and the doubles just below
            // and above it; stepping outward from an infinite edge gives the same infinity again.
            values.push_back(std::nextafter(e, -inf));
            values.push_back(std::nextafter(e, inf));
        }
    }
    return values;
}

// Depth-5 trees over every feature, splitting on every bin up to two beyond the last.
std::vector<DecisionTree> random_trees(Rng& rng, std::size_t n_trees) {
    std::vector<DecisionTree> trees;
    for (std::size_t t = 0; t < n_trees; ++t) {
        // Every node of a level is split, so each tree gets 1 + 2 + 4 + 8 + 16 = 31 splits over 32
        // leaves.
        NodeArrays a;
        push_leaf_node(a);
        std::vector<uint32_t> level = {0};
        for (int d = 0; d < 5; ++d) {
            std::vector<uint32_t> next;
            for (const uint32_t node : level) {
                const uint32_t f = rng.gen_range_u32(0, static_cast<uint32_t>(kEdges.size()));
                // The upper bound is excluded: four edges give bins 0 to 5, of which 4 and 5 have
                // no edge to compare with.
                const auto bin = static_cast<uint16_t>(rng.gen_range_u32(0, static_cast<uint32_t>(kEdges[f].size()) + 2));
                const ChildPair c = split_numeric(a, node, f, bin, rng.next_f64() < 0.5);
                next.push_back(c.left);
                next.push_back(c.right);
            }
            level = std::move(next);
        }
        trees.push_back(tree_from_node_arrays(std::move(a)));
    }
    return trees;
}

std::vector<uint8_t> all_usable() {
    return raw_walk_features_usable(kEdges, std::vector<ByteBool>(kEdges.size(), false),
                                    std::vector<uint8_t>(kEdges.size(), 1));
}

TEST(RawBlockWalk, ReachesTheLeavesTheCodesReach) {
    // The rows are drawn before the trees from this one generator, so changing the row count or
    // the probes also changes the trees.
    Rng rng(5);
    const std::vector<double> probes = probe_values();
    const uint64_t width = kEdges.size();
    const uint64_t n_rows = 300;  // more than one block of eight lanes, with a ragged end
    std::vector<double> rows(n_rows * width);
    for (double& v : rows) v = probes[rng.gen_range_u32(0, static_cast<uint32_t>(probes.size()))];
    const std::vector<uint16_t> codes =
        bin_rows_with_edges(rows, n_rows, width, kEdges, std::vector<ByteBool>(width, false), {});
    const std::vector<uint8_t> usable = all_usable();
    for (const DecisionTree& tree : random_trees(rng, 20)) {
        const RawWalkPlan raw = plan_raw_block_walk(tree, kEdges, usable);
        const BlockWalkPlan coded = plan_block_walk(tree, width);
        // An empty plan makes the raw walk throw, so a refusal has to stop the test here, before
        // any leaves are compared.
        ASSERT_FALSE(raw.nodes.empty());
        ASSERT_FALSE(coded.nodes.empty());
        // These starts leave 300, 299 and 129 rows, which are 4, 3 and 1 more than a multiple of
        // eight, so the ragged end differs each time.
        for (const uint64_t first : {uint64_t{0}, uint64_t{1}, uint64_t{171}}) {
            std::vector<uint32_t> by_raw(n_rows - first);
            std::vector<uint32_t> by_codes(n_rows - first);
            leaf_indices_raw_block(raw, rows, width, first, by_raw);
            leaf_indices_block(tree, coded, codes, CodeLayout{width, 1, width}, first, by_codes);
            EXPECT_EQ(by_raw, by_codes) << "first row " << first;
        }
    }
}

TEST(RawBlockWalk, PlanRefusesSplitsRawValuesCannotDecide) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 1, 0, true);
    const DecisionTree on_f1 = tree_from_node_arrays(std::move(a));
    NodeArrays m;
    push_leaf_node(m);
    split_mask(m, 0, 1, mask_of({0}), true);
    const DecisionTree mask_on_f1 = tree_from_node_arrays(std::move(m));

    struct Case {
        std::string name;
        std::vector<double> f1_edges;
        bool categorical;
        const DecisionTree* tree;
        bool filled;
    };
    const std::vector<Case> cases = {
        {"sorted edges", {1, 2}, false, &on_f1, true},
        {"levels of a categorical feature", {1, 2}, true, &on_f1, false},
        {"unsorted edges", {2, 1}, false, &on_f1, false},
        {"a NaN edge", {1, nan}, false, &on_f1, false},
        {"a leading NaN edge", {nan}, false, &on_f1, false},
        {"no edges", {}, false, &on_f1, false},
        {"an interval mask", {1, 2}, false, &mask_on_f1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Feature 0 has valid edges in every case, and the tree splits on feature 1 alone, so only
        // feature 1 decides the outcome.
        const std::vector<std::vector<double>> edges = {{0}, c.f1_edges};
        const std::vector<uint8_t> usable =
            raw_walk_features_usable(edges, {false, c.categorical}, std::vector<uint8_t>{1, 1});
        EXPECT_EQ(!plan_raw_block_walk(*c.tree, edges, usable).nodes.empty(), c.filled);
    }
    // A feature beyond the rows, or one no tree was said to need, is never usable.
    const std::vector<std::vector<double>> edges = {{0}, {1, 2}};
    // The flags have a single entry, so feature 1 lies past their end. Its edges are the ones that
    // gave a filled plan in the first case above.
    EXPECT_TRUE(plan_raw_block_walk(on_f1, edges, raw_walk_features_usable(edges, {}, std::vector<uint8_t>{1}))
                    .nodes.empty());
    // Here feature 1 has a flag, but it is zero.
    EXPECT_TRUE(
        plan_raw_block_walk(on_f1, edges, raw_walk_features_usable(edges, {}, std::vector<uint8_t>{1, 0}))
            .nodes.empty());
}

TEST(RawBlockWalk, BlockOutsideTheRowsIsAnInternalFailure) {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 0, true);
    const DecisionTree tree = tree_from_node_arrays(std::move(a));
    const std::vector<std::vector<double>> edges = {{0}};
    const RawWalkPlan plan = plan_raw_block_walk(tree, edges, std::vector<uint8_t>{1});
    ASSERT_FALSE(plan.nodes.empty());
    const std::vector<double> rows = {1, 2, 3};
    std::vector<uint32_t> leaves(2);
    // Two leaves from row 2 would need rows 2 and 3, while the three values at width 1 end at row
    // 2.
    EXPECT_THROW(leaf_indices_raw_block(plan, rows, 1, 2, leaves), InternalFailure);
    // This block fits within the rows, so the plan without nodes is what must raise the failure.
    EXPECT_THROW(leaf_indices_raw_block(RawWalkPlan{}, rows, 1, 0, leaves), InternalFailure);
}

}  // namespace
}  // namespace ornavex
