// The boosting loop of "multiclass" models: K class margins per row, per round the class
// probabilities and one path of trees, the validation log-loss with early stopping, the
// periodic refit of the ensemble, and the cut back to the best round.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "model/dataset.h"
#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// Trains `model` (settings set, trees and val_losses emptied, class_base_scores computed) on the
// binned rows; `y` holds one label per row, each a class index below kMaxClassCount once
// truncated. Start margins are used when they hold rows x K values, row-major. Runs inside the
// caller's pool; every parallel step is thread-count independent. Settings whose paths this
// build lacks stop the fit before any work with "... is not built yet".
void run_multiclass_boosting(OrnavexModel& model, BinnedData& binned, std::span<const double> y, std::size_t n_rows,
                             std::size_t n_features, std::size_t n_rounds, const EvalSet* eval,
                             std::optional<std::span<const double>> init_score,
                             std::optional<std::span<const double>> eval_init_score, bool fold_ordered_debug);

}  // namespace ornavex
