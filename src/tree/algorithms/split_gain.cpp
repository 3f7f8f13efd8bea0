/*
 * Scores one proposed split of a node from the gradient and hessian sums of its two sides.
 * gain_chain_for collects what stays fixed during one feature's scan, and chain_gain then runs
 * each pair of sides through it: base gain, pessimism shrinks, contrast gate, missing cost, noise.
 * shrunk_split_gain and its bounded twin are a shorter route that stops after the pessimism
 * shrink. Nothing here keeps state between calls, so equal arguments give equal gains, noise
 * included.
 */
#include "tree/algorithms/split_gain.h"

#include <algorithm>
#include <cmath>

#include "helpers/saturating.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

// False for NaN, infinities, 0 and negatives. The shrinks multiply by a factor below 1, which
// would lift a negative gain toward 0 and make a bad split look better.
bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// The smaller hessian of the two sides, floored at 0; a NaN right side keeps the left one.
double smaller_side(double left_hess, double right_hess) {
    return std::max(right_hess < left_hess ? right_hess : left_hess, 0.0);
}

}  // namespace

// u in [-1, 1) from a noise base plus the candidate's offset.
double gain_noise_unit(uint64_t x) {
    // Folding the high half into the low half before and after the multiply spreads small
    // differences in x, so neighbouring offsets do not give neighbouring values.
    x = (x ^ (x >> 32)) * 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 32;
    // The top bit acts as the sign: the pattern 2^63 becomes -1 and 2^62 becomes 0.5.
    return static_cast<double>(static_cast<int64_t>(x)) * 0x1p-63;
}

double soft_threshold(double x, double alpha) {
    // The negated test also sends a NaN alpha down the no-threshold path.
    if (!(alpha > 0.0)) return x;
    if (x > alpha) return x - alpha;
    if (x < -alpha) return x + alpha;
    return 0.0;
}

// Counts 0, 1 and 2 all give about 0.69, while 3 gives about 1.10.
double ln_count(double x) { return std::log(x < 3.0 ? 2.0 : x); }

// With gain 10, strength 2, sides of 8 and 8, node 16 and lambda 0, the factor is 8 / 10 and the
// variance 0.5 (1/8 + 1/8 - 1/16) = 0.09375, so the result is 8 - 0.1875 = 7.8125. The subtraction
// can push a weak gain below 0, so callers test the sign again afterwards.
double pessimism_shrink(double gain, double strength, double left_hess, double right_hess, double node_hess,
                        double lambda_reg) {
    const double m = smaller_side(left_hess, right_hess);
    const double variance = 0.5 * (1.0 / std::max(left_hess + lambda_reg, 1e-12) +
                                   1.0 / std::max(right_hess + lambda_reg, 1e-12) -
                                   1.0 / std::max(node_hess + lambda_reg, 1e-12));
    return gain * m / std::max(m + strength, 1e-12) - strength * std::max(0.0, variance);
}

double shrunk_split_gain(GradHessSum left, GradHessSum right, double parent_term, double node_hess,
                         double lambda_reg, double gamma, double pessimism) {
    double gain = 0.5 * (left.grad * left.grad / (left.hess + lambda_reg) +
                         right.grad * right.grad / (right.hess + lambda_reg) - parent_term) -
                  gamma;
    if (pessimism > 0.0 && positive_finite(gain)) {
        gain = pessimism_shrink(gain, pessimism, left.hess, right.hess, node_hess, lambda_reg);
    }
    return gain;
}

double bounded_shrunk_split_gain(GradHessSum left, GradHessSum right, double parent_term, double node_hess,
                                 double lambda_reg, double gamma, double pessimism, ValueBounds bounds) {
    // When neither side's value leaves the bounds, both terms reduce to the plain quotient and the
    // result equals that of shrunk_split_gain.
    double gain = 0.5 * (bounded_side_term(left.grad, left.hess, lambda_reg, bounds) +
                         bounded_side_term(right.grad, right.hess, lambda_reg, bounds) - parent_term) -
                  gamma;
    if (pessimism > 0.0 && positive_finite(gain)) {
        gain = pessimism_shrink(gain, pessimism, left.hess, right.hess, node_hess, lambda_reg);
    }
    return gain;
}

