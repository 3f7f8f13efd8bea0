// Virtual features as features of the binned matrix: the edges and codes of an accepted
// feature's training column, its registration after every existing feature, and the codes of
// evaluation rows against the stored edges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/virtual_features/virtual_features.h"

namespace ornavex {

struct VirtualColumnBins {
    std::vector<double> edges;
    std::vector<uint16_t> codes;
};

// At most 31 quantile edges of the finite values (consecutive repeats merged) and each value's
// code (non-finite values kMissingBin); fewer than two finite values give the edge 0.0 and
// code 0 for every row.
VirtualColumnBins bin_virtual_train_column(std::span<const double> column);

// Appends `def` as the next feature of `binned` with `column` (one value per training row) as its
// training values: codes, edges, flags, non-missing index, lookup entry and definition.
// Sets virtual_first_id on the first registration.
void register_virtual_feature(BinnedData& binned, const VirtualFeatureDef& def, std::span<const double> column);

// Appends to the feature-major `bins` of n_rows raw rows (row-major, `width` values each) the
// codes of every registered virtual feature, evaluated on each row and coded with the stored
// edges; appends as many zero codes to `lookup_bins` when given.
void bin_virtual_columns(const BinnedData& binned, std::vector<uint16_t>& bins, std::vector<uint16_t>* lookup_bins,
                         std::span<const double> rows, uint64_t n_rows, uint64_t width);

}  // namespace ornavex
