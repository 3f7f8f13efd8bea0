/*
 * Finds the one split that serves all nodes of a tree level, scoring each candidate by the sum of
 * its gains over the nodes. Gradients and hessians are first gathered in row-buffer order, then
 * each feature gets per-node histograms, and a sweep over thresholds or category orderings grows
 * one prefix sum per node. Each cut is tried with the missing rows on the left and on the right.
 * The right child is derived by subtraction from the node's own sums, so those sums must cover the
 * same rows as the ranges. Comparisons are strict throughout, so on a tie the earlier candidate
 * stays.
 */
#include "tree/grow/oblivious_level_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/algorithms/categorical_order.h"
#include "tree/algorithms/split_gain.h"
#include "tree/grow/oblivious_level_terms.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Floor for the denominators in shrink_gain, so that zero hessians with zero lambda do not divide
// by zero.
constexpr double kEps = 1e-12;
void add_row(PartSums& s, double g, double h) {
    s.grad += g;
    s.hess += h;
    s.sq_grad += g * g;
    s.count += 1.0;
}

void add_sums(PartSums& s, const PartSums& o) {
    s.grad += o.grad;
    s.hess += o.hess;
    s.sq_grad += o.sq_grad;
    s.count += o.count;
}

// Per node and bin the sums of one feature over the level's rows, plus each node's missing
// rows; a code at or beyond the bin count counts nowhere. The squared gradients and counts are
// kept only when the gain-ratio factor reads them, which halves the memory the pass touches.
struct LevelHistograms {
    uint64_t n_bins = 0;
    bool with_moments = false;
    std::vector<GradHessSum> bins;  // node i, bin b at i * n_bins + b
    std::vector<GradHessSum> moments;  // squared gradient and count, laid out as `bins`
    std::vector<PartSums> missing;     // per node

    // Without moments the squared gradient and count read as 0, so the children built from them
    // carry meaningless values in those two fields. That is harmless only because
    // gain_ratio_factor, their one reader here, runs under the same leaf_var_shrink > 0 condition
    // that fills the moments. The indices are not checked.
    PartSums at(std::size_t node, uint64_t bin) const {
        const std::size_t k = node * n_bins + bin;
        if (!with_moments) return {bins[k].grad, bins[k].hess, 0.0, 0.0};
        return {bins[k].grad, bins[k].hess, moments[k].grad, moments[k].hess};
    }
};

// The level's gradients and hessians in row-buffer order, gathered once per search so that
// every feature's pass reads them in sequence.
struct LevelRows {
    std::vector<double> grad;
    std::vector<double> hess;
};

// Values are stored by position in the row buffer, not by row id; positions outside the level's
// ranges stay 0. The checks made here also cover the later passes, which index by the same rows
// without testing them again.
LevelRows gather_level_rows(const LevelScanContext& c, std::span<const double> gradients) {
    LevelRows out{std::vector<double>(c.rows.size()), std::vector<double>(c.rows.size())};
    for (const RowRange& range : c.ranges) {
        internal_check(range.start <= range.end && range.end <= c.rows.size(), "a level range beyond the row buffer");
        for (std::size_t pos = range.start; pos < range.end; ++pos) {
            const uint32_t r = c.rows[pos];
            internal_check(r < c.binned->n_rows && r < gradients.size() && r < c.hessians.size(),
                           "an oblivious row is beyond the binned matrix or the gradients");
            out.grad[pos] = gradients[r];
            out.hess[pos] = c.hessians[r];
        }
    }
    return out;
}

// The flag is a template parameter so that the inner loop carries no run-time test for the
// moments.
template <bool kMoments>
void accumulate_level(const LevelScanContext& c, std::span<const uint16_t> codes, const LevelRows& level,
                      LevelHistograms& out) {
    const uint64_t n_bins = out.n_bins;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
        GradHessSum* cells = out.bins.data() + i * n_bins;
        GradHessSum* moments = kMoments ? out.moments.data() + i * n_bins : nullptr;
        for (std::size_t pos = c.ranges[i].start; pos < c.ranges[i].end; ++pos) {
            // Unchecked read: gather_level_rows has already held every row below n_rows, and the
            // span of codes is exactly n_rows long.
            const uint16_t code = codes[c.rows[pos]];
            const double g = level.grad[pos];
            const double h = level.hess[pos];
            // Tested before the bin range, so that missing rows reach their own sums and never a
            // bin, however many bins there are.
            if (code == kMissingBin) {
                add_row(out.missing[i], g, h);
            } else if (code < n_bins) {
                cells[code].grad += g;
                cells[code].hess += h;
                if constexpr (kMoments) {
                    moments[code].grad += g * g;
                    moments[code].hess += 1.0;
                }
            }
        }
    }
}

