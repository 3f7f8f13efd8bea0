// The depth-wise grower of vector-leaf trees: one tree whose every split is chosen once for all
// K classes from per-class gradient and hessian sums. It grows the structure only; each node
// gets the scalar Newton value of class 0, and the caller fits the K leaf values afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/algorithms/vector_split_gain.h"
#include "tree/grow/tree_build_params.h"

namespace ornavex {

// Per-tree arguments of the vector-leaf grower. Of the settings it reads lambda_reg, gamma,
// min_child_weight, colsample_bylevel, random_strength, cat_smooth, gain_penalty, max_depth,
// extra_trees, jit and the policy (Adaptive adds the complexity gate).
struct VectorTreeParams {
    TreeSettings settings;
    VectorRoundData data;  // n_rows must be the binned matrix's
    std::span<const uint32_t> rows;         // the tree's rows, each below n_rows
    std::span<const uint8_t> feature_mask;  // 1 allows a feature; at least n_features long
    uint64_t seed = 0;
    bool coupled = false;  // coupled curvature in the node search; also switches extra-trees mode off
};

// The limits every vector-leaf grower keeps: at least one class, the round's rows the matrix's,
// class arrays of K * n_rows values, probabilities empty or as long. A broken one is an
// internal failure.
void check_vector_tree_inputs(const BinnedData& binned, const VectorRoundData& data);

// Whether the tree scores with the coupled curvature: asked for, K >= 3 and probabilities for
// every row.
bool vector_coupled_form(const VectorTreeParams& params);

// -G_0 / (H_0 + lambda + lambda / sqrt(max(n, 1))): class 0's Newton value of a node of n rows
// with the small-node shrink; 0 when numerator and denominator are both 0.
double vector_node_value(double grad0, double hess0, uint64_t n, double lambda_reg);

// Node 0 is the root; every split appends its left then its right child and the left subtree
// is grown first. The same arguments give the same tree on any number of threads. With
// `leaf_cache` given it ends with n_rows entries: the leaf of every row of the tree's rows,
// kNoCachedLeaf for the others.
DecisionTree grow_vector_depthwise(const BinnedData& binned, const VectorTreeParams& params,
                                   std::vector<uint32_t>* leaf_cache = nullptr);

}  // namespace ornavex
