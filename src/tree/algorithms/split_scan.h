// The best split of one node on one feature: a numeric threshold with a missing direction, a
// categorical subset as a bin mask, or (when allowed) an interval of numeric bins. Every gain
// is penalised, noised and smoothed here, so callers only compare gains.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Builds the feature's histogram over `rows` in the lent scratch buffers (at least the
// feature's bin count long), then scans it. params.grad_sum / hess_sum must be the node's
// sums over `rows`, missing rows included.
SplitCandidate find_best_split_for_feature(uint64_t feature, const BinnedData& binned, std::span<const double> gradients,
                                           std::span<const double> hessians, const SplitParams& params,
                                           std::span<const uint32_t> rows, std::span<double> scratch_grad,
                                           std::span<double> scratch_hess, int8_t monotone_sign);

// Scans the feature's slot of a node's histogram set (slices at least the feature's bin count
// long) with its missing totals. Under the plainest settings only the missing-left direction
// is scanned, up to the first threshold whose right side is too light.
SplitCandidate find_best_split_from_histogram(uint64_t feature, const BinnedData& binned,
                                              std::span<const double> grad_hist, std::span<const double> hess_hist,
                                              double miss_grad, double miss_hess, const SplitParams& params,
                                              int8_t monotone_sign);

}  // namespace ornavex
