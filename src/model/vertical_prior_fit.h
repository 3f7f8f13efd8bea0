// Fitting the vertical-initialisation prior at the start of a training.
#pragma once

#include <optional>
#include <vector>

#include "model/model.h"
#include "model/training_start.h"

namespace ornavex {

// Replaces `model.vertical_prior` and returns the training rows' starting margins, or stores
// the empty prior and returns nothing when the prior does not apply (setting off, a task other
// than "regression" or "binary", inconsistent sizes) or finds no effect. Backfits one coarse
// step function per numeric raw feature. Per-feature set-up and per-row terms run in parallel
// on the current pool, but every sum runs on one thread in row and bin order, so the prior is
// the same bit for bit at any thread count. Sample weights count as the base score counts them
// (non-finite or negative as 0, all ones when none is positive) and so do class weights. The
// host may stop it between features.
std::optional<std::vector<double>> fit_vertical_prior(OrnavexModel& model, const TrainingRows& rows,
                                                      const std::optional<std::vector<double>>& sample_weight);

}  // namespace ornavex
