#include "model/derived_columns.h"

#include <algorithm>
#include <utility>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/derived/fold_evidence.h"
#include "model/derived/interaction_columns.h"
#include "model/derived/ordered_ctr.h"

namespace ornavex {

namespace {

// A row of another width than the training rows would drop derived entries or shift every
// derived column onto another feature, so it is refused before anything is built.
void check_raw_width(const OrnavexModel& m, uint64_t width) {
    if (!m.binned) return;
    const uint64_t trained = trained_row_width(m);
    if (width != trained) {
        throw_value_error(format_text("x has {} columns but the model was trained on {}: a model with interaction, "
                                      "ordered-statistic or fold-evidence columns needs rows of the training width",
                                      width, trained));
    }
}

void append_columns(std::vector<std::vector<double>>& to, std::vector<std::vector<double>>&& more) {
    for (std::vector<double>& c : more) to.push_back(std::move(c));
}

// The rows followed by their derived columns, built in parallel on the calling thread's pool.
RowMatrix append_derived_columns(const OrnavexModel& model, RowMatrix&& rows) {
    std::vector<std::vector<double>> columns =
        product_columns(model.numeric_interaction_pairs, rows.values, rows.n_rows, rows.width);
    append_columns(columns,
                   pair_code_columns(model.categorical_interaction_pairs, rows.values, rows.n_rows, rows.width));
    const RawRows raw{rows.values, rows.n_rows, rows.width};
    append_columns(columns, apply_ordered_ctr(model, raw));
    append_columns(columns, apply_cfe_tables(model, raw));
    append_columns(columns, apply_cfe_resid_tables(model, raw));
    if (columns.empty()) return std::move(rows);
    RowMatrix out{{}, rows.n_rows, rows.width + columns.size()};
    out.values.assign(checked_mul_size(out.n_rows, out.width), 0.0);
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
    const uint64_t ordered = 2 * m.ordered_ctr_features.size() + 3 * m.ordered_ctr_pair_features.size() +
                             3 * m.ordered_ctr_triple_features.size();
    return sat_add_u64(sat_add_u64(pairs, ordered), cfe_column_count(m));
}

uint64_t extended_row_width(const OrnavexModel& m) {
    return m.binned && m.binned->virtual_first_id != kNoVirtualFeatures ? m.binned->virtual_first_id : m.n_features;
}

uint64_t trained_row_width(const OrnavexModel& m) {
    const uint64_t extended = extended_row_width(m);
    const uint64_t derived = derived_column_count(m);
    internal_check(derived <= extended, "the model holds more derived columns than features");
    return extended - derived;
}

bool has_derived_columns(const OrnavexModel& model) {
    return !model.numeric_interaction_pairs.empty() || !model.categorical_interaction_pairs.empty() ||
           !model.ordered_ctr_features.empty() || !model.ordered_ctr_pair_features.empty() ||
           !model.ordered_ctr_triple_features.empty() || !model.cfe_tuples.empty() ||
           !model.cfe_resid_tables.empty();
}

RowMatrix extend_with_derived_columns(const OrnavexModel& model, RowMatrix&& rows) {
    internal_check(rows.values.size() == checked_mul_size(rows.n_rows, rows.width),
                   "row matrix holds another number of values than its shape");
    if (!has_derived_columns(model)) return std::move(rows);
    check_raw_width(model, rows.width);
    // Every value is its row's own, so the rows are built in parallel on the prediction pool.
    return shared_pool().execute([&] { return append_derived_columns(model, std::move(rows)); });
}

RowMatrix extend_training_rows(const OrnavexModel& model, RowMatrix&& rows) {
    internal_check(rows.values.size() == checked_mul_size(rows.n_rows, rows.width),
                   "row matrix holds another number of values than its shape");
    if (!has_derived_columns(model)) return std::move(rows);
    return append_derived_columns(model, std::move(rows));
}

}  // namespace ornavex
