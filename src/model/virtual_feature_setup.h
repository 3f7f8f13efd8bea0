// The virtual-feature step of a fit: when the settings ask for it, the search over the raw
// training columns (with the evaluation rows, or a holdout of the training rows, as its honest
// check), the registration of every accepted feature in the training matrix and the codes of
// the evaluation rows.
#pragma once

#include <vector>

#include "model/dataset.h"
#include "model/fit_driver.h"
#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// Registers the accepted virtual features in `binned` and codes the evaluation rows (when
// given, with their raw rows kept). Does nothing unless jit_ltso_enabled is set, the fit has 2
// raw columns or more, the task is "binary" or "regression" and some raw column is numeric.
void add_virtual_features(OrnavexModel& model, BinnedData& binned, const FitInput& input, EvalSet* eval);

// After a training whose matrix holds virtual features: cat_features lengthened with false
// entries to the model's feature count, their number kept in cat_features_appended. The
// training itself, the vertical prior included, reads the caller's list.
void list_virtual_features_as_numeric(OrnavexModel& model);

// The caller's cat_features of a model that `list_virtual_features_as_numeric` lengthened: the
// list without the cat_features_appended entries; in a file from before that count was kept
// (0), the list up to the first virtual feature when its entries from there on are all false;
// any other list as it is. A new fit starts from it.
std::vector<bool> caller_cat_features(const OrnavexModel& model);

}  // namespace ornavex
