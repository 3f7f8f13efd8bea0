/*
 * Finds a node's best split on one feature by walking its histogram with running left sums and
 * taking the right side as the remainder. Both entry points lead to scan_feature, one after
 * filling the histogram from rows, the other with a histogram it is given. From there a
 * categorical feature is scanned once per category ordering, while a numeric one is scanned by
 * threshold and may then give way to an interval. Missing totals stay outside the bins and are
 * added to one side or the other as each cut is scored.
 */
#include "tree/algorithms/split_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/saturating.h"
#include "tree/algorithms/categorical_order.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/interval_splits.h"
#include "tree/algorithms/split_gain.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Starting point for a best gain: a finite gain beats it even when negative, and a best that is
// still non-finite means that no cut qualified.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A feature's histogram: its first n bins and its missing totals.
struct FeatureHistogram {
    // Views of the caller's buffers, which must stay alive and unchanged during the scan.
    std::span<const double> grad;
    std::span<const double> hess;
    GradHessSum missing;
};

// Per-feature quantities every scan shares.
struct ScanContext {
    const BinnedData& binned;
    uint64_t feature;
    const SplitParams& params;
    FeatureHistogram hist;
    // Right sides are found by subtracting from this, so the node sums and the histogram must
    // cover the same rows.
    GradHessSum present;  // node sums minus the missing totals
};

// Also the starting point for the winners, which numeric_split and categorical_split fill in.
SplitCandidate no_split(uint64_t feature) {
    SplitCandidate c;
    c.feature = feature;
    return c;
}

GainChain chain_for(const ScanContext& ctx, uint64_t candidates) {
    return gain_chain_for(ctx.binned, ctx.feature, ctx.params, ctx.hist.missing.hess, candidates);
}

// ---- Numeric thresholds -----------------------------------------------------------------

struct Choice {
    double gain = kNegInf;
    uint64_t bin = 0;
    bool missing_goes_left = true;
    // Includes the missing sums when missing_goes_left is true.
    GradHessSum left{kNaN, kNaN};
};

// Neighbour smoothing: a threshold's gain is settled only when the next candidate of its
// direction arrives, and is pulled down when that neighbour is weaker, so isolated spikes
// lose to broad plateaus.
class DirectionTrack {
public:
    explicit DirectionTrack(bool missing_goes_left) : missing_goes_left_(missing_goes_left) {}

    void offer(double gain, uint64_t bin, GradHessSum left, Choice& best) {
        // A non-finite gain leaves the pending candidate waiting, so its neighbour is the next
        // finite one.
        if (!std::isfinite(gain)) return;
        if (active_) {
            const double p = pending_.gain;
            // A pending gain of 8 settles at 7 before a 4, at 6 before a -1, and stays 8 before a
            // 12, since a stronger neighbour adds nothing. Gains at or below 0 are not scaled, as
            // that would raise them.
            settle(p <= 0.0 ? p : gain > 0.0 ? 0.75 * p + 0.25 * std::min(gain, p) : 0.75 * p, best);
        }
        pending_ = Choice{gain, bin, missing_goes_left_, left};
        active_ = true;
    }

    // Must follow the last offer, or the last candidate is lost. That one has no later neighbour
    // to confirm it and is cut by a flat 8 percent, so 10 settles at 9.2.
    void finish(Choice& best) {
        if (active_) settle(pending_.gain > 0.0 ? 0.92 * pending_.gain : pending_.gain, best);
    }

private:
    void settle(double settled, Choice& best) const {
        // The strict comparison keeps the choice that settled first on a tie.
        if (std::isfinite(settled) && settled > best.gain) {
            best = pending_;
            best.gain = settled;
        }
    }

    bool missing_goes_left_;
    bool active_ = false;
    Choice pending_;
};

