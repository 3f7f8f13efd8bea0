// Symmetric trees for the "oblivious" policy: level by level, one split (feature, threshold
// or category set, missing direction) is chosen for all nodes of the level together and
// applied to every one of them, empty nodes included, so a tree of L levels has 2^(L+1) - 1
// nodes.
#pragma once

#include "tree/binned_data.h"
#include "tree/build/tree_build_params.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Reads lambda, l1, gamma, min_child_weight, gain_penalty, leaf_var_shrink, the depth limit
// (levels) and extra_trees from the settings, and the rows, mask and seed of the tree. Growth
// stops at the depth limit, at a level whose best score is not positive, when the permutation
// audit (the matrix's signal_gate) finds the score no better than shuffled gradients reach, or
// before a level would take the tree beyond 2^24 nodes.
DecisionTree grow_oblivious(const BinnedData& binned, const TreeBuildParams& params);

}  // namespace ornavex
