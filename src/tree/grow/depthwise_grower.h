// The default grower: one single-output tree grown depth-first from a round's gradients and
// hessians, under the "depthwise" and "adaptive" policies and every policy text that names no
// other grower. It also serves the multiclass loop's per-class trees, the pipeline's
// interaction probe trees and the honest grower's fallback.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/tree_build_params.h"

namespace ornavex {

// Node 0 is the root; every split appends its left then its right child and the left subtree
// is grown first. Reads its inputs only (the caller's row lists keep their order). With
// `leaf_cache` given it ends with n_rows entries: the leaf of every row of the tree's rows,
// kNoCachedLeaf for the others.
DecisionTree grow_depthwise(const BinnedData& binned, const TreeBuildParams& params,
                            std::vector<uint32_t>* leaf_cache = nullptr);

}  // namespace ornavex
