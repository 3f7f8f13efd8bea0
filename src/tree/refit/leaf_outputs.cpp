/*
 * Finds the leaf of each listed row, groups the rows by leaf, and changes what a tree's nodes
 * output once it is grown. Routing gives one leaf per list position, from a leaf cache or by a
 * walk, and the grouping turns those into one run of positions per node, so that a refit can visit
 * a leaf's rows in list order. The other functions edit values, lookup tables and slopes in place,
 * and must change them together wherever a node's output is their sum or a table stands in for the
 * value.
 */
#include "tree/refit/leaf_outputs.h"

#include <algorithm>

#include "helpers/pools.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

// Below this many rows the fork-join overhead outweighs the routing.
constexpr std::size_t kParallelRows = 4096;
constexpr std::size_t kRowChunk = 1024;

// Stops at the first mismatch, so a sampled list usually costs little: {0, 2, 1} fails at i = 1.
bool is_every_row_in_order(std::span<const uint32_t> rows, std::size_t n_rows) {
    if (rows.size() != n_rows) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] != i) return false;
    }
    return true;
}

}  // namespace

// Entry i is the leaf of rows[i], not of row i, so a row listed twice gets two entries.
std::vector<uint32_t> leaves_of_rows(const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const uint32_t> rows, std::span<const uint32_t> leaf_cache) {
    // The cache is indexed by row id, so one of another length than the matrix is ignored.
    const bool cached = !leaf_cache.empty() && leaf_cache.size() == binned.n_rows;
    // The whole matrix in row order takes the batched walk.
    if (!cached && !rows.empty() && is_every_row_in_order(rows, binned.n_rows)) {
        return leaves_of_first_rows(tree, binned, rows.size());
    }
    std::vector<uint32_t> leaves(rows.size());
    // Each call writes only its own entry, so the parallel loop needs no lock.
    auto route = [&](std::size_t i) {
        leaves[i] = cached ? cached_or_walked_leaf(tree, binned, leaf_cache, rows[i])
                           : leaf_index_binned(tree, binned, rows[i]);
    };
    if (rows.size() < kParallelRows) {
        for (std::size_t i = 0; i < rows.size(); ++i) route(i);
    } else {
        parallel_for(rows.size(), kRowChunk, route);
    }
    return leaves;
}

std::vector<uint32_t> leaves_of_first_rows(const DecisionTree& tree, const BinnedData& binned, std::size_t n_rows) {
    internal_check(n_rows <= binned.n_rows, "rows beyond the binned matrix");
    std::vector<uint32_t> leaves(n_rows);
    // Built once and only read by the chunks.
    const LeafWalkPlan plan = plan_leaf_walk(tree, binned.bin_indices, binned.n_rows);
    auto route = [&](std::size_t begin, std::size_t end) {
        leaf_indices_binned_rows(tree, plan, binned.bin_indices, binned.n_rows, begin,
                                 std::span<uint32_t>(leaves).subspan(begin, end - begin));
        return 0;
    };
    if (n_rows < kParallelRows) {
        route(0, n_rows);
    } else {
        parallel_chunks(n_rows, kRowChunk, route);
    }
    return leaves;
}

// A counting sort: leaves {2, 0, 2} over 3 nodes give offsets {0, 1, 1, 3} and order {1, 0, 2},
// with node 1 an empty run.
LeafGroups group_by_leaf(std::span<const uint32_t> leaves, std::size_t n_nodes) {
    LeafGroups g;
    g.offsets.assign(n_nodes + 1, 0);
    for (uint32_t l : leaves) {
        internal_check(l < n_nodes, "leaf index beyond the tree's nodes");
        // Counted one slot up, so that the running sum leaves each node's start at its own index.
        ++g.offsets[l + 1];
    }
    for (std::size_t l = 0; l < n_nodes; ++l) g.offsets[l + 1] += g.offsets[l];
    g.order.resize(leaves.size());
    // The write positions advance in a copy, since the offsets are returned.
    std::vector<std::size_t> next(g.offsets.begin(), g.offsets.end() - 1);
    // Ascending i keeps list order within a leaf, and with it the rounding of sums taken over the
    // run.
    for (std::size_t i = 0; i < leaves.size(); ++i) g.order[next[leaves[i]]++] = i;
    return g;
}

