// How a run of passes over the stored trees proceeds: tree after tree, the host may stop it
// between two trees; pass after pass, until one keeps nothing or gains next to nothing.
#pragma once

#include <cstddef>
#include <functional>

namespace ornavex {

// Runs `refit(t)` on every tree t in order, each returning whether its tree kept a change; the
// host may stop the pass between two trees. Returns whether any tree kept a change.
bool pass_over_trees(std::size_t n_trees, const std::function<bool(std::size_t)>& refit);

// Whether a pass that took the training loss from `before` to `after` gained enough for another
// pass: more than 1e-6 of the loss it started from. A pass that gains less ends a run of passes,
// so that passes whose every change is kept but worth nothing still stop. The losses are taken
// as reducible_loss gives them, so that a "poisson" rule does not tighten with the count level.
bool pass_gain_worth_another(double before, double after);

// Up to `passes` calls of `pass`, which returns whether it kept a change. The run ends after a
// pass that keeps nothing or whose gain is not worth another (pass_gain_worth_another) in
// `training_loss`, the fit's reducible loss at the trees as they are, which is read only when another pass
// may follow: before the first pass and after each one but the last.
void run_passes(std::size_t passes, const std::function<bool()>& pass,
                const std::function<double()>& training_loss);

}  // namespace ornavex
