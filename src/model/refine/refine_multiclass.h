// Backfitting passes over a finished "multiclass" ensemble: each tree in turn leaves its class's
// margins, its leaves (and under `leaf_linear` their slopes) are fitted afresh by one Newton step
// on the softmax gradient of its class at the rest of the ensemble, the fit (in margin units,
// stored divided by the tree's factor) is blended in with `refine_alpha`, and the tree goes
// back, keeping its old values unless the refit lowers the log loss. Also the multiclass loop's
// after-round passes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "model/model.h"
#include "model/refine/judged_pass.h"
#include "model/refine/refine_leaves.h"
#include "tree/binned_data.h"

namespace ornavex {

// `passes` passes over every tree of the model on the training rows of `binned` (class labels
// `labels`, K = n_classes), starting from the fit's starting margins `start` (rows x K,
// row-major) plus every tree's weighted output. Leaves are fitted on the rows outside the tree's
// recorded sample; lookup leaves and leaves without such rows keep their value and slopes, a leaf
// no row reaches gets 0. A tree keeps its old values unless the refit lowers the log
// loss of those rows without raising that of all rows, every row's loss weighted by its sample
// weight (`weights`, when given) times its class weight. A refitted leaf takes a tree's step: its
// Newton value, added at the tree's share of the margins and of its round (1 / n_trees_per_round),
// within `max_delta_step`; the tree then takes the Newton-decrement cap a new tree takes. The
// passes stop after one that keeps no refit or gains too little (pass_gain_worth_another), and
// the host may stop them between trees; returns whether any tree changed.
bool refine_ensemble_multiclass(OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                                std::optional<std::span<const double>> weights, std::span<const double> start,
                                std::size_t n_classes, std::size_t passes,
                                std::size_t leaf_cache_bytes = kRefineLeafCacheBytes);

// The `n_leaf_splits` passes (each splits the leaves of every tree on the gradients of the
// ensemble, keeping a tree's splits only when they lower the training log loss, then
// refines once), then with `n_refine` > 0 the refinement passes and the weak-split collapse of
// every tree, undone when it leaves the training loss above where the passes started; losses
// weighted as refine_ensemble_multiclass weights them. The split passes stop after one that
// changes nothing or gains too little, and the host may stop any pass between trees.
// With `eval_loss` scoring the model on evaluation rows, each of the split passes, the refinement
// and the collapse is undone when it raises that loss.
void run_multiclass_after_round_passes(OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                                       std::optional<std::span<const double>> weights, std::span<const double> start,
                                       std::size_t n_classes, const EvalLossOf& eval_loss = {});

}  // namespace ornavex
