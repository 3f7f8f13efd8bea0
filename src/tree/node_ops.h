// How growers build a tree in its working form: append leaves, turn a leaf into a split,
// write a split candidate into a node, and route training rows by a candidate exactly as the
// written node will route them later.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Numbers of the two children a split appended (right = left + 1).
struct ChildPair {
    uint32_t left;
    uint32_t right;
};

// Everything set_split writes into a node, in the order the node lists hold it.
struct NodeSplit {
    uint32_t feature = 0;
    uint16_t bin = 0;
    bool missing_goes_left = true;
    bool is_oblique = false;
    double value = 0.0;  // the node keeps its own value
    float oblique_threshold = 0.0f;
    std::array<uint32_t, 2> oblique_features{kNoFeature, kNoFeature};
    std::array<float, 2> oblique_weights{0.0f, 0.0f};
    bool is_cat = false;
    std::vector<uint64_t> mask;  // taken over by the node
};

// Appends a fresh leaf and returns its number.
uint32_t push_leaf_node(NodeArrays& nodes);

// Appends two children and turns node `node` into the given split. The node's lookup, row
// statistics and categorical-pair entries are left alone. The children are appended before
// the node number is checked; it must name a node that existed before the call.
ChildPair set_split(NodeArrays& nodes, uint32_t node, NodeSplit split);

// Writes `candidate` into node `node` (its lists are moved into the node) with the node's own
// value; the same checks as set_split.
ChildPair apply_split_candidate(NodeArrays& nodes, uint32_t node, SplitCandidate&& candidate, double value);

// Whether training row `row` goes to the left child under `candidate`.
bool candidate_goes_left(const SplitCandidate& candidate, const BinnedData& binned, uint64_t row);

// An independent copy, lists included.
SplitCandidate clone_split_candidate(const SplitCandidate& candidate);

}  // namespace ornavex