LevelHistograms level_histograms(const LevelScanContext& c, uint64_t feature, uint64_t n_bins,
                                 const LevelRows& level) {
    const BinnedData& b = *c.binned;
    const std::size_t nodes = c.ranges.size();
    const std::size_t cells = checked_mul_size(nodes, n_bins);
    LevelHistograms out;
    out.n_bins = n_bins;
    out.with_moments = c.leaf_var_shrink > 0.0;
    out.bins.assign(cells, GradHessSum{});
    if (out.with_moments) out.moments.assign(cells, GradHessSum{});
    out.missing.assign(nodes, PartSums{});
    // Codes are stored feature after feature: with 100 rows, feature 2 occupies entries 200 to
    // 299.
    const std::size_t begin = checked_mul_size(feature, b.n_rows);
    // The start is tested before it is subtracted, since the unsigned difference would otherwise
    // wrap round and pass the check.
    internal_check(begin <= b.bin_indices.size() && b.bin_indices.size() - begin >= b.n_rows,
                   "an oblivious feature's codes lie outside the binned matrix");
    const std::span<const uint16_t> codes = std::span<const uint16_t>(b.bin_indices).subspan(begin, b.n_rows);
    if (out.with_moments) {
        accumulate_level<true>(c, codes, level, out);
    } else {
        accumulate_level<false>(c, codes, level, out);
    }
    return out;
}

// Pulls a positive gain toward 0 by `strength` over the smaller child (NaN operands of min
// and max give way to the other one).
double shrink_gain(double g, double strength, double h, double hl, double hr, double hn, double lambda) {
    // Half the growth in summed inverse hessians caused by splitting. With child hessians 4 and 4,
    // node hessian 8 and lambda 0 it is 0.5 * (0.25 + 0.25 - 0.125) = 0.1875.
    const double spread = 0.5 * (1.0 / std::fmax(hl + lambda, kEps) + 1.0 / std::fmax(hr + lambda, kEps) -
                                 1.0 / std::fmax(hn + lambda, kEps));
    // Continuing that example, a gain of 3 with strength 2 and smaller child 4 becomes 3 * 4 / 6 -
    // 2 * 0.1875 = 1.625. The second term can push a small gain below 0, so callers test the sign
    // again before the next step.
    return g * h / std::fmax(h + strength, kEps) - strength * std::fmax(0.0, spread);
}

// What stays fixed while one feature's candidates are scored.
struct FeatureTerms {
    uint64_t feature = 0;
    bool categorical = false;
    int8_t sign = 0;          // the feature's monotone sign
    uint64_t candidates = 1;  // C of the multiple-comparison count
    uint64_t cut_count = 0;   // K, the allowed cuts of the current ordering
};

// The node's loss drop, its values clipped into its bounds when they bind.
double clipped_drop(double sl, double sr, double sn, const PartSums& left, const PartSums& right, const PartSums& node,
                    double lambda, ValueBounds bounds) {
    // The gradients arrive already soft-thresholded, and the factor one half is left to node_gain.
    // Without binding bounds each side is at its own optimum, which gives the closed form.
    if (!bounds_bind(bounds)) {
        return sl * sl / (left.hess + lambda) + sr * sr / (right.hess + lambda) - sn * sn / (node.hess + lambda);
    }
    return bounded_side_term(sl, left.hess, lambda, bounds) + bounded_side_term(sr, right.hess, lambda, bounds) -
           bounded_side_term(sn, node.hess, lambda, bounds);
}

