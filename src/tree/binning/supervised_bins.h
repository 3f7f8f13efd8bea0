// Supervised bins: neighbouring fine numeric bins of a feature merged into at most b groups
// chosen by the training target, so that the final bins separate the target as well as possible.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// The centred training target the merge is scored on: n_rows rows of `width` values, row-major,
// with the score's ridge V and per-row penalty U.
struct SupervisedTarget {
    std::span<const double> values;
    uint64_t width = 1;
    double ridge = 1.0;
    double penalty = 0.0;
};

// A feature's merged bins: the new upper edges (a subset of the fine ones) and the group of
// every fine bin.
struct SupervisedBins {
    std::vector<double> edges;
    std::vector<uint16_t> code_map;
};

// The best merge of numeric feature f's fine bins into at most `budget` groups, by dynamic
// programming over group ends. None for a categorical feature, for one with at most `budget`
// or fewer than 8 fine bins, when the programme would be too costly, or when no grouping has a
// finite score (a non-finite target).
std::optional<SupervisedBins> supervised_bin_feature(const BinnedData& b, uint64_t f, uint64_t budget,
                                                     uint64_t n_rows, const SupervisedTarget& target);

// Rewrites feature f's present codes (in bin_indices and in the non-missing index) through the
// map and replaces its edges; flags, counts and lookup columns do not change.
void apply_supervised_bins(BinnedData& b, uint64_t f, const SupervisedBins& merged);

// The merge of every feature, computed on the current pool and applied in feature order.
void supervise_numeric_bins(BinnedData& b, uint64_t budget, const SupervisedTarget& target);

}  // namespace ornavex
