/*
 * Tracks the evaluation loss round by round and decides when a fit stops. record_round_loss
 * updates the EarlyStopping state, whose best_trees then tells keep_best_round_trees how many
 * trees to copy. restore_best_round_trees later writes that copy over the front of the model.
 */
#include "model/training/early_stopping.h"

#include <algorithm>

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
        // The count restarts at each improvement, so only consecutive stalls add up.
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

bool cuts_back_to_best_round(const OrnavexModel& m, bool has_eval) {
    return has_eval && m.early_stopping_rounds != 0 && !m.keep_all_trees;
}

void keep_best_round_trees(const OrnavexModel& m, const EarlyStopping& es, bool truncates,
                           std::optional<std::vector<DecisionTree>>& kept) {
    // An existing copy is left alone, since by now the stored trees may have been rewritten.
    if (!truncates || kept || es.best_trees == 0 || es.best_trees > m.trees.size()) return;
    kept.emplace(m.trees.begin(), m.trees.begin() + static_cast<std::ptrdiff_t>(es.best_trees));
}

void restore_best_round_trees(OrnavexModel& m, std::size_t best, const std::optional<std::vector<DecisionTree>>& kept) {
    // A copy of another length belongs to a different round. Trees beyond the first best ones are
    // left in place.
    if (!kept || kept->size() != best || m.trees.size() < best) return;
    std::copy(kept->begin(), kept->end(), m.trees.begin());
}

}  // namespace ornavex