// Plain: no missing rows, no L1, no penalties, no noise and no constraint; only the
// missing-left direction is scored, and the scan ends once the right side is too light.
template <bool Plain>
Choice scan_thresholds(const ScanContext& ctx, int8_t sign) {
    const SplitParams& p = ctx.params;
    // Both entry points turn away features with fewer than two bins, so this subtraction cannot
    // wrap. n bins give n - 1 thresholds.
    const GainChain chain = chain_for(ctx, ctx.hist.grad.size() - 1);
    const GradHessSum missing = ctx.hist.missing;
    const double mcw = p.min_child_weight;
    const double lambda = p.lambda_reg;
    Choice best;
    // One track per missing direction, so a candidate is smoothed only against thresholds that
    // send missing rows the same way; both tracks compete for the one `best`.
    DirectionTrack a(true);
    DirectionTrack b(false);
    GradHessSum left_present;
    for (uint64_t k = 0; k + 1 < ctx.hist.grad.size(); ++k) {
        left_present.grad += ctx.hist.grad[k];
        left_present.hess += ctx.hist.hess[k];
        // A cut after a bin without hessian nearly repeats the previous one and would act as its
        // own supporting neighbour. The sums are updated first, so a gradient in such a bin still
        // counts.
        if (ctx.hist.hess[k] == 0.0) continue;
        const GradHessSum right_present{ctx.present.grad - left_present.grad, ctx.present.hess - left_present.hess};
        if constexpr (Plain) {
            // With non-negative hessians the right side only gets lighter from here on, so the
            // scan can stop; the left side still grows, so a light left only skips this cut.
            if (right_present.hess < mcw) break;
            if (left_present.hess < mcw) continue;
            // What chain_gain would return with its optional steps switched off, since without
            // missing hessian the missing cost is 0 as well.
            const double gain = 0.5 * (left_present.grad * left_present.grad / (left_present.hess + lambda) +
                                       right_present.grad * right_present.grad / (right_present.hess + lambda) -
                                       chain.root_term) -
                                chain.gamma;
            a.offer(gain, k, left_present, best);
        } else {
            const GradHessSum left_a{left_present.grad + missing.grad, left_present.hess + missing.hess};
            if (left_a.hess >= mcw && right_present.hess >= mcw &&
                newton_values_follow_sign(sign, left_a, right_present, lambda, p.bounds)) {
                // Even offsets belong to missing-left and odd ones to missing-right, so the two
                // directions at bin 3 draw their noise at 6 and 7.
                a.offer(chain_gain(chain, left_a, right_present, 2 * k), k, left_a, best);
            }
            const GradHessSum right_b{right_present.grad + missing.grad, right_present.hess + missing.hess};
            if (left_present.hess >= mcw && right_b.hess >= mcw &&
                newton_values_follow_sign(sign, left_present, right_b, lambda, p.bounds)) {
                b.offer(chain_gain(chain, left_present, right_b, 2 * k + 1), k, left_present, best);
            }
        }
    }
    // `a` settles before `b` here and at each threshold, so without noise a feature with no
    // missing rows keeps missing-left on equal gains.
    a.finish(best);
    b.finish(best);
    return best;
}

// The missing totals must be exactly 0 because the short loop adds them to neither side, and the
// sign must be 0 because it does not compare the child values.
bool plain_settings(const ScanContext& ctx, int8_t sign) {
    const SplitParams& p = ctx.params;
    const BinnedData& b = ctx.binned;
    return ctx.hist.missing.grad == 0.0 && ctx.hist.missing.hess == 0.0 && p.l1_reg == 0.0 && p.gain_penalty <= 0.0 &&
           p.random_strength <= 0.0 && sign == 0 && !bounds_bind(p.bounds) && !p.interval_splits &&
           b.split_pessimism <= 0.0 && b.split_contrast_penalty <= 0.0 && b.cat_audit_strength <= 0.0;
}

SplitCandidate numeric_split(const ScanContext& ctx, int8_t sign, bool shortcut) {
    // Only the histogram entry point passes `shortcut`; the one that starts from rows takes the
    // full chain even under plain settings.
    const Choice best = shortcut && plain_settings(ctx, sign) ? scan_thresholds<true>(ctx, sign)
                                                             : scan_thresholds<false>(ctx, sign);
    SplitCandidate out = no_split(ctx.feature);
    // A finite gain at or below 0 is still reported, so the caller decides whether the split is
    // worth making.
    if (std::isfinite(best.gain)) {
        out.gain = best.gain;
        // The last bin on the left: bins 0 to split_bin go left.
        out.split_bin = static_cast<uint16_t>(best.bin);
        out.missing_goes_left = best.missing_goes_left;
        out.left_grad_sum = best.left.grad;
        out.left_hess_sum = best.left.hess;
    }
    if (ctx.params.interval_splits && sign == 0) {
        SplitCandidate interval = find_interval_split(ctx.binned, ctx.feature, ctx.hist.grad, ctx.hist.hess,
                                                      ctx.hist.missing.grad, ctx.hist.missing.hess, ctx.params);
        // An interval costs a second threshold's worth of structure: it must be clearly better.
        if (interval.gain > std::max(out.gain, 0.0) * 1.5 + 1e-12) return interval;
    }
    return out;
}

