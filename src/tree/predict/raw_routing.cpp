/*
 * Walks a tree for one row of raw values, turning values into bins or category levels only where a
 * node or leaf term needs them. At each internal node a decision step returns a side, an
 * uncompared value and edge, or the reason why no side was found. The walks share that step but
 * treat the last case differently: prediction blends the outputs of both children, while the leaf
 * search follows the missing rule to a single leaf. At a leaf, either a lookup gives the output or
 * the constant and the linear, pair and quadratic terms are added up.
 */
#include "tree/predict/raw_routing.h"

#include <array>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/small_stack.h"
#include "tree/binning/bin_codes.h"
#include "tree/predict/cat_pair.h"
#include "tree/predict/raw_values.h"

namespace ornavex {

namespace {

// Routing and the linear terms ask for an absent feature to be treated as missing, whereas lookups
// and pair nodes ask for a failure.
double routing_value(std::span<const double> row, const BinnedData& binned, uint64_t feature) {
    return raw_feature_value(row, binned, feature, AbsentFeature::IsMissing);
}

// True for a column flagged as categorical for lookups but not in the binning. lookup_level_raw
// hashes the values of such a column instead of matching them against levels.
bool is_hashed_lookup_column(const BinnedData& binned, uint64_t feature) {
    return feature < binned.cll_is_categorical.size() && binned.cll_is_categorical[feature] &&
           !is_categorical_feature(binned, feature);
}

// A raw-derived bin or level index as a code; an index that does not fit a code counts as
// missing, since no stored matrix can hold it.
std::optional<uint16_t> as_code(std::optional<uint64_t> index) {
    if (!index || *index >= kMissingBin) return std::nullopt;
    return static_cast<uint16_t>(*index);
}

// The bin a coarse lookup gives the row's value: the code a new row gets.
std::optional<uint16_t> coarse_code_raw(uint64_t feature, std::span<const double> row, const BinnedData& binned) {
    const std::vector<double>& edges = feature_edges(binned, feature);
    return as_code(lower_bound_clamped(edges, raw_feature_value(row, binned, feature, AbsentFeature::Fails)));
}

double lookup_output_raw(const CatLookup& lookup, const BinnedData& binned, std::span<const double> row) {
    const std::array<uint32_t, 3> features{lookup.feature, lookup.feature2, lookup.feature3};
    const std::array<bool, 3> used{true, lookup_uses_feature2(lookup), lookup_uses_feature3(lookup)};
    // Slots of features the lookup does not use keep the missing code.
    std::array<uint16_t, 3> codes{kMissingBin, kMissingBin, kMissingBin};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!used[k]) continue;
        const auto code = lookup.is_numeric ? coarse_code_raw(features[k], row, binned)
                                            : lookup_level_raw(features[k], row, binned);
        // One used feature without a code is enough to give the default, even if the others have
        // theirs.
        if (!code) return lookup.default_value;
        codes[k] = *code;
    }
    return cat_lookup_value(lookup, codes);
}

// The bin of the row's value of `feature` for a linear term; a missing value reads as
// `missing_code()` gives it, and none where the feature has no edges.
template <class MissingCode>
std::optional<double> term_bin(uint32_t feature, std::span<const double> row, const BinnedData& binned,
                               const MissingCode& missing_code) {
    const double v = routing_value(row, binned, feature);
    if (std::isnan(v)) return missing_code();
    const auto bin = lower_bound_clamped(feature_edges(binned, feature), v);
    if (!bin) return std::nullopt;
    return static_cast<double>(*bin);
}

double ramp_sum_raw(const DecisionTree& t, uint64_t leaf, const BinnedData& binned, std::span<const double> row) {
    double sum = 0.0;
    const uint64_t k = t.ramp_k;
    uint64_t base = 0;
    // Each leaf owns k consecutive slots: with k = 3, leaf 2 has slots 6, 7 and 8. If leaf * k
    // does not fit in 64 bits, the leaf has no terms and the sum stays 0.
    if (t.ramp_slopes.empty() || k == 0 || __builtin_mul_overflow(leaf, k, &base)) return sum;
    for (uint64_t s = 0; s < k && base + s < t.ramp_features.size(); ++s) {
        const uint32_t f = t.ramp_features[base + s];
        // An empty slot is skipped and does not end the list, so later slots still count.
        if (f == kNoFeature) continue;
        const auto missing_code = [&]() -> std::optional<double> {
            if (base + s >= t.ramp_missing_codes.size()) return std::nullopt;
            return t.ramp_missing_codes[base + s];
        };
        // A term is the bin number times the slope, so bin 4 with slope 0.5 adds 2. A term without
        // a bin adds nothing.
        if (auto bin = term_bin(f, row, binned, missing_code)) sum += *bin * tree_entry(t.ramp_slopes, base + s);
    }
    return sum;
}

