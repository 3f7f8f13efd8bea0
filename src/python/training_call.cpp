#include "python/training_call.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "helpers/format.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "model/fit_driver.h"
#include "python/boundary.h"
#include "python/conversions.h"
#include "tree/algorithms/histograms.h"

namespace ornavex::py {

namespace {

// Reads the process's environment switches here, on the calling thread, so that no pool worker
// ever reads the environment while the host may be changing it.
TrainingSwitches read_environment_switches() {
    read_sparse_blocks_flag();
    return {.fold_ordered_debug = std::getenv("ORX_DEBUG_FOB") != nullptr};
}

// Runs the host's signal handlers (Ctrl-C raises KeyboardInterrupt there) with the lock taken
// back for a moment; the error they raise stays set for the method boundary.
bool host_asks_to_stop() {
    PyGILState_STATE state = PyGILState_Ensure();
    const bool stop = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return stop;
}

void set_training_memory_error(const TrainingSize& size) {
    const std::string text = format_text(
        "not enough memory to train {} trees per round for n_rounds = {} on {} rows x {} columns: use fewer rows, "
        "columns, rounds or trees per round (n_trees_per_round), or a smaller max_depth or num_bins",
        size.trees_per_round, size.n_rounds, size.n_rows, size.n_cols);
    PyErr_SetString(PyExc_MemoryError, text.c_str());
}

}  // namespace

PyObject* run_training(OrnavexModel& record, const CallerInputs& caller, uint64_t work, const TrainingSize& size,
                       const std::function<void(OrnavexModel&)>& locked_start, const TrainingBody& body) {
    return guarded([&]() -> PyObject* {
        const TrainingSwitches switches = read_environment_switches();
        std::optional<TrainingPool> pool;
        try {
            pool.emplace(training_thread_count(work, hardware_threads()));
        } catch (const std::exception& e) {
            const std::string text = format_text("failed to build the training worker pool: {}", e.what());
            PyErr_SetString(PyExc_RuntimeError, text.c_str());
            return nullptr;
        }
        std::optional<OrnavexModel> trained;
        std::vector<std::string> warnings;
        try {
            // Both steps run on this thread (the pool's reserved slot); only it asks the host.
            {
                const ScopedInterruptCheck interrupts(host_asks_to_stop);
                pool->run([&] {
                    trained.emplace(record_for_training(record, caller));
                    if (locked_start) locked_start(*trained);
                });
            }
            run_without_lock([&] {
                const ScopedInterruptCheck interrupts(host_asks_to_stop);
                pool->run([&] { warnings = body(*trained, switches); });
            });
        } catch (const Interrupted&) {
            // The host waits for the record's release: its tables go on the pool's threads.
            if (trained) pool->run([&] { release_keyed_tables(*trained); });
            throw;
        } catch (const std::bad_alloc&) {
            set_training_memory_error(size);
            return nullptr;
        } catch (const std::length_error&) {
            // A container asked for more than it can address: an allocation that can never succeed.
            set_training_memory_error(size);
            return nullptr;
        }
        pool.reset();
        for (const std::string& warning : warnings) {
            if (!warn_user(warning)) return nullptr;
        }
        // The checks during training are spaced out; a signal that came after the last of them
        // must still leave the model as it was.
        if (PyErr_CheckSignals() != 0) return nullptr;
        give_back_column_lists(*trained, record);
        record = std::move(*trained);
        Py_RETURN_NONE;
    });
}

}  // namespace ornavex::py
