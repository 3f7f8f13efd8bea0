/*
 * Turns the per-class gradient and hessian sums of a candidate's two sides into one corrected
 * gain. sum_vector_stats builds such sums from row lists, make_vector_sides sizes the working
 * buffers, fill_vector_sides derives both sides from node, missing and prefix sums, and
 * better_vector_split tests and scores them. A fill must precede each scoring, because the hessian
 * totals read by the weight test and the shrinks are set there. The coupled score overwrites the
 * scratch inside VectorSides, so concurrent scans need one VectorSides each.
 */
#include "tree/algorithms/vector_split_gain.h"

#include <algorithm>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/saturating.h"
#include "tree/algorithms/split_gain.h"
#include "tree/algorithms/vector_split_scoring.h"

namespace ornavex {

namespace {

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// Adds the scores of both sides without the factor 1/2. The two coupled calls can share one
// scratch pair because each rebuilds the matrix and right-hand side before solving. Diagonal
// example with one class and lambda 1: G 3, H 2 on the left and G -1, H 0 on the right give 9/3 +
// 1/1 = 4.
double raw_score(VectorSides& s, double lambda) {
    if (s.coupled) {
        return vector_newton_score(s.grad_left, s.prob_left, s.cross_left, lambda, s.scratch_matrix, s.scratch_rhs) +
               vector_newton_score(s.grad_right, s.prob_right, s.cross_right, lambda, s.scratch_matrix,
                                   s.scratch_rhs);
    }
    double raw = 0.0;
    for (std::size_t k = 0; k < s.n_classes; ++k) {
        raw += s.grad_left[k] * s.grad_left[k] / (s.hess_left[k] + lambda) +
               s.grad_right[k] * s.grad_right[k] / (s.hess_right[k] + lambda);
    }
    return raw;
}

// Growth of the summed inverse curvature caused by the split. For one class with hessian 4 divided
// into 1 and 3 and lambda 1 it is 1/2 + 1/4 - 1/5 = 0.55.
double leaf_variance(const VectorGainTerms& t, const VectorSides& s) {
    double sum = 0.0;
    for (std::size_t k = 0; k < s.n_classes; ++k) {
        sum += 1.0 / (s.hess_left[k] + t.lambda_reg) + 1.0 / (s.hess_right[k] + t.lambda_reg) -
               1.0 / (t.node_hess[k] + t.lambda_reg);
    }
    return sum;
}

double corrected_gain(const VectorGainTerms& t, VectorSides& s, uint64_t tag) {
    double gain = 0.5 * (raw_score(s, t.lambda_reg) - t.parent_score) - t.gamma;
    if (t.gain_penalty > 0.0) gain -= 0.5 * t.gain_penalty * leaf_variance(t, s);
    const double hl = s.hess_left_total;
    const double hr = s.hess_right_total;
    // Both shrinks apply only to a positive finite gain; a negative or NaN gain passes through
    // unchanged. The audit shrink works on the value the first one left, so the two compound.
    if (t.pessimism > 0.0 && positive_finite(gain)) gain = pessimism_shrink(gain, t.pessimism, hl, hr, hl + hr, t.lambda_reg);
    if (t.cat_audit > 0.0 && positive_finite(gain)) gain = pessimism_shrink(gain, t.cat_audit, hl, hr, hl + hr, t.lambda_reg);
    // Taken off after the shrinks, so the missing cost counts in full and can turn a positive gain
    // negative.
    gain -= t.missing_cost;
    // The noise is a factor, not an addend, so it scales with the gain and leaves zero and
    // negative gains as they are.
    if (t.random_strength > 0.0 && gain > 0.0) gain *= 1.0 + t.random_strength * gain_noise_unit(t.noise_base + tag);
    return gain;
}

}  // namespace

double class_total(std::span<const double> per_class) {
    double s = 0.0;
    for (const double x : per_class) s += x;
    return s;
}

void sum_vector_stats(const VectorRoundData& data, std::span<const uint32_t> rows, std::span<double> grad_out,
                      std::span<double> hess_out) {
    const uint64_t k_count = data.n_classes;
    const std::size_t cells = checked_mul_size(k_count, data.n_rows);
    internal_check(data.gradients.size() >= cells && data.hessians.size() >= cells,
                   "gradient arrays shorter than classes times rows");
    internal_check(grad_out.size() >= k_count && hess_out.size() >= k_count, "class sums shorter than the classes");
    // Rows are validated once up front, which lets the class loops below index without a check. A
    // row listed twice is counted twice.
    for (const uint32_t r : rows) {
        if (r >= data.n_rows) internal_fail(format_text("row {} is beyond the {} rows of the round", r, data.n_rows));
    }
    for (std::size_t k = 0; k < k_count; ++k) {
        const double* g = data.gradients.data() + k * data.n_rows;
        const double* h = data.hessians.data() + k * data.n_rows;
        double gs = 0.0;
        double hs = 0.0;
        for (const uint32_t r : rows) {
            gs += g[r];
            hs += h[r];
        }
        grad_out[k] = gs;
        hess_out[k] = hs;
    }
}

VectorSides make_vector_sides(uint64_t n_classes, bool coupled) {
    VectorSides s;
    s.n_classes = n_classes;
    s.coupled = coupled;
    s.grad_left.assign(n_classes, 0.0);
    s.hess_left.assign(n_classes, 0.0);
    s.grad_right.assign(n_classes, 0.0);
    s.hess_right.assign(n_classes, 0.0);
    if (coupled) {
        const std::size_t cells = checked_mul_size(n_classes, n_classes);
        s.prob_left.assign(n_classes, 0.0);
        s.prob_right.assign(n_classes, 0.0);
        s.cross_left.assign(cells, 0.0);
        s.cross_right.assign(cells, 0.0);
        s.scratch_matrix.assign(cells, 0.0);
        s.scratch_rhs.assign(n_classes, 0.0);
    }
    return s;
}

void fill_vector_sides(VectorSides& s, const VectorClassSums& node, const VectorClassSums& missing,
                       const VectorClassSums& prefix, bool missing_left, RightSideForm form) {
    const std::size_t k_count = s.n_classes;
    for (std::size_t k = 0; k < k_count; ++k) {
        const double present_grad = node.grad[k] - missing.grad[k];
        const double present_hess = node.hess[k] - missing.hess[k];
        if (missing_left) {
            s.grad_left[k] = prefix.grad[k] + missing.grad[k];
            s.hess_left[k] = prefix.hess[k] + missing.hess[k];
            s.grad_right[k] = present_grad - prefix.grad[k];
            s.hess_right[k] = present_hess - prefix.hess[k];
        } else {
            s.grad_left[k] = prefix.grad[k];
            s.hess_left[k] = prefix.hess[k];
            // Both forms agree in exact arithmetic but may round differently, so swapping them can
            // change which of two close candidates wins. With node 10, missing 2 and prefix 3,
            // Numeric gives 10 - 3 = 7 and Categorical gives 2 + ((10 - 2) - 3) = 7.
            if (form == RightSideForm::Numeric) {
                s.grad_right[k] = node.grad[k] - prefix.grad[k];
                s.hess_right[k] = node.hess[k] - prefix.hess[k];
            } else {
                s.grad_right[k] = missing.grad[k] + (present_grad - prefix.grad[k]);
                s.hess_right[k] = missing.hess[k] + (present_hess - prefix.hess[k]);
            }
        }
    }
    s.hess_left_total = class_total(s.hess_left);
    s.hess_right_total = class_total(s.hess_right);
    if (!s.coupled) return;
    for (std::size_t k = 0; k < k_count; ++k) {
        s.prob_left[k] = missing_left ? prefix.prob[k] + missing.prob[k] : prefix.prob[k];
        // Taking the right side as the remainder places the missing rows there whenever the left
        // did not receive them.
        s.prob_right[k] = node.prob[k] - s.prob_left[k];
    }
    for (std::size_t m = 0; m < s.cross_left.size(); ++m) {
        s.cross_left[m] = missing_left ? prefix.cross[m] + missing.cross[m] : prefix.cross[m];
        s.cross_right[m] = node.cross[m] - s.cross_left[m];
    }
}

double shrink_strength(double strength, uint64_t count) {
    // The negated comparison also sends a NaN strength to 0. The floor of 2 keeps the logarithm
    // positive for zero or one candidate: strength 0.5 with count 1 gives 0.5 * ln 2, about 0.35.
    if (!(strength > 0.0)) return 0.0;
    return strength * std::log(std::max(static_cast<double>(count), 2.0));
}

std::optional<double> better_vector_split(const VectorGainTerms& terms, VectorSides& sides, uint64_t tag,
                                          double min_child_weight, double best_gain) {
    // Written as a negated conjunction so that a NaN hessian total is rejected too, before the
    // costlier score is computed.
    if (!(sides.hess_left_total >= min_child_weight && sides.hess_right_total >= min_child_weight)) {
        return std::nullopt;
    }
    const double gain = corrected_gain(terms, sides, tag);
    if (!std::isfinite(gain) || !(gain > best_gain)) return std::nullopt;
    return gain;
}

}  // namespace ornavex
