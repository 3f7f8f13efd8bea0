/*
 * Tries the cuts of one given category order in a vector-leaf node and updates the best split kept
 * in the context. It first asks which cut positions are allowed, since their number sets the
 * strength of the shrink terms. It then walks the order once, growing the left sums category by
 * category, and scores each allowed prefix with missing rows on either side. The best fields are
 * not reset here, so successive calls for different orders compete with each other.
 */
#include "tree/algorithms/vector_categorical_scan.h"

#include <algorithm>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "tree/algorithms/categorical_order.h"
#include "tree/algorithms/split_gain.h"
#include "tree/algorithms/vector_split_gain.h"

namespace ornavex {

namespace {

// The (bin, key * e, e) record of every position, e the category's hessian over the classes,
// so that the record's ratio G / H is the category's order key.
std::vector<CategoryStat> cut_statistics(const VectorCategoricalContext& c, std::span<const uint64_t> order) {
    std::vector<CategoryStat> stats;
    stats.reserve(order.size());
    for (const uint64_t bin : order) {
        internal_check(bin < c.stride && bin < c.order_key.size(), "a category bin beyond the histogram stride");
        double e = 0.0;
        for (std::size_t k = 0; k < c.n_classes; ++k) e += c.hess_hist[k * c.stride + bin];
        // Storing key * e makes the record's ratio return the key: a key of 0.5 with hessian 4 is
        // stored as 2 and 4.
        stats.push_back({bin, c.order_key[bin] * e, e});
    }
    return stats;
}

// Running per-class sums of the categories of a prefix.
struct PrefixSums {
    std::vector<double> grad, hess, prob, cross;
};

void add_category(const VectorCategoricalContext& c, uint64_t bin, PrefixSums& p) {
    const std::size_t k_count = c.n_classes;
    for (std::size_t k = 0; k < k_count; ++k) {
        p.grad[k] += c.grad_hist[k * c.stride + bin];
        p.hess[k] += c.hess_hist[k * c.stride + bin];
    }
    if (!c.coupled) return;
    // The probability histogram is laid out bin by bin, unlike the class-major gradients: with 3
    // classes, class 1 of bin 2 is at 7.
    for (std::size_t k = 0; k < k_count; ++k) p.prob[k] += c.prob_hist[bin * k_count + k];
    const std::size_t cells = p.cross.size();
    for (std::size_t m = 0; m < cells; ++m) p.cross[m] += c.cross_hist[bin * cells + m];
}

}  // namespace

void best_vector_split_on_categorical_feature(VectorCategoricalContext& c, std::span<const uint64_t> order) {
    internal_check(!order.empty(), "an empty category order");
    const std::size_t n = order.size();
    if (n < 2) return;
    const BinnedData& binned = *c.binned;
    // Entry i tells whether the order may be cut just after position i.
    const std::vector<uint8_t> mask = category_cut_candidates(cut_statistics(c, order), binned.cat_prototype_bins);
    const auto cuts = static_cast<uint64_t>(std::count_if(mask.begin(), mask.end(), [](uint8_t m) { return m != 0; }));
    // Both factors are raised to at least 1, so the count behind the pessimism term never becomes
    // zero.
    const uint64_t candidates = sat_mul_u64(std::max<uint64_t>(cuts, 1), std::max<uint64_t>(binned.n_features, 1));

    const VectorGainTerms terms{.parent_score = c.parent_score,
                                .lambda_reg = c.lambda_reg,
                                .gamma = c.gamma,
                                .gain_penalty = c.gain_penalty,
                                .node_hess = c.node_hess,
                                .pessimism = shrink_strength(binned.split_pessimism, candidates),
                                .cat_audit = shrink_strength(binned.cat_audit_strength, cuts),
                                .missing_cost = c.missing_cost,
                                .random_strength = c.random_strength,
                                .noise_base = gain_noise_base(c.node_seed, c.feature)};
    const std::size_t k_count = c.n_classes;
    const std::size_t cells = c.coupled ? checked_mul_size(k_count, k_count) : 0;
    PrefixSums prefix{std::vector<double>(k_count, 0.0), std::vector<double>(k_count, 0.0),
                      std::vector<double>(c.coupled ? k_count : 0, 0.0), std::vector<double>(cells, 0.0)};
    VectorSides sides = make_vector_sides(k_count, c.coupled);
    const VectorClassSums node{c.node_grad, c.node_hess, c.node_prob, c.node_cross};
    const VectorClassSums missing{c.missing_grad, c.missing_hess, c.missing_prob, c.missing_cross};
    // These spans look into the prefix vectors, so each add_category shows through them at once.
    // The vectors must therefore not be resized during the scan.
    const VectorClassSums left{prefix.grad, prefix.hess, prefix.prob, prefix.cross};

    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Must run before the mask test, or a disallowed position would drop its category from all
        // later prefixes.
        add_category(c, order[i], prefix);
        if (mask[i] == 0) continue;
        for (const bool missing_left : {true, false}) {
            fill_vector_sides(sides, node, missing, left, missing_left, RightSideForm::Categorical);
            // The third argument numbers each division separately: position 3 gives 6 with missing
            // rows left and 7 with them right.
            const auto gain = better_vector_split(terms, sides, 2 * i + (missing_left ? 0 : 1), c.min_child_weight,
                                                  c.best_gain);
            if (!gain) continue;
            c.best_gain = *gain;
            // The bin carries no information for a categorical split; the order and the cut
            // position describe the left set.
            c.best_split_bin = 0;
            c.best_missing_goes_left = missing_left;
            c.best_is_cat_split = true;
            c.best_cut_position = i;
            // Copied because the span only borrows the caller's order, while the best has to
            // outlast this call.
            c.best_order.assign(order.begin(), order.end());
        }
    }
}

}  // namespace ornavex
