// The gain a grower actually uses for a node's best split. The split search only compares
// candidates; here the winner meets the node-level safeguards (noise shrink, a null test
// against random partitions, sign stability, a cross-fitted gain, a complexity penalty under
// the adaptive policy and a permutation gate) whose strengths travel in the BinnedData.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Everything about the node besides the matrix and the round's statistics.
struct RescoreInputs {
    bool adaptive = false;  // the "adaptive" policy's mode; plain otherwise
    double grad_sum = 0.0;  // G of the node's rows
    double hess_sum = 0.0;  // H of the node's rows
    double lambda_reg = 0.0;
    double l1_reg = 0.0;
    double min_child_weight = 0.0;  // the grower's floored value
    double root_hess = 0.0;         // H of the tree's root
    double pressure = 0.0;          // the candidate feature's pressure; 0 in plain mode
    double leaf_var_shrink = 0.0;   // power of the gain-ratio factor; 0 switches it off
    std::span<const uint32_t> rows;
    uint64_t depth = 0;
    uint64_t max_depth = 0;
    std::span<const uint64_t> features;  // the node's candidate features
    uint64_t seed = 0;                   // the tree's seed
    uint64_t node = 0;
    double gain_unit = 1.0;  // the search's: the adaptive penalty and the permuted search use it
};

// The adjusted gain; -inf when the candidate is rejected outright. The grower keeps the split
// only when the result is above 0.
double rescore_split_candidate(const BinnedData& binned, std::span<const double> gradients,
                               std::span<const double> hessians, const RescoreInputs& in,
                               const SplitCandidate& candidate);

// Complexity penalty of a split under the adaptive policy, in nats (the adaptive mode subtracts
// it times `gain_unit`): larger deep down, for small or unbalanced nodes and for the more
// flexible split kinds, smaller for a feature under pressure.
double split_complexity_penalty(uint64_t depth, uint64_t max_depth, uint64_t n_rows, uint64_t n_features,
                                const SplitCandidate& candidate, double hess_sum, double root_hess,
                                double left_hess, double right_hess, double pressure);

}  // namespace ornavex
