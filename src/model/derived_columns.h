// Extending the caller's rows with the model's derived columns (interaction products and
// codes, ordered target statistics, fold evidence), so that every prediction path sees the
// columns the trees were grown on.
#pragma once

#include <cstdint>
#include <vector>

#include "model/model.h"

namespace ornavex {

// Rows of f64 values, row-major: value (r, c) at r * width + c.
struct RowMatrix {
    std::vector<double> values;
    uint64_t n_rows = 0;
    uint64_t width = 0;
};

// Columns the interaction, ordered-statistic and fold-evidence tables add to every row.
uint64_t derived_column_count(const OrnavexModel& model);

// The width of the rows the trees read: the caller's columns followed by the derived ones (the
// features below the virtual ones).
uint64_t extended_row_width(const OrnavexModel& model);

// The width of the caller's rows the model was trained on: its features less the virtual and
// derived columns training appended.
uint64_t trained_row_width(const OrnavexModel& model);

// Whether the model holds any table that adds a derived column.
bool has_derived_columns(const OrnavexModel& model);

// The caller's rows at the width the model was trained on: a column they lack is a missing value
// in every row, read as a NaN there would be by every node, leaf term, lookup and derived column,
// and a column beyond that width is dropped. Rows of the training width come back unchanged
// (taken over, not copied).
RowMatrix rows_of_trained_width(const OrnavexModel& model, RowMatrix&& rows);

// The rows, of the training width, followed by the model's derived columns in the order training
// appended them (products, pair codes, ordered statistics); the raw row is the first rows.width
// values of an extended row. The derived columns read a value a category column never held as
// missing, as the column's own splits do. A model without derived columns gets its rows back unchanged (taken
// over, not copied). Builds the rows in parallel on the prediction pool.
RowMatrix extend_with_derived_columns(const OrnavexModel& model, RowMatrix&& rows);

// As extend_with_derived_columns for the rows a training call is fitting, before its new binned
// matrix `binned` is in the model: no width check against it (the caller checks the result
// against its own), and the work runs on the calling thread's pool.
RowMatrix extend_training_rows(const OrnavexModel& model, const BinnedData& binned, RowMatrix&& rows);

}  // namespace ornavex