double pair_term_raw(const DecisionTree& t, uint64_t leaf, const BinnedData& binned, std::span<const double> row) {
    // Features are stored two per leaf and slopes one per leaf, so leaf 3 reads features 6 and 7
    // and slope 3. Lists too short for the leaf mean that it has no pair term.
    if (leaf >= t.leaf_pair_slopes.size() || 2 * leaf + 1 >= t.leaf_pair_features.size()) return 0.0;
    const uint32_t fa = t.leaf_pair_features[2 * leaf];
    const uint32_t fb = t.leaf_pair_features[2 * leaf + 1];
    if (fa == kNoFeature || fb == kNoFeature) return 0.0;
    const auto ba = term_bin(fa, row, binned, [&] { return ramp_missing_code(t, leaf, fa); });
    const auto bb = term_bin(fb, row, binned, [&] { return ramp_missing_code(t, leaf, fb); });
    if (!ba || !bb) return 0.0;
    // The grouping is part of the result: multiplying in another order can round differently.
    return *bb * (*ba * t.leaf_pair_slopes[leaf]);
}

// A feature without edges counts as bin 0 in a quadratic term.
double quad_bin(uint64_t feature, double v, const BinnedData& binned) {
    return static_cast<double>(lower_bound_clamped(feature_edges(binned, feature), v).value_or(0));
}

// A quadratic term's bin of the value `v` of `feature`; a missing value reads as
// ramp_missing_code gives it.
std::optional<double> quad_term_bin(const DecisionTree& t, uint64_t leaf, uint64_t feature, double v,
                                    const BinnedData& binned) {
    if (std::isnan(v)) return ramp_missing_code(t, leaf, feature);
    return quad_bin(feature, v, binned);
}

double quad_sum_raw(const DecisionTree& t, uint64_t leaf, const BinnedData& binned, std::span<const double> row) {
    double sum = 0.0;
    const uint64_t q = t.quad_n_interactions;
    // The slopes are indexed without a check in the loop, so this test has to cover all q slots of
    // the leaf.
    if (q == 0 || !node_slots_fit(t.quad_slopes.size(), leaf, q)) return sum;
    for (uint64_t j = 0; j < q; ++j) {
        // The pairs belong to the whole tree and the slopes to each leaf. With q = 2, leaf 3 uses
        // pairs 0 and 1 with slopes 6 and 7.
        const QuadPair pair = tree_entry(t.quad_pairs, j);
        const double vp = routing_value(row, binned, pair.first);
        const double vq = routing_value(row, binned, pair.second);
        const auto bp = quad_term_bin(t, leaf, pair.first, vp, binned);
        const auto bq = quad_term_bin(t, leaf, pair.second, vq, binned);
        if (bp && bq) sum += *bq * (*bp * t.quad_slopes[leaf * q + j]);
    }
    return sum;
}

RawDecision direction(bool left) { return {left ? RawRoute::Left : RawRoute::Right}; }

RawDecision missing_rule(const DecisionTree& tree, uint32_t node) {
    return direction(missing_goes_left_at(tree, node));
}

// A mask node: a categorical feature matches the value against its levels; a numeric one
// (an interval of bins) codes the value as binning codes a new row.
RawDecision decide_mask(const DecisionTree& tree, uint32_t node, const BinnedData& binned, uint32_t feature,
                        double v) {
    const std::vector<double>& edges = feature_edges(binned, feature);
    const std::vector<uint64_t>& mask = tree_entry(tree.cat_left_masks, node);
    if (is_categorical_feature(binned, feature)) {
        const auto level = category_match(binned, feature, v);
        // No side is chosen here, so that evaluate_raw can blend the children while leaf_index_raw
        // applies the missing rule.
        if (!level) return {RawRoute::UnseenCategory};
        return direction(mask_sends_left(mask, *level));
    }
    const auto bin = lower_bound_clamped(edges, v);
    if (!bin) return missing_rule(tree, node);
    return direction(mask_sends_left(mask, *bin));
}

