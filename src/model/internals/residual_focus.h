// Residual focus: rows whose gradient is large against the typical one pull harder on the
// next tree, up to a bounded factor, optionally falling back again when extreme.
#pragma once

#include <span>

#include "model/model.h"

namespace ornavex {

// Scales every gradient by 1 + alpha s(r), r its size relative to the median finite |g|
// (limited to 50), s(r) = r / (1 + r), times tau / (tau + r) when
// `residual_focus_redescend_tau` > 0; the factor is bounded by `residual_focus_max_scale`.
// Hessians are scaled by the rule of `residual_focus_hessian_mode` and floored at 1e-16.
// Changes nothing unless `residual_focus_alpha` > 0, the task is "regression" or "binary",
// the two vectors have the same non-zero length and some gradient is finite.
void apply_residual_focus(const OrnavexModel& model, std::span<double> gradients, std::span<double> hessians);

}  // namespace ornavex
