/*
 * Scores a few hashed random cuts per feature and returns the best. For each listed feature the
 * search sums gradients and hessians per bin from the node's rows into the lent scratch buffers,
 * then passes those sums to the numeric or the categorical scorer. Both scorers share one running
 * best candidate, which a draw replaces only with a strictly larger finite gain, so list order
 * settles ties. The scratch buffers are reused from feature to feature, so a feature must be
 * scored before the next one is summed.
 */
#include "tree/algorithms/extra_trees_splits.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_gain.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

constexpr uint64_t kDraws = 3;
// Numeric and categorical features mix with separate constants. Changing any of them changes which
// cuts a given seed draws.
constexpr uint64_t kNumericBase = 0x517CC1B727220A95ULL;
constexpr uint64_t kNumericM1 = 0x9FB21C651E98DF25ULL;
constexpr uint64_t kNumericM2 = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kCategoryBase = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kCategoryM1 = 0xD1B54A32D192ED03ULL;
constexpr uint64_t kCategoryM2 = 0x517CC1B727220A95ULL;
// Weight of the node's prior in the smoothed category ratio that orders the categories.
constexpr double kCategoryPriorWeight = 10.0;

// What every feature of one search shares.
struct NodeConstants {
    // When the node's bounds bind, this holds bounded_side_term instead.
    double parent = 0.0;  // G^2 / (H + lambda)
    double pessimism = 0.0;  // split_pessimism
    double n_features = 1.0;
};

// Per-bin sums of one feature over the node's rows, missing rows apart.
struct FeatureSums {
    // Both spans view the caller's scratch buffers and are overwritten by the next feature_sums
    // call.
    std::span<double> grad;
    std::span<double> hess;
    GradHessSum missing;
};

FeatureSums feature_sums(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                         std::span<const uint32_t> rows, uint64_t feature, uint64_t n_bins,
                         std::span<double> scratch_grad, std::span<double> scratch_hess) {
    internal_check(n_bins <= scratch_grad.size() && n_bins <= scratch_hess.size(),
                   "a feature's bin count exceeds the extra-trees scratch buffers");
    FeatureSums s{scratch_grad.first(n_bins), scratch_hess.first(n_bins), {}};
    // The buffers still hold the previous feature's sums; only the part this feature uses is
    // cleared.
    std::fill(s.grad.begin(), s.grad.end(), 0.0);
    std::fill(s.hess.begin(), s.hess.end(), 0.0);
    // Codes are stored feature by feature: with 1000 rows, feature 2 starts at entry 2000.
    const std::size_t base = checked_mul_size(feature, binned.n_rows);
    for (const uint32_t r : rows) {
        internal_check(r < binned.n_rows && r < gradients.size() && r < hessians.size(),
                       "an extra-trees row is beyond the binned matrix or the gradients");
        const uint16_t b = binned.bin_indices[base + r];
        // Missing rows are picked out first, so that the range test below cannot drop them.
        if (b == kMissingBin) {
            s.missing.grad += gradients[r];
            s.missing.hess += hessians[r];
        } else {
            // A code beyond the feature's bins counts nowhere, as in every histogram.
            if (b >= n_bins) continue;
            s.grad[b] += gradients[r];
            s.hess[b] += hessians[r];
        }
    }
    return s;
}

// Strength of the pessimism shrink for `draws` candidates of a feature.
double draw_pessimism(const NodeConstants& c, uint64_t draws) {
    // More candidates mean a stronger shrink: 10 features with 3 draws give log 30, about 3.4
    // times the pessimism. The floor of 2 keeps the logarithm above 0 for a single feature with a
    // single draw.
    return c.pessimism * std::log(std::max(c.n_features * static_cast<double>(draws), 2.0));
}

double draw_gain(const RowSplitParams& p, const NodeConstants& c, GradHessSum left, GradHessSum right,
                 double strength) {
    if (!bounds_bind(p.bounds)) {
        return shrunk_split_gain(left, right, c.parent, p.hess_sum, p.lambda_reg, p.gamma, strength);
    }
    return bounded_shrunk_split_gain(left, right, c.parent, p.hess_sum, p.lambda_reg, p.gamma, strength, p.bounds);
}

