// Node-level checks of a split candidate: how much of its gain survives the noise of the
// children's mean gradients, whether its direction holds on two halves of the node, and what
// it gains out of sample over two folds. Halves and folds come from hashes of the row id, the
// tree's seed, the node's depth and its index, so a tree is reproducible on any thread count.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Gradient sum, hessian sum, sum of squared gradients and row count of a part of a node.
struct PartSums {
    double grad = 0.0;
    double hess = 0.0;
    double sq_grad = 0.0;
    double count = 0.0;
};

// Factor in [0, 1] by which a gain is multiplied; the gain stays unchanged when not ok.
struct GainFactor {
    bool ok = false;
    double factor = 1.0;
};

// Shrinks a gain whose children's (and node's) mean gradients are dominated by noise; `power`
// sharpens the shrink and 0 switches it off.
GainFactor gain_ratio_factor(const PartSums& node, const PartSums& left, const PartSums& right, double lambda_reg,
                             double l1_reg, double min_child_weight, double power);

// The gain, reduced when the left-minus-right leaf difference disagrees between two hashed
// halves of the node's rows (strength: the matrix's split_pessimism).
double split_sign_stability(const BinnedData& binned, std::span<const double> gradients,
                            std::span<const double> hessians, std::span<const uint32_t> rows, double gain,
                            double lambda_reg, double l1_reg, double min_child_weight,
                            const SplitCandidate& candidate, uint64_t depth, uint64_t seed, uint64_t node,
                            bool enabled);

// Out-of-sample loss reduction of the candidate, fitted on each of two hashed folds of the
// node's rows and scored on the other, summed; `grad_sum` and `hess_sum` are the node's sums.
struct CrossFitGain {
    bool ok = false;
    double value = 0.0;
};
CrossFitGain cross_fit_split_gain(const BinnedData& binned, std::span<const double> gradients,
                                  std::span<const double> hessians, std::span<const uint32_t> rows, double grad_sum,
                                  double hess_sum, double lambda_reg, double l1_reg, double min_child_weight,
                                  const SplitCandidate& candidate, uint64_t seed, uint64_t node, uint64_t depth);

}  // namespace ornavex