RawDecision decide_threshold(const DecisionTree& tree, uint32_t node, const BinnedData& binned, uint32_t feature,
                             double v) {
    const std::vector<double>& edges = feature_edges(binned, feature);
    const uint16_t s = tree_entry(tree.split_bins, node);
    // A split bin beyond the edges has nothing to compare with, and every value goes left. For
    // edges {1, 2.5}, split bin 1 sends 2.5 left and 2.6 right, while split bin 2 sends both left.
    // Callers settle NaN before this point.
    if (s >= edges.size()) return direction(true);
    return {RawRoute::Threshold, v, edges[s]};
}

bool threshold_goes_left(const RawDecision& d) { return d.value <= d.edge; }

bool score_goes_left(const DecisionTree& tree, uint32_t node, double score) {
    const double threshold = tree_entry(tree.oblique_thresholds, node);
    // Infinite scores follow the missing rule as NaN does; compared with a finite threshold, minus
    // infinity would go left and plus infinity right.
    if (!std::isfinite(score)) return missing_goes_left_at(tree, node);
    return score <= threshold;
}

// One completed right child of a pending blend, or the blend still waiting for it.
struct BlendFrame {
    uint32_t node;
    BlendWeights weights;
    // Holds a result only once right_done is true.
    double right_output;
    bool right_done;
};

// The subtree output below `start`. Blends are evaluated with an explicit stack: the right
// child first, then the left, combined as wr * right + wl * left.
template <bool with_score>
double evaluate_raw(const DecisionTree& tree, uint32_t start, const BinnedData& binned, std::span<const double> row,
                    double score) {
    const std::size_t n = tree.split_features.size();
    internal_check(start < n, "start node beyond the node count");
    SmallStack<BlendFrame, 16> blends;
    // Counted over the whole evaluation and not reset for a blend. Even when both sides of every
    // blend are walked, a tree's nodes are visited at most once each, so a count above n means
    // that the child links loop or join.
    std::size_t visits = 0;
    uint32_t node = start;
    for (;;) {
        double value = 0.0;
        for (;;) {
            internal_check(++visits <= n, "tree walk longer than the node count");
            const uint32_t feature = tree.split_features[node];
            if (feature == kLeafFeature) {
                value = leaf_output_raw(tree, node, binned, row);
                break;
            }
            // Without a score this test is constantly false, so trees with score splits need the
            // variant that takes one.
            if (with_score && feature == kScoreSplitFeature) {
                node = child_node(tree, node, score_goes_left(tree, node, score));
                continue;
            }
            const RawDecision d = decide_raw_node(tree, node, binned, row);
            if (d.route == RawRoute::Left || d.route == RawRoute::Right) {
                node = child_node(tree, node, d.route == RawRoute::Left);
            } else if (d.route == RawRoute::Threshold) {
                // The routes left after this are an unseen category and an undecided pair, the two
                // that blend.
                node = child_node(tree, node, threshold_goes_left(d));
            } else if (const auto w = blend_weights(tree, node)) {
                // The frame remembers the node so that its left child can be started once the
                // right subtree has a value.
                blends.push({node, *w, 0.0, false});
                node = child_node(tree, node, false);
            } else {
                // With neither counts nor hessians to weigh the children, the node's own value
                // stands for its whole subtree.
                value = tree_entry(tree.values, node);
                break;
            }
        }
        // Hands the finished value to the innermost blend. A right output is stored and the walk
        // resumes at the left child; a left output completes the blend, whose result goes on to
        // the blend below it on the stack. With weights 0.25 left and 0.75 right, a right output
        // of 4 and a left output of 8 give 0.75 * 4 + 0.25 * 8 = 5.
        for (;;) {
            if (blends.empty()) return value;
            BlendFrame& top = blends.top();
            if (!top.right_done) {
                top.right_output = value;
                top.right_done = true;
                node = child_node(tree, top.node, true);
                break;
            }
            // `top` refers into the stack, so the result is computed before the pop.
            value = top.weights.right * top.right_output + top.weights.left * value;
            blends.pop();
        }
    }
}

uint64_t sibling_count(const std::vector<uint32_t>& counts, uint32_t node) {
    return node < counts.size() ? counts[node] : 0;
}