// Draws thresholds, tries each with the missing rows on either side, and updates `best` in place.
void consider_numeric(const RowSplitParams& p, const NodeConstants& c, const FeatureSums& s, uint64_t feature,
                      uint64_t position, int8_t sign, double feature_missing_cost, SplitCandidate& best) {
    std::vector<uint64_t> thresholds;
    for (uint64_t t = 0; t + 1 < s.hess.size(); ++t) {
        // A cut between two empty bins is left out. Hessians {2, 0, 0, 3} give thresholds 0 and 2,
        // but not 1. The last bin is no threshold, since nothing would remain on the right.
        if (s.hess[t] > 0.0 || s.hess[t + 1] > 0.0) thresholds.push_back(t);
    }
    if (thresholds.empty()) return;
    const uint64_t draws = std::min<uint64_t>(thresholds.size(), kDraws);
    const double strength = draw_pessimism(c, draws);
    const GradHessSum present{p.grad_sum - s.missing.grad, p.hess_sum - s.missing.hess};
    // The base uses the list position, not the feature id, so reordering the features changes
    // their draws.
    const uint64_t base = position + p.seed * kNumericBase;
    for (uint64_t j = 0; j < draws; ++j) {
        // Draws are independent and may repeat a threshold; a repeat cannot beat its own equal
        // gain.
        const uint64_t t = thresholds[hashed_draw(j, base, kNumericM1, kNumericM2, thresholds.size())];
        GradHessSum low;
        for (uint64_t b = 0; b <= t; ++b) {
            low.grad += s.grad[b];
            low.hess += s.hess[b];
        }
        const GradHessSum high{present.grad - low.grad, present.hess - low.hess};
        // Row 0 sends the missing rows left, row 1 right. Without missing rows both give the same
        // gain, and the strict comparison keeps the first, so missing_goes_left stays true.
        const GradHessSum sides[2][2] = {
            {{low.grad + s.missing.grad, low.hess + s.missing.hess}, high},
            {low, {high.grad + s.missing.grad, high.hess + s.missing.hess}},
        };
        for (int direction = 0; direction < 2; ++direction) {
            const GradHessSum left = sides[direction][0];
            const GradHessSum right = sides[direction][1];
            // The negated comparison also rejects a NaN hessian sum.
            if (!(left.hess >= p.min_child_weight) || !(right.hess >= p.min_child_weight)) continue;
            if (!newton_values_follow_sign(sign, left, right, p.lambda_reg, p.bounds)) continue;
            const double gain = draw_gain(p, c, left, right, strength) - feature_missing_cost;
            if (!std::isfinite(gain) || !(gain > best.gain)) continue;
            // Starting from a fresh candidate drops the mask and flag an earlier categorical
            // winner may have left.
            best = SplitCandidate{};
            best.feature = feature;
            best.split_bin = static_cast<uint16_t>(t);
            best.gain = gain;
            best.missing_goes_left = direction == 0;
        }
    }
}

