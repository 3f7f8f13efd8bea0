/*
 * Computes the settings that change from round to round. The rank-mix and focal weights are
 * written into the model itself, so they must be saved before the first apply_round_schedules and
 * restored afterwards. The lambda and learning-rate factors are returned and leave the model
 * untouched.
 */
#include "model/training/round_schedules.h"

#include "model/setting_choices.h"

namespace ornavex {

SavedSchedules save_schedules(const OrnavexModel& m) {
    return {m.rank_mix_alpha, m.rank_mix_start_frac, m.binary_focus_gamma, m.binary_focus_end_frac};
}

void apply_round_schedules(OrnavexModel& m, const SavedSchedules& saved, std::size_t round, std::size_t n_rounds) {
    if (task_of(m) != Task::Binary) return;
    const double progress = static_cast<double>(round) / static_cast<double>(n_rounds);
    if (saved.rank_mix_alpha > 0.0) {
        // Reads the saved value because the model's own may already be 0 from an earlier round.
        // With a start of 0.3 and 10 rounds, it switches on at round 3.
        m.rank_mix_alpha = progress + 1e-12 >= saved.rank_mix_start_frac ? saved.rank_mix_alpha : 0.0;
    }
    if (saved.binary_focus_gamma > 0.0) {
        const bool ended = saved.binary_focus_end_frac > 0.0 && !(progress + 1e-12 < saved.binary_focus_end_frac);
        m.binary_focus_gamma = ended ? 0.0 : saved.binary_focus_gamma;
    }
}

void restore_schedules(OrnavexModel& m, const SavedSchedules& saved) {
    m.rank_mix_alpha = saved.rank_mix_alpha;
    m.binary_focus_gamma = saved.binary_focus_gamma;
}

double round_lambda(const OrnavexModel& m, std::size_t round, std::size_t n_rounds) {
    if (n_rounds == 1 || !(m.lambda_schedule > 0.0)) return m.lambda_reg;
    const double grown = m.lambda_schedule * static_cast<double>(round) / static_cast<double>(n_rounds - 1);
    return m.lambda_reg * (1.0 + grown);
}

double lr_decay_factor(const OrnavexModel& m, std::size_t round, std::size_t n_rounds) {
    if (n_rounds <= 1 || !(m.lr_decay < 1.0)) return 1.0;
    // With lr_decay 0.5 and 11 rounds, round 5 gives 0.75 and the last 0.5.
    return 1.0 - (1.0 - m.lr_decay) * static_cast<double>(round) / static_cast<double>(n_rounds - 1);
}

}  // namespace ornavex
