// Settings that follow the progress of the rounds: the lambda of a round's trees, the decay of
// their outputs and the "binary" rank-mix and focal weights the round's gradients see.
#pragma once

#include <cstddef>

#include "model/model.h"

namespace ornavex {

// The scheduled settings as the fit found them; the model gets them back when the fit ends.
struct SavedSchedules {
    double rank_mix_alpha = 0.0;
    double rank_mix_start_frac = 0.0;
    double binary_focus_gamma = 0.0;
    double binary_focus_end_frac = 0.0;
};

SavedSchedules save_schedules(const OrnavexModel& model);

// For "binary" only: `rank_mix_alpha` switches on once the progress r / R reaches
// `rank_mix_start_frac`, `binary_focus_gamma` switches off once it reaches a positive
// `binary_focus_end_frac` (both with a 1e-12 margin). Settings saved as <= 0 are left alone.
void apply_round_schedules(OrnavexModel& model, const SavedSchedules& saved, std::size_t round,
                           std::size_t n_rounds);

void restore_schedules(OrnavexModel& model, const SavedSchedules& saved);

// lambda_reg * (1 + lambda_schedule * r / (R - 1)) when R != 1 and lambda_schedule > 0, else
// lambda_reg.
double round_lambda(const OrnavexModel& model, std::size_t round, std::size_t n_rounds);

// The factor of a new tree's outputs: 1 - (1 - lr_decay) * r / (R - 1) when R > 1 and
// lr_decay < 1, else 1.
double lr_decay_factor(const OrnavexModel& model, std::size_t round, std::size_t n_rounds);

}  // namespace ornavex
