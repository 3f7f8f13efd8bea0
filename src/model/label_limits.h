// The largest labels, start margins and row weights a fit can train on. Every split gain squares
// a node's gradient sum: once that square overflows, every gain is infinite or NaN, no tree can
// split and the fit would return a constant model without a word. "poisson" also caps the mean
// its gradients reach, so a start margin above the cap's log could not come down to the labels.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "model/model.h"

namespace ornavex {

// What the limits read of one fit; the sample weights, when given, hold one weight per label.
struct FitMagnitudes {
    std::span<const double> y;
    std::span<const double> eval_y;
    std::optional<std::span<const double>> sample_weight;
    std::optional<std::span<const double>> init_score;  // start margins the caller gave
    std::optional<std::span<const double>> eval_init_score;
};

// Throws a ValueError when a value is beyond what the model's task can train on. "regression"
// and "poisson": the label or start margin of largest size, its row or entry, and the limit,
// which falls as the rows' total weight (or the row count) grows; when the values would be within
// the limit at unit row weights, the sample weights' total and the total the values allow
// instead. "poisson" start margins also stay at most the log of its mean cap. The class tasks: the
// rows' total weight (sample_weight times class_weights), above 0 and within its limit.
void refuse_values_beyond_training_range(const OrnavexModel& model, const FitMagnitudes& fit);

// The warning for class_weights that give a class y holds a weight of 0: its rows are left out
// of the training loss, as documented, which a caller who meant a small weight would not see.
// None when no such class, or when no class of y keeps a weight (the fit refuses that).
std::optional<std::string> zero_class_weight_warning(const OrnavexModel& model, std::span<const double> y);

}  // namespace ornavex
