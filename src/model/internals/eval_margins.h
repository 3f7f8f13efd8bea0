// Adding a tree to the evaluation margins the way prediction scores the evaluation rows, so
// that the validation history, the best round and early stopping judge the model served.
#pragma once

#include <span>

#include "model/dataset.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// margins[r] = (the tree's output on evaluation row r) * step + margins[r]: on the rows
// themselves when the set keeps them for raw routing, else on their codes. With
// `score_splits`, score splits compare each row's margin before this tree.
void add_tree_to_eval_margins(const DecisionTree& tree, const EvalSet& eval, const BinnedData& binned,
                              std::span<double> margins, double step, bool score_splits = false);

}  // namespace ornavex
