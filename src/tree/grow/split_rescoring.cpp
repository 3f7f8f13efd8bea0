/*
 * Turns the gain a finder reported into the score a candidate is judged by. A non-finite gain is
 * rejected at once; otherwise one of two chains runs, each handing a running value k from step to
 * step. The plain chain takes off part of what random partitions gain, the adaptive chain
 * subtracts a complexity penalty, and both then go through the sign check, the cross-fit blend and
 * the permutation gate. The costly steps run only while k is positive. All hashes and shuffles are
 * keyed by seed, node and depth, so equal inputs give equal scores.
 */
#include "tree/grow/split_rescoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/rng.h"
#include "tree/algorithms/histograms.h"
#include "tree/node_ops.h"
#include "tree/grow/split_audits.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/algorithms/split_gain.h"

namespace ornavex {

namespace {

// The score of a rejected candidate: below every finite one.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Row counts below which a safeguard has too little to go on.
constexpr std::size_t kGainRatioRows = 8;
constexpr std::size_t kSignalGateRows = 16;
constexpr std::size_t kAdaptiveCrossFitRows = 48;
constexpr std::size_t kPlainAuditRows = 64;

// Must stay a power of two, since the bucket index is taken with the mask kNullBuckets - 1.
constexpr std::size_t kNullBuckets = 32;

// NaN fails the comparison, so it counts as not positive.
bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// Indexing a span need not check its bounds, so the row loops here call this before they read.
void check_row(std::span<const double> gradients, std::span<const double> hessians, uint32_t row) {
    internal_check(row < gradients.size() && row < hessians.size(), "a node row is beyond the gradients");
}

// In both chains these kinds get the sign check whatever the node's depth or the split's balance.
bool is_flexible_kind(const SplitCandidate& c) { return c.is_cat_split || c.is_cat_pair_split || c.is_oblique_split; }

// The candidate's left hessian sum, or the rows' own when the finder did not track it.
double left_hess_of(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                    const RescoreInputs& in, const SplitCandidate& candidate) {
    if (std::isfinite(candidate.left_hess_sum)) return candidate.left_hess_sum;
    double left = 0.0;
    for (const uint32_t r : in.rows) {
        check_row(gradients, hessians, r);
        if (candidate_goes_left(candidate, binned, r)) left += hessians[r];
    }
    return left;
}

// 1 for an even split, down to 1e-4 for a one-sided one.
double child_balance(double left_hess, double right_hess, double hess_sum) {
    // fmax ignores a NaN operand, so an undefined share becomes 1e-9. Shares of 0.5 and 0.5 give 4
    // * 0.25 = 1, shares of 0.1 and 0.9 give 0.36.
    const double rl = std::fmax(1e-9, left_hess / hess_sum);
    const double rr = std::fmax(1e-9, right_hess / hess_sum);
    return std::fmin(1.0, std::fmax(1e-4, 4.0 * std::fmin(1.0, rl) * std::fmin(1.0, rr)));
}

// The gain-ratio factor of the node with the candidate's routing; 1 when unavailable.
double gain_ratio_of(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                     const RescoreInputs& in, const SplitCandidate& candidate) {
    if (in.rows.size() < kGainRatioRows) return 1.0;
    // The gradient and hessian sums come from the inputs and must belong to exactly in.rows,
    // because the right part is found by subtraction. Only the squares are summed here.
    PartSums node{in.grad_sum, in.hess_sum, 0.0, static_cast<double>(in.rows.size())};
    PartSums left;
    for (const uint32_t r : in.rows) {
        check_row(gradients, hessians, r);
        const double g = gradients[r];
        // Added before the side is known, so that the right part's squares can be had as node
        // minus left.
        node.sq_grad += g * g;
        if (!candidate_goes_left(candidate, binned, r)) continue;
        left.grad += g;
        left.hess += hessians[r];
        left.sq_grad += g * g;
        left.count += 1.0;
    }
    const PartSums right{node.grad - left.grad, node.hess - left.hess, node.sq_grad - left.sq_grad,
                         node.count - left.count};
    const GainFactor f =
        gain_ratio_factor(node, left, right, in.lambda_reg, in.l1_reg, in.min_child_weight, in.leaf_var_shrink);
    return f.ok ? f.factor : 1.0;
}

// Largest gain of the cuts through 32 hashed buckets of the node's rows, or 0.
double null_partition_pass(std::span<const double> gradients, std::span<const double> hessians,
                           const RescoreInputs& in, uint64_t key) {
    std::array<double, kNullBuckets> bucket_grad{};
    std::array<double, kNullBuckets> bucket_hess{};
    for (const uint32_t r : in.rows) {
        check_row(gradients, hessians, r);
        uint64_t x = (uint64_t{r} * 0xd6e8fd9d50d51735ULL) ^ key;
        // The multiplication and the two shifts bring high bits down into the low five, which
        // choose the bucket.
        x = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
        const std::size_t b = (x ^ (x >> 33)) & (kNullBuckets - 1);
        bucket_grad[b] += gradients[r];
        bucket_hess[b] += hessians[r];
    }
    const double lambda = in.lambda_reg;
    const double s_node = soft_threshold(in.grad_sum, in.l1_reg);
    const double node_term = s_node * s_node / (in.hess_sum + lambda);
    double best = 0.0;
    double left_grad = 0.0;
    double left_hess = 0.0;
    // Stops one bucket early: with all 32 on the left the right side would be empty, so there are
    // 31 cuts.
    for (std::size_t j = 0; j + 1 < kNullBuckets; ++j) {
        left_grad += bucket_grad[j];
        left_hess += bucket_hess[j];
        // Written as negated comparisons so that a NaN sum also skips the cut.
        if (!(left_hess >= in.min_child_weight) || !(in.hess_sum - left_hess >= in.min_child_weight)) continue;
        const double sl = soft_threshold(left_grad, in.l1_reg);
        const double sr = soft_threshold(in.grad_sum - left_grad, in.l1_reg);
        const double gain =
            0.5 * (sl * sl / (left_hess + lambda) + sr * sr / (in.hess_sum - left_hess + lambda) - node_term);
        if (std::isfinite(gain) && gain > best) best = gain;
    }
    return best;
}

// What a random partition of the node gains at best: two hashed passes.
double null_partition_gain(std::span<const double> gradients, std::span<const double> hessians,
                           const RescoreInputs& in) {
    // The row count goes into the key along with depth, node and seed.
    const uint64_t key = (in.depth * 0x9fb21c651e98df25ULL) ^ (uint64_t{in.rows.size()} * 0xbf58476d1ce4e5b9ULL) ^
                         (in.node * 0xa24baed4963ee407ULL) ^ in.seed;
    // Both passes use the same rows; the changed key groups them differently, and the luckier
    // grouping sets the bar.
    const double first = null_partition_pass(gradients, hessians, in, key);
    const double second = null_partition_pass(gradients, hessians, in, key ^ 0x9e3779b97f4a7c15ULL);
    return std::max(first, second);
}

// Cross-fitted blend: the audited gain pulls K down by `weight`, never up.
double blend_cross_fit(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                       const RescoreInputs& in, const SplitCandidate& candidate, double k, double weight,
                       double audited_offset) {
    const CrossFitGain cf =
        cross_fit_split_gain(binned, gradients, hessians, in.rows, in.grad_sum, in.hess_sum, in.lambda_reg, in.l1_reg,
                             in.min_child_weight, candidate, in.seed, in.node, in.depth);
    // A node the cross-fit cannot judge keeps its k.
    if (!cf.ok) return k;
    // With k = 10, weight 0.4, audited gain 6 and offset 1 the blend is 0.4 * 5 + 0.6 * 10 = 8. An
    // audited gain of 20 would blend to 13.6, and the min then keeps 10.
    const double blend = weight * (cf.value - audited_offset) + (1.0 - weight) * k;
    return std::isnan(blend) ? k : std::min(k, blend);
}

// The reduction applies to the running k, not to the candidate's original gain.
double sign_stability(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      const RescoreInputs& in, const SplitCandidate& candidate, double k, bool enabled) {
    return split_sign_stability(binned, gradients, hessians, in.rows, k, in.lambda_reg, in.l1_reg, in.min_child_weight,
                                candidate, in.depth, in.seed, in.node, enabled);
}

// Permutation gate: the best gain on a copy of the gradients whose node rows are shuffled.
double permuted_best_gain(const BinnedData& binned, std::span<const double> gradients,
                          std::span<const double> hessians, const RescoreInputs& in) {
    const uint64_t pseed = (in.node * 0x517cc1b727220a95ULL) ^ (in.depth * 0x2545f4914f6cdd1dULL) ^ in.seed;
    std::vector<double> node_grads;
    node_grads.reserve(in.rows.size());
    for (const uint32_t r : in.rows) {
        check_row(gradients, hessians, r);
        node_grads.push_back(gradients[r]);
    }
    // Only the node's own gradients change places, so their sum is still in.grad_sum, and the
    // hessians stay with their rows.
    Rng(pseed).shuffle(node_grads);
    // A copy of the full length, because row ids index it; each call therefore costs the size of
    // the whole gradient array, not of the node.
    std::vector<double> permuted(gradients.begin(), gradients.end());
    for (std::size_t i = 0; i < in.rows.size(); ++i) permuted[in.rows[i]] = node_grads[i];
    // The scratch arrays are sized for the widest of the node's features.
    uint64_t bins = 0;
    for (const uint64_t f : in.features) bins = std::max(bins, slot_bin_count(binned, f));
    std::vector<double> scratch_grad(bins, 0.0);
    std::vector<double> scratch_hess(bins, 0.0);
    SplitParams params;
    params.grad_sum = in.grad_sum;
    params.hess_sum = in.hess_sum;
    params.lambda_reg = in.lambda_reg;
    params.l1_reg = in.l1_reg;
    params.min_child_weight = in.min_child_weight;
    // The shuffle's seed also drives this search; parameters not set here keep their defaults.
    params.seed = pseed;
    params.gain_unit = in.gain_unit;
    const SplitCandidate c =
        find_best_split(binned, permuted, hessians, params, in.rows, in.features, scratch_grad, scratch_hess);
    // A search that finds nothing counts as 0, which can never close the gate, since the gate
    // needs a positive gain0.
    return std::isfinite(c.gain) ? std::max(0.0, c.gain) : 0.0;
}

double signal_gate(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                   const RescoreInputs& in, double gain0, double k) {
    const double g = binned.signal_gate;
    // The shuffle and the second search are skipped when k has already failed or the gate is off;
    // the negated tests send NaN the same way.
    if (!(k > 0.0) || in.rows.size() < kSignalGateRows || !(g > 0.0) || !(gain0 > 0.0) || in.features.empty()) {
        return k;
    }
    // Raw gain meets raw gain: gain0 is compared, not the shrunken k. With g = 0.5, a shuffled
    // best of 12 and gain0 = 5, 6 exceeds 5 and the candidate is rejected; otherwise k passes
    // unchanged.
    return g * permuted_best_gain(binned, gradients, hessians, in) > gain0 ? kNegInf : k;
}

// The shrinks come first, then the audits, then the gate. A child that is too light only skips the
// audits here, whereas rescore_adaptive rejects it.
double rescore_plain(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                     const RescoreInputs& in, const SplitCandidate& candidate) {
    const double gain0 = candidate.gain;
    const double s = binned.split_pessimism;
    const std::size_t n = in.rows.size();
    double k = gain0;
    // A zero leaf_var_shrink saves the pass over the rows.
    if (in.leaf_var_shrink > 0.0 && gain0 > 0.0) k = gain0 * gain_ratio_of(binned, gradients, hessians, in, candidate);
    const double left_hess = left_hess_of(binned, gradients, hessians, in, candidate);
    const double right_hess = in.hess_sum - left_hess;
    double null_gain = 0.0;
    // A node with less than twice the minimum child weight has no valid cut, so its null gain
    // stays 0.
    if (k > 0.0 && s > 0.0 && n >= kPlainAuditRows && 2.0 * in.min_child_weight <= in.hess_sum) {
        null_gain = null_partition_gain(gradients, hessians, in);
        // With s = 0.1, null gain 4 and k = 10 the deduction is 0.5 * 4 = 2. With null gain 30 the
        // second limit holds it at 8, so a positive k keeps at least a fifth and stays positive.
        k = k - std::min(std::min(0.6, 5.0 * s) * null_gain, 0.8 * k);
    }
    if (k > 0.0 && s > 0.0 && std::isfinite(left_hess) && std::isfinite(right_hess) &&
        left_hess >= in.min_child_weight && right_hess >= in.min_child_weight) {
        // Weak begins between 8% and 9% of the hessian on the lighter side: 4 * 0.08 * 0.92 =
        // 0.294, but 4 * 0.09 * 0.91 = 0.328.
        const bool weak = in.hess_sum > 0.0 ? child_balance(left_hess, right_hess, in.hess_sum) < 0.3 : true;
        bool cross_fit = false;
        if (weak || in.depth > 1 || is_flexible_kind(candidate)) {
            k = sign_stability(binned, gradients, hessians, in, candidate, k, true);
            cross_fit = n >= kPlainAuditRows;
        } else {
            // A balanced threshold split at depth 0 or 1 is audited only if chance alone reaches
            // over a quarter of its gain: 3 against 10 does, 2 does not. A skipped null pass
            // counts as 0.
            const bool strong_null = null_gain / std::max(gain0, 1e-12) > 0.25;
            k = sign_stability(binned, gradients, hessians, in, candidate, k, strong_null);
            cross_fit = n >= kPlainAuditRows && strong_null;
        }
        if (cross_fit) {
            const double w0 = audit_blend_weight(in.depth, in.max_depth, candidate, in.hess_sum, in.root_hess,
                                                 left_hess, right_hess);
            // With s = 0.05 and w0 = 0.5 the weight is 0.075 + 0.225 = 0.3; the cross-fit never
            // gets more than 0.35.
            const double x = std::min(0.35, std::max(0.0, 1.5 * s + 0.45 * w0));
            // The offset is 0 because this chain has subtracted no penalty from k.
            k = blend_cross_fit(binned, gradients, hessians, in, candidate, k, x, 0.0);
        }
    }
    // Runs last, as it costs a whole split search, and takes the untouched gain0.
    return signal_gate(binned, gradients, hessians, in, gain0, k);
}

// Unlike the plain chain this one charges the penalty before all else. If that leaves k at or
// below 0, the later steps are skipped and the finite value is returned as it is.
double rescore_adaptive(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                        const RescoreInputs& in, const SplitCandidate& candidate) {
    const double gain0 = candidate.gain;
    const std::size_t n = in.rows.size();
    const double left_hess = left_hess_of(binned, gradients, hessians, in, candidate);
    const double right_hess = in.hess_sum - left_hess;
    // Also covers a left sum that had to be recounted from the rows.
    if (!std::isfinite(left_hess) || !std::isfinite(right_hess) || left_hess < in.min_child_weight ||
        right_hess < in.min_child_weight) {
        return kNegInf;
    }
    // The penalty is in nats: it meets the gain in the gain's units.
    const double penalty = split_complexity_penalty(in.depth, in.max_depth, n, in.features.size(), candidate,
                                                    in.hess_sum, in.root_hess, left_hess, right_hess, in.pressure) *
                           in.gain_unit;
    double k = gain0 - penalty;
    if (in.leaf_var_shrink > 0.0 && k > 0.0 && gain0 > 0.0) {
        k = k * gain_ratio_of(binned, gradients, hessians, in, candidate);
    }
    if (k > 0.0) {
        // The bound lies between 6% and 7% of the hessian on the lighter side: 0.226 against
        // 0.260.
        const bool weak = in.hess_sum > 0.0 ? child_balance(left_hess, right_hess, in.hess_sum) < 0.25 : true;
        bool cross_fit = false;
        if (in.depth > 1 || is_flexible_kind(candidate)) {
            k = sign_stability(binned, gradients, hessians, in, candidate, k, true);
            cross_fit = n >= kAdaptiveCrossFitRows && k > 0.0;
        } else {
            // Near the root a threshold split is audited only when it is lopsided.
            k = sign_stability(binned, gradients, hessians, in, candidate, k, weak);
            cross_fit = k > 0.0 && n >= kAdaptiveCrossFitRows && weak;
        }
        if (cross_fit) {
            const double w = audit_blend_weight(in.depth, in.max_depth, candidate, in.hess_sum, in.root_hess,
                                                left_hess, right_hess);
            // k is already net of the penalty, so the audited gain must have it taken off too
            // before the two are blended.
            k = blend_cross_fit(binned, gradients, hessians, in, candidate, k, w, penalty);
        }
    }
    return signal_gate(binned, gradients, hessians, in, gain0, k);
}

}  // namespace

double rescore_split_candidate(const BinnedData& binned, std::span<const double> gradients,
                               std::span<const double> hessians, const RescoreInputs& in,
                               const SplitCandidate& candidate) {
    if (!std::isfinite(candidate.gain)) return kNegInf;
    return in.adaptive ? rescore_adaptive(binned, gradients, hessians, in, candidate)
                       : rescore_plain(binned, gradients, hessians, in, candidate);
}

// A base from depth, node size and the counts of rows and features is scaled up for lopsided
// children, down for pressure, and up again in deep nodes at low pressure.
double split_complexity_penalty(uint64_t depth, uint64_t max_depth, uint64_t n_rows, uint64_t n_features,
                                const SplitCandidate& candidate, double hess_sum, double root_hess,
                                double left_hess, double right_hess, double pressure) {
    // Stays 0, hence free of charge for children with positive hessians, when there is no depth
    // limit or the node has fewer than three rows.
    double base = 0.0;
    if (max_depth != 0 && n_rows >= 3 && positive_finite(hess_sum)) {
        // The depth factor below grows with the square of q: depth 2 of 6 gives q = 0.5 and 1.375,
        // the last level 2.5.
        const double q = std::min(1.0, static_cast<double>(depth + 1) / static_cast<double>(max_depth));
        // The node's share of the root's hessian, at most 1 because the divisor is never below
        // hess_sum. A quarter of the root gives a square root of 0.5 and so doubles the penalty.
        const double f = std::fmin(1.0, std::fmax(1e-9, hess_sum / std::fmax(std::fmax(root_hess, hess_sum), 1e-12)));
        // Each rate one unit in the last place above the nearest double of its decimal.
        const double rate = candidate.is_cat_pair_split ? 0.044000000000000004
                            : candidate.is_oblique_split ? 0.036000000000000004
                            : candidate.is_cat_split     ? 0.027000000000000003
                                                         : 0.02;
        // A single feature counts as two, so its logarithm does not vanish.
        const double counts = 0.35 * std::log(static_cast<double>(std::max<uint64_t>(n_features, 2))) +
                              0.5 * std::log(static_cast<double>(std::max<uint64_t>(n_rows, 2)));
        base = (1.5 * (q * q) + 1.0) * (counts * rate) / std::sqrt(f);
    }
    // An even split gives 1, a balance of 0.25 gives 1.25, and the balance's floor of 1e-4 limits
    // the factor to 25.75. A side without hessian makes it infinite.
    const double balance_factor = right_hess <= 0.0 || hess_sum <= 0.0 || left_hess <= 0.0
                                      ? std::numeric_limits<double>::infinity()
                                      : 1.0 + 0.25 * (1.0 / std::sqrt(child_balance(left_hess, right_hess, hess_sum)) - 1.0);
    double penalty = base * balance_factor;
    // Zero and infinity leave here, as the scalings below would not change them.
    if (!positive_finite(penalty)) return penalty;
    const double p = std::min(4.0, std::max(0.0, pressure));
    // Pressure is capped at 4, so it divides the penalty by at most 1.88.
    penalty = penalty / (0.22 * p + 1.0);
    if (depth >= 2 && p < 0.15) {
        const double extra = static_cast<double>(depth - 1);
        // Grows with the square of the depth: 1.08 at depth 2, 1.72 at depth 4.
        penalty = penalty * (1.0 + 0.08 * (extra * extra));
    }
    return penalty;
}

}  // namespace ornavex
