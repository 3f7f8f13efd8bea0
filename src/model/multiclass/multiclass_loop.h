// The boosting loop of "multiclass" models: K class margins per row, per round the class
// probabilities and one path of trees, the validation log-loss with early stopping, the
// periodic refit of the ensemble, the cut back to the best round, and the leaf-split and
// refinement passes after the rounds.
#pragma once

#include <cstddef>

#include "model/model.h"
#include "model/training/training_data.h"
#include "tree/binned_data.h"

namespace ornavex {

// Trains `model` (settings set, trees and val_losses emptied, class_base_scores computed) on the
// binned rows; every label is a class index below kMaxClassCount once truncated, and the
// evaluation labels are below the training labels' class count. Start margins are used when
// they hold rows x K values, row-major; sample weights and raw rows are not read. Runs inside
// the caller's pool; every parallel step is thread-count independent.
void run_multiclass_boosting(OrnavexModel& model, BinnedData& binned, const TrainingData& data, std::size_t n_rounds,
                             bool fold_ordered_debug);

}  // namespace ornavex
