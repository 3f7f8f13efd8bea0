// Best-first growth under a leaf budget, for the "leafwise" and "trunk1_balanced" policies:
// evaluated leaves wait in a max-heap by priority and the best one is split next, until the
// budget is spent or no queued leaf is worth splitting.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/binned_data.h"
#include "tree/grow/tree_build_params.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Array max-heap of (priority, id). A push rises only past strictly smaller priorities; a pop
// walks the hole from the root to the bottom towards the larger child (the right one on ties)
// and lets the last entry rise from there. Equal priorities keep their heap order, which
// decides which of two equal leaves splits first.
struct PriorityHeap {
    std::vector<double> priority;
    std::vector<uint32_t> id;
};

void heap_push(PriorityHeap& heap, double priority, uint32_t id);
// The id at the top; an empty heap is an internal failure.
uint32_t heap_pop(PriorityHeap& heap);

// Heap priority of a "trunk1_balanced" leaf: gain * (b + 0.25), b the child balance
// min(1, max(1e-4, 4 * l * r)) of the hessian shares; the gain itself when a side is not
// positive or the shares are not finite.
double trunk_priority(double gain, double node_hess, double left_hess);

// Grows one tree best-first; the leaf budget is settings.max_leaves and "trunk1_balanced"
// favours balanced splits. With `leaf_cache` given it ends with n_rows entries: the leaf of
// every row of the tree's rows, kNoCachedLeaf for the others.
DecisionTree grow_leafwise(const BinnedData& binned, const TreeBuildParams& params,
                           std::vector<uint32_t>* leaf_cache);

}  // namespace ornavex