void check_rows_inside(std::span<const uint32_t> rows, std::span<const double> a, std::span<const double> b) {
    for (uint32_t r : rows) internal_check(r < a.size() && r < b.size(), "refit row beyond the per-row values");
}

// Brings the marked cells and the default back to the node's current value, so it belongs after a
// change to that value; unmarked cells keep theirs.
void hold_leaf_values(DecisionTree& tree) {
    for (std::size_t node = 0; node < tree.cat_lookups.size(); ++node) {
        if (!tree.cat_lookups[node] || tree.cat_lookups[node]->leaf_value_cells.empty()) continue;
        CatLookup& lookup = *tree.cat_lookups[node];
        const double value = tree_entry(tree.values, node);
        lookup.default_value = value;
        const std::size_t cells = std::min(lookup.bin_values.size(), lookup.leaf_value_cells.size());
        for (std::size_t c = 0; c < cells; ++c) {
            if (lookup.leaf_value_cells[c]) lookup.bin_values[c] = value;
        }
    }
}

void scale_lookup(std::optional<CatLookup>& lookup, double factor) {
    if (!lookup) return;
    for (double& v : lookup->bin_values) v *= factor;
    lookup->default_value *= factor;
}

// Scales slopes only; the node's value and table are left to scale_node_outputs.
void scale_node_terms(DecisionTree& tree, std::size_t node, double factor) {
    auto scale = [factor](double& x) { x *= factor; };
    for_node_slots(tree.ramp_slopes, node, tree.ramp_k, scale);
    if (node < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[node] *= factor;
    for_node_slots(tree.quad_slopes, node, tree.quad_n_interactions, scale);
}

void scale_node_outputs(DecisionTree& tree, std::size_t node, double factor) {
    internal_check(node < tree.values.size(), "tree values shorter than its nodes");
    tree.values[node] *= factor;
    if (node < tree.cat_lookups.size()) scale_lookup(tree.cat_lookups[node], factor);
    scale_node_terms(tree, node, factor);
}

// Slopes stay as they are, because their terms add to the value; table entries are full outputs,
// so each moves by delta.
void shift_node_outputs(DecisionTree& tree, std::size_t node, double delta) {
    internal_check(node < tree.values.size(), "tree values shorter than its nodes");
    tree.values[node] += delta;
    if (node >= tree.cat_lookups.size() || !tree.cat_lookups[node]) return;
    for (double& v : tree.cat_lookups[node]->bin_values) v += delta;
    tree.cat_lookups[node]->default_value += delta;
}

// A lookup counts whatever its entries hold, a slope only when it is nonzero.
bool node_has_own_terms(const DecisionTree& tree, std::size_t node) {
    if (node < tree.cat_lookups.size() && tree.cat_lookups[node].has_value()) return true;
    bool nonzero = node < tree.leaf_pair_slopes.size() && tree.leaf_pair_slopes[node] != 0.0;
    auto test = [&nonzero](double x) { nonzero = nonzero || x != 0.0; };
    for_node_slots(tree.ramp_slopes, node, tree.ramp_k, test);
    for_node_slots(tree.quad_slopes, node, tree.quad_n_interactions, test);
    return nonzero;
}

// A lookup stays in place, so node_has_own_terms can still be true afterwards.
void clear_node_terms(DecisionTree& tree, std::size_t node) {
    auto clear = [](double& x) { x = 0.0; };
    for_node_slots(tree.ramp_slopes, node, tree.ramp_k, clear);
    if (node < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[node] = 0.0;
    for_node_slots(tree.quad_slopes, node, tree.quad_n_interactions, clear);
}

}  // namespace ornavex
