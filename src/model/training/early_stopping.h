// The evaluation bookkeeping both boosting loops share: the loss history, the best round, the
// stall count that stops a fit early, and the progress lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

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

}  // namespace ornavex