void consider_categorical(const RowSplitParams& p, const NodeConstants& c, const FeatureSums& s, uint64_t feature,
                          uint64_t position, double feature_missing_cost, SplitCandidate& best) {
    std::vector<CategoryStat> stats;
    for (uint64_t b = 0; b < s.hess.size(); ++b) {
        // Categories without hessian at this node are not ordered and so never get a bit in the
        // left mask.
        if (s.hess[b] > 0.0) stats.push_back({b, s.grad[b], s.hess[b]});
    }
    if (stats.size() < 2) return;
    const GradHessSum present{p.grad_sum - s.missing.grad, p.hess_sum - s.missing.hess};
    const double prior = present.hess > 1e-10 ? present.grad / present.hess : 0.0;
    stable_sort_by_key(
        stats,
        [&](const CategoryStat& e) {
            // The prior pulls small categories towards the node's ratio: with prior 0.5, sums of 3
            // and 2 give (3 + 5) / (2 + 10) = 0.67 rather than 1.5. Equal keys keep bin order
            // because the sort is stable.
            return (e.grad_sum + kCategoryPriorWeight * prior) / (e.hess_sum + kCategoryPriorWeight);
        },
        SortOrder::Ascending);
    const uint64_t draws = std::min<uint64_t>(stats.size() - 1, kDraws);
    const double strength = draw_pessimism(c, draws);
    const uint64_t base = position + p.seed * kCategoryBase;
    for (uint64_t j = 0; j < draws; ++j) {
        // The prefix length runs from 1 to size - 1, so each side keeps a category: four
        // categories give 1, 2 or 3.
        const uint64_t k = hashed_draw(j, base, kCategoryM1, kCategoryM2, stats.size() - 1) + 1;
        GradHessSum prefix;
        for (uint64_t e = 0; e < k; ++e) {
            prefix.grad += stats[e].grad_sum;
            prefix.hess += stats[e].hess_sum;
        }
        // Missing rows are tried on the left only, unlike in the numeric scan.
        const GradHessSum left{s.missing.grad + prefix.grad, s.missing.hess + prefix.hess};
        const GradHessSum right{present.grad - prefix.grad, present.hess - prefix.hess};
        if (!(left.hess >= p.min_child_weight) || !(right.hess >= p.min_child_weight)) continue;
        const double gain =
            draw_gain(p, c, left, right, strength) - feature_missing_cost;
        if (!std::isfinite(gain) || !(gain > best.gain)) continue;
        uint64_t highest = 0;
        for (uint64_t e = 0; e < k; ++e) highest = std::max(highest, stats[e].bin);
        best = SplitCandidate{};
        best.feature = feature;
        best.is_cat_split = true;
        // The mask is just long enough for the highest left bin: bins 3 and 70 need two words,
        // with 70 at bit 6 of word 1.
        best.cat_left_mask.assign(highest / 64 + 1, 0);
        for (uint64_t e = 0; e < k; ++e) best.cat_left_mask[stats[e].bin / 64] |= uint64_t{1} << (stats[e].bin % 64);
        best.gain = gain;
        best.missing_goes_left = true;
    }
}

}  // namespace

uint64_t hashed_draw(uint64_t draw, uint64_t base, uint64_t m1, uint64_t m2, uint64_t choices) {
    // The shift keeps the upper 31 bits of the wrapped product, which depend on more of the input
    // bits than the low ones. Zero choices would divide by zero, so callers return early when
    // there is nothing to draw from.
    return (((draw * m1 + base) * m2) >> 33) % choices;
}

SplitCandidate find_best_split_extra_trees(const BinnedData& binned, std::span<const double> gradients,
                                           std::span<const double> hessians, const RowSplitParams& params,
                                           std::span<const uint32_t> rows, std::span<const uint64_t> features,
                                           std::span<double> scratch_grad, std::span<double> scratch_hess) {
    const double h = params.hess_sum;
    // The parent term must follow the same bounded or unbounded form that draw_gain picks for the
    // children, or the two would not be comparable.
    const double parent = bounds_bind(params.bounds)
                              ? bounded_side_term(params.grad_sum, h, params.lambda_reg, params.bounds)
                              : params.grad_sum * params.grad_sum / (h + params.lambda_reg);
    // The count covers the whole matrix, not just the listed features, so the shrink does not vary
    // with the length of the list.
    const NodeConstants c{.parent = parent,
                          .pessimism = binned.split_pessimism,
                          .n_features = static_cast<double>(std::max<uint64_t>(binned.n_features, 1))};
    SplitCandidate best;
    for (uint64_t position = 0; position < features.size(); ++position) {
        const uint64_t f = features[position];
        internal_check(f < binned.bin_edges.size(), "an extra-trees feature is beyond the bin edges");
        const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
        // A categorical feature has one bin more than its edges, as in slot_bin_count.
        const uint64_t n_bins = binned.bin_edges[f].size() + (categorical ? 1 : 0);
        if (n_bins < 2) continue;
        const FeatureSums s = feature_sums(binned, gradients, hessians, rows, f, n_bins, scratch_grad, scratch_hess);
        const double cost = missing_cost(h, s.missing.hess, h - s.missing.hess, params.gain_unit);
        if (categorical) {
            consider_categorical(params, c, s, f, position, cost, best);
        } else {
            // A feature beyond the sign list has no monotone constraint.
            const int8_t sign = f < params.monotone_signs.size() ? params.monotone_signs[f] : 0;
            consider_numeric(params, c, s, f, position, sign, cost, best);
        }
    }
    return best;
}

}  // namespace ornavex
