// The periodic leaf refit of `refine_every`: every tree of the ensemble in turn leaves the
// training margins, gets Newton leaf values against the gradients of the rest, and goes back
// when that lowers the training loss.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "model/dataset.h"
#include "model/model.h"
#include "model/multiclass/multiclass_state.h"
#include "model/training/dart.h"
#include "tree/binned_data.h"

namespace ornavex {

// Whether the pass follows round r (0-based): every `refine_every` rounds.
bool periodic_refit_due(const OrnavexModel& model, std::size_t round);

// What else follows the stored trees: the DART record of their outputs and the evaluation
// margins (with their evaluation rows), each when present.
struct RefitFollowers {
    DartRecord* dart = nullptr;
    const EvalSet* eval = nullptr;
    std::span<double> eval_margins{};
};

// The pass over all trees in order, at the raw `lambda_reg` and `l1_reg`, with the count shrink
// when `count_shrink` > 0 and the values blended toward the old ones by `refine_alpha` < 1.
// Each tree is taken out and put back at `learning_rate` x its weight; the refitted Newton
// values, in margin units, are stored divided by that factor and clamped to `max_delta_step`
// (other nodes keep their stored values). A tree keeps its old values
// unless the refit lowers the (weighted) training loss of its task. The leaves are refitted on
// `rows` (the rows of positive weight). Overwrites the gradient buffers.
void refit_ensemble_leaves(OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                           std::optional<std::span<const double>> weights, double count_shrink,
                           std::span<const uint32_t> rows, std::span<double> margins,
                           std::span<double> gradients, std::span<double> hessians, RefitFollowers followers = {});

// The same pass over a "multiclass" ensemble, at `margins` (rows x K, row-major: those of the
// stored trees): each tree leaves its class's margins, its leaves get the Newton values of the
// softmax gradients of its class (lambda `lambda_reg`, no L1), stored at 1 / (`learning_rate` x
// `multiclass_tree_lr_scale` x its weight), and it keeps them only when they lower the training
// log loss. The evaluation margins and every margin set in `followers` (each laid out like
// `margins`) take the change of each kept tree.
void refit_class_ensemble_leaves(OrnavexModel& model, MulticlassFit& fit, std::span<double> margins,
                                 std::span<const std::span<double>> followers = {});

}  // namespace ornavex
