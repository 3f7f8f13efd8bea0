#include "tree/algorithms/honest_splits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/algorithms/split_gain.h"
#include "tree/algorithms/split_scan.h"

namespace ornavex {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Features per task of the row form, which share one pair of scratch buffers.
constexpr std::size_t kRowFormChunk = 4;

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

int8_t monotone_sign(const SplitParams& params, uint64_t feature) {
    return feature < params.monotone_constraints.size() ? params.monotone_constraints[feature] : 0;
}

void check_honest_settings(const SplitParams& params) {
    internal_check(params.l1_reg == 0.0 && !params.interval_splits,
                   "the honest search runs without L1 and without interval splits");
}

// Does the fixed split send a row with this bin left? Missing bins follow the missing direction.
bool bin_goes_left(const SplitCandidate& c, uint16_t bin) {
    if (bin == kMissingBin) return c.missing_goes_left;
    if (!c.is_cat_split) return bin <= c.split_bin;
    const std::size_t word = bin / 64;
    return word < c.cat_left_mask.size() && ((c.cat_left_mask[word] >> (bin % 64)) & 1) != 0;
}

// The pessimism shrink of the scan, with the candidate count of the feature's bins.
double shrink_by_pessimism(const BinnedData& binned, uint64_t feature, double gain, double left_hess,
                           double right_hess, double hess_sum, double lambda_reg) {
    const double s = binned.split_pessimism;
    if (!(s > 0.0) || !positive_finite(gain)) return gain;
    const bool categorical = feature < binned.is_categorical.size() && binned.is_categorical[feature];
    const uint64_t width = binned.bin_edges[feature].size() + (categorical ? 1 : 0);
    const uint64_t cuts = std::max<uint64_t>(width == 0 ? 0 : width - 1, 1);
    const uint64_t n = sat_mul_u64(std::max<uint64_t>(binned.n_features, 1), cuts);
    const double p = s * std::log(std::max(static_cast<double>(n), 2.0));
    // An unordered pair (a NaN side) counts the left side.
    const double smaller = right_hess < left_hess ? right_hess : left_hess;
    const double m = std::fmax(smaller, 0.0);
    const double spread = 0.5 * (1.0 / std::max(right_hess + lambda_reg, 1e-12) +
                                 1.0 / std::max(left_hess + lambda_reg, 1e-12) -
                                 1.0 / std::max(hess_sum + lambda_reg, 1e-12));
    return gain * m / std::max(m + p, 1e-12) - p * std::max(0.0, spread);
}

// Re-scores `c` on the estimation rows and writes the combined gain into it.
void combine_with_estimation(const HonestContext& ctx, SplitCandidate& c) {
    const SplitParams& params = ctx.params;
    const double estimation =
        score_split_on_rows(ctx.binned, ctx.gradients, ctx.hessians, ctx.estimation_rows, ctx.estimation_grad,
                            ctx.estimation_hess, params.lambda_reg, params.gamma, params.min_child_weight,
                            params.gain_penalty, c);
    c.gain = combine_honest_gains(ctx.combine_mode, c.gain, estimation);
}

// Folds fixed chunks of the feature list in parallel, each in list order from the no-split
// candidate; the partials are then folded left to right. A later candidate replaces the running
// one only when strictly greater, so the result is that of one serial loop.
template <class PerChunk>
SplitCandidate fold_features(std::size_t n, std::size_t chunk, PerChunk per_chunk) {
    const auto partials = parallel_chunks(n, chunk, per_chunk);
    SplitCandidate best;
    for (const SplitCandidate& c : partials) {
        if (c.gain > best.gain) best = c;
    }
    return best;
}

}  // namespace

double combine_honest_gains(uint8_t mode, double structure_gain, double estimation_gain) {
    const double t = structure_gain > 0.0 ? structure_gain : 0.0;
    const double e = positive_finite(estimation_gain) ? estimation_gain : 0.0;
    switch (mode) {
        case 1:
            return std::sqrt(t * e);
        case 2:
            return std::min(t, e);
        case 3:
            return (t + e) * 0.5;
        default:
            return t;
    }
}

