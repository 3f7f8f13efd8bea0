// The loss a refit or refinement pass lowers, and the test every such pass applies before it
// keeps a change: the new values must lower that loss on the rows they were fitted on and
// not raise it on the training rows as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "model/model.h"

namespace ornavex {

// "binary" and "rank" margins are log-odds, "poisson" margins log-rates; every other task is
// refitted with squared error.
enum class PassLoss : uint8_t { Squared, Logistic, Poisson };

PassLoss pass_loss(const OrnavexModel& model);

// The mean and curvature the loss gives a margin: the probability or rate, and its derivative
// (1 for squared error, with the label as the mean's target).
struct LinkPoint {
    double mean;
    double curvature;
};

LinkPoint link_point(PassLoss loss, double z);

// The loss of one row at margin z with label y.
double row_loss(PassLoss loss, double z, double y);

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

// Whether the training margins `after` give a lower loss than `before`, rows weighted by
// `weights` when given (a negative or non-finite weight counting as 0).
bool margins_lower_loss(PassLoss loss, std::span<const double> labels, std::optional<std::span<const double>> weights,
                        std::span<const double> before, std::span<const double> after);

}  // namespace ornavex