// A node whose clipped child values go against the feature's sign gains nothing: its bounds
// then give both children the same value.
double node_gain(const LevelScanContext& c, const FeatureTerms& f, const PartSums& node, const PartSums& miss,
                 const PartSums& prefix, bool missing_left, ValueBounds bounds) {
    PartSums left;
    PartSums right;
    // The prefix never includes missing rows. With node hessian 10, missing 2 and prefix 3, the
    // children weigh 5 and 5 when missing goes left, and 3 and 7 when it goes right.
    if (missing_left) {
        left = {miss.grad + prefix.grad, miss.hess + prefix.hess, prefix.sq_grad + miss.sq_grad,
                prefix.count + miss.count};
        right = {(node.grad - miss.grad) - prefix.grad, (node.hess - miss.hess) - prefix.hess,
                 (node.sq_grad - prefix.sq_grad) - miss.sq_grad, (node.count - prefix.count) - miss.count};
    } else {
        left = prefix;
        // Equals node minus prefix up to rounding. Simplifying the expression can change the last
        // bits and so which of two nearly equal splits wins.
        right = {((node.grad - miss.grad) - prefix.grad) + miss.grad, ((node.hess - miss.hess) - prefix.hess) + miss.hess,
                 node.sq_grad - prefix.sq_grad, node.count - prefix.count};
    }
    // A child that is too light only removes this node's contribution; the candidate can still win
    // through the other nodes.
    if (left.hess < c.min_child_weight || right.hess < c.min_child_weight) return 0.0;
    const BinnedData& b = *c.binned;
    const double lambda = c.lambda_reg;
    const double sl = soft_threshold(left.grad, c.l1_reg);
    const double sr = soft_threshold(right.grad, c.l1_reg);
    const double sn = soft_threshold(node.grad, c.l1_reg);
    if (!values_follow_sign(f.sign, -sl / (left.hess + lambda), -sr / (right.hess + lambda), bounds)) return 0.0;
    // The comparison count is features times candidates: 20 features with 255 candidates each give
    // 5100. The product saturates instead of wrapping, which would make the penalty suddenly
    // small.
    const double ln_m = ln_count(static_cast<double>(sat_mul_u64(std::max<uint64_t>(b.n_features, 1), f.candidates)));
    // The right hessian comes from subtraction and may round to just under 0, hence the floor.
    const double h = std::fmax(std::fmin(left.hess, right.hess), 0.0);
    double g = 0.5 * clipped_drop(sl, sr, sn, left, right, node, lambda, bounds) - c.gamma;
    if (c.gain_penalty > 0.0) {
        g -= 0.5 * c.gain_penalty *
             (1.0 / (left.hess + lambda) + 1.0 / (right.hess + lambda) - 1.0 / (node.hess + lambda));
    }
    // Only positive gains are shrunk, because scaling a negative one toward 0 would improve it.
    if (b.split_pessimism > 0.0 && positive_finite(g)) {
        g = shrink_gain(g, b.split_pessimism * ln_m, h, left.hess, right.hess, node.hess, lambda);
    }
    if (f.categorical && b.cat_audit_strength > 0.0 && positive_finite(g)) {
        // At least two cuts are assumed so that the logarithm stays above 0 and the penalty does
        // not vanish for a single cut.
        const double ln_k = std::log(static_cast<double>(std::max<uint64_t>(f.cut_count, 2)));
        g = shrink_gain(g, b.cat_audit_strength * ln_k, h, left.hess, right.hess, node.hess, lambda);
    }
    // The gate comes after both shrinkages, so it judges the gain that is left.
    if (positive_finite(g)) {
        g = apply_contrast_gate(b, f.feature, f.candidates, g, left.grad, left.hess, right.grad, right.hess, lambda,
                                c.l1_reg, 1.0);
    }
    if (g > 0.0 && c.leaf_var_shrink > 0.0) {
        const GainFactor factor =
            gain_ratio_factor(node, left, right, lambda, c.l1_reg, c.min_child_weight, c.leaf_var_shrink);
        if (factor.ok) g *= factor.factor;
    }
    // May be negative, for instance when the loss drop is below gamma. Such a node then lowers the
    // level's score: gains of 3 and -1 count as 2.
    return g;
}

// Sum of the node gains in level order; nodes of fewer than two rows contribute nothing.
template <class PrefixOf>
double level_score(const LevelScanContext& c, const FeatureTerms& f, const LevelHistograms& hist, bool missing_left,
                   PrefixOf prefix_of) {
    double score = 0.0;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
        if (c.ranges[i].size() < 2) continue;
        // The list of bounds may be shorter than the level or empty; nodes beyond it take the
        // default bounds. The node sums have no such fallback and need an entry for each range.
        const ValueBounds bounds = i < c.node_bounds.size() ? c.node_bounds[i] : ValueBounds{};
        score += node_gain(c, f, c.node_sums[i], hist.missing[i], prefix_of(i), missing_left, bounds);
    }
    return score;
}

