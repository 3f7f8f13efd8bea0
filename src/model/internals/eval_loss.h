// The evaluation loss of raw scores against labels, by the model's task and metric. Lower is
// better for every task and metric; early stopping and the progress lines read it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "model/model.h"

namespace ornavex {

// Loss over rows 0..n-1. "binary" and "rank": 1 - AUC when `eval_metric` (ASCII lower-cased)
// is "auc", "1-auc" or "roc_auc" and both classes occur, else for "binary" the mean log loss
// and for "rank" the mean pair loss its gradients descend (each row against its partner of
// the other class, ln(1 + e^-(positive - negative score)), the difference saturating outside
// [-50, 50]; the log loss when one class is absent); "poisson": the mean deviance; any other
// task: the mean squared error. NaN when n is 0. Both slices must hold at least n entries
// (else an internal failure).
double eval_loss(const OrnavexModel& model, std::span<const double> labels,
                 std::span<const double> margins, std::size_t n);

// The key of a progress line's loss: "valid-loss", but "valid-pairloss" for the pair loss that
// judges "rank" under "auto" (its lines once carried a log loss under the plain key).
std::string_view progress_loss_key(const OrnavexModel& model);

// Half the Poisson deviance of one row at the log-rate margin, mu = max(exp(margin), 1e-15):
// y ln(y / mu) - (y - mu) for y > 0, else mu.
double poisson_half_deviance(double y, double margin);

}  // namespace ornavex
