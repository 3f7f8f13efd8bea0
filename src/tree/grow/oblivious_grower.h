// Symmetric trees for the "oblivious" policy: level by level, one split (feature, threshold
// or category set, missing direction) is chosen for all nodes of the level together and
// applied to every node whose rows it sends both ways; a node it cannot separate stays a leaf
// and takes part in the next level as it is. A tree holds at most 2 n - 1 nodes for n rows,
// whatever the depth limit. Under monotone signs the levels on signed features lie beneath the
// free ones, a node whose children's values go against its level's sign stays whole, and each
// part of the free levels fits its chain of leaves as a whole, in the signs' order.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/binned_data.h"
#include "tree/grow/tree_build_params.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Reads lambda, l1, gamma, min_child_weight, gain_penalty, leaf_var_shrink, the depth limit
// (levels) and extra_trees from the settings, and the rows, mask and seed of the tree. Growth
// stops at the depth limit, at a level whose best score is not positive, when the permutation
// audit (the matrix's signal_gate) finds the score no better than shuffled gradients reach, or
// before a level would take the tree beyond 2^24 nodes. With `leaf_cache` given it ends with
// n_rows entries: the leaf of every row of the tree's rows, kNoCachedLeaf for the others.
DecisionTree grow_oblivious(const BinnedData& binned, const TreeBuildParams& params,
                            std::vector<uint32_t>* leaf_cache = nullptr);

}  // namespace ornavex