double clamped_hessian(const std::vector<double>& sums, uint32_t node) {
    // NaN needs its own test because std::max(NaN, 0.0) returns NaN.
    if (node >= sums.size() || std::isnan(sums[node])) return 0.0;
    return std::max(sums[node], 0.0);
}

}  // namespace

std::optional<uint16_t> lookup_level_raw(uint64_t feature, std::span<const double> row, const BinnedData& binned) {
    const double x = raw_feature_value(row, binned, feature, AbsentFeature::Fails);
    // Tested before hashing, so a missing value never gets a hash code and lookup_output_raw falls
    // back to the default value.
    if (std::isnan(x)) return std::nullopt;
    if (is_hashed_lookup_column(binned, feature)) return lookup_hash_code(x);
    return as_code(category_match(binned, feature, x));
}

std::optional<double> oblique_projection_raw(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                                             std::span<const double> row) {
    // Each node has two slots, so node 3 uses 6 and 7. The node number is widened first so that
    // doubling it cannot wrap at 32 bits.
    const std::size_t slot = 2 * std::size_t{node};
    if (slot + 1 >= tree.oblique_features.size() || slot + 1 >= tree.oblique_weights.size()) return std::nullopt;
    const uint32_t f1 = tree.oblique_features[slot];
    const uint32_t f2 = tree.oblique_features[slot + 1];
    // The first slot decides whether there is a projection at all; an empty second slot just
    // leaves one term.
    if (f1 == kNoFeature) return std::nullopt;
    const auto b1 = lower_bound_clamped(feature_edges(binned, f1), routing_value(row, binned, f1));
    if (!b1) return std::nullopt;
    // The projection works on bin numbers, not raw values: bins 3 and 5 with weights 0.5 and -1
    // give 1.5 - 5 = -3.5.
    const double p = static_cast<double>(*b1) * static_cast<double>(tree.oblique_weights[slot]);
    if (f2 == kNoFeature) return p;
    const auto b2 = lower_bound_clamped(feature_edges(binned, f2), routing_value(row, binned, f2));
    if (!b2) return std::nullopt;
    return p + static_cast<double>(*b2) * static_cast<double>(tree.oblique_weights[slot + 1]);
}

double leaf_output_raw(const DecisionTree& tree, uint32_t leaf, const BinnedData& binned,
                       std::span<const double> row) {
    // A lookup replaces the whole output; the leaf's value and its other terms are then not read.
    if (const auto& lookup = tree_entry(tree.cat_lookups, leaf)) return lookup_output_raw(*lookup, binned, row);
    const double value = tree_entry(tree.values, leaf);
    const double ramp = ramp_sum_raw(tree, leaf, binned, row);
    const double pair = pair_term_raw(tree, leaf, binned, row);
    const double quad = quad_sum_raw(tree, leaf, binned, row);
    // The terms are added in a fixed order, since floating-point sums depend on it in the last
    // digits.
    return ((value + ramp) + pair) + quad;
}

double predict_raw(const DecisionTree& tree, uint32_t start, const BinnedData& binned, std::span<const double> row) {
    // The score is a placeholder that this variant does not read.
    return evaluate_raw<false>(tree, start, binned, row, 0.0);
}

double predict_raw_with_score(const DecisionTree& tree, uint32_t start, const BinnedData& binned,
                              std::span<const double> row, double score) {
    return evaluate_raw<true>(tree, start, binned, row, score);
}

// Handles numeric threshold splits and constant leaves only. It does not look at oblique, pair or
// mask data, nor at lookups and leaf terms, so the caller must pass a tree without them.
double predict_raw_plain(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row) {
    const std::size_t n = tree.split_features.size();
    internal_check(n > 0, "tree has no nodes");
    uint32_t node = 0;
    for (std::size_t steps = 0;; ++steps) {
        const uint32_t feature = tree.split_features[node];
        if (feature == kLeafFeature) return tree_entry(tree.values, node);
        // A path through n nodes makes at most n - 1 moves before its leaf, and the leaf test
        // comes first, so this fails only when the links loop.
        internal_check(steps < n, "tree walk longer than the node count");
        const double v = routing_value(row, binned, feature);
        bool left = false;
        if (std::isnan(v)) {
            left = missing_goes_left_at(tree, node);
        } else {
            const RawDecision d = decide_threshold(tree, node, binned, feature, v);
            left = d.route == RawRoute::Left || (d.route == RawRoute::Threshold && threshold_goes_left(d));
        }
        node = child_node(tree, node, left);
    }
}

