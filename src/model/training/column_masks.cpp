/*
 * Chooses the features a tree may split on, one byte per feature, and measures how much the stored
 * trees used each feature. The two halves meet in feature_usage_ema: update_feature_usage_ema
 * rebuilds it from the model's trees, and a later tree_feature_mask reads it to make heavily used
 * features less likely. feature_view_mask restricts a tree to its view's features and falls back
 * to tree_feature_mask when the groups cannot be used. Randomness comes from the caller's Rng and
 * the number of draws depends on the branch taken, so reordering draws changes every later result
 * of the same stream.
 */
#include "model/training/column_masks.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "helpers/sort.h"
#include "model/training/sampling.h"

namespace ornavex {

namespace {

// Features kept out of m for a fraction c: at least one, at most all.
std::size_t keep_count(double fraction, std::size_t m) {
    // The caller must pass m >= 1, because std::clamp is undefined when its lower bound exceeds
    // its upper one.
    return std::clamp<std::size_t>(sample_count(fraction, m), 1, m);
}

// Gumbel top-k: each feature's key is a Gumbel draw plus its log-weight, so the k largest
// keys are a weighted sample without replacement. Draws one uniform per feature, in order.
FeatureMask usage_weighted_mask(const OrnavexModel& model, Rng& rng, std::size_t n, std::size_t k) {
    double most_used = 0.0;
    for (double e : model.feature_usage_ema) most_used = std::fmax(most_used, e);
    // The floor keeps the division below defined when no feature has been used yet; every relative
    // usage is then 0.
    const double scale = std::fmax(most_used, 1e-9);
    std::vector<double> keys(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double u = rng.next_f64();
        // Clamping u at 1e-15 keeps the inner logarithm finite when the draw is 0. With a penalty
        // of 2, a feature used half as much as the leader has its key lowered by 1, which is a
        // sampling weight of exp(-1), about 0.37.
        keys[j] = -std::log(-std::log(std::fmax(u, 1e-15))) - (model.feature_usage_ema[j] / scale) * model.diversity_penalty;
    }
    const std::vector<std::size_t> order = argsort_stable(keys, SortOrder::Descending);
    FeatureMask mask(n, 0);
    for (std::size_t j = 0; j < k; ++j) mask[order[j]] = 1;
    return mask;
}

FeatureMask shuffled_mask(Rng& rng, std::size_t n, std::size_t k) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (n >= 2) rng.shuffle(order);
    FeatureMask mask(n, 0);
    for (std::size_t j = 0; j < k; ++j) mask[order[j]] = 1;
    return mask;
}

// The integer power by squaring from the lowest exponent bit.
double integer_power(double base, std::size_t exponent) {
    // Exponent 5 is binary 101: the result takes b, skips b^2, then takes b^4. Exponent 0 gives 1
    // for any base.
    double result = 1.0;
    while (true) {
        if (exponent & 1) result *= base;
        exponent /= 2;
        if (exponent == 0) return result;
        base *= base;
    }
}

}  // namespace

FeatureMask tree_feature_mask(const OrnavexModel& model, Rng& rng, std::size_t n) {
    const double fraction = model.colsample_bytree;
    const double penalty = model.diversity_penalty;
    if (fraction >= 1.0 && penalty <= 0.0) return FeatureMask(n, 1);
    if (n == 0) return {};
    // With a fraction of 1 or more and a positive penalty, k is n: the weighted path still makes
    // its n draws although the mask comes out all ones.
    const std::size_t k = fraction >= 1.0 ? n : keep_count(fraction, n);
    if (penalty > 0.0 && model.feature_usage_ema.size() == n) return usage_weighted_mask(model, rng, n, k);
    return shuffled_mask(rng, n, k);
}

FeatureMask single_feature_mask(std::size_t n, uint64_t f) {
    FeatureMask mask(n, 0);
    if (f < n) mask[f] = 1;
    return mask;
}

FeatureMask feature_view_mask(const OrnavexModel& model, Rng& rng, std::size_t n, std::size_t round,
                              std::size_t tree_in_round) {
    const std::vector<uint32_t>& groups = model.feature_view_groups;
    if (n == 0 || groups.size() != n) return tree_feature_mask(model, rng, n);
    const uint32_t group_count = *std::max_element(groups.begin(), groups.end());
    if (group_count == 0) return tree_feature_mask(model, rng, n);

    const std::size_t per_round = std::max<std::size_t>(model.n_trees_per_round, 1);
    // Views advance tree by tree across rounds, and the + 1 skips the shared group 0. With 3 trees
    // per round and 4 groups, tree 1 of round 2 gets (1 + 6) mod 4 + 1 = 4.
    const uint32_t own_group = static_cast<uint32_t>((tree_in_round + per_round * round) % group_count) + 1;
    std::vector<std::size_t> shared;
    std::vector<std::size_t> own;
    for (std::size_t f = 0; f < n; ++f) {
        if (groups[f] == 0) shared.push_back(f);
        if (groups[f] == own_group) own.push_back(f);
    }
    if (shared.empty() || own.empty()) return tree_feature_mask(model, rng, n);

    std::vector<std::size_t> candidates = shared;
    candidates.insert(candidates.end(), own.begin(), own.end());
    FeatureMask mask(n, 0);
    if (model.colsample_bytree >= 1.0) {
        for (std::size_t f : candidates) mask[f] = 1;
        return mask;
    }
    const std::size_t k = keep_count(model.colsample_bytree, candidates.size());
    if (candidates.size() >= 2) rng.shuffle(candidates);
    // Since k is at least 1, at most one of the two flags stays false, so the top-up below adds at
    // most one feature beyond k.
    bool has_shared = false;
    bool has_own = false;
    for (std::size_t j = 0; j < k; ++j) {
        mask[candidates[j]] = 1;
        (groups[candidates[j]] == 0 ? has_shared : has_own) = true;
    }
    // Every view keeps a shared feature and one of its own, even when the sample missed them.
    if (!has_shared) mask[shared[rng.gen_range_size(0, shared.size())]] = 1;
    if (!has_own) mask[own[rng.gen_range_size(0, own.size())]] = 1;
    return mask;
}

void update_feature_usage_ema(OrnavexModel& model, std::size_t n) {
    // Written as a negation so that a NaN penalty also returns here.
    if (!(model.diversity_penalty > 0.0)) return;
    std::vector<double>& usage = model.feature_usage_ema;
    usage.assign(n, 0.0);
    const std::size_t trees = model.trees.size();
    if (n == 0 || trees == 0) return;

    const double decay = model.diversity_decay;
    // The early return for zero trees keeps trees - 1 from wrapping. With decay 0.9 and three
    // trees the weights run 0.081, 0.09, 0.1 from oldest to newest.
    double weight = (1.0 - decay) * integer_power(decay, trees - 1);
    std::vector<uint8_t> seen(n, 0);
    std::vector<uint32_t> touched;
    for (const DecisionTree& tree : model.trees) {
        for (uint32_t f : tree.split_features) {
            if (f == kLeafFeature || f >= n || seen[f]) continue;
            seen[f] = 1;
            touched.push_back(f);
            usage[f] += weight;
        }
        // Resetting only the touched entries keeps the cost per tree tied to its own splits rather
        // than to n.
        for (uint32_t f : touched) seen[f] = 0;
        touched.clear();
        // Older trees weigh d times less than the next; a vanishing decay keeps one weight.
        if (decay > 1e-9) weight /= decay;
    }
}

}  // namespace ornavex
