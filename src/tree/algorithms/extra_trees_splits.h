// The randomised split family: per feature at most three thresholds (or cut points of a
// categorical ordering), drawn from a hash of the node's seed and the feature's list position,
// scored straight from the node's rows without a histogram set.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Hashed draw number `draw` among `choices` (> 0) from a per-feature base: wrapping
// ((draw * m1 + base) * m2) >> 33, reduced modulo the choices.
uint64_t hashed_draw(uint64_t draw, uint64_t base, uint64_t m1, uint64_t m2, uint64_t choices);

// The best drawn split over `features` (visited in list order; the position counts skipped
// features too). Per-bin sums go into the lent scratch buffers, which must hold every listed
// feature's bin count. Left sums stay NaN; the no-split candidate (feature 0) when no draw is
// admissible.
SplitCandidate find_best_split_extra_trees(const BinnedData& binned, std::span<const double> gradients,
                                           std::span<const double> hessians, const RowSplitParams& params,
                                           std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                           std::span<double> scratch_grad, std::span<double> scratch_hess);

}  // namespace ornavex
