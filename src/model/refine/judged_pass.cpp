/*
 * Runs a step on the model and puts back the copied trees and category offsets when the evaluation
 * loss afterwards is higher, NaN or absent; an equal loss keeps the step.
 */
#include "model/refine/judged_pass.h"

#include <utility>
#include <vector>

namespace ornavex {

void judged_pass(OrnavexModel& m, const EvalLossOf& eval_loss, const std::function<void()>& pass) {
    const std::optional<double> before = eval_loss ? eval_loss(m) : std::nullopt;
    if (!before) {
        pass();
        return;
    }
    std::vector<DecisionTree> saved_trees = m.trees;
    auto saved_offsets = m.cat_offset_maps;
    pass();
    const std::optional<double> after = eval_loss(m);
    if (after && *after <= *before) return;
    m.trees = std::move(saved_trees);
    m.cat_offset_maps = std::move(saved_offsets);
}

}  // namespace ornavex
