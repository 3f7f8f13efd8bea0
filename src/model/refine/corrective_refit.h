// Rescaling a finished single-output ensemble block by block: the trees are cut into consecutive
// blocks, one multiplier per block is fitted on the training rows (ridge least squares for
// squared error, Newton steps on the fit's Huber loss, a logistic fit for "binary", each pulled
// toward 1), and the multipliers, blended toward 1 and kept within max_delta_step and
// newton_decrement_cap on every tree they scale (a multiplier scales whole trees and is no step
// of one, so a tree's round share does not enter), become the per-tree weights when they lower
// the fit's loss on the training rows and audit folds and the evaluation rows, where present,
// agree that they help; "binary" needs the evaluation rows. Fits and losses weight every training
// row as the fit's loss does. Every other outcome leaves the model exactly as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/model.h"
#include "model/training/training_data.h"
#include "tree/binned_data.h"

namespace ornavex {

// The block of every one of `n_trees` trees, cut into max(min(n_blocks, n_trees), 1) blocks of
// consecutive trees as even as integer division makes them.
std::vector<uint32_t> tree_blocks(uint64_t n_trees, uint64_t n_blocks);

// One audit fold per training row, and the fold sizes.
struct AuditFolds {
    std::vector<uint32_t> fold_of_row;
    std::vector<uint64_t> fold_sizes;
};

// The audit folds of `n_rows` rows for a refit of `n_blocks` blocks, from the model's audit
// fraction, seed and task; none when the rows are too few for an audit.
std::optional<AuditFolds> audit_folds(const OrnavexModel& model, uint64_t n_rows, uint64_t n_blocks);

// Fits and, when accepted, stores the block weights as `dart_tree_weights`. `binned` is the
// fit's new matrix; the evaluation rows, when usable, start from the loop's evaluation margins.
// Runs after the single-output boosting loop; never raises for a refit it gives up on.
void apply_corrective_block_refit(OrnavexModel& model, const BinnedData& binned, const TrainingData& data);

}  // namespace ornavex
