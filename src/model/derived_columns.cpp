#include "model/derived_columns.h"

#include <utility>

#include "helpers/failure.h"
#include "helpers/saturating.h"

namespace ornavex {

bool has_derived_columns(const OrnavexModel& model) {
    return !model.numeric_interaction_pairs.empty() || !model.categorical_interaction_pairs.empty() ||
           !model.ordered_ctr_features.empty() || !model.ordered_ctr_pair_features.empty() ||
           !model.ordered_ctr_triple_features.empty() || !model.cfe_tuples.empty() ||
           !model.cfe_resid_tables.empty();
}

RowMatrix extend_with_derived_columns(const OrnavexModel& model, RowMatrix&& rows) {
    internal_check(rows.values.size() == checked_mul_size(rows.n_rows, rows.width),
                   "row matrix holds another number of values than its shape");
    // Only a model read from a file can hold derived tables until training builds them.
    if (has_derived_columns(model)) internal_fail("derived columns are not built yet");
    return std::move(rows);
}

}  // namespace ornavex
