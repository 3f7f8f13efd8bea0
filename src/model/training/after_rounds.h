// What the single-output loop does once its rounds are over: the cut back to the best round,
// the whole-ensemble passes, the evaluation-set checks of linear terms and soft routing, and
// the category offsets of "binary" fits.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "model/training/boosting_state.h"
#include "model/model.h"

namespace ornavex {

struct RawRows {
    std::span<const double> values;  // row-major, `width` values per row
    std::size_t width = 0;
};

void run_after_round_passes(OrnavexModel& model, const BoostingFit& fit, RawRows raw);

}  // namespace ornavex
