// Routing at a categorical-pair node: the two features' codes (or matched levels) name one
// bucket each, the bucket pair names a cell, and the node's cell mask says which cells go left.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Undecided rows follow the missing rule on codes and blend both children on raw rows.
enum class PairRoute : uint8_t { Right = 0, Left = 1, Undecided = 2 };

// On a feature-major code matrix with `stride` rows (the training matrix: bin_indices, n_rows).
PairRoute route_cat_pair_bins(const DecisionTree& tree, uint32_t node, std::span<const uint16_t> codes,
                              uint64_t stride, uint64_t row);

// On a raw row: each value is matched against its feature's levels; a NaN or a value that
// matches no level leaves the node undecided.
PairRoute route_cat_pair_raw(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                             std::span<const double> row);

}  // namespace ornavex
