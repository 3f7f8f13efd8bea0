// Binning of training matrices: quantile edges for numeric columns, kept levels for categorical
// ones, and the assembled BinnedData with its flags, non-missing index and lookup columns.
// Per-feature work runs on the pool of the calling context; results never depend on its size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// Codes are 16 bits and kMissingBin is reserved, so whatever budget or level limit is asked
// for, a numeric column gets at most this many edges and a categorical column keeps at most
// this many levels (codes 0 .. 65534); a categorical column whose "other" bin is used keeps one
// level fewer, the other bin taking the code after the last level.
inline constexpr uint64_t kMaxNumericEdges = 65535;
inline constexpr uint64_t kMaxKeptLevels = 65535;

// The bins a training column gets: a quarter of the rows, at least 32, at most `num_bins`, and
// never more edges than the codes hold. Datasets, fits and the loop's own columns all use it.
uint64_t fit_bin_budget(uint64_t n_rows, uint64_t num_bins);

// One training column of a row-major matrix: row r at base[r * stride].
struct ColumnView {
    const double* base = nullptr;
    std::size_t n_rows = 0;
    std::size_t stride = 1;
    double operator[](std::size_t r) const { return base[r * stride]; }
};

// How a column is binned: by levels (with the level limit, 0 meaning 65535) or by quantile
// edges (at most `budget` bins). With `float_edges` every quantile edge is raised to the
// nearest float at or above it (edges that meet merged) before the values are coded, so that a
// split stored at an edge as a float threshold sends every value where its code went.
struct ColumnRule {
    bool categorical = false;
    uint64_t budget = 0;
    uint64_t max_cat_bins = 0;
    bool float_edges = false;
};

// Edges or levels and codes of one column.
FeatureBins bin_column(ColumnView column, const ColumnRule& rule);

// The binned form of the row-major matrix `x`; feature f is categorical when f is below the
// list's length and flagged there. One task per feature.
BinnedData build_binned_data(std::span<const double> x, uint64_t n_rows, uint64_t n_features, uint64_t budget,
                             const std::vector<bool>& categorical, uint64_t max_cat_bins);

}  // namespace ornavex
