// How much of its step a class tree (or a vector-leaf class copy) gives the served model. A class
// tree's values are Newton steps on its own class's loss, taken as if the other classes stayed,
// while every class of the round moves; in a leaf where the class's hessian is small beside its
// gradient (rows placed far from the class, some of which belong to it) the step reaches the sum
// of their weights over lambda, and every row of the leaf takes it, the rows a row sample left
// out included. Sample weights above 1 and bootstrap draws weigh those rows up against lambda:
// such a step swings the served margins, the next trees fit the swing, and the served loss
// climbs without end. So a class step never raises the served training loss: it is halved until
// it does not. Under monotone bounds on values from a row sample the step first goes to the line
// minimum along it, as single-output trees do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/model.h"
#include "model/multiclass/multiclass_state.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The training margins of the model prediction serves (row-major, n_rows x K): the served
// margins where the fit keeps them apart, the copy kept for this check where F moves by other
// values (fold copies, coupled vector leaves), else F.
std::span<const double> served_training_margins(const MulticlassFit& fit);

// Whether a fit of these settings keeps that copy: F is not the served model under fold copies
// and under coupled vector leaves.
bool keeps_stored_margins(const OrnavexModel& model, const MulticlassFit& fit);

// The share a in [0, 1] of its step that a stored class tree (or class copy) takes, when it moves
// class k's served margin of training row i by step x its output at leaves[i]; judged by the
// fit's loss (its sample and class weights and label smoothing) on every training row:
// - with monotone constraints on values from a row sample (subsample_rate, use_bootstrap,
//   honest, fold copies, ordered buckets), first the line minimum along the move (Newton
//   iterations from the full step, never beyond it, kept inside the bracket their slopes give);
// - then halved until the loss does not rise, up to 10 times, else 0: after a line minimum, and
//   otherwise unless ordered buckets or prob_avg make the served loss partly a held-out one (or
//   not the softmax of the margins), where the share is 1. Honest leaves are judged too: their
//   values come from the estimation rows, yet unjudged, from start margins logits off a class's
//   labels at learning_rate 0.5 their steps overshot, the next class's overshot back, and the
//   training loss climbed from 1.8 to 25 in nine rounds.
// The fit's served_log_sums take the move at that share.
// Reads the served margins' log-sum of exponentials of every row (the fit's served_log_sums),
// which class_tree_share then keeps up to date; a round calls it before its first class step.
// Nothing when no class step is judged.
void refresh_served_log_sums(const OrnavexModel& model, MulticlassFit& fit);
double class_tree_share(const OrnavexModel& model, MulticlassFit& fit, const DecisionTree& stored,
                        std::span<const uint32_t> leaves, std::size_t k, double step);

}  // namespace ornavex
