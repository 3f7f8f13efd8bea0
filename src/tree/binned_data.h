// The binned training matrix: a 16-bit code per (feature, row), what is needed to bin new rows
// the same way, and the per-feature bookkeeping the split search reads.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "tree/virtual_features/virtual_features.h"

namespace ornavex {

// A bool held in one byte. std::vector<bool> packs bits, so neighbouring flags could not be
// written from different tasks and every read would cost a shift and a mask.
struct ByteBool {
    bool value = false;
    constexpr ByteBool() = default;
    constexpr ByteBool(bool v) : value(v) {}
    constexpr operator bool() const { return value; }
};
static_assert(sizeof(ByteBool) == 1);

// Code of a missing value: NaN, or at prediction a level that binning did not keep.
inline constexpr uint16_t kMissingBin = 0xFFFF;
// `virtual_first_id` of a matrix without virtual features.
inline constexpr uint64_t kNoVirtualFeatures = std::numeric_limits<uint64_t>::max();

struct BinnedData {
#define ORNAVEX_FIELD(name, type, init) type name init;
#include "tree/binned_data_fields.def"
#undef ORNAVEX_FIELD

    // Row-major copy of bin_indices (row r, feature f at r * n_features + f) for the row-wise
    // histogram path. Not persisted; valid only while its length is n_features * n_rows.
    std::vector<uint16_t> row_major_bins;
};

// One training column as binning returns it.
struct FeatureBins {
    std::vector<double> edges;    // numeric upper edges, or the kept levels of a categorical column
    std::vector<uint16_t> codes;  // one per row
    bool is_categorical = false;
    bool has_missing = false;
    uint32_t non_missing_count = 0;
};

}  // namespace ornavex
