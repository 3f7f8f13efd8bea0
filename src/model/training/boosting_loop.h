// The single-output boosting loop: grows the trees of a "regression", "binary", "poisson" or
// "rank" model round by round, evaluates, stops early and records the learned state.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "model/dataset.h"
#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// Trains `model` (whose base score and settings are already set) on the binned rows. Runs inside
// the caller's arena; every parallel step is thread-count independent.
void run_single_output_boosting(OrnavexModel& model, BinnedData& binned, std::span<const double> y,
                                std::size_t n_rows, std::size_t n_features, std::size_t n_rounds,
                                const EvalSet* eval, std::span<const double> raw_rows,
                                std::size_t raw_width,
                                std::optional<std::span<const double>> init_margins,
                                std::optional<std::span<const double>> eval_init_margins,
                                std::optional<std::span<const double>> sample_weights);

}  // namespace ornavex