double score_split_on_rows(const BinnedData& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const uint32_t> rows, double grad_sum,
                           double hess_sum, double lambda_reg, double gamma, double min_child_weight,
                           double gain_penalty, const SplitCandidate& candidate) {
    if (rows.size() < 2 || hess_sum < min_child_weight) return kNegInf;
    const uint64_t feature = candidate.feature;
    const std::size_t begin = checked_mul_size(feature, binned.n_rows);
    internal_check(feature < binned.n_features && feature < binned.bin_edges.size() &&
                       begin <= binned.bin_indices.size() && binned.bin_indices.size() - begin >= binned.n_rows,
                   "a re-scored feature lies outside the binned matrix");
    const std::span<const uint16_t> codes = std::span<const uint16_t>(binned.bin_indices).subspan(begin, binned.n_rows);
    double left_grad = 0.0;
    double left_hess = 0.0;
    double missing_hess = 0.0;
    for (const uint32_t r : rows) {
        internal_check(r < codes.size() && r < gradients.size() && r < hessians.size(),
                       "an estimation row is beyond the binned matrix or the gradients");
        const uint16_t bin = codes[r];
        if (bin == kMissingBin) missing_hess += hessians[r];
        if (bin_goes_left(candidate, bin)) {
            left_grad += gradients[r];
            left_hess += hessians[r];
        }
    }
    const double right_hess = hess_sum - left_hess;
    const double right_grad = grad_sum - left_grad;
    if (left_hess < min_child_weight || right_hess < min_child_weight) return kNegInf;
    const double lambda = lambda_reg;
    double gain = 0.5 * (left_grad * left_grad / (left_hess + lambda) + right_grad * right_grad / (right_hess + lambda) -
                         grad_sum * grad_sum / (hess_sum + lambda)) -
                  gamma;
    if (gain_penalty > 0.0) {
        gain -= 0.5 * gain_penalty * (1.0 / (right_hess + lambda) + 1.0 / (left_hess + lambda) - 1.0 / (hess_sum + lambda));
    }
    gain = shrink_by_pessimism(binned, feature, gain, left_hess, right_hess, hess_sum, lambda);
    return gain - missing_cost(hess_sum, missing_hess, hess_sum - missing_hess);
}

SplitCandidate find_best_split_honest(const HonestContext& ctx, uint64_t feature) {
    check_honest_settings(ctx.params);
    if (feature >= ctx.feature_slot.size() || ctx.feature_slot[feature] == kNoHistogramSlot) return {};
    internal_check(ctx.histograms != nullptr, "the histogram form needs the node's histogram set");
    const HistogramSet& set = *ctx.histograms;
    const uint64_t slot = ctx.feature_slot[feature];
    internal_check(slot < set.missing_grad.size() && slot < set.missing_hess.size(),
                   "a slot beyond the histogram set's missing totals");
    SplitCandidate c = find_best_split_from_histogram(feature, ctx.binned, slot_grad(set, slot), slot_hess(set, slot),
                                                      set.missing_grad[slot], set.missing_hess[slot], ctx.params,
                                                      monotone_sign(ctx.params, feature));
    if (!positive_finite(c.gain)) return {};
    combine_with_estimation(ctx, c);
    return c;
}

SplitCandidate par_find_best_split_honest(std::span<const uint64_t> features, const HonestContext& ctx) {
    return fold_features(features.size(), 1, [&](std::size_t begin, std::size_t end) {
        SplitCandidate best;
        for (std::size_t i = begin; i < end; ++i) {
            SplitCandidate c = find_best_split_honest(ctx, features[i]);
            if (c.gain > best.gain) best = std::move(c);
        }
        return best;
    });
}

SplitCandidate par_find_best_split_honest_rows(std::span<const uint64_t> features, const HonestContext& ctx) {
    check_honest_settings(ctx.params);
    return fold_features(features.size(), kRowFormChunk, [&](std::size_t begin, std::size_t end) {
        std::vector<double> scratch_grad(ctx.scratch_len, 0.0);
        std::vector<double> scratch_hess(ctx.scratch_len, 0.0);
        SplitCandidate best;
        for (std::size_t i = begin; i < end; ++i) {
            const uint64_t f = features[i];
            SplitCandidate c = find_best_split_for_feature(f, ctx.binned, ctx.gradients, ctx.hessians, ctx.params,
                                                           ctx.structure_rows, scratch_grad, scratch_hess,
                                                           monotone_sign(ctx.params, f));
            if (positive_finite(c.gain)) combine_with_estimation(ctx, c);
            if (c.gain > best.gain) best = std::move(c);
        }
        return best;
    });
}

}  // namespace ornavex
