// The randomised split search of a vector-leaf node in extra-trees mode: at most three hashed
// thresholds per numeric feature and three hashed cuts of the smoothed category order per
// categorical feature, scored with the summed per-class Newton gain.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"
#include "tree/algorithms/vector_feature_scan.h"
#include "tree/algorithms/vector_split_gain.h"

namespace ornavex {

// One node of an extra-trees search.
struct VectorExtraTreesNode {
    std::span<const uint32_t> rows;
    std::span<const uint64_t> features;  // hash positions count every entry, skipped ones too
    std::span<const double> grad_sums;   // G per class
    std::span<const double> hess_sums;   // H per class
    uint64_t seed = 0;                   // the tree's seed
    uint64_t depth = 0;
    uint64_t node = 0;
};

// The best drawn division (gain -inf when none is accepted). Uses the diagonal histograms and
// missing sums of `buffers` only; `smoothing` is the weight of the category-order prior.
SplitCandidate find_best_vector_split_extra_trees(const BinnedData& binned, const VectorRoundData& data,
                                                  double lambda_reg, double gamma, double min_child_weight,
                                                  double smoothing, const VectorExtraTreesNode& node,
                                                  VectorScanBuffers& buffers);

}  // namespace ornavex
