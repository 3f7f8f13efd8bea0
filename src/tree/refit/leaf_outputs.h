// What the leaf refits share: the rows that reach each leaf, and the outputs one node owns (its
// value, its lookup and its slots of the leaf linear terms) together with the ways they are
// rescaled or cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

inline bool is_leaf_node(const DecisionTree& tree, std::size_t node) {
    return tree_entry(tree.split_features, node) == kLeafFeature;
}

// Entry i of a per-node list, 0 past its end.
inline double entry_or_zero(const std::vector<double>& list, std::size_t i) { return i < list.size() ? list[i] : 0.0; }

// The leaf of every listed row, in list order; rows are routed in parallel from 4096 rows on.
// A `leaf_cache` of n_rows entries (as a grower fills it) gives the leaf of each row it
// records; only the others are walked.
std::vector<uint32_t> leaves_of_rows(const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const uint32_t> rows, std::span<const uint32_t> leaf_cache = {});

// The leaf of each of the rows 0 .. n_rows - 1 of the matrix, in row order.
std::vector<uint32_t> leaves_of_first_rows(const DecisionTree& tree, const BinnedData& binned, std::size_t n_rows);

// Positions 0 .. leaves.size() - 1 grouped by leaf: the positions of leaf l are
// order[offsets[l]] .. order[offsets[l + 1]] - 1, ascending.
struct LeafGroups {
    std::vector<std::size_t> offsets;  // n_nodes + 1 entries
    std::vector<std::size_t> order;
};
LeafGroups group_by_leaf(std::span<const uint32_t> leaves, std::size_t n_nodes);

// Fails unless every row id indexes each of the per-row vectors.
void check_rows_inside(std::span<const uint32_t> rows, std::span<const double> a, std::span<const double> b);

// fn(slot) for each existing slot of node `node` in a "per_node slots per node" list: entries
// node * per_node .. node * per_node + per_node - 1, cut at the list's end.
template <class List, class Fn>
void for_node_slots(List& list, uint64_t node, uint64_t per_node, Fn&& fn) {
    const uint64_t size = list.size();
    uint64_t begin = 0;
    if (__builtin_mul_overflow(node, per_node, &begin) || begin >= size) return;
    const uint64_t end = per_node < size - begin ? begin + per_node : size;
    for (uint64_t i = begin; i < end; ++i) fn(list[i]);
}

// Multiplies the node's ramp, leaf-pair and quadratic slots (those that exist) by `factor`.
void scale_node_terms(DecisionTree& tree, std::size_t node, double factor);

// Every table this fit built (one that marks its leaf-value cells) gives its default and the
// cells no weighted row filled the leaf's value: such a row is served what the leaf serves
// without the table, after whatever bound, clamp, shrink or refit moved the leaf's value alone.
void hold_leaf_values(DecisionTree& tree);

// Multiplies every output of the node by `factor`: value, lookup entries and default, and
// its linear-term slots.
void scale_node_outputs(DecisionTree& tree, std::size_t node, double factor);

// Adds `delta` to every constant output of the node: value, lookup entries and default.
void shift_node_outputs(DecisionTree& tree, std::size_t node, double delta);

// Multiplies every entry and the default of a present lookup by `factor`.
void scale_lookup(std::optional<CatLookup>& lookup, double factor);

// Whether the node's output is more than its value: it has a lookup or a nonzero ramp,
// leaf-pair or quadratic slot.
bool node_has_own_terms(const DecisionTree& tree, std::size_t node);

// Sets the node's ramp, leaf-pair and quadratic slots (those that exist) to 0.
void clear_node_terms(DecisionTree& tree, std::size_t node);

// Each tree walk visits a node at most once; more visits than nodes mean the child links are
// shared or lead back up, and the walk stops as an internal failure instead of running on.
class WalkBudget {
public:
    explicit WalkBudget(std::size_t n_nodes) : left_(n_nodes) {}
    void visit() {
        internal_check(left_ > 0, "tree walk longer than its nodes");
        --left_;
    }

private:
    std::size_t left_;
};

}  // namespace ornavex
