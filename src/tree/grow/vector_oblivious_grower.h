// The oblivious (symmetric) grower of vector-leaf trees: level by level, one split chosen once
// for all K classes and all nodes of the level is applied to every node whose rows it sends
// both ways; a node it cannot separate stays a leaf and takes part in the next level as it is,
// so a tree holds at most 2 n - 1 nodes for n rows. Like the
// depth-wise vector grower it grows the structure only: each node gets the scalar Newton value
// of class 0, and the caller fits the K leaf values afterwards.
#pragma once

#include "tree/binned_data.h"
#include "tree/grow/vector_grower.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Of the settings it reads lambda_reg, gamma, min_child_weight, gain_penalty, max_depth (the
// number of levels), extra_trees and jit (the categorical-pair challenger of every level). A
// probability array shorter than K * n_rows selects the diagonal form. Growth stops at the depth
// limit, at a level whose best gain is not positive and finite, when the permutation audit (the
// matrix's signal_gate) finds shuffled gradients doing too well, or before a level would take
// the tree beyond 2^24 nodes. max_depth 0 gives the bare root (value 0, no rows counted). The
// same arguments give the same tree on any number of threads.
DecisionTree grow_vector_oblivious_tree(const BinnedData& binned, const VectorTreeParams& params);

}  // namespace ornavex