uint64_t gain_noise_base(uint64_t seed, uint64_t feature) {
    // Depends on seed and feature alone, so the order in which features are scanned does not
    // change their noise.
    return (seed * 0x9E3779B97F4A7C15ULL + feature) * 0x517CC1B727220A95ULL;
}

double missing_cost(double node_hess, double missing_hess, double present_hess, double unit) {
    // A node whose rows are all missing or all present has no direction to choose and pays
    // nothing. With node hessian 7 split 3 to 4, the cost is 0.5 ln 8, about 1.04 units.
    if (missing_hess > 1e-12 && std::max(present_hess, 0.0) > 1e-12) {
        return 0.5 * std::log(1.0 + std::max(node_hess, 0.0)) * unit;
    }
    return 0.0;
}

double apply_contrast_gate(const BinnedData& binned, uint64_t feature, uint64_t n_candidates, double gain,
                           double left_grad, double left_hess, double right_grad, double right_hess,
                           double lambda_reg, double l1_reg, double unit) {
    const double kappa = binned.split_contrast_penalty;
    if (!(kappa > 0.0) || !positive_finite(gain)) return gain;
    // Difference of the two child values; only its square is used, so the order of the sides does
    // not matter.
    const double d = soft_threshold(right_grad, l1_reg) / (right_hess + lambda_reg) -
                     soft_threshold(left_grad, l1_reg) / (left_hess + lambda_reg);
    if (!std::isfinite(d) || std::fabs(d) <= 1e-15) return 0.0;
    const double spread = 1.0 / std::max(left_hess + lambda_reg, 1e-12) + 1.0 / std::max(right_hess + lambda_reg, 1e-12);
    const double z2 = std::max(0.0, d * d / std::max(spread, 1e-12));
    // Saturation matters here: a wrapped product could come out small and lower the threshold for
    // a very wide search.
    const uint64_t n = sat_mul_u64(std::max<uint64_t>(binned.n_features, 1), n_candidates);
    // The floor of 1 means that even a single candidate must reach a z2 above kappa * unit.
    const double theta = std::max(ln_count(static_cast<double>(n)), 1.0) * kappa * unit;
    // For a non-negative theta this also keeps z2 = 0 out of the division below. With theta 2 and
    // z2 8 the gain keeps 0.75 of its size.
    if (theta >= z2) return 0.0;
    double gated = gain * std::min(std::max(1.0 - theta / z2, 0.0), 1.0);

    // Derived columns are picked from about R(R - 1)/2 possible pairs of raw columns, so a
    // split on one needs stronger evidence.
    const uint64_t raw = binned.n_raw_features;
    if (raw >= 1 && feature >= raw && raw < binned.n_features) {
        const uint64_t r = std::max<uint64_t>(raw, 2);
        const uint64_t pairs = sat_mul_u64(r, r - 1);
        const double pessimism = binned.split_pessimism;
        // With split_pessimism at 0, a tenth of kappa still applies, so derived columns pay
        // whenever the gate is on.
        const double strength = pessimism < 0.1 * kappa ? 0.1 * kappa : pessimism;
        if (strength > 0.0) {
            const double m = smaller_side(left_hess, right_hess);
            // Ten raw columns give 90 / 2 = 45 pairs and a factor of ln 45, about 3.8. A lighter
            // side equal to `scale` halves the gain.
            const double scale = std::max(ln_count(static_cast<double>(pairs) / 2.0), 1.0) * strength;
            gated = gated * m / std::max(scale + m, 1e-12);
        }
    }
    return gated;
}

bool bounds_bind(ValueBounds bounds) { return !std::isinf(bounds.lower) || !std::isinf(bounds.upper); }

double bounded_side_term(double sg, double hess, double lambda_reg, ValueBounds bounds) {
    const double d = hess + lambda_reg;
    const double w = -sg / d;
    // A NaN value fails both comparisons and takes the unclipped form.
    if (!(w < bounds.lower || w > bounds.upper)) return sg * sg / d;
    const double c = clip_to_bounds(w, bounds);
    // At c = w this equals sg^2 / d, so the two forms meet at the bound. With sg = -4 and d = 2, w
    // is 2 and the term 8; an upper bound of 1 lowers it to 6.
    return -(2.0 * sg * c + d * c * c);
}

