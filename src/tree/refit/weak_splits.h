// Folding splits whose two leaves cannot be told apart back into single leaves.
#pragma once

#include <cstdint>

#include "tree/decision_tree.h"

namespace ornavex {

// Walks the subtree at `node` bottom-up (left subtree, right subtree, then the node) and
// merges each split whose children are both leaves without a lookup or nonzero linear slots,
// with hessian sums H > 0 (NaN counts as 0) and finite values, when (v_l - v_r)^2 / (1 / (lambda + H_l) + 1 / (lambda + H_r)) is finite
// and at most `threshold`. The merged node becomes a leaf with the hessian-weighted mean value,
// the summed hessian and (saturating) count, no lookup and cleared linear slots; its children
// stay in the lists, unreachable. Merges cascade upward within the walk. A child link outside
// the tree keeps its split; links that lead back up are an internal failure. Returns true when
// the subtree is now a single leaf.
bool collapse_weak_splits(DecisionTree& tree, uint32_t node, double lambda, double threshold);

}  // namespace ornavex