LevelSplit unsplit(uint64_t feature, double score) {
    LevelSplit s;
    s.score = score;
    s.feature = feature;
    return s;
}

LevelSplit scan_numeric(const LevelScanContext& c, uint64_t feature, const LevelHistograms& hist) {
    const uint64_t n_bins = hist.n_bins;
    const std::size_t nodes = c.ranges.size();
    const int8_t sign = feature < c.monotone_signs.size() ? c.monotone_signs[feature] : 0;
    // Four bins give three thresholds. The subtraction cannot wrap, because score_feature turns
    // away features with fewer than two bins.
    const FeatureTerms terms{.feature = feature,
                             .categorical = false,
                             .sign = static_cast<int8_t>(sign > 0 ? 1 : sign < 0 ? -1 : 0),
                             .candidates = n_bins - 1};
    // Starting from 0 means that only a positive score can set a threshold.
    LevelSplit best = unsplit(feature, 0.0);
    const auto try_threshold = [&](uint64_t t, std::span<const PartSums> prefix) {
        // Left is tried first, so it is kept when the node has no missing rows and both directions
        // score the same. The negated test below also rejects a NaN score.
        for (const bool missing_left : {true, false}) {
            const double s = level_score(c, terms, hist, missing_left, [&](std::size_t i) { return prefix[i]; });
            if (!(s > best.score)) continue;
            best.score = s;
            best.split_bin = t;
            best.missing_goes_left = missing_left;
        }
    };
    std::vector<PartSums> prefix(nodes);
    if (c.extra_trees) {
        double total_hess = 0.0;
        for (const GradHessSum& cell : hist.bins) total_hess += cell.hess;
        if (!(total_hess > 0.0)) return best;
        // One threshold for the whole level, drawn from level, feature and seed, so it does not
        // depend on the order in which features are scored. It must lie below n_bins, as the
        // histogram reads are unchecked.
        const uint64_t t = extra_trees_level_threshold(c.level, feature, c.seed, n_bins);
        for (std::size_t i = 0; i < nodes; ++i) {
            // The threshold's own bin belongs to the left child.
            for (uint64_t bin = 0; bin <= t; ++bin) add_sums(prefix[i], hist.at(i, bin));
        }
        try_threshold(t, prefix);
        return best;
    }
    // The last bin is no threshold, since it would leave only missing rows for the right. The
    // prefixes carry over from one threshold to the next, so each bin is added once per node.
    for (uint64_t t = 0; t + 1 < n_bins; ++t) {
        for (std::size_t i = 0; i < nodes; ++i) add_sums(prefix[i], hist.at(i, t));
        try_threshold(t, prefix);
    }
    return best;
}

