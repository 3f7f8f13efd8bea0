#include "model/training/early_stopping.h"

#include "helpers/diagnostics.h"
#include "helpers/format.h"

namespace ornavex {

bool record_round_loss(OrnavexModel& m, EarlyStopping& es, double loss, std::size_t r, std::size_t trees_so_far,
                       std::string_view loss_name) {
    m.val_losses.push_back(loss);
    bool stop = false;
    if (es.best > loss) {
        es.best = loss;
        es.best_trees = trees_so_far;
        es.stalled = 0;
    } else {
        ++es.stalled;
        stop = es.patience != 0 && es.stalled >= es.patience;
    }
    if (m.verbose != 0 && (r == 0 || (r + 1) % m.verbose == 0 || stop)) {
        write_stderr(format_text("[{}]\t{}={}\tbest={}\tbest_trees={}\n", r + 1, loss_name, format_fixed(loss, 6),
                                 format_fixed(es.best, 6), es.best_trees));
    }
    if (stop && m.verbose != 0) {
        write_stderr(format_text("early stopping at round {}, best_trees={}\n", r + 1, es.best_trees));
    }
    return stop;
}

}  // namespace ornavex
