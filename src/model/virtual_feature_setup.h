// The virtual-feature step of a fit: when the settings ask for it, the search over the raw
// training columns (with the evaluation rows, or a holdout of the training rows, as its honest
// check), the registration of every accepted feature in the training matrix and the codes of
// the evaluation rows.
#pragma once

#include "model/dataset.h"
#include "model/fit_driver.h"
#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// Registers the accepted virtual features in `binned`, extends the model's cat_features to the
// new feature count and codes the evaluation rows (when given, with their raw rows kept).
// Does nothing unless jit_ltso_enabled is set, the fit has 2 raw columns or more, the task is
// "binary" or "regression" and some raw column is numeric.
void add_virtual_features(OrnavexModel& model, BinnedData& binned, const FitInput& input, EvalSet* eval);

}  // namespace ornavex
