// The single-output boosting loop: grows the trees of a "regression", "binary", "poisson" or
// "rank" model round by round, evaluates, stops early and records the learned state.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/training/training_data.h"
#include "tree/binned_data.h"

namespace ornavex {

// The evaluation rows' starting margins: the given evaluation init scores when there is one per
// row, else the vertical prior on the raw evaluation rows when both exist, else the base score.
std::vector<double> start_eval_margins(const OrnavexModel& m, const EvalSet& eval, std::size_t raw_width,
                                       std::optional<std::span<const double>> eval_init);

// Whether the rounds add the running-score column to `binned` (self_score_splits), unless a
// setting, a categorical column or the ramp terms switch it off.
bool adds_running_score_column(const OrnavexModel& model, const BinnedData& binned);

// Trains `model` (whose base score and settings are already set) on the binned rows. Runs inside
// the caller's arena; every parallel step is thread-count independent. Returns the fit's warnings.
std::vector<std::string> run_single_output_boosting(OrnavexModel& model, BinnedData& binned,
                                                    const TrainingData& data, std::size_t n_rounds);

}  // namespace ornavex
