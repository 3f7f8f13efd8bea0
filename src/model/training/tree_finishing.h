// The chain every new tree of the single-output loop passes before it joins the ensemble:
// output scalings, clamps and shrinkages, the training and evaluation margin updates, the leaf
// correction passes, and the append to `trees` and `dart_tree_weights`.
#pragma once

#include "model/training/boosting_state.h"
#include "model/model.h"
#include "model/training/tree_preparation.h"
#include "tree/decision_tree.h"

namespace ornavex {

// A "rank" tree whose every share of its step the pair loss refused is appended as zeros, unless
// every later round would grow it again (later_rounds_repeat_tree): then nothing is appended and
// `nothing_left_to_learn` is set.
void finish_tree(OrnavexModel& model, BoostingFit& fit, const RoundValues& values, const TreeSample& sample,
                 DecisionTree tree);

}  // namespace ornavex
