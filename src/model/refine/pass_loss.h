// The loss every refit and after-round pass fits and every keep-if-better check judges: the
// fit's own loss, with its sample and class weights, on the training rows; and the test every
// such pass applies before it keeps a change: the new values must lower that loss on the rows
// they were fitted on and not raise it on the training rows as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/internals/objectives.h"
#include "model/model.h"

namespace ornavex {

// "binary" margins are log-odds, "rank" margins scores compared in hashed row pairs as the
// rounds compare them, "poisson" margins log-rates; "regression" is fitted with its Huber loss
// when it has a threshold, every other task with squared error.
enum class PassLoss : uint8_t { Squared, Huber, Logistic, Poisson, PairRank };

// The fit's loss and row weights: the sample weights (a negative or non-finite weight counts
// as 0) times the class weight of a "binary" row's label.
struct FitLoss {
    PassLoss kind = PassLoss::Squared;
    double huber_delta = 0.0;
    double poisson_mean_cap = kPoissonMeanCap;  // "poisson": the largest mean its gradients reach
    double negative_weight = 1.0;
    double positive_weight = 1.0;
    std::vector<double> sample_weights{};  // empty: every row weight 1
    std::vector<uint32_t> partners{};      // "rank": each row's opposite-class partner
};

// The loss of `model`'s fit on the rows of `labels`. An estimated Huber threshold is estimated
// once, from the residuals at `margins`, as the rounds estimate it.
FitLoss fit_loss(const OrnavexModel& model, std::span<const double> labels,
                 std::optional<std::span<const double>> weights, std::span<const double> margins);

// Every row's weight in the fit's loss: sample weight times class weight.
std::vector<double> fit_row_weights(const FitLoss& loss, std::span<const double> labels);

// Overwrites losses[r] with the weighted loss of row r at `margins`.
void row_losses(const FitLoss& loss, std::span<const double> labels, std::span<const double> margins,
                std::span<double> losses);

// Overwrites g[r] and h[r] with the weighted gradient and hessian (floored at 1e-16 times the
// weight) of row r's loss at `margins`; "rank" rows take the gradient of their own pair.
void row_slopes(const FitLoss& loss, std::span<const double> labels, std::span<const double> margins,
                std::span<double> g, std::span<double> h);

// The summed weighted loss at `margins`, in fixed row chunks combined in order.
double total_loss(const FitLoss& loss, std::span<const double> labels, std::span<const double> margins);

// What the fit can still gain: total_loss less the part the labels alone fix. For "poisson"
// that is the least loss of each row, reached at margin ln y, and the rest half the deviance;
// every other loss is taken as total_loss gives it.
double reducible_loss(const FitLoss& loss, std::span<const double> labels, std::span<const double> margins);

// The log loss of one "multiclass" row whose class-c margin is `own` (the others as in `row`)
// and whose label class is `label`.
double class_row_loss(std::span<const double> row, std::size_t c, double own, std::size_t label);

// What a row's log loss needs besides its class-c margin: the log of the summed exponentials of
// its other margins and, when the label is another class, that class's margin.
struct ClassRowRest {
    double log_sum_others;
    double label_margin;
    bool label_is_c;
};

ClassRowRest class_row_rest(std::span<const double> row, std::size_t c, std::size_t label);

// class_row_loss of the row with class-c margin `own`, from its rest.
double class_row_loss(const ClassRowRest& rest, double own);

// The softmax probability of class c for the row with class-c margin `own`, from its rest.
double class_probability(const ClassRowRest& rest, double own);

// A "multiclass" fit's row weights: the sample weights (when given; a negative or non-finite
// weight counts as 0) times the class weight of the row's label when `class_weights` holds one
// per class.
std::vector<double> class_row_weights(const OrnavexModel& model, std::span<const double> labels, std::size_t n_rows,
                                      std::size_t n_classes, std::optional<std::span<const double>> weights);

// Loss sums over the rows before and after a change, each for the rows a pass fits on and for
// every row.
struct LossChange {
    double used_before = 0.0;
    double used_after = 0.0;
    double all_before = 0.0;
    double all_after = 0.0;
};

// Whether the change lowers the loss of the used rows and does not raise that of all rows.
bool change_improves(const LossChange& c);

// The sums of the per-row losses before and after a change over every row and over the rows
// `used` marks (empty: every row), in fixed row chunks combined in order.
LossChange sum_loss_change(std::span<const double> before, std::span<const double> after,
                           std::span<const uint8_t> used);

// The loss change from training margins `before` to `after`, over the rows `used` marks
// (empty: every row) and over every row.
LossChange margins_loss_change(const FitLoss& loss, std::span<const double> labels, std::span<const double> before,
                               std::span<const double> after, std::span<const uint8_t> used);

// The change of the fit's summed weighted loss once the training margins move by `steps`, in
// fixed row chunks combined in order. A "rank" pair's score moves by the difference of its
// rows' steps, so that a step alike on every row changes the loss by exactly 0.
double step_loss_change(const FitLoss& loss, std::span<const double> labels, std::span<const double> margins,
                        std::span<const double> steps);

// The sign of step_loss_change's sum for a "rank" step, -1 or +1, told from bounds on the
// change that need one exponential per moved pair and no loss; 0 when the bounds hold 0, when
// a sum is not finite, or for any other loss.
int bounded_step_sign(const FitLoss& loss, std::span<const double> labels, std::span<const double> margins,
                      std::span<const double> steps);

// Whether moving the training margins by `steps` leaves the fit's loss no higher: exactly
// step_loss_change(...) <= 0, whose sum is taken only when bounded_step_sign cannot tell.
bool step_keeps_loss(const FitLoss& loss, std::span<const double> labels, std::span<const double> margins,
                     std::span<const double> steps);

// Whether the training margins `after` lower the fit's loss from `before` over every row.
bool margins_lower_loss(const FitLoss& loss, std::span<const double> labels, std::span<const double> before,
                        std::span<const double> after);

// The step a in [0, 1] along d (in margin units) from the margins `base`: Newton iterations on
// the fit's loss over the rows `used` marks (empty: every row), closed form for squared error.
double loss_step_along(const FitLoss& loss, std::span<const double> labels, std::span<const uint8_t> used,
                       std::span<const double> base, std::span<const double> d);

}  // namespace ornavex
