/*
 * Widens row matrices with the columns a model derives from them and works out the widths
 * involved. A caller's rows first pass through rows_of_trained_width, which pads or cuts them, and
 * then through extend_with_derived_columns, which requires exactly that width. Rows being fitted
 * enter through extend_training_rows instead, with their binned matrix passed in. Both extension
 * paths end in append_derived_columns, so training and prediction share one column order. The
 * widths are computed backwards: the extended width comes from the model, and the caller's width
 * is what remains after subtracting the derived count.
 */
#include "model/derived_columns.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/category_codes.h"
#include "model/derived/fold_evidence.h"
#include "model/derived/interaction_columns.h"
#include "model/derived/ordered_ctr.h"

namespace ornavex {

namespace {

void append_columns(std::vector<std::vector<double>>& to, std::vector<std::vector<double>>&& more) {
    for (std::vector<double>& c : more) to.push_back(std::move(c));
}

// The rows followed by their derived columns, built in parallel on the calling thread's pool;
// `binned` is the matrix the model was trained on. The derived columns read a level a column
// never held as missing, as its splits do.
RowMatrix append_derived_columns(const OrnavexModel& model, const BinnedData& binned, RowMatrix&& rows) {
    // Must stay alive until the last derived column is built, because `values` may be a view into
    // it.
    const std::optional<std::vector<double>> read_as_missing =
        rows_reading_unheld_levels_as_missing(binned, rows.values, rows.n_rows, rows.width);
    const std::span<const double> values = read_as_missing ? std::span<const double>(*read_as_missing) : rows.values;
    // The order of these calls fixes each derived column's index. Trees refer to features by
    // index, so reordering them would make existing splits read other columns.
    std::vector<std::vector<double>> columns =
        product_columns(model.numeric_interaction_pairs, values, rows.n_rows, rows.width);
    append_columns(columns, pair_code_columns(model.categorical_interaction_pairs, values, rows.n_rows, rows.width));
    const RawRows raw{values, rows.n_rows, rows.width};
    append_columns(columns, apply_ordered_ctr(model, raw));
    append_columns(columns, apply_cfe_tables(model, raw));
    append_columns(columns, apply_cfe_resid_tables(model, raw));
    if (columns.empty()) return std::move(rows);
    // The width comes from the columns actually built, not from derived_column_count, since an
    // ordered-statistic entry naming a column beyond the rows yields none.
    RowMatrix out{{}, rows.n_rows, rows.width + columns.size()};
    out.values.assign(checked_mul_size(out.n_rows, out.width), 0.0);
    // Each task writes only its own row of `out`, so no locking is needed. The leading part is
    // copied from `rows`, not `values`, so the caller's numbers stay as given even where the
    // derived columns read them as missing.
    parallel_for(rows.n_rows, 2048, [&](std::size_t r) {
        double* row = out.values.data() + r * out.width;
        std::copy_n(rows.values.data() + r * rows.width, rows.width, row);
        for (std::size_t c = 0; c < columns.size(); ++c) row[rows.width + c] = columns[c][r];
    });
    return out;
}

}  // namespace

uint64_t derived_column_count(const OrnavexModel& m) {
    const uint64_t pairs = m.numeric_interaction_pairs.size() + m.categorical_interaction_pairs.size();
    // With two singles, one pair and one triple this gives 2 * 2 + 3 + 3 = 10 columns.
    const uint64_t ordered = 2 * m.ordered_ctr_features.size() + 3 * m.ordered_ctr_pair_features.size() +
                             3 * m.ordered_ctr_triple_features.size();
    return sat_add_u64(sat_add_u64(pairs, ordered), cfe_column_count(m));
}

uint64_t extended_row_width(const OrnavexModel& m) {
    // Virtual features are numbered from `virtual_first_id` upwards, so that id equals the number
    // of features before them.
    return m.binned && m.binned->virtual_first_id != kNoVirtualFeatures ? m.binned->virtual_first_id : m.n_features;
}

uint64_t trained_row_width(const OrnavexModel& m) {
    const uint64_t extended = extended_row_width(m);
    const uint64_t derived = derived_column_count(m);
    // The widths are unsigned: without this check, 3 - 5 would wrap to a huge width instead of
    // failing.
    internal_check(derived <= extended, "the model holds more derived columns than features");
    return extended - derived;
}

bool has_derived_columns(const OrnavexModel& model) {
    return !model.numeric_interaction_pairs.empty() || !model.categorical_interaction_pairs.empty() ||
           !model.ordered_ctr_features.empty() || !model.ordered_ctr_pair_features.empty() ||
           !model.ordered_ctr_triple_features.empty() || !model.cfe_tuples.empty() ||
           !model.cfe_resid_tables.empty();
}

RowMatrix rows_of_trained_width(const OrnavexModel& model, RowMatrix&& rows) {
    internal_check(rows.values.size() == checked_mul_size(rows.n_rows, rows.width),
                   "row matrix holds another number of values than its shape");
    const uint64_t width = trained_row_width(model);
    if (rows.width == width) return std::move(rows);
    RowMatrix out{{}, rows.n_rows, width};
    // Filling with NaN first leaves columns the caller lacks as missing. Trained at 5, rows of 3
    // keep 3 values and gain 2 NaN; rows of 7 lose their last 2.
    out.values.assign(checked_mul_size(out.n_rows, width), std::numeric_limits<double>::quiet_NaN());
    const uint64_t kept = std::min(rows.width, width);
    for (uint64_t r = 0; r < rows.n_rows; ++r) {
        std::copy_n(rows.values.data() + r * rows.width, kept, out.values.data() + r * width);
    }
    return out;
}

RowMatrix extend_with_derived_columns(const OrnavexModel& model, RowMatrix&& rows) {
    internal_check(rows.values.size() == checked_mul_size(rows.n_rows, rows.width),
                   "row matrix holds another number of values than its shape");
    // Comes before the checks below, so a model without derived columns needs neither the training
    // width nor a binned matrix here.
    if (!has_derived_columns(model)) return std::move(rows);
    internal_check(rows.width == trained_row_width(model), "rows to extend are not of the training width");
    internal_check(model.binned.has_value(), "a model with derived columns holds no training matrix");
    // Every value is its row's own, so the rows are built in parallel on the prediction pool.
    return shared_pool().execute([&] { return append_derived_columns(model, *model.binned, std::move(rows)); });
}

RowMatrix extend_training_rows(const OrnavexModel& model, const BinnedData& binned, RowMatrix&& rows) {
    internal_check(rows.values.size() == checked_mul_size(rows.n_rows, rows.width),
                   "row matrix holds another number of values than its shape");
    if (!has_derived_columns(model)) return std::move(rows);
    return append_derived_columns(model, binned, std::move(rows));
}

}  // namespace ornavex
