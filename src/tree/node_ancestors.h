// The split features above every node of a tree, nearest first: the features a leaf's linear
// terms may use, since the rows that reach the leaf were sorted on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/decision_tree.h"

namespace ornavex {

// Node count x k entries: row i (entries i*k .. i*k + k - 1) lists the split features of node
// i's parent, grandparent and so on, kNoFeature where it has fewer than k ancestors. The
// score-split marker counts as a feature. Children must follow their parents in node order
// and lie inside the tree (else an internal failure). k = 0 gives an empty table.
std::vector<uint32_t> ancestor_split_features(const DecisionTree& tree, std::size_t k);

}  // namespace ornavex
