/*
 * Judges one split candidate of a node in three independent ways. The noise factor needs nothing
 * but the sums of the node and its two parts, while the sign check and the cross-fit go back to
 * the node's rows and hash their ids into two groups. The group of a row depends on its id and a
 * key of seed, node and depth, so the order of the rows cannot change it. An audit with too few
 * rows, too little hessian or a non-finite result gives a neutral answer instead of a rejection.
 */
#include "tree/grow/split_audits.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "tree/algorithms/histograms.h"
#include "tree/node_ops.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/algorithms/split_gain.h"

namespace ornavex {

namespace {

// Odd, so the multiplication maps distinct row ids to distinct 64-bit values.
constexpr uint64_t kRowMix = 0xd6e8fd9d50d51735ULL;

// Halves need enough rows for their leaf difference to mean something.
constexpr std::size_t kSignStabilityRows = 64;
// Tested apart from the node's total because hashing does not split evenly: 64 rows may fall 50 to
// 14, and then the check abstains.
constexpr std::size_t kSignStabilityHalfRows = 16;
constexpr std::size_t kCrossFitRows = 48;
constexpr std::size_t kCrossFitLeastFold = 16;

// S(G)^2 / (H + lambda): the loss reduction of giving a part its own leaf.
double part_term(double grad, double hess, double lambda_reg, double l1_reg) {
    const double s = soft_threshold(grad, l1_reg);
    return s * s / (hess + lambda_reg);
}

// How much of a part's term is signal: its squared mean against the expected square of the
// mean, which adds the mean's sampling variance.
double reliability_weight(double grad, double sq_grad, double count, double power) {
    // Stays 1, no shrink, for a part of fewer than two rows or one whose expected square is
    // practically zero, as when its gradients are all zero.
    double c = 1.0;
    if (count >= 2.0) {
        const double m = grad / count;
        // Four rows with sum 4 and square sum 8 have mean 1 and variance 1, so e = 1/4 + 1 = 1.25
        // and m * m / e = 0.8. The inner max keeps rounding from making the variance negative.
        const double e = std::max(0.0, sq_grad / count - m * m) / count + m * m;
        if (e > 1e-30 && std::isfinite(e)) c = std::pow(std::min(1.0, m * m / e), power);
    }
    c = std::clamp(c, 0.0, 1.0);
    // Equals 1 - (1 - c)^2, which lifts middling values and leaves the ends alone: 0.5 becomes
    // 0.75, 0 and 1 stay.
    return std::min(1.0, std::max(0.0, 2.0 * c - c * c));
}

void check_row(std::span<const double> gradients, std::span<const double> hessians, uint32_t row) {
    internal_check(row < gradients.size() && row < hessians.size(), "a node row is beyond the gradients");
}

// Per half: node sums, row count and the sums of the rows that go left.
struct HalfSums {
    double grad = 0.0;
    double hess = 0.0;
    std::size_t count = 0;
    double left_grad = 0.0;
    double left_hess = 0.0;
};

// Left-minus-right leaf difference of one half; none when the half is too small or too light.
bool half_difference(const HalfSums& h, double lambda_reg, double l1_reg, double min_child_weight, double& out) {
    // The row minimum applies to the whole half, the hessian minimum to each of its two sides.
    if (h.count < kSignStabilityHalfRows || h.left_hess < min_child_weight ||
        h.hess - h.left_hess < min_child_weight) {
        return false;
    }
    const double v_left = -soft_threshold(h.left_grad, l1_reg) / (h.left_hess + lambda_reg);
    const double v_right = -soft_threshold(h.grad - h.left_grad, l1_reg) / (h.hess - h.left_hess + lambda_reg);
    // A zero denominator, possible when both min_child_weight and lambda_reg are 0, ends here.
    if (!std::isfinite(v_left) || !std::isfinite(v_right)) return false;
    out = v_left - v_right;
    return true;
}

}  // namespace

GainFactor gain_ratio_factor(const PartSums& node, const PartSums& left, const PartSums& right, double lambda_reg,
                             double l1_reg, double min_child_weight, double power) {
    // The default result is not ok with factor 1, so callers keep their gain.
    if (node.count < 8.0 || power <= 0.0 || right.count < 1.0 || left.count < 1.0 || left.hess < min_child_weight ||
        right.hess < min_child_weight) {
        return {};
    }
    const double g_left = part_term(left.grad, left.hess, lambda_reg, l1_reg);
    const double g_right = part_term(right.grad, right.hess, lambda_reg, l1_reg);
    const double g_node = part_term(node.grad, node.hess, lambda_reg, l1_reg);
    const double base = 0.5 * (g_left + g_right - g_node);
    // base is the divisor below; a tiny or negative one would make the ratio meaningless.
    if (!std::isfinite(base) || base <= 1e-12) return {};
    const double w_left = reliability_weight(left.grad, left.sq_grad, left.count, power);
    const double w_right = reliability_weight(right.grad, right.sq_grad, right.count, power);
    const double w_node = reliability_weight(node.grad, node.sq_grad, node.count, power);
    const double filtered = 0.5 * (g_left * w_left + g_right * w_right - g_node * w_node);
    if (!std::isfinite(filtered)) return {};
    // The clamp is needed because the three weights differ. With terms 4, 4 and 2 the base is 3;
    // weights 1, 1, 0 give 4 / 3, cut to 1, and weights 0.2, 0.2, 1 give a negative ratio, raised
    // to 0.
    return {true, std::min(1.0, std::max(0.0, filtered / base))};
}

double split_sign_stability(const BinnedData& binned, std::span<const double> gradients,
                            std::span<const double> hessians, std::span<const uint32_t> rows, double gain,
                            double lambda_reg, double l1_reg, double min_child_weight,
                            const SplitCandidate& candidate, uint64_t depth, uint64_t seed, uint64_t node,
                            bool enabled) {
    const double s = binned.split_pessimism;
    if (!enabled || gain <= 0.0 || rows.size() < kSignStabilityRows || s <= 0.0) return gain;
    const uint64_t key = (depth * 0x94d049bb133111ebULL) ^ seed ^ (node * 0xd2b74407b1ce6e93ULL);
    HalfSums halves[2];
    for (const uint32_t r : rows) {
        check_row(gradients, hessians, r);
        const uint64_t x = uint64_t{r} * kRowMix + key;
        // The lowest bit of x alone would only follow the parity of the row id, so bit 32 is mixed
        // in before the half is picked.
        HalfSums& h = halves[(x ^ (x >> 32)) & 1];
        h.grad += gradients[r];
        h.hess += hessians[r];
        ++h.count;
        if (candidate_goes_left(candidate, binned, r)) {
            h.left_grad += gradients[r];
            h.left_hess += hessians[r];
        }
    }
    double d0 = 0.0;
    double d1 = 0.0;
    // One half without a usable difference is no evidence of disagreement, so the gain stays
    // whole.
    if (!half_difference(halves[0], lambda_reg, l1_reg, min_child_weight, d0) ||
        !half_difference(halves[1], lambda_reg, l1_reg, min_child_weight, d1)) {
        return gain;
    }
    double agreement = 0.0;
    const double a0 = std::fabs(d0);
    const double a1 = std::fabs(d1);
    // Opposite signs or a difference near zero leave the agreement at 0, the full reduction.
    if (a0 > 1e-15 && a1 > 1e-15 && (d0 > 0.0) == (d1 > 0.0)) {
        agreement = std::min(1.0, std::min(a0, a1) / std::max(a0, a1));
    }
    // With s = 0.05 the strength is 0.3: differences 0.2 and 0.1 agree by 0.5 and keep 85% of the
    // gain, opposite ones keep 70%. The cap means at most 45% is lost.
    return gain * (1.0 - (1.0 - agreement) * std::min(0.45, 2.0 * s + 0.2));
}

CrossFitGain cross_fit_split_gain(const BinnedData& binned, std::span<const double> gradients,
                                  std::span<const double> hessians, std::span<const uint32_t> rows, double grad_sum,
                                  double hess_sum, double lambda_reg, double l1_reg, double min_child_weight,
                                  const SplitCandidate& candidate, uint64_t seed, uint64_t node, uint64_t depth) {
    if (rows.size() < kCrossFitRows) return {};
    const uint64_t key = seed ^ (node * 0xbf58476d1ce4e5b9ULL) ^ (depth * 0x9e3779b97f4a7c15ULL);
    std::vector<uint32_t> fold_a;
    std::vector<uint32_t> fold_b;
    fold_a.reserve(rows.size() / 2 + 1);
    fold_b.reserve(rows.size() / 2 + 1);
    for (const uint32_t r : rows) {
        // The sign bit of the mixed id picks the fold.
        const uint64_t x = uint64_t{r} * kRowMix + key;
        ((x >> 63) != 0 ? fold_a : fold_b).push_back(r);
    }
    if (fold_a.size() < kCrossFitLeastFold || fold_b.size() < kCrossFitLeastFold) return {};
    // Only fold b is summed; fold a is the remainder, so grad_sum and hess_sum must be the sums
    // over exactly these rows.
    const GradHessSum b = sum_node_gradients(gradients, hessians, fold_b);
    if (b.hess < min_child_weight) return {};
    const double a_hess = hess_sum - b.hess;
    if (a_hess < min_child_weight) return {};
    const double a_grad = grad_sum - b.grad;
    const double u = score_split_out_of_sample(binned, gradients, hessians, fold_a, a_grad, a_hess, fold_b, b.grad,
                                               b.hess, lambda_reg, l1_reg, min_child_weight, candidate);
    // The same call with the folds' roles exchanged, so both folds serve once on either side.
    const double v = score_split_out_of_sample(binned, gradients, hessians, fold_b, b.grad, b.hess, fold_a, a_grad,
                                               a_hess, lambda_reg, l1_reg, min_child_weight, candidate);
    if (!std::isfinite(u) || !std::isfinite(v)) return {};
    return {true, u + v};
}

}  // namespace ornavex