uint32_t leaf_index_raw(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                        double score) {
    const std::size_t n = tree.split_features.size();
    internal_check(n > 0, "tree has no nodes");
    uint32_t node = 0;
    for (std::size_t steps = 0;; ++steps) {
        const uint32_t feature = tree.split_features[node];
        if (feature == kLeafFeature) return node;
        internal_check(steps < n, "tree walk longer than the node count");
        // Score splits are taken out first because decide_raw_node would look their marker up as a
        // feature.
        if (feature == kScoreSplitFeature) {
            node = child_node(tree, node, score_goes_left(tree, node, score));
            continue;
        }
        const RawDecision d = decide_raw_node(tree, node, binned, row);
        bool left = false;
        switch (d.route) {
            case RawRoute::Left: left = true; break;
            case RawRoute::Right: left = false; break;
            case RawRoute::Threshold: left = threshold_goes_left(d); break;
            case RawRoute::UnseenCategory:
            // One leaf has to be named, so a case that evaluate_raw would blend takes the missing
            // side here.
            case RawRoute::UndecidedPair: left = missing_goes_left_at(tree, node); break;
        }
        node = child_node(tree, node, left);
    }
}

RawDecision decide_raw_node(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                            std::span<const double> row) {
    // Oblique nodes come first because they read features from their own list and not from
    // split_features.
    if (tree_entry(tree.is_oblique_split, node)) {
        const auto p = oblique_projection_raw(tree, node, binned, row);
        if (!p) return missing_rule(tree, node);
        return direction(*p <= static_cast<double>(tree_entry(tree.oblique_thresholds, node)));
    }
    const uint32_t feature = tree_entry(tree.split_features, node);
    const double v = routing_value(row, binned, feature);
    // This precedes the pair test, so a missing first value follows the missing rule even at a
    // pair node; a missing second value leaves the pair undecided and leads to a blend.
    if (std::isnan(v)) return missing_rule(tree, node);
    if (node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature) {
        const PairRoute route = route_cat_pair_raw(tree, node, binned, row);
        if (route == PairRoute::Undecided) return {RawRoute::UndecidedPair};
        return direction(route == PairRoute::Left);
    }
    if (tree_entry(tree.is_cat_split, node)) return decide_mask(tree, node, binned, feature, v);
    return decide_threshold(tree, node, binned, feature, v);
}

std::optional<BlendWeights> blend_weights(const DecisionTree& tree, uint32_t node) {
    const uint32_t l = tree_entry(tree.left_children, node);
    const uint32_t r = tree_entry(tree.right_children, node);
    const uint64_t nl = sibling_count(tree.node_count, l);
    const uint64_t nr = sibling_count(tree.node_count, r);
    // Row counts take precedence: 30 rows left and 10 right give weights 0.75 and 0.25. They are
    // added as 64-bit numbers, so two large counts cannot wrap.
    if (nl + nr > 0) {
        const double total = static_cast<double>(nl + nr);
        return BlendWeights{static_cast<double>(nl) / total, static_cast<double>(nr) / total};
    }
    // Hessian sums are used only when both counts are zero or absent. Negative and NaN sums count
    // as 0, which keeps both weights between 0 and 1 for finite sums.
    const double hl = clamped_hessian(tree.node_h_sum, l);
    const double hr = clamped_hessian(tree.node_h_sum, r);
    if (hl + hr > 0) return BlendWeights{hl / (hl + hr), hr / (hl + hr)};
    return std::nullopt;
}

uint32_t child_node(const DecisionTree& tree, uint32_t node, bool left) {
    const uint32_t child = tree_entry(left ? tree.left_children : tree.right_children, node);
    // The walks index split_features with the returned number without checking it again.
    internal_check(child < tree.split_features.size(), "child number beyond the node count");
    return child;
}

double leaf_ramp_terms_raw(const DecisionTree& tree, uint32_t leaf, const BinnedData& binned,
                           std::span<const double> row) {
    return ramp_sum_raw(tree, leaf, binned, row);
}

bool missing_goes_left_at(const DecisionTree& tree, uint32_t node) {
    return tree_entry(tree.missing_goes_left, node);
}

}  // namespace ornavex
