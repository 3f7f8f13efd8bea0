// The binned training matrix: a 16-bit code per (feature, row), what is needed to bin new rows
// the same way, and the per-feature bookkeeping the split search reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "tree/predict/code_rows.h"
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

    // While cll_hash_bins is empty, it stands for this many lookup columns whose codes are all 0
    // (no column has lookup codes of its own); a model file still writes those zeros out.
    uint64_t zero_lookup_columns = 0;
};

// Whether the lookup codes are all-zero columns held implicitly.
inline bool lookup_codes_implicit(const BinnedData& b) { return b.cll_hash_bins.empty() && b.zero_lookup_columns > 0; }

// One row's lookup codes, whichever form holds them.
inline FeatureMajorRow lookup_codes_of_row(const BinnedData& b, uint64_t row) {
    if (lookup_codes_implicit(b)) return FeatureMajorRow::zero_columns(b.zero_lookup_columns, row, b.n_rows);
    return FeatureMajorRow(b.cll_hash_bins, b.n_rows, row);
}

// Whether a split search may meet missing codes: a feature is flagged as having them or lies
// beyond the flags.
inline bool binned_may_have_missing(const BinnedData& b) {
    return b.feature_has_missing.size() < b.n_features ||
           std::any_of(b.feature_has_missing.begin(), b.feature_has_missing.end(), [](ByteBool f) { return bool(f); });
}

// Whether any feature is categorical.
inline bool binned_has_categorical(const BinnedData& b) {
    return std::any_of(b.is_categorical.begin(), b.is_categorical.end(), [](ByteBool c) { return bool(c); });
}

// One training column as binning returns it.
struct FeatureBins {
    std::vector<double> edges;    // numeric upper edges, or the kept levels of a categorical column
    std::vector<uint16_t> codes;  // one per row
    bool is_categorical = false;
    bool has_missing = false;
    uint32_t non_missing_count = 0;
};

}  // namespace ornavex
