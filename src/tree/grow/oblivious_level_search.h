// The one split every node of an oblivious tree's level takes: per feature, one histogram pass
// over the level's rows gives every node's bin sums, and a candidate scores the sum of its
// nodes' gains (Newton gain, penalties and significance gates).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/algorithms/histograms.h"
#include "tree/binned_data.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/split_audits.h"

namespace ornavex {

// What one level's search reads; the gradients travel apart, so that the permutation audit can
// score shuffled ones against the same node sums.
struct LevelScanContext {
    const BinnedData* binned = nullptr;
    std::span<const RowRange> ranges;  // the level's nodes in level order
    std::span<const uint32_t> rows;    // the row buffer the ranges index
    std::span<const double> hessians;
    std::span<const PartSums> node_sums;  // per node, from the real gradients
    std::span<const ValueBounds> node_bounds{};  // per node: its monotone bounds
    std::span<const int8_t> monotone_signs{};    // per feature; beyond the list unconstrained
    double lambda_reg = 0.0;
    double min_child_weight = 0.0;  // floored
    double l1_reg = 0.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    double leaf_var_shrink = 0.0;
    double gain_unit = 1.0;  // gain units per nat: of the categorical orderings' noise
    bool extra_trees = false;
    uint64_t seed = 0;
    uint64_t level = 0;
};

struct LevelSplit {
    double score = 0.0;
    uint64_t feature = 0;
    uint64_t split_bin = 0;
    bool missing_goes_left = true;
    bool is_cat_split = false;
    std::vector<uint64_t> cat_left_mask;
};

// The highest-scoring split over `features` (ascending), the earliest on ties; the neutral
// split (score 0) when none scores above 0, as when every feature has fewer than two bins.
// `parallel` scans features on the pool with the same result.
LevelSplit best_level_split(const LevelScanContext& context, std::span<const uint64_t> features,
                            std::span<const double> gradients, bool parallel);

}  // namespace ornavex
