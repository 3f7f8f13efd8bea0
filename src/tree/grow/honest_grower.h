// The honest depth-wise grower: two disjoint row lists of one tree follow every split down.
// The structure rows build the histograms, search the splits and give the node values; the
// estimation rows re-score each feature's best split, and the tree's combine mode merges the
// two gains, so a split is kept only when held-out rows support it too.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/grow/tree_build_params.h"

namespace ornavex {

// The plain grower's arguments, its estimation rows disjoint from its structure rows, plus the
// combine mode. Nodes are searched and valued with the tree's L1, its gain weights compare the
// combined gains and its thermal schedule sets each node's gain noise; the plain grower's
// checks and challengers are not run. With adaptive leaf experts the leaves get no lookups.
struct HonestTreeParams {
    TreeBuildParams tree;
    uint8_t combine_mode = 0;  // 1 geometric mean, 2 minimum, 3 mean, other nonzero: structure gain
};

// Falls back to grow_depthwise (without estimation rows or any challenger) when extra
// trees are on, there are no estimation rows or the combine mode is 0. With `leaf_cache` given
// it ends with n_rows entries: the leaf of every structure and estimation row, kNoCachedLeaf
// for the others (the fallback's tree rows are its structure rows alone).
DecisionTree grow_depthwise_honest(const BinnedData& binned, const HonestTreeParams& params,
                                   std::vector<uint32_t>* leaf_cache = nullptr);

}  // namespace ornavex
