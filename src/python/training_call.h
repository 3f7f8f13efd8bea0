// The common end of fit and fit_binned: a pool sized to the work, the lock released, the body
// trained into a copy of the model that replaces the object's record only on success.
#pragma once

#include "python/host.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/fit_driver.h"
#include "model/model.h"

namespace ornavex::py {

// The sizes a fit's memory grows with, named when an allocation fails.
struct TrainingSize {
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    uint64_t n_rounds = 0;
    uint64_t trees_per_round = 1;
};

// The training body: trains the copy of the record and returns the training's warnings.
using TrainingBody = std::function<std::vector<std::string>(OrnavexModel&, const TrainingSwitches&)>;

// Reads the environment switches (lock held), then runs `locked_start` (when given) and `body` on
// a copy of `record` (made by record_for_training with the `caller`'s inputs) inside a pool of
// training_thread_count(work) threads: the first with the interpreter lock still held, so that it
// may read the caller's arrays in place, the second with the lock released. Then gives each
// warning the body returned as a UserWarning and moves the trained copy, with the caller's
// per-column lists, into `record`. A failure, or a warning the caller turned into an error, or a
// signal whose handler raises (Ctrl-C) that arrived before the trained copy replaces `record`,
// leaves `record` as it was; a failed allocation raises MemoryError naming `size`. Returns None,
// or nullptr with the error set.
PyObject* run_training(OrnavexModel& record, const CallerInputs& caller, uint64_t work, const TrainingSize& size,
                       const std::function<void(OrnavexModel&)>& locked_start, const TrainingBody& body);

}  // namespace ornavex::py
