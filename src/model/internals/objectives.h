// Gradients and hessians of the single-output tasks: one first-order gradient and one
// second-order weight per training row, from the labels and the current raw scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"

namespace ornavex {

// The sample weights of the training rows, when the caller gave any.
using SampleWeights = std::optional<std::span<const double>>;

// Overwrites gradients[i] and hessians[i] for every row i of `labels`, by the model's `task`:
// "rank" (one sampled opposite-class partner per row), "binary" (logistic, with class weights,
// focal factor and optional pairwise rank mix), "poisson" (log link), "regression" (Huber
// with a fixed or estimated threshold, else squared error); any other text gives squared
// error. Applying the sample weights, clipping and residual focus are the caller's; a row of
// sample weight 0 takes part in nothing another row's gradient reads (a "rank" partner, the
// pairs of the rank mix, the "poisson" cap, the estimated Huber threshold), as the loss does not
// see it. Margins and both outputs (and weights, when given) must hold at least as many entries
// as `labels` (else an internal failure, before anything is written).
void compute_gradients(const OrnavexModel& model, std::span<const double> labels, SampleWeights weights,
                       std::span<const double> margins, std::span<double> gradients,
                       std::span<double> hessians);

// The least of the largest mean "poisson" gradients reach: the cap keeps an exploding margin
// from turning a round's sums infinite.
inline constexpr double kPoissonMeanCap = 1e15;

// How far above the largest label the "poisson" cap stays. A leaf's Newton step can carry a row
// past its label and past the cap; the row's gradient cap - label must stay well above 0 so that
// the next trees pull it back, as they would without a cap.
inline constexpr double kPoissonCapOverLabels = 16.0;

// The largest mean "poisson" gradients reach on these labels: kPoissonMeanCap, or
// kPoissonCapOverLabels times the largest label of a row of positive weight when that is larger.
double poisson_mean_cap(std::span<const double> labels, SampleWeights weights);

// 1 / (1 + e^-x).
double logistic(double x);

// The position, among the `n_other` rows of the opposite class, of row i's "rank" partner.
std::size_t rank_partner_position(std::size_t i, std::size_t n_other);

// Each row's "rank" partner: of the rows of the other class (above 0.5 or not) and positive
// weight, ascending, the one at rank_partner_position; empty when either class has no such row.
std::vector<uint32_t> rank_partners(std::span<const double> labels, SampleWeights weights);

// The Huber threshold "regression" estimates when `huber_delta` is negative: 1.345 robust
// standard deviations of the residuals margins - labels of the rows of positive weight; 0
// (squared error) when they do not spread.
double estimated_huber_delta(std::span<const double> labels, SampleWeights weights, std::span<const double> margins);

// What one nat is worth in the units of the gains of a tree searched on `gradients` and
// `hessians` over `rows`: every constant that a split search, a grower's stop rule or a leaf
// admission compares with a gain or a loss drop is in nats and is multiplied by it (the
// missing-value cost, the noise of the categorical orderings, the adaptive complexity
// penalty, the expert margins). The likelihood tasks' gains are nats: 1. "regression" gains
// (squared error or Huber) are in label units squared: a tenth of the rows' squared gradient
// per unit of hessian (the residual variance; for Huber the clipped residuals'), standing for
// the noise variance that makes squared error a Gaussian log-likelihood, so that the fit does
// not depend on the units of its labels. 1 when that value is not positive and finite.
double gain_unit(const OrnavexModel& model, std::span<const double> gradients, std::span<const double> hessians,
                 std::span<const uint32_t> rows);

// A class weight as every loss and the base score count it, as a sample weight is: c when finite
// and at least 0, else 0 (fit refuses such entries before training).
double usable_class_weight(double c);

// "binary"'s weights of the negative and the positive class: both entries as
// usable_class_weight reads them where the list holds two or more, else 1.
struct BinaryClassWeights {
    double negative = 1.0;
    double positive = 1.0;
};
BinaryClassWeights binary_class_weights(const OrnavexModel& model);

}  // namespace ornavex
