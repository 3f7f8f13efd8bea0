// The evaluation bookkeeping both boosting loops share: the loss history, the best round, the
// stall count that stops a fit early, and the progress lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace ornavex {

struct EarlyStopping {
    double best = std::numeric_limits<double>::max();
    std::size_t best_trees = 0;  // the tree count after the best round; 0 before any improvement
    std::size_t stalled = 0;
    uint64_t patience = 0;  // early_stopping_rounds; 0 never stops
};

// Appends round r's loss to `val_losses`. A strictly lower loss becomes the best (with
// `trees_so_far` as its tree count); anything else, NaN included, stalls, and `patience`
// stalls in a row stop the fit. With `verbose` set, prints "[r+1]\t{loss_name}=...\tbest=...
// \tbest_trees=..." at round 1, every verbose-th round and the stop, then the stop line.
// Returns whether to stop.
bool record_round_loss(OrnavexModel& model, EarlyStopping& es, double loss, std::size_t r, std::size_t trees_so_far,
                       std::string_view loss_name);

// Whether a fit, with evaluation rows or not (`has_eval`), ends cut back to the trees of its best
// round: early_stopping_rounds on an evaluation set, without keep_all_trees.
bool cuts_back_to_best_round(const OrnavexModel& model, bool has_eval);

// Before a pass rewrites stored trees: when early stopping will cut the model back to its best
// round (`truncates`) and nothing is kept yet, a copy of that round's trees as they were
// evaluated. A new best round makes the caller drop the copy.
void keep_best_round_trees(const OrnavexModel& model, const EarlyStopping& es, bool truncates,
                           std::optional<std::vector<DecisionTree>>& kept);

// Puts the kept trees back in place of the first `best` trees when they are that round's.
void restore_best_round_trees(OrnavexModel& model, std::size_t best,
                              const std::optional<std::vector<DecisionTree>>& kept);

}  // namespace ornavex