GainChain gain_chain_for(const BinnedData& binned, uint64_t feature, const SplitParams& params, double missing_hess,
                         uint64_t candidates) {
    const double pessimism = binned.split_pessimism;
    const double features = static_cast<double>(std::max<uint64_t>(binned.n_features, 1));
    GainChain chain;
    // The chain keeps a pointer, so `binned` must outlive it.
    chain.binned = &binned;
    chain.feature = feature;
    chain.node_hess = params.hess_sum;
    const double sg = soft_threshold(params.grad_sum, params.l1_reg);
    chain.bounded = bounds_bind(params.bounds);
    chain.bounds = params.bounds;
    // The node's own term must use the same form as the side terms in chain_gain, or their
    // difference would not measure the improvement.
    chain.root_term = chain.bounded ? bounded_side_term(sg, params.hess_sum, params.lambda_reg, params.bounds)
                                    : sg * sg / (params.hess_sum + params.lambda_reg);
    chain.lambda_reg = params.lambda_reg;
    chain.l1_reg = params.l1_reg;
    chain.gamma = params.gamma;
    chain.gain_penalty = params.gain_penalty;
    chain.pessimism_on = pessimism > 0.0;
    // The product is taken in double, so it cannot wrap; 10 features with 10 candidates scale the
    // strength by ln 100, about 4.6. The cat_audit fields stay off unless the caller sets them.
    chain.pessimism = pessimism * ln_count(features * static_cast<double>(std::max<uint64_t>(candidates, 1)));
    chain.contrast_candidates = candidates;
    chain.contrast_unit = params.contrast_unit;
    chain.missing_cost =
        missing_cost(params.hess_sum, missing_hess, params.hess_sum - missing_hess, params.gain_unit);
    chain.random_strength = params.random_strength;
    chain.noise_base = gain_noise_base(params.seed, feature);
    return chain;
}

double chain_gain(const GainChain& chain, GradHessSum left, GradHessSum right, uint64_t noise_offset) {
    const double lambda = chain.lambda_reg;
    const double sl = soft_threshold(left.grad, chain.l1_reg);
    const double sr = soft_threshold(right.grad, chain.l1_reg);
    const double side_terms = chain.bounded ? bounded_side_term(sl, left.hess, lambda, chain.bounds) +
                                                  bounded_side_term(sr, right.hess, lambda, chain.bounds)
                                            : sl * sl / (left.hess + lambda) + sr * sr / (right.hess + lambda);
    double gain = 0.5 * (side_terms - chain.root_term) - chain.gamma;
    if (chain.gain_penalty > 0.0) {
        gain -= 0.5 * chain.gain_penalty *
                (1.0 / (left.hess + lambda) + 1.0 / (right.hess + lambda) - 1.0 / (chain.node_hess + lambda));
    }
    // Each stage tests the gain again, because the one before may have taken it to 0 or below.
    if (chain.pessimism_on && positive_finite(gain)) {
        gain = pessimism_shrink(gain, chain.pessimism, left.hess, right.hess, chain.node_hess, lambda);
    }
    if (chain.cat_audit_on && positive_finite(gain)) {
        gain = pessimism_shrink(gain, chain.cat_audit, left.hess, right.hess, chain.node_hess, lambda);
    }
    if (positive_finite(gain)) {
        // Takes the raw gradient sums, not sl and sr: the gate applies the soft threshold itself,
        // and alpha would otherwise be taken off twice.
        gain = apply_contrast_gate(*chain.binned, chain.feature, chain.contrast_candidates, gain, left.grad, left.hess,
                                   right.grad, right.hess, lambda, chain.l1_reg, chain.contrast_unit);
    }
    gain -= chain.missing_cost;
    // Noise scales only gains still positive after the missing cost; strength 0.1 with a draw of
    // -0.5 multiplies by 0.95.
    if (chain.random_strength > 0.0 && gain > 0.0) {
        gain *= 1.0 + gain_noise_unit(chain.noise_base + noise_offset) * chain.random_strength;
    }
    return gain;
}

}  // namespace ornavex
