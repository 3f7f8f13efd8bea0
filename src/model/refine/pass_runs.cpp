/*
 * Drives refinement passes through callbacks alone, so the single-output and the multiclass loops
 * share one stopping rule.
 */
#include "model/refine/pass_runs.h"

#include <cmath>
#include <utility>

#include "helpers/interrupts.h"

namespace ornavex {

bool pass_over_trees(std::size_t n_trees, const std::function<bool(std::size_t)>& refit) {
    bool kept = false;
    for (std::size_t t = 0; t < n_trees; ++t) {
        stop_if_interrupted();
        // The call stands first so that every tree is refitted; `kept || refit(t)` would skip the
        // trees after the first kept change.
        kept = refit(t) || kept;
    }
    return kept;
}

bool pass_gain_worth_another(double before, double after) {
    constexpr double kLeastRelativeGain = 1e-6;
    return before - after > kLeastRelativeGain * std::fabs(before);
}

void run_passes(std::size_t passes, const std::function<bool()>& pass,
                const std::function<double()>& training_loss) {
    double loss = passes > 1 ? training_loss() : 0.0;
    for (std::size_t i = 0; i < passes; ++i) {
        // pass() stands first, so the last pass still runs, but no loss is read after it.
        if (!pass() || i + 1 == passes) return;
        const double before = std::exchange(loss, training_loss());
        if (!pass_gain_worth_another(before, loss)) return;
    }
}

}  // namespace ornavex
