// Categorical-pair splits: the categories of two categorical features are each grouped into k
// ordered buckets, and a 64-bit mask over the k x k cells of bucket pairs says which go left.
// A just-in-time challenger: it only answers when its audited gain beats the regular search's.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/grow/tree_build_params.h"
#include "tree/split_candidate.h"

namespace ornavex {

// The node a pair search runs on: its sums and search settings (`params`: grad_sum, hess_sum,
// lambda_reg, l1_reg, gamma, min_child_weight and cat_smooth are read), the regular best gain
// to beat and the node's depth.
struct CatPairNode {
    const SplitParams& params;
    double baseline_gain = 0.0;
    uint64_t depth = 0;
};

// The best audited pair split among the node's strongest categorical `features`; the no-split
// candidate when the configuration's gates refuse the node or no pair beats the baseline by
// its margin.
SplitCandidate find_best_cat_pair_split(const BinnedData& binned, std::span<const double> gradients,
                                        std::span<const double> hessians, const CatPairNode& node,
                                        std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                        const JitCatPairConfig& config);

}  // namespace ornavex
