// Set-up pieces both boosting loops share: refusing features this build does not have, the
// per-feature monotone signs, the count shrink of ordered boosting, the categorical-tuple
// settings of the leaf experts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/internals/leaf_refit.h"
#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// `trees` reserves room for a fit's trees up front, but a huge round count must not turn that
// hint into one enormous allocation.
inline constexpr std::size_t kMaxTreeReservation = std::size_t{1} << 14;

// `monotone_constraints`, padded with 0 (unconstrained) to n_features entries.
std::vector<int8_t> padded_monotone_signs(const OrnavexModel& model, std::size_t n_features);

// The shrink of leaves by their row count that ordered boosting brings (0: none).
double count_shrink_constant(const OrnavexModel& model);

// Present with `cat_tuple_lookups`, `cat_lookup_smooth` > 0, a task other than "regression" and
// at least two categorical lookup features of two or more lookup bins.
std::optional<CatTupleSettings> cat_tuple_settings(const OrnavexModel& model, const BinnedData& binned);

}  // namespace ornavex
