// Interval splits: one run of interior bins of a numeric feature goes left, both tails right,
// isolating a band of the feature's range in a single node. The result is a bin-mask
// candidate, so routing and storage need nothing new.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"

namespace ornavex {

// The best interval around the strongest positive and negative runs of the feature's
// residuals, scored with the scan's gain chain; the no-split candidate (feature 0) when no
// interval qualifies. Categorical features and features of fewer than 4 bins have none.
SplitCandidate find_interval_split(const BinnedData& binned, uint64_t feature, std::span<const double> grad_hist,
                                   std::span<const double> hess_hist, double miss_grad, double miss_hess,
                                   const SplitParams& params);

}  // namespace ornavex
