// Values of categorical columns that are not category codes 0, 1, 2, ...: binning keeps each
// distinct value as a level of its own and reads only NaN as missing, while category offsets and
// the derived category columns key categories by whole numbers. A negative code (the -1 a data
// frame gives a missing category) is therefore a category, and a fractional or huge one is read
// differently by different parts of a fit. fit and the dataset constructor, which bin such
// columns, say so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// The warning for the categorical columns of the row-major matrix `x` (n_rows x n_cols; column f
// is categorical when f is below the list's length and flagged there) that hold values other than
// NaN and category codes, naming each such column with its count of values. None when there is
// none. Rows are counted in blocks on the pool of the calling context.
std::optional<std::string> category_code_warning(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                                 const std::vector<bool>& categorical);

// The row-major rows `x` (n_rows x width, the caller's columns) with every value a category
// column of `binned` never held set to NaN, for the derived columns of rows the fit never saw:
// those key a category by its value, so such a value would take the key of some training level
// or, in a hashed pair code, of whichever training pair shares its code, where the column's own
// splits read it as missing. Columns without levels (binned by edges, or reduced by fold
// evidence to present or missing) keep their values. None when no value changes. Rows run in
// blocks on the pool of the calling context.
std::optional<std::vector<double>> rows_reading_unheld_levels_as_missing(const BinnedData& binned,
                                                                         std::span<const double> x, uint64_t n_rows,
                                                                         uint64_t width);

}  // namespace ornavex