// ---- Categorical subsets ------------------------------------------------------------------

SplitCandidate categorical_split(const ScanContext& ctx) {
    std::vector<CategoryStat> stats;
    for (uint64_t b = 0; b < ctx.hist.grad.size(); ++b) {
        // Only categories with hessian at this node are handed to the orderings, and with fewer
        // than two of them there is nothing to separate.
        if (ctx.hist.hess[b] > 0.0) stats.push_back({b, ctx.hist.grad[b], ctx.hist.hess[b]});
    }
    if (stats.size() < 2) return no_split(ctx.feature);
    const SplitParams& p = ctx.params;
    const BinnedData& binned = ctx.binned;
    // Mean gradient per hessian of the rows with a value; 0 stands in when the present hessian is
    // too small to divide by.
    const double prior = ctx.present.hess > 1e-10 ? ctx.present.grad / ctx.present.hess : 0.0;
    const auto orderings = category_orderings(stats, binned.cat_prototype_bins, prior, p.cat_smooth, p.gain_unit);
    const GradHessSum missing = ctx.hist.missing;
    const double mcw = p.min_child_weight;

    double best_gain = kNegInf;
    // Points into `orderings`, which must stay unchanged until the mask has been built.
    const CategoryOrdering* best_ordering = nullptr;
    std::size_t best_cut = 0;
    bool best_missing_left = true;
    GradHessSum best_left{kNaN, kNaN};
    for (const auto& ordering : orderings) {
        const auto allowed = category_cut_candidates(ordering, binned.cat_prototype_bins);
        const auto n_cut = static_cast<uint64_t>(std::count(allowed.begin(), allowed.end(), uint8_t{1}));
        // Built anew for each ordering because the number of allowed cuts, and with it the
        // penalties, can differ.
        GainChain chain = chain_for(ctx, std::max<uint64_t>(n_cut, 1));
        chain.cat_audit_on = binned.cat_audit_strength > 0.0;
        chain.cat_audit = binned.cat_audit_strength * ln_count(static_cast<double>(n_cut));
        // Takes gains as they come, without the neighbour smoothing of numeric thresholds; on a
        // tie the earlier cut or ordering stays.
        const auto consider = [&](double gain, std::size_t cut, bool missing_left, GradHessSum left) {
            if (std::isfinite(gain) && gain > best_gain) {
                best_gain = gain;
                best_ordering = &ordering;
                best_cut = cut;
                best_missing_left = missing_left;
                best_left = left;
            }
        };
        GradHessSum left;
        // Stops one short of the end, as the last cut would leave no category on the right.
        for (std::size_t cut = 0; cut + 1 < ordering.size(); ++cut) {
            left.grad += ordering[cut].grad_sum;
            left.hess += ordering[cut].hess_sum;
            // Skipped only after its sums are added, because each cut's left side is the whole
            // prefix of the ordering.
            if (allowed[cut] == 0) continue;
            const GradHessSum right{ctx.present.grad - left.grad, ctx.present.hess - left.hess};
            // The minimum child weight is tested with the missing hessian on the side that
            // receives it, so a cut may pass in one direction and fail in the other.
            if (right.hess >= mcw && left.hess + missing.hess >= mcw) {
                const GradHessSum left_a{left.grad + missing.grad, left.hess + missing.hess};
                consider(chain_gain(chain, left_a, right, 2 * cut), cut, true, left_a);
            }
            if (left.hess >= mcw && right.hess + missing.hess >= mcw) {
                const GradHessSum right_b{right.grad + missing.grad, right.hess + missing.hess};
                consider(chain_gain(chain, left, right_b, 2 * cut + 1), cut, false, left);
            }
        }
    }
    SplitCandidate out = no_split(ctx.feature);
    if (best_ordering == nullptr) return out;
    out.gain = best_gain;
    out.is_cat_split = true;
    out.missing_goes_left = best_missing_left;
    out.left_grad_sum = best_left.grad;
    out.left_hess_sum = best_left.hess;
    uint64_t highest = 0;
    // The mask is only as long as the highest left bin needs; bins above that have no bit and are
    // not in the left set.
    for (std::size_t i = 0; i <= best_cut; ++i) highest = std::max(highest, (*best_ordering)[i].bin);
    out.cat_left_mask.assign(highest / 64 + 1, 0);
    for (std::size_t i = 0; i <= best_cut; ++i) {
        const uint64_t bin = (*best_ordering)[i].bin;
        // Left bins 3 and 70 need two words: bit 3 of word 0 and bit 6 of word 1. The constant
        // must be 64 bits wide for shifts of up to 63.
        out.cat_left_mask[bin / 64] |= uint64_t{1} << (bin % 64);
    }
    return out;
}

