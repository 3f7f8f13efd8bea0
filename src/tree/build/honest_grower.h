// The honest depth-wise grower: two disjoint row lists of one tree follow every split down.
// The structure rows build the histograms, search the splits and give the node values; the
// estimation rows re-score each feature's best split, and the tree's combine mode merges the
// two gains, so a split is kept only when held-out rows support it too.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Per-tree arguments. There is no L1 term: honest nodes are searched and valued without it.
struct HonestTreeParams {
    std::span<const double> gradients;  // by row id
    std::span<const double> hessians;   // by row id
    double lambda_reg = 0.0;
    double gamma = 0.0;
    double min_child_weight = 0.0;  // floored at 1e-10 except for lookup leaves
    double colsample_bylevel = 1.0;
    double random_strength = 0.0;
    double cat_smooth = 0.0;
    double lookup_smooth = 0.0;  // above 0: lookup leaves
    double gain_penalty = 0.0;
    std::span<const uint32_t> rows;             // structure rows
    std::span<const uint32_t> estimation_rows;  // disjoint from the structure rows
    uint64_t max_depth = 0;
    std::span<const uint8_t> feature_mask;
    uint64_t seed = 0;
    std::span<const int8_t> monotone_signs;
    bool extra_trees = false;
    uint8_t combine_mode = 0;  // 1 geometric mean, 2 minimum, 3 mean, other nonzero: structure gain
    bool leaf_statistics = false;  // passed on to the plain grower only
};

// Falls back to grow_depthwise (without L1, estimation rows or any challenger) when extra
// trees are on, there are no estimation rows or the combine mode is 0.
DecisionTree grow_depthwise_honest(const BinnedData& binned, const HonestTreeParams& params);

}  // namespace ornavex
