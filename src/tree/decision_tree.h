// The tree record: one tree as a structure of per-node lists. Node 0 is the root; splitting a
// node appends its two children, left first, so right = left + 1 and children follow parents.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// Markers in split_features and in the feature slots of the other lists.
inline constexpr uint32_t kLeafFeature = 0xFFFFFFFF;
inline constexpr uint32_t kScoreSplitFeature = 0xFFFFFFFE;  // split on the row's running raw score
inline constexpr uint32_t kNoFeature = 0xFFFFFFFF;          // empty slot, or no pair feature

// A leaf's table over the codes of one to three features.
struct CatLookup {
#define ORNAVEX_FIELD(name, type, init) type name init;
#include "tree/cat_lookup_fields.def"
#undef ORNAVEX_FIELD
};

// The feature pair (p, q) of a quadratic interaction; p == q is a square term.
using QuadPair = std::pair<uint64_t, uint64_t>;

// A default tree has no nodes and no linear terms (ramp_k 1, quad_n_interactions 0), which is
// also the state of the linear terms of a tree fresh from a grower.
struct DecisionTree {
#define ORNAVEX_FIELD(name, type, init, group) type name init;
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
};

// The growers' working form of a tree: the per-node lists of DecisionTree, in the same order,
// without the linear terms.
struct NodeArrays {
#define ORNAVEX_NODE_ARRAYS_node(name, type, init) type name init;
#define ORNAVEX_NODE_ARRAYS_linear_term(name, type, init)
#define ORNAVEX_FIELD(name, type, init, group) ORNAVEX_NODE_ARRAYS_##group(name, type, init)
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
#undef ORNAVEX_NODE_ARRAYS_linear_term
#undef ORNAVEX_NODE_ARRAYS_node
};

}  // namespace ornavex
