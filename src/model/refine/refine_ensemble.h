// Backfitting passes over a finished single-output ensemble: each tree in turn leaves the
// training margins, its leaf values and leaf terms are fitted afresh to the gradients of the
// rest (on the rows it was not grown on), it gets a step size of its own, and it goes back
// when that lowers the loss.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "model/model.h"
#include "model/refine/pass_loss.h"
#include "model/refine/refine_leaves.h"
#include "tree/binned_data.h"

namespace ornavex {

// Up to `passes` passes over every tree of the model, on the training rows of `binned` with
// labels `labels` and sample weights `weights`, starting from the fit's starting margins `start`
// (one per row); the passes stop after one that keeps no refit or gains too little
// (pass_gain_worth_another), and the host may stop them between trees. With two passes or more
// on at least 101 rows, each pass draws 80 % of the rows from the stream of `seed` + 999. Lookup
// leaves keep their tables and terms the pass does not refit stay as they are; a leaf with no
// used rows keeps its value and slopes, a leaf no row reaches gets 0. A refitted leaf takes a
// tree's step: its Newton value added at the tree's share of the margins and of its round
// (`round_shares`, see round_share_of) times a step in [0, 1], within `max_delta_step`; the tree
// then takes the Newton-decrement cap a new tree takes.
// The loss is the fit's own (see fit_loss); a tree keeps its old values unless its refit lowers
// that loss on its used rows without raising it on all rows. Returns whether any tree changed.
bool refine_ensemble(OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                     std::optional<std::span<const double>> weights, std::span<const double> start,
                     std::size_t passes, std::span<const double> round_shares = {},
                     std::size_t leaf_cache_bytes = kRefineLeafCacheBytes, LinearTerms linear = LinearTerms::AsSet);

// The fit's loss on the training rows, a Huber threshold estimated at the ensemble's margins.
FitLoss ensemble_fit_loss(const OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                          std::optional<std::span<const double>> weights, std::span<const double> start);

// The summed loss of the ensemble on the training rows.
double ensemble_training_loss(const OrnavexModel& model, const FitLoss& loss, const BinnedData& binned,
                              std::span<const double> labels, std::span<const double> start);

}  // namespace ornavex
