// Growing one tree of the sequential path with the grower its policy selects, then
// re-estimating its leaves from the round's own gradients where the split search saw others.
#pragma once

#include "model/training/boosting_state.h"
#include "model/model.h"
#include "model/training/tree_preparation.h"
#include "tree/decision_tree.h"

namespace ornavex {

DecisionTree grow_round_tree(const OrnavexModel& model, BoostingFit& fit, const RoundValues& values,
                             const TreeSample& sample);

}  // namespace ornavex
