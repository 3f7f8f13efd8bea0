// The chain every new tree of the single-output loop passes before it joins the ensemble:
// output scalings, clamps and shrinkages, the training and evaluation margin updates, the leaf
// correction passes, and the append to `trees` and `dart_tree_weights`.
#pragma once

#include "model/training/boosting_state.h"
#include "model/model.h"
#include "model/training/tree_preparation.h"
#include "tree/decision_tree.h"

namespace ornavex {

void finish_tree(OrnavexModel& model, BoostingFit& fit, const RoundValues& values, const TreeSample& sample,
                 DecisionTree tree);

}  // namespace ornavex
