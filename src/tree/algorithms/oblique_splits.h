// Two-feature oblique splits: w1 * bin1 + w2 * bin2 <= threshold. The numeric features that
// best explain the node's Newton steps are paired, each pair gets a direction from a 2 x 2
// ridge fit on a row sample, and thresholds are scanned along that direction over a coarse
// grid of cells; the winner must hold up in the cross-fit audit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tree/algorithms/histograms.h"
#include "tree/binned_data.h"
#include "tree/split_candidate.h"

namespace ornavex {

// A node's histogram set and the ascending feature ids its slots hold, for the screening.
struct ObliqueHistogramInput {
    const HistogramSet* histograms = nullptr;
    std::span<const uint64_t> slot_features;
};

// Screening score of a feature from its per-bin sums over the node's present rows: how far the
// bins' Newton steps spread around the node's, weighted by the bins' hessians.
double oblique_feature_score(std::span<const double> bin_grad, std::span<const double> bin_hess, double grad_sum,
                             double hess_sum, double lambda_reg);

// The best audited oblique split over `features` (a monotone-constrained feature never takes
// part; the seed is not read); its gain blends the audit's out-of-sample
// scores with the scan's gain. The no-split candidate (feature 0) when nothing qualifies.
SplitCandidate find_best_oblique_split(const BinnedData& binned, std::span<const double> gradients,
                                       std::span<const double> hessians, const RowSplitParams& params,
                                       std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                       const std::optional<ObliqueHistogramInput>& histogram);

}  // namespace ornavex
