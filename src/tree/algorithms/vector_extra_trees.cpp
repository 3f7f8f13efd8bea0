/*
 * Finds a node's split by scoring a few hashed draws per feature instead of every cut. For each
 * feature the histograms are built into shared buffers, then a numeric or a categorical routine
 * picks up to three cuts, sums the left bins into a prefix and offers the division. An accepted
 * offer resets the best candidate, after which the drawing routine fills in the bin or the
 * category mask. The histograms must be built before each draw, because they are overwritten from
 * one feature to the next.
 */
#include "tree/algorithms/vector_extra_trees.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_gain.h"
#include "tree/algorithms/vector_split_scoring.h"

namespace ornavex {

namespace {

constexpr uint64_t kMaxTrials = 3;

// What every division of one search shares, and the best one so far.
struct ExtraScan {
    const BinnedData& binned;
    const VectorExtraTreesNode& node;
    VectorScanBuffers& buffers;
    double lambda_reg;
    double gamma;
    double min_child_weight;
    uint64_t n_classes;
    // Distance between two classes in a histogram, taken from the buffer size before the first
    // feature is built, so the buffers must arrive already sized.
    uint64_t stride = 0;
    VectorSides sides;
    std::vector<double> prefix_grad;
    std::vector<double> prefix_hess;
    SplitCandidate best;
};

// Per-feature inputs of the division gain.
struct FeatureDraw {
    uint64_t feature = 0;
    uint64_t trials = 0;
    double missing_cost = 0.0;
};

// Draw index in [0, n): the top bits of a hashed trial, reduced when they overshoot.
uint64_t drawn_index(uint64_t trial, uint64_t h, uint64_t multiplier, uint64_t mixer, uint64_t n) {
    // The unsigned arithmetic wraps on purpose, and the shift leaves a 31-bit number. If that is
    // 17 and n is 5, the index is 2. Two trials can hit the same index; the repeat then gains
    // nothing, as offers must be strictly better.
    const uint64_t i = ((trial * multiplier + h) * mixer) >> 33;
    return i >= n ? i % n : i;
}

double division_gain(const ExtraScan& e, const FeatureDraw& draw) {
    const VectorSides& s = e.sides;
    const double lambda = e.lambda_reg;
    double score = 0.0;
    for (std::size_t k = 0; k < e.n_classes; ++k) {
        const double g = e.node.grad_sums[k];
        score += s.grad_left[k] * s.grad_left[k] / (s.hess_left[k] + lambda) +
                 s.grad_right[k] * s.grad_right[k] / (s.hess_right[k] + lambda) - g * g / (e.node.hess_sums[k] + lambda);
    }
    double gain = 0.5 * score - e.gamma;
    const double hl = s.hess_left_total;
    const double hr = s.hess_right_total;
    // More trials and more features mean more chances for a lucky cut, so both raise the strength
    // of the shrink.
    const double strength =
        shrink_strength(e.binned.split_pessimism, sat_mul_u64(draw.trials, std::max<uint64_t>(e.binned.n_features, 1)));
    // Only a positive gain is shrunk, and the missing cost comes off afterwards, so the result can
    // still turn negative.
    if (strength > 0.0 && std::isfinite(gain) && gain > 0.0) gain = pessimism_shrink(gain, strength, hl, hr, hl + hr, lambda);
    return gain - draw.missing_cost;
}

// Scores the division whose present left rows are the current prefix and keeps it when it is
// accepted; true when it was.
bool offer_division(ExtraScan& e, const FeatureDraw& draw, bool missing_left) {
    const VectorScanBuffers& b = e.buffers;
    const std::size_t k_count = e.n_classes;
    // The node's sums may be longer than the class count, so they are cut to the length that the
    // sides use.
    const VectorClassSums node{e.node.grad_sums.first(k_count), e.node.hess_sums.first(k_count), {}, {}};
    const VectorClassSums missing{std::span<const double>(b.missing_grad).first(k_count),
                                  std::span<const double>(b.missing_hess).first(k_count), {}, {}};
    fill_vector_sides(e.sides, node, missing, {e.prefix_grad, e.prefix_hess, {}, {}}, missing_left,
                      RightSideForm::Categorical);
    // Written as a negated test so that NaN totals are refused as well.
    if (!(e.sides.hess_left_total >= e.min_child_weight && e.sides.hess_right_total >= e.min_child_weight)) {
        return false;
    }
    const double gain = division_gain(e, draw);
    if (!std::isfinite(gain) || !(gain > e.best.gain)) return false;
    // Starting from a fresh candidate drops the bin, flag and mask of the previous winner. The
    // caller must fill in its own after a true result.
    e.best = SplitCandidate{};
    e.best.gain = gain;
    e.best.feature = draw.feature;
    e.best.missing_goes_left = missing_left;
    return true;
}

void clear_prefix(ExtraScan& e) {
    std::fill(e.prefix_grad.begin(), e.prefix_grad.end(), 0.0);
    std::fill(e.prefix_hess.begin(), e.prefix_hess.end(), 0.0);
}

void add_bin_to_prefix(ExtraScan& e, uint64_t bin) {
    for (std::size_t k = 0; k < e.n_classes; ++k) {
        e.prefix_grad[k] += e.buffers.grad_hist[k * e.stride + bin];
        e.prefix_hess[k] += e.buffers.hess_hist[k * e.stride + bin];
    }
}

double bin_hess(const ExtraScan& e, uint64_t bin) {
    double h = 0.0;
    for (std::size_t k = 0; k < e.n_classes; ++k) h += e.buffers.hess_hist[k * e.stride + bin];
    return h;
}

// Draws cuts that send the bins 0 to t left. A cut qualifies when its two neighbouring bins are
// not both empty: with hessians 0, 0, 3 only t = 1 does. Without any such cut the feature is
// skipped.
void draw_numeric(ExtraScan& e, FeatureDraw draw, uint64_t n_bins, uint64_t h) {
    std::vector<uint64_t> valid;
    for (uint64_t t = 0; t + 1 < n_bins; ++t) {
        double sum = 0.0;
        for (std::size_t k = 0; k < e.n_classes; ++k) {
            sum += e.buffers.hess_hist[k * e.stride + t] + e.buffers.hess_hist[k * e.stride + t + 1];
        }
        if (sum > 0.0) valid.push_back(t);
    }
    if (valid.empty()) return;
    // `draw` is a copy, so setting the count here affects only this feature.
    draw.trials = std::min<uint64_t>(valid.size(), kMaxTrials);
    for (uint64_t j = 0; j < draw.trials; ++j) {
        const uint64_t t = valid[drawn_index(j, h, 0x9FB21C651E98DF25ULL, 0x9E3779B97F4A7C15ULL, valid.size())];
        // Draws come in no particular order, so each prefix is summed again from zero.
        clear_prefix(e);
        for (uint64_t b = 0; b <= t; ++b) add_bin_to_prefix(e, b);
        for (const bool missing_left : {true, false}) {
            if (offer_division(e, draw, missing_left)) e.best.split_bin = static_cast<uint16_t>(t);
        }
    }
}

// Sorts the categories that carry hessian by a smoothed gradient-to-hessian ratio along
// `direction`, then draws prefixes of that order as left sets. Fewer than two such categories
// leave nothing to divide.
void draw_categorical(ExtraScan& e, FeatureDraw draw, uint64_t n_bins, uint64_t h, std::span<const double> direction,
                      double smoothing) {
    std::vector<uint64_t> categories;
    for (uint64_t b = 0; b < n_bins; ++b) {
        if (bin_hess(e, b) > 0.0) categories.push_back(b);
    }
    if (categories.size() < 2) return;
    double projected = 0.0;
    double present_hess = 0.0;
    for (std::size_t k = 0; k < e.n_classes; ++k) {
        // Taking the missing rows off the node's sums leaves the rows that have a category, and
        // the prior is their overall ratio.
        projected += direction[k] * (e.node.grad_sums[k] - e.buffers.missing_grad[k]);
        present_hess += e.node.hess_sums[k] - e.buffers.missing_hess[k];
    }
    const double prior = present_hess > 1e-10 ? projected / present_hess : 0.0;
    std::vector<double> keys(n_bins, 0.0);
    for (const uint64_t c : categories) {
        double dot = 0.0;
        for (std::size_t k = 0; k < e.n_classes; ++k) dot += direction[k] * e.buffers.grad_hist[k * e.stride + c];
        keys[c] = (prior * smoothing + dot) / (smoothing + bin_hess(e, c));
    }
    stable_sort_by_key(categories, [&](uint64_t c) { return keys[c]; }, SortOrder::Ascending);
    // Four categories have 3 cuts. As `last` stays below this count, at least one category remains
    // on the right.
    const uint64_t cuts = categories.size() - 1;
    draw.trials = std::min<uint64_t>(cuts, kMaxTrials);
    for (uint64_t j = 0; j < draw.trials; ++j) {
        const uint64_t last = drawn_index(j, h, 0xD1B54A32D192ED03ULL, 0x517CC1B727220A95ULL, cuts);
        clear_prefix(e);
        for (uint64_t i = 0; i <= last; ++i) add_bin_to_prefix(e, categories[i]);
        // Categories are offered with missing rows on the left only, unlike the numeric draws,
        // which try both sides.
        if (!offer_division(e, draw, true)) continue;
        e.best.is_cat_split = true;
        for (uint64_t i = 0; i <= last; ++i) {
            const uint64_t bin = categories[i];
            // The mask grows by 64-bit words as needed: bin 70 is bit 6 of word 1.
            if (e.best.cat_left_mask.size() <= bin / 64) e.best.cat_left_mask.resize(bin / 64 + 1, 0);
            e.best.cat_left_mask[bin / 64] |= uint64_t{1} << (bin % 64);
        }
    }
}

}  // namespace

SplitCandidate find_best_vector_split_extra_trees(const BinnedData& binned, const VectorRoundData& data,
                                                  double lambda_reg, double gamma, double min_child_weight,
                                                  double smoothing, const VectorExtraTreesNode& node,
                                                  VectorScanBuffers& buffers) {
    const uint64_t k_count = data.n_classes;
    internal_check(k_count > 0, "a vector split search needs at least one class");
    internal_check(node.grad_sums.size() >= k_count && node.hess_sums.size() >= k_count,
                   "node sums shorter than the classes");
    ExtraScan e{.binned = binned,
                .node = node,
                .buffers = buffers,
                .lambda_reg = lambda_reg,
                .gamma = gamma,
                .min_child_weight = min_child_weight,
                .n_classes = k_count,
                .stride = buffers.grad_hist.size() / k_count,
                .sides = make_vector_sides(k_count, false),
                .prefix_grad = std::vector<double>(k_count, 0.0),
                .prefix_hess = std::vector<double>(k_count, 0.0),
                .best = SplitCandidate{}};
    const std::vector<double> direction =
        diagonal_newton_direction(node.grad_sums.first(k_count), node.hess_sums, lambda_reg);
    // Seed, depth and node number alone fix the starting value, so the same node repeats the same
    // draws. Each kind of feature then uses its own multiplier.
    const uint64_t s = node.seed + node.depth + node.node;
    const uint64_t hash_numeric = s * 0x517CC1B727220A95ULL;
    const uint64_t hash_categorical = s * 0x9E3779B97F4A7C15ULL;
    double node_hess = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) node_hess += node.hess_sums[k];

