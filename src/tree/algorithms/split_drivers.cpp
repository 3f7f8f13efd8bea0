/*
 * Picks a node's best split over its candidate features and measures how a split holds up on rows
 * it was not fitted on. Both drivers let per_feature compute one candidate per feature, possibly
 * in parallel, have audit_winner lower the gain when the audit applies, and then choose the winner
 * in a sequential pass, so thread timing cannot change the result. cross_fit_audit divides the
 * rows into two halves and calls score_split_out_of_sample twice with the roles swapped. The
 * oblique search calls the same audit directly; audit_blend_weight is a separate formula that the
 * drivers here do not use.
 */
#include "tree/algorithms/split_drivers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/node_ops.h"
#include "tree/algorithms/split_gain.h"
#include "tree/algorithms/split_scan.h"

namespace ornavex {

namespace {

// Doubles as the mark of a score that could not be computed; callers recognise it with isfinite.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Below these the drivers stay on the calling thread.
constexpr std::size_t kParallelFeatures = 4;
// Compared with features times rows: 10 features over 10000 rows just reach it. The histogram
// driver ignores it, as its scans do not depend on the row count.
constexpr uint64_t kParallelFeatureRows = 100000;
// Features per task of the histogram scans when nothing else runs per feature.
constexpr std::size_t kHistogramScanGrain = 16;
// Audits need enough rows for two meaningful halves.
constexpr std::size_t kAuditNodeRows = 96;
// Lower than kAuditNodeRows because this limit sits in cross_fit_audit itself, which the oblique
// search calls without the stricter check.
constexpr std::size_t kAuditLeastRows = 64;
// The halves are drawn by a hash and seldom come out equal, so their sizes are checked as well as
// the total.
constexpr std::size_t kAuditLeastHalf = 24;

// Features past the end of the constraint list count as unconstrained.
int8_t monotone_sign(const SplitParams& params, uint64_t feature) {
    return feature < params.monotone_constraints.size() ? params.monotone_constraints[feature] : 0;
}

// Weight of the audited score in a feature winner's gain; none when the audit is off.
std::optional<double> audit_weight(const BinnedData& binned, std::size_t n_rows) {
    if (n_rows < kAuditNodeRows || !(binned.split_pessimism > 0.0)) return std::nullopt;
    // A split_pessimism of 0.05 gives 0.08 + 0.12 = 0.2; the cap of 0.32 is reached at 0.125.
    return std::min(0.32, 1.6 * binned.split_pessimism + 0.12);
}

// Never raises a gain: the audited blend only pulls an over-fitted winner down.
void audit_winner(SplitCandidate& candidate, const BinnedData& binned, const AuditInputs& audit,
                  const SplitParams& params, uint64_t feature, double weight) {
    if (!std::isfinite(candidate.gain) || !(candidate.gain > 0.0)) return;
    // Mixing in the feature gives features different halves, while the same params.seed reproduces
    // them from run to run.
    const uint64_t seed = feature * 0x9E3779B97F4A7C15ULL ^ params.seed;
    const AuditScores s = cross_fit_audit(binned, audit.gradients, audit.hessians, params.grad_sum, params.hess_sum,
                                          params.lambda_reg, params.l1_reg, params.min_child_weight, audit.rows,
                                          candidate, seed);
    const double audited = s.score_a + s.score_b;
    // A failed audit leaves the gain untouched: the split is neither punished nor dropped.
    if (s.ok && std::isfinite(audited)) {
        // With weight 0.2 and gain 10, an audited 5 gives 0.2 * 5 + 0.8 * 10 = 9, while an audited
        // 20 would give 12 and the minimum keeps 10.
        candidate.gain = std::min(candidate.gain, weight * audited + (1.0 - weight) * candidate.gain);
    }
}

// One candidate per feature, computed in parallel when `parallel`, `grain` features per task;
// each slot is written by one call, so the list is the same on any pool.
template <class PerFeature>
std::vector<SplitCandidate> per_feature(std::size_t k, bool parallel, PerFeature&& one, std::size_t grain = 1) {
    std::vector<SplitCandidate> out(k);
    if (parallel) {
        // `one` may run on several threads at once, so it must not write to anything shared;
        // find_best_split gives its tasks separate buffers for this reason.
        parallel_for(k, grain, [&](std::size_t i) { out[i] = one(i); });
    } else {
        for (std::size_t i = 0; i < k; ++i) out[i] = one(i);
    }
    return out;
}

// Sums of the rows that go left under `candidate`, in row order.
GradHessSum left_sums(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, const SplitCandidate& candidate) {
    // The rows are routed again by the candidate's own rule instead of reusing the scan's sums,
    // which is what lets the audit work on half of a node.
    GradHessSum left;
    for (const uint32_t r : rows) {
        internal_check(r < gradients.size() && r < hessians.size(), "an audited row is beyond the gradients");
        if (!candidate_goes_left(candidate, binned, r)) continue;
        left.grad += gradients[r];
        left.hess += hessians[r];
    }
    return left;
}

// g v + h v^2 / 2: the second-order loss of giving rows with sums (g, h) the value v.
double leaf_loss(double grad, double hess, double value) { return grad * value + 0.5 * hess * value * value; }

}  // namespace

SplitCandidate find_best_split(const BinnedData& binned, std::span<const double> gradients,
                               std::span<const double> hessians, const SplitParams& params,
                               std::span<const uint32_t> rows, std::span<const uint64_t> features,
                               std::span<double> scratch_grad, std::span<double> scratch_hess) {
    const std::size_t k = features.size();
    // The saturating product keeps a huge count from wrapping to a small one and switching the
    // parallel path off.
    const bool parallel = k >= kParallelFeatures && sat_mul_u64(k, rows.size()) >= kParallelFeatureRows;
    const auto weight = audit_weight(binned, rows.size());
    const AuditInputs audit{gradients, hessians, rows};
    const auto candidates = per_feature(k, parallel, [&](std::size_t i) {
        const uint64_t f = features[i];
        // Tasks get buffers of their own, as long as the caller's.
        std::vector<double> own_grad, own_hess;
        // On the calling thread the features are scanned one after another, so they can share the
        // caller's scratch; parallel tasks would overwrite each other's sums in it.
        std::span<double> grad = scratch_grad;
        std::span<double> hess = scratch_hess;
        if (parallel) {
            own_grad.assign(scratch_grad.size(), 0.0);
            own_hess.assign(scratch_hess.size(), 0.0);
            grad = own_grad;
            hess = own_hess;
        }
        SplitCandidate c =
            find_best_split_for_feature(f, binned, gradients, hessians, params, rows, grad, hess, monotone_sign(params, f));
        if (weight) audit_winner(c, binned, audit, params, f, *weight);
        return c;
    });
    SplitCandidate best;
    for (const auto& c : candidates) {
        // The strict comparison keeps the earlier feature on a tie and never lets a NaN gain win.
        if (c.gain > best.gain) best = c;
    }
    return best;
}

SplitCandidate find_best_split_from_histograms(const BinnedData& binned, const HistogramSet& histograms,
                                               std::span<const uint64_t> set_features,
                                               std::span<const uint64_t> features, const SplitParams& params,
                                               const std::optional<AuditInputs>& audit,
                                               std::span<const double> feature_gain_weights) {
    constexpr uint64_t kNoSlot = std::numeric_limits<uint64_t>::max();
    // Inverts set_features, so that finding a feature's slot is one lookup: set_features = {2, 5}
    // gives slot_of[2] = 0 and slot_of[5] = 1, with kNoSlot elsewhere.
    std::vector<uint64_t> slot_of(binned.n_features, kNoSlot);
    for (std::size_t s = 0; s < set_features.size(); ++s) {
        if (set_features[s] < slot_of.size()) slot_of[set_features[s]] = s;
    }
    // No weight means no audit: either the caller gave no rows, or the node is too small or the
    // pessimism not positive.
    const auto weight = audit ? audit_weight(binned, audit->rows.size()) : std::nullopt;
    const std::size_t k = features.size();
    // A scan of one histogram takes about as long as handing a task to another thread: without
    // the audit's passes over the rows, features go to tasks in runs.
    const std::size_t grain = weight ? 1 : kHistogramScanGrain;
    // Without an audit, 16 features or fewer would fill a single task, so they stay on the calling
    // thread. With an audit the grain is 1 and four features are enough to go parallel.
    const auto candidates = per_feature(k, k >= kParallelFeatures && k > grain, [&](std::size_t i) {
        const uint64_t f = features[i];
        // Features without a histogram still take their place in the list, so candidates[i] keeps
        // matching features[i].
        if (f >= slot_of.size() || slot_of[f] == kNoSlot) return SplitCandidate{};
        const uint64_t slot = slot_of[f];
        internal_check(slot < histograms.missing_grad.size() && slot < histograms.missing_hess.size(),
                       "a slot beyond the histogram set's missing totals");
        SplitCandidate c = find_best_split_from_histogram(
            f, binned, slot_grad(histograms, slot), slot_hess(histograms, slot), histograms.missing_grad[slot],
            histograms.missing_hess[slot], params, monotone_sign(params, f));
        if (weight) audit_winner(c, binned, *audit, params, f, *weight);
        return c;
    }, grain);
    const auto weight_of = [&](uint64_t f) { return f < feature_gain_weights.size() ? feature_gain_weights[f] : 1.0; };
    SplitCandidate best;
    // Kept apart from best.gain, because candidates compare by weighted score while the returned
    // gain is unweighted.
    double best_score = kNegInf;
    for (std::size_t i = 0; i < k; ++i) {
        const SplitCandidate& c = candidates[i];
        const uint64_t f = features[i];
        if (f >= slot_of.size() || slot_of[f] == kNoSlot) continue;
        // Gains 10 and 8 with weights 0.5 and 1 score 5 and 8: the second feature wins and is
        // returned with gain 8.
        const double score = feature_gain_weights.empty() ? c.gain : weight_of(f) * c.gain;
        // Only finite weighted gains compete: a negative weight would turn a feature without a
        // split (gain -inf) into +inf, and that no-split candidate would stop the node's growth.
        if (std::isfinite(score) && score > best_score) {
            best_score = score;
            best = c;
        }
    }
    return best;
}

// 0.45 written out: 1 - 0.55 differs from it in the last bit.
double audited_gain_blend(double audited, double gain) { return 0.55 * audited + 0.45 * gain; }

// Each row is scored exactly once, by leaf values fitted without it, so the two scores add up to a
// figure for the whole node.
AuditScores cross_fit_audit(const BinnedData& binned, std::span<const double> gradients,
                            std::span<const double> hessians, double grad_sum, double hess_sum, double lambda_reg,
                            double l1_reg, double min_child_weight, std::span<const uint32_t> rows,
                            const SplitCandidate& candidate, uint64_t audit_seed) {
    if (rows.size() < kAuditLeastRows) return {};
    std::vector<uint32_t> half_a, half_b;
    for (const uint32_t r : rows) {
        // The side depends only on the row id and the seed, not on the row's position in the list.
        // The shifts and the multiplication mix the bits, so that neighbouring ids do not follow a
        // pattern in the one bit that decides.
        uint64_t x = audit_seed ^ (static_cast<uint64_t>(r) * 0xD6E8FD9D50D51735ULL);
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDULL;
        (((x ^ (x >> 33)) & 1) != 0 ? half_b : half_a).push_back(r);
    }
    // 64 rows divided 40 to 24 are still audited; 41 to 23 are not.
    if (half_a.size() < kAuditLeastHalf || half_b.size() < kAuditLeastHalf) return {};
    const GradHessSum a = sum_node_gradients(gradients, hessians, half_a);
    // Half B's sums come by subtraction, so grad_sum and hess_sum must be the totals of exactly
    // `rows`; anything else would be charged to B.
    const GradHessSum b{grad_sum - a.grad, hess_sum - a.hess};
    if (!(a.hess >= min_child_weight) || !(b.hess >= min_child_weight)) return {};
    AuditScores out;
    out.score_a = score_split_out_of_sample(binned, gradients, hessians, half_a, a.grad, a.hess, half_b, b.grad, b.hess,
                                            lambda_reg, l1_reg, min_child_weight, candidate);
    out.score_b = score_split_out_of_sample(binned, gradients, hessians, half_b, b.grad, b.hess, half_a, a.grad, a.hess,
                                            lambda_reg, l1_reg, min_child_weight, candidate);
    // The scorer reports failure as -inf, so one half that cannot be scored fails the whole audit.
    out.ok = std::isfinite(out.score_a) && std::isfinite(out.score_b);
    return out;
}

double score_split_out_of_sample(const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const uint32_t> fit_rows,
                                 double fit_grad, double fit_hess, std::span<const uint32_t> eval_rows,
                                 double eval_grad, double eval_hess, double lambda_reg, double l1_reg,
                                 double min_child_weight, const SplitCandidate& candidate) {
    if (eval_rows.empty() || fit_hess < min_child_weight) return kNegInf;
    const GradHessSum fit_left = left_sums(binned, gradients, hessians, fit_rows, candidate);
    // The minimum child weight is demanded of the fitted children only; an evaluation side may be
    // light or even empty and then adds little or nothing.
    if (!(fit_left.hess >= min_child_weight) || !(fit_hess - fit_left.hess >= min_child_weight)) return kNegInf;
    // Leaf values are Newton steps, with the gradient shrunk by the L1 term and the hessian raised
    // by lambda. All three come from the fit rows alone.
    const double v_left = -soft_threshold(fit_left.grad, l1_reg) / (fit_left.hess + lambda_reg);
    const double v_parent = -soft_threshold(fit_grad, l1_reg) / (fit_hess + lambda_reg);
    const double v_right = -soft_threshold(fit_grad - fit_left.grad, l1_reg) / (fit_hess - fit_left.hess + lambda_reg);
    // With lambda_reg 0 and an empty hessian the divisions above can yield infinity or NaN, which
    // must not reach the score.
    if (!std::isfinite(v_left) || !std::isfinite(v_parent) || !std::isfinite(v_right)) return kNegInf;
    const GradHessSum eval_left = left_sums(binned, gradients, hessians, eval_rows, candidate);
    // Parent loss minus the children's losses, positive when the split helps. Fitted values 1, -1
    // and parent 0, on evaluation sides with gradients -6 and 6 and hessian 8 each, give children
    // of -2 and a score of 4. With the gradients' signs swapped each child costs 10 and the score
    // is -20.
    return leaf_loss(eval_grad, eval_hess, v_parent) - leaf_loss(eval_left.grad, eval_left.hess, v_left) -
           leaf_loss(eval_grad - eval_left.grad, eval_hess - eval_left.hess, v_right);
}

// Adds up terms for depth, small size and imbalance plus a base for the split kind, then clamps
// the sum.
double audit_blend_weight(uint64_t depth, uint64_t depth_limit, const SplitCandidate& candidate, double node_hess,
                          double reference_hess, double left_hess, double right_hess) {
    // Used when the node has no positive hessian; it equals the floor below, sqrt(1e-4), so such a
    // node counts as fully unbalanced.
    double balance = 0.01;
    if (node_hess > 0.0) {
        const double l = std::min(1.0, std::max(1e-9, left_hess / node_hess));
        const double r = std::min(1.0, std::max(1e-9, right_hess / node_hess));
        // 1 for equal halves; children with 0.9 and 0.1 of the hessian give sqrt(0.36) = 0.6.
        balance = std::sqrt(std::min(1.0, std::max(1e-4, 4.0 * r * l)));
    }
    // The first matching flag decides, so a candidate with several flags set takes the base of the
    // earliest one.
    const double base = candidate.is_cat_pair_split ? 0.11249999999999999
                        : candidate.is_oblique_split ? 0.0825
                        : candidate.is_cat_split     ? 0.0525
                                                     : 0.0225;
    // Reaches its full value at depth_limit - 1 and stays there; a limit of 0 is treated as 1 to
    // avoid dividing by zero.
    const double depth_term = std::min(1.0, static_cast<double>(depth + 1) /
                                                static_cast<double>(std::max<uint64_t>(depth_limit, 1)));
    const double larger = reference_hess < node_hess ? node_hess : reference_hess;  // NaN keeps the reference
    // The argument order matters: for a NaN ratio std::max(1e-9, ratio) returns 1e-9, so a NaN
    // reference makes the node count as very small instead of spreading NaN into the weight.
    const double size = std::sqrt(std::min(1.0, std::max(1e-9, node_hess / std::max(larger, 1e-12))));
    // Depth 3 of 8, a quarter of the reference hessian, balance 0.6 and an oblique split give
    // 0.125 + 0.125 + 0.08 + 0.0825 = 0.4125. The terms could add up to about 0.81, so the cap of
    // 0.6 does take effect.
    return std::min(0.6, std::max(0.0, 0.25 * depth_term + 0.25 * (1.0 - size) + 0.2 * (1.0 - balance) + base));
}

}  // namespace ornavex