LevelSplit scan_categorical(const LevelScanContext& c, uint64_t feature, const LevelHistograms& hist) {
    const std::size_t nodes = c.ranges.size();
    std::vector<CategoryStat> stats;
    double grad_total = 0.0;
    double hess_total = 0.0;
    for (uint64_t bin = 0; bin < hist.n_bins; ++bin) {
        // Statistics are pooled over all nodes, because a single category ordering must serve the
        // whole level.
        CategoryStat s{bin, 0.0, 0.0};
        for (std::size_t i = 0; i < nodes; ++i) {
            s.grad_sum += hist.at(i, bin).grad;
            s.hess_sum += hist.at(i, bin).hess;
        }
        // A category without weight in this level is left out of the orderings, so it never enters
        // the left mask.
        if (!(s.hess_sum > 0.0)) continue;
        stats.push_back(s);
        grad_total += s.grad_sum;
        hess_total += s.hess_sum;
    }
    if (stats.size() < 2) return unsplit(feature, 0.0);
    const double prior = hess_total > 1e-10 ? grad_total / hess_total : 0.0;
    const auto orderings = category_orderings(stats, c.binned->cat_prototype_bins, prior, c.lambda_reg, c.gain_unit);

    LevelSplit best = unsplit(feature, 0.0);
    // Points into `orderings`, which must stay alive and unchanged until the mask is built.
    const CategoryOrdering* best_ordering = nullptr;
    std::size_t best_cut = 0;
    for (const CategoryOrdering& ordering : orderings) {
        const std::vector<uint8_t> allowed = category_cut_candidates(ordering, c.binned->cat_prototype_bins);
        const uint64_t k_allowed = static_cast<uint64_t>(std::count(allowed.begin(), allowed.end(), uint8_t{1}));
        // The sign stays 0, so no monotone direction is enforced on a categorical feature.
        const FeatureTerms terms{.feature = feature,
                                 .categorical = true,
                                 .candidates = std::max<uint64_t>(k_allowed, 1),
                                 .cut_count = k_allowed};
        std::vector<PartSums> prefix(nodes);
        for (std::size_t k = 0; k + 1 < ordering.size(); ++k) {
            // Added before the test for an allowed cut: a category at a skipped position still
            // belongs to the left side of every later cut.
            for (std::size_t i = 0; i < nodes; ++i) add_sums(prefix[i], hist.at(i, ordering[k].bin));
            if (k >= allowed.size() || allowed[k] != 1) continue;
            for (const bool missing_left : {true, false}) {
                const double s = level_score(c, terms, hist, missing_left, [&](std::size_t i) { return prefix[i]; });
                if (!(s > best.score)) continue;
                best.score = s;
                best.missing_goes_left = missing_left;
                best_ordering = &ordering;
                best_cut = k;
            }
        }
    }
    if (best_ordering == nullptr) return unsplit(feature, 0.0);
    best.is_cat_split = true;
    uint64_t highest = 0;
    for (std::size_t e = 0; e <= best_cut; ++e) highest = std::max(highest, (*best_ordering)[e].bin);
    // The mask is only as long as its highest left bin needs, so readers must take bins beyond its
    // end as not left. Left bins 3 and 70 give two words, with bit 3 set in the first and bit 6 in
    // the second.
    best.cat_left_mask.assign(highest / 64 + 1, 0);
    for (std::size_t e = 0; e <= best_cut; ++e) {
        const uint64_t bin = (*best_ordering)[e].bin;
        best.cat_left_mask[bin / 64] |= uint64_t{1} << (bin % 64);
    }
    return best;
}

LevelSplit score_feature(const LevelScanContext& c, uint64_t feature, const LevelRows& level) {
    const BinnedData& b = *c.binned;
    internal_check(feature < b.bin_edges.size(), "an oblivious feature is beyond the bin edges");
    const bool categorical = feature < b.is_categorical.size() && b.is_categorical[feature];
    // A numeric feature has as many bins as edges, a categorical one has one more.
    const uint64_t n_bins = b.bin_edges[feature].size() + (categorical ? 1 : 0);
    // Minus infinity marks a feature that cannot be split at all, below the 0 of one that was
    // scanned without finding a gain.
    if (n_bins < 2) return unsplit(feature, kNegInf);
    const LevelHistograms hist = level_histograms(c, feature, n_bins, level);
    return categorical ? scan_categorical(c, feature, hist) : scan_numeric(c, feature, hist);
}

}  // namespace

// Row ids index both `gradients` and the context's hessians, so both must cover every row of the
// level. If no feature beats the default LevelSplit, or the list is empty, that default is
// returned.
LevelSplit best_level_split(const LevelScanContext& c, std::span<const uint64_t> features,
                            std::span<const double> gradients, bool parallel) {
    const LevelRows level = gather_level_rows(c, gradients);
    LevelSplit best;
    // Strictly greater, so among equal scores the feature listed first in `features` wins.
    const auto fold = [&best](LevelSplit r) {
        if (r.score > best.score) best = std::move(r);
    };
    if (parallel) {
        // Every feature is scored on its own task; folding them in feature order keeps the
        // serial rule, so the split is the same on any pool.
        std::vector<LevelSplit> per_feature =
            parallel_map(features.size(), [&](std::size_t i) { return score_feature(c, features[i], level); });
        for (LevelSplit& r : per_feature) fold(std::move(r));
    } else {
        for (const uint64_t f : features) fold(score_feature(c, f, level));
    }
    return best;
}

}  // namespace ornavex