    // Gathered once for the node, since every feature's histograms are built from the same row
    // values.
    const VectorNodeValues gathered = gather_node_values(data, node.rows);
    VectorNodeView view;
    view.rows = node.rows;
    view.row_grads = gathered.grads;
    view.row_hess = gathered.hess;
    for (uint64_t p = 0; p < node.features.size(); ++p) {
        const uint64_t f = node.features[p];
        const uint64_t n_bins = slot_bin_count(binned, f);
        internal_check(f < binned.is_categorical.size(), "a searched feature has no categorical flag");
        // One bin cannot be divided, so the feature is passed over before any histogram work.
        if (n_bins < 2) continue;
        build_vector_histograms(f, n_bins, binned, data, view, false, buffers);
        double missing_hess = 0.0;
        for (std::size_t k = 0; k < k_count; ++k) missing_hess += buffers.missing_hess[k];
        // The trial count is a placeholder until the drawing routine knows how many cuts exist.
        const FeatureDraw draw{.feature = f, .trials = 0,
                               .missing_cost =
                                   missing_cost(node_hess, missing_hess, node_hess - missing_hess, kNatGainUnit)};
        if (binned.is_categorical[f]) {
            // The hash takes the position p in the feature list, not the feature number, so
            // reordering the list changes the draws.
            draw_categorical(e, draw, n_bins, p + hash_categorical, direction, smoothing);
        } else {
            draw_numeric(e, draw, n_bins, p + hash_numeric);
        }
    }
    // A member is not moved implicitly on return, so the explicit move avoids copying the
    // candidate's mask.
    return std::move(e.best);
}

}  // namespace ornavex
