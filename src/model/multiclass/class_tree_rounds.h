// The per-class path of a multiclass round: for every class in turn, T single-output trees
// grown on that class's softmax gradient, their leaves fitted and post-processed, the class's
// training margins moved (leave-one-out for the rows a tree was grown on), the fold copies and
// evaluation margins moved, and the trees appended in the multiclass tree order.
#pragma once

#include <cstddef>

#include "model/model.h"
#include "model/multiclass/multiclass_state.h"

namespace ornavex {

// Round r (0-based) of n_rounds, at the probabilities the loop computed for the round. Draws
// from the round generator, per class: the row subsets; per tree: the feature mask (not for a
// main-effect tree), the honest shuffle (when the honest split shuffles more than one row) and
// the tree seed.
void run_class_tree_round(OrnavexModel& model, MulticlassFit& fit, std::size_t r, std::size_t n_rounds);

}  // namespace ornavex
