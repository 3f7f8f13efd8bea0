// What the model's query methods report, and its post-fit edits, as pure functions over
// the records. Per-node lists may be shorter than a tree's node count: a node beyond a list
// reads as flag false, no pair feature and no oblique slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Per tree, in tree order: (leaves, internal nodes); every non-leaf node is internal.
std::vector<std::pair<uint64_t, uint64_t>> tree_info(const std::vector<DecisionTree>& trees);

// Split nodes over all trees by class: (numeric, categorical, interval, oblique,
// categorical_pair). `binned` is null for a never-trained model, which answers all zeros.
std::array<uint64_t, 5> split_op_counts(const std::vector<DecisionTree>& trees,
                                        const BinnedData* binned);

// Lookup tables over all trees: (single, pair, triple, numeric, table_entries).
std::array<uint64_t, 5> lookup_op_counts(const std::vector<DecisionTree>& trees);

// Per feature (max(n_features, 1) entries) the number of split nodes that use it; an oblique
// node counts its two slot features, any other node its split feature.
std::vector<double> feature_split_counts(const std::vector<DecisionTree>& trees,
                                         uint64_t n_features);

// Replaces the per-tree weights; an empty list clears them (every tree weighs 1.0). Throws a
// Value HostError, leaving the weights as they were, for a wrong count or a weight that is
// negative or not finite.
void set_tree_weights(std::vector<double>& dart_tree_weights, size_t n_trees,
                      std::vector<double> weights);

// Adds delta[i] to the output of leaf node_idx[i] of tree tree_idx[i] for every row it serves:
// to its value and, when the leaf holds a lookup table, to every entry and the default of the
// table; entries for one leaf add up in order. The first failing entry (an index out of range,
// an inner node, a delta that is or makes one of those outputs non-finite) throws a Value
// HostError and no leaf changes.
void add_leaf_corrections(std::vector<DecisionTree>& trees, const std::vector<uint32_t>& tree_idx,
                          const std::vector<uint32_t>& node_idx, const std::vector<double>& delta);

// The bandwidth as stored by the editing method: clamped to [0, 10], NaN and -0.0 unchanged.
double clamp_soft_predict_bandwidth(double bw);

}  // namespace ornavex