SplitCandidate scan_feature(uint64_t feature, const BinnedData& binned, FeatureHistogram hist,
                            const SplitParams& params, int8_t sign, bool shortcut) {
    const ScanContext ctx{
        binned, feature, params, hist, {params.grad_sum - hist.missing.grad, params.hess_sum - hist.missing.hess}};
    // A feature past the end of is_categorical is treated as numeric. The monotone sign reaches
    // the numeric scan only.
    const bool categorical = feature < binned.is_categorical.size() && binned.is_categorical[feature];
    return categorical ? categorical_split(ctx) : numeric_split(ctx, sign, shortcut);
}

void check_slice(uint64_t feature, uint64_t bins, std::size_t grad_len, std::size_t hess_len) {
    // Must run before the callers cut their spans with first(n), which is undefined when n exceeds
    // the length. Longer buffers are fine.
    if (grad_len < bins || hess_len < bins) {
        internal_fail(format_text("feature {} has {} bins but its histogram buffer holds {}", feature, bins,
                                  std::min(grad_len, hess_len)));
    }
}

}  // namespace

SplitCandidate find_best_split_for_feature(uint64_t feature, const BinnedData& binned, std::span<const double> gradients,
                                           std::span<const double> hessians, const SplitParams& params,
                                           std::span<const uint32_t> rows, std::span<double> scratch_grad,
                                           std::span<double> scratch_hess, int8_t monotone_sign) {
    const uint64_t n = slot_bin_count(binned, feature);
    if (n < 2) return no_split(feature);
    check_slice(feature, n, scratch_grad.size(), scratch_hess.size());
    const auto grad = scratch_grad.first(n);
    const auto hess = scratch_hess.first(n);
    // The lent buffers may still hold earlier sums, so the n bins in use are cleared; entries past
    // n are left as they are.
    std::fill(grad.begin(), grad.end(), 0.0);
    std::fill(hess.begin(), hess.end(), 0.0);
    const uint64_t n_rows = binned.n_rows;
    // Codes are stored feature by feature: with 1000 rows, feature 2 starts at 2000.
    const std::size_t begin = checked_mul_size(feature, n_rows);
    // Comparing the remainder, after checking that begin is in range, avoids a sum begin + n_rows
    // that could overflow.
    internal_check(begin <= binned.bin_indices.size() && binned.bin_indices.size() - begin >= n_rows,
                   "a feature's codes lie outside the binned matrix");
    const auto codes = std::span<const uint16_t>(binned.bin_indices).subspan(begin, n_rows);
    GradHessSum missing;
    // Rows without missing codes leave the missing totals at exactly 0, so one accumulator
    // serves every feature that may have them.
    if (feature < binned.feature_has_missing.size() && !binned.feature_has_missing[feature]) {
        accumulate_histogram_dense(codes, gradients, hessians, rows, grad, hess);
    } else {
        accumulate_histogram_with_missing(codes, gradients, hessians, rows, grad, hess, missing);
    }
    return scan_feature(feature, binned, {grad, hess, missing}, params, monotone_sign, false);
}

SplitCandidate find_best_split_from_histogram(uint64_t feature, const BinnedData& binned,
                                              std::span<const double> grad_hist, std::span<const double> hess_hist,
                                              double miss_grad, double miss_hess, const SplitParams& params,
                                              int8_t monotone_sign) {
    const uint64_t n = slot_bin_count(binned, feature);
    if (n < 2) return no_split(feature);
    check_slice(feature, n, grad_hist.size(), hess_hist.size());
    // The missing totals must come from the same node as the params sums, since scan_feature
    // subtracts one from the other.
    return scan_feature(feature, binned, {grad_hist.first(n), hess_hist.first(n), {miss_grad, miss_hess}}, params,
                        monotone_sign, true);
}

}  // namespace ornavex
