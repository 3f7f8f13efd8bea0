// The gain of one proposed partition of a node: the second-order base gain, then the fixed
// chain of penalties, the missing cost and the seeded noise that every numeric, categorical
// and interval scan applies in the same order.
#pragma once

#include <cstdint>

#include "tree/binned_data.h"
#include "tree/algorithms/histograms.h"
#include "tree/monotone_bounds.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Whether the children's values -g / (h + lambda), unthresholded and clipped into the node's
// bounds, follow the feature's monotone sign (any values do for sign 0).
inline bool newton_values_follow_sign(int8_t sign, GradHessSum left, GradHessSum right, double lambda_reg,
                                      ValueBounds bounds) {
    if (sign == 0) return true;
    return values_follow_sign(sign, -left.grad / (left.hess + lambda_reg), -right.grad / (right.hess + lambda_reg),
                              bounds);
}

// S(x): x moved toward 0 by alpha (0 inside [-alpha, alpha]); x itself when alpha <= 0.
double soft_threshold(double x, double alpha);

// ln x, a value below 3 read as 2: counts of candidates never shrink a penalty below ln 2.
double ln_count(double x);

// Pulls a gain toward 0 by `strength`, more for light children: a gain found among many
// candidates on few rows is partly luck.
double pessimism_shrink(double gain, double strength, double left_hess, double right_hess, double node_hess,
                        double lambda_reg);

// The second-order gain 0.5 (GL^2/(HL + lambda) + GR^2/(HR + lambda) - parent_term) - gamma
// without soft threshold, then the pessimism shrink when `pessimism` is above 0 and the gain
// positive and finite: the gain of the randomised and two-feature split families.
double shrunk_split_gain(GradHessSum left, GradHessSum right, double parent_term, double node_hess,
                         double lambda_reg, double gamma, double pessimism);

// The same with each side's value clipped into `bounds` (bounded_side_term); `parent_term` is
// the node's own bounded term.
double bounded_shrunk_split_gain(GradHessSum left, GradHessSum right, double parent_term, double node_hess,
                                 double lambda_reg, double gamma, double pessimism, ValueBounds bounds);

// Per-feature base of the gain noise: (seed * golden + feature) * mixer, wrapping.
uint64_t gain_noise_base(uint64_t seed, uint64_t feature);

// u in [-1, 1) from a noise base plus the candidate's offset.
double gain_noise_unit(uint64_t x);

// Cost of a missing direction: 0.5 ln(1 + max(H, 0)) nats when the node has both missing and
// present hessian, else 0; `unit` is what a nat is worth in the units of the gains.
double missing_cost(double node_hess, double missing_hess, double present_hess, double unit);

// The gains of a likelihood loss (vector trees fit the softmax) are in nats already.
constexpr double kNatGainUnit = 1.0;

// Shrinks a gain whose leaf values differ too little for the candidate count, and shrinks
// splits on derived columns further; 0 when the contrast is nil. The penalty's threshold is a gain:
// `unit` carries it into the gain units of the split targets (1 when they are the loss's).
double apply_contrast_gate(const BinnedData& binned, uint64_t feature, uint64_t n_candidates, double gain,
                           double left_grad, double left_hess, double right_grad, double right_hess,
                           double lambda_reg, double l1_reg, double unit);

// Everything the chain needs besides the two sides, fixed per feature (and per ordering for
// categorical scans).
struct GainChain {
    const BinnedData* binned = nullptr;
    uint64_t feature = 0;
    double node_hess = 0.0;
    double root_term = 0.0;  // S(G)^2 / (H + lambda)
    double lambda_reg = 0.0;
    double l1_reg = 0.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    bool pessimism_on = false;  // split_pessimism > 0
    double pessimism = 0.0;     // strength P for the candidate count
    bool cat_audit_on = false;  // categorical scans with cat_audit_strength > 0
    double cat_audit = 0.0;
    uint64_t contrast_candidates = 0;
    double contrast_unit = 1.0;
    double missing_cost = 0.0;
    double random_strength = 0.0;
    uint64_t noise_base = 0;
    bool bounded = false;  // the node has finite bounds: child values are clipped into them
    ValueBounds bounds{};
};

// Whether the bounds leave any value out.
bool bounds_bind(ValueBounds bounds);

// The loss drop term of one side, sg^2 / (hess + lambda) with sg its soft-thresholded gradient
// sum; when its value -sg / (hess + lambda) lies outside the bounds, the drop
// -(2 sg w + (hess + lambda) w^2) of the clipped value w instead.
double bounded_side_term(double sg, double hess, double lambda_reg, ValueBounds bounds);

// The chain of one feature's scan at a node: the node sums and search settings of `params`,
// the missing hessian of the feature and the count of candidates the scan weighs.
GainChain gain_chain_for(const BinnedData& binned, uint64_t feature, const SplitParams& params, double missing_hess,
                         uint64_t candidates);

// Gain of sending `left` and `right` to the two children; `noise_offset` is added to the noise
// base to draw this candidate's noise. May be non-finite (then it is no candidate).
double chain_gain(const GainChain& chain, GradHessSum left, GradHessSum right, uint64_t noise_offset);

}  // namespace ornavex
