// Changes to a BinnedData while a fit runs: appended and replaced numeric columns, the upkeep
// of the non-missing index and of the row-major copy, and the coding of derived columns of
// evaluation rows against given edges or levels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// Binning a column sorts its values: about as costly as reading them this many times.
inline constexpr uint64_t kColumnSortReads = 32;

// Bins every column (n_rows values each) by the numeric quantile rule with at most `budget`
// bins and appends it as a new raw feature. The lookup columns are not extended. The host may
// stop it between batches of columns.
void append_numeric_columns(BinnedData& b, const std::vector<std::vector<double>>& columns, uint64_t budget);

// Appends every column (n_rows values each) as a categorical feature whose levels are its
// distinct present values, ascending (the single level 0.0 when every value is NaN). The
// lookup columns are not extended.
void append_categorical_columns(BinnedData& b, const std::vector<std::vector<double>>& columns);

// Copies of the edge (or level) lists of the last `count` columns, which code the same columns
// of other rows.
std::vector<std::vector<double>> last_column_edges(const BinnedData& b, std::size_t count);

// Bins `values` by the numeric quantile rule on float edges and writes them over column `col`,
// or appends them as a new column when `col` is absent; returns the index of the column
// written. A split on the column converts to a float threshold that routes every row as its
// code did.
uint64_t store_quantile_column(BinnedData& b, std::optional<uint64_t> col, std::span<const double> values,
                               uint64_t budget);

// Extends the non-missing index by the column just appended: call once its codes, flags and
// count are in the record and before n_features counts it.
void append_non_missing_index(BinnedData& b, std::span<const uint16_t> codes, bool has_missing);

// Recomputes the whole non-missing index from bin_indices and feature_has_missing.
void rebuild_non_missing_index(BinnedData& b);

// Makes row_major_bins the row-major copy of bin_indices, rebuilding it when its length is not
// n_features * n_rows. Rows are filled in parallel on the current pool.
void ensure_row_major_bins(BinnedData& b);

// Frees the row-major copy; it is rebuilt on demand after any change to the codes, and a
// trained model keeps none (nothing after training reads it).
void drop_row_major_copy(BinnedData& b);

// Codes columns of evaluation rows against the paired edge lists (numeric) or level lists
// (categorical; an unknown value is coded as missing, as prediction codes it) and appends each column's
// n_rows codes to the feature-major `codes`. An empty edge or level list codes every present
// value as 0; NaN is always kMissingBin. The host may stop them between columns.
void append_binned_numeric_columns(std::vector<uint16_t>& codes, uint64_t n_rows,
                                   const std::vector<std::vector<double>>& columns,
                                   const std::vector<std::vector<double>>& edges);
void append_binned_categorical_columns(std::vector<uint16_t>& codes, uint64_t n_rows,
                                       const std::vector<std::vector<double>>& columns,
                                       const std::vector<std::vector<double>>& levels);

}  // namespace ornavex
