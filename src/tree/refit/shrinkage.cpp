/*
 * Rescales the stored outputs of a built tree in place. Some passes work from the row counts and
 * hessian sums kept on the nodes; others first route rows to leaves and gather statistics in
 * arrays indexed by node. These become a factor, a bound or a blend, which is written to the node
 * values and, depending on the pass, to the lookups and linear term slots. Clamping and measuring
 * share one estimate of a node's largest output, so both judge a node alike. Splits and feature
 * lists are only read. Shrinking passes overwrite their input, so running one twice shrinks twice.
 */
#include "tree/refit/shrinkage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "helpers/failure.h"
#include "tree/algorithms/leaf_lookup_fit.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// How far a node keeps its own value against its parent's: 1 keeps it, 0 takes the parent's.
double parent_step(const DecisionTree& tree, uint32_t node, double value, double parent_value, double strength) {
    if (node == 0) return 1.0;
    // A node past the end of node_count is treated as having no rows, so it takes its parent's
    // value entirely.
    const double n = node < tree.node_count.size() ? static_cast<double>(tree.node_count[node]) : 0.0;
    if (!(n > 0.0)) return 0.0;
    const double h = std::max(entry_or_zero(tree.node_h_sum, node), 0.0);
    const double deviation = value - parent_value;
    // The n / 4 floor keeps a node with a tiny hessian sum from looking insignificant: with h = 0,
    // n = 16 and a deviation of 0.5, s = sqrt(4 * 0.25) = 1.
    const double s = std::sqrt(std::max(h, n / 4.0) * (deviation * deviation));
    // A larger s weakens the pull, at most 13-fold because s is cut at 12. With n = 10, strength =
    // 20 and s = 1 the step is 10 / (20 / 2 + 10) = 0.5.
    return n / (strength / (std::min(12.0, s) + 1.0) + n);
}

// Moves a and b toward each other by h of their difference, both from the old values.
void pull_together(double& a, double& b, double h) {
    // Without these copies b would be pulled toward the already moved a. With a = 1, b = 3 and h =
    // 0.25 the results are 1.5 and 2.5, so the sum is kept; h = 0.5 makes both meet at 2.
    const double old_a = a;
    const double old_b = b;
    a = old_a + (old_b - old_a) * h;
    b = old_b + (old_a - old_b) * h;
}

// Applies pull_together slot by slot to the blocks of nodes a and b in a flat list that holds
// per_node slots for each node. If either block does not fit in the list, both stay unchanged.
void pull_blocks(std::vector<double>& list, uint64_t a, uint64_t b, uint64_t per_node, double h) {
    if (per_node == 0 || !node_slots_fit(list.size(), a, per_node) || !node_slots_fit(list.size(), b, per_node)) {
        return;
    }
    for (uint64_t k = 0; k < per_node; ++k) pull_together(list[a * per_node + k], list[b * per_node + k], h);
}

// The largest |value + terms| of a node over the corners of its features' code box (every
// term is linear in each distinct feature's code there, so a corner holds the extreme), plus
// |slope| * top codes for a squared or quadratic term. A missing code reads as code 0. Only the
// features of a pair term are tried at both ends; every other feature sits at the end its
// summed slopes push the output to, up for the largest output and down for the smallest, so
// the cost stays linear in the terms however many features a leaf has.
double largest_term_output(const DecisionTree& tree, const BinnedData& binned, std::size_t node) {
    // One product in the node's output: slope times one code, or slope times two codes when both
    // positions are used.
    struct Term {
        std::array<int, 2> at{-1, -1};  // positions in `features`; -1: unused
        double slope = 0.0;
    };
    std::vector<uint32_t> features;
    std::vector<Term> terms;
    // Collects the bounds of terms that are not linear in each code. It is added to the corner
    // maximum at the end, so the result may exceed what the node really reaches but does not fall
    // below it.
    double loose = 0.0;
    // Returns the feature's index in `features`, appending it on first use. Terms that share a
    // feature thus share one index, and a corner gives that feature the same code in all of them.
    const auto position = [&](uint32_t f) {
        const auto it = std::find(features.begin(), features.end(), f);
        if (it != features.end()) return static_cast<int>(it - features.begin());
        features.push_back(f);
        return static_cast<int>(features.size() - 1);
    };
    const uint64_t k = tree.ramp_k;
    if (k > 0 && node_slots_fit(tree.ramp_features.size(), node, k) && node_slots_fit(tree.ramp_slopes.size(), node, k)) {
        for (uint64_t s = node * k; s < node * k + k; ++s) {
            const uint32_t f = tree.ramp_features[s];
            if (f != kNoFeature && tree.ramp_slopes[s] != 0.0) terms.push_back({{position(f), -1}, tree.ramp_slopes[s]});
        }
    }
    if (node < tree.leaf_pair_slopes.size() && node_slots_fit(tree.leaf_pair_features.size(), node, 2)) {
        const uint32_t fa = tree.leaf_pair_features[2 * node];
        const uint32_t fb = tree.leaf_pair_features[2 * node + 1];
        const double p = tree.leaf_pair_slopes[node];
        if (fa != kNoFeature && fb != kNoFeature && p != 0.0) {
            // A feature paired with itself gives a squared term, which is not linear in the code,
            // so it goes into the loose bound instead of the corner search.
            if (fa == fb) {
                loose += std::fabs(p) * code_scale(binned, fa) * code_scale(binned, fb);
            } else {
                terms.push_back({{position(fa), position(fb)}, p});
            }
        }
    }
    const uint64_t q = tree.quad_n_interactions;
    if (q > 0 && node_slots_fit(tree.quad_slopes.size(), node, q)) {
        for (uint64_t j = 0; j < q; ++j) {
            const QuadPair pair = tree_entry(tree.quad_pairs, j);
            loose += std::fabs(tree.quad_slopes[node * q + j]) * code_scale(binned, static_cast<uint32_t>(pair.first)) *
                     code_scale(binned, static_cast<uint32_t>(pair.second));
        }
    }
    // Summed change in output when a feature goes from code 0 to its top code, counting
    // single-feature terms alone. Its sign decides which end of the range raises the output.
    std::vector<double> pull(features.size(), 0.0);
    std::vector<int> paired;
    for (const Term& t : terms) {
        if (t.at[1] < 0) {
            pull[t.at[0]] += t.slope * code_scale(binned, features[t.at[0]]);
        } else {
            // Plain assignment is enough: a node has one leaf-pair slot, so at most one term here
            // has two features.
            paired = {t.at[0], t.at[1]};
        }
    }
    std::vector<uint8_t> top(features.size());
    const auto output_at_corner = [&] {
        double out = tree.values[node];
        for (const Term& t : terms) {
            // An end that is not `top` contributes code 0. The lambda reads `top` by reference, so
            // each call sees the corner set just before it.
            const auto code = [&](int at) { return at >= 0 && top[at] ? code_scale(binned, features[at]) : 0.0; };
            out += t.slope * code(t.at[0]) * (t.at[1] >= 0 ? code(t.at[1]) : 1.0);
        }
        return out;
    };
    double largest = 0.0;
    // Both directions are needed because the largest magnitude may lie at the lowest output. With
    // value -4 and one ramp adding up to 5, the upward corner gives 1 and the downward one -4, so
    // the result is 4.
    for (const double direction : {1.0, -1.0}) {
        for (std::size_t i = 0; i < features.size(); ++i) top[i] = direction * pull[i] > 0.0 ? 1 : 0;
        // Runs once without a pair term and four times with one. The bits of c overwrite the ends
        // chosen from `pull` for the paired features, since the best end of one depends on the end
        // of the other.
        for (std::size_t c = 0; c < (std::size_t{1} << paired.size()); ++c) {
            for (std::size_t j = 0; j < paired.size(); ++j) top[paired[j]] = (c >> j) & 1;
            largest = std::max(largest, std::fabs(output_at_corner()));
        }
    }
    return largest + loose;
}

}  // namespace

// Minimizes slope * t + curvature * t * t / 2 over the factor t, where both sums come from
// per-leaf totals. One leaf with v = -2, gradient sum 4 and hessian sum 4 gives slope -8 and
// curvature 16, so t = 0.5.
double descent_scale(const DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                     std::span<const double> hessians, std::span<const uint32_t> leaf_cache) {
    internal_check(hessians.size() >= gradients.size(), "descent_scale: fewer hessians than gradients");
    internal_check(gradients.size() <= binned.n_rows, "rows beyond the binned matrix");
    const std::vector<uint32_t> leaves = training_row_leaves(tree, binned, gradients.size(), leaf_cache);
    std::vector<double> g_sums(tree.values.size(), 0.0);
    std::vector<double> h_sums(tree.values.size(), 0.0);
    for (std::size_t row = 0; row < gradients.size(); ++row) {
        internal_check(leaves[row] < g_sums.size(), "descent_scale: a leaf beyond the values");
        g_sums[leaves[row]] += gradients[row];
        h_sums[leaves[row]] += hessians[row];
    }
    double slope = 0.0;
    double curvature = 0.0;
    for (std::size_t leaf = 0; leaf < g_sums.size(); ++leaf) {
        const double v = tree.values[leaf];
        // A node no row reaches (every inner node) adds nothing, whatever its value.
        if (h_sums[leaf] == 0.0 && g_sums[leaf] == 0.0) continue;
        slope += g_sums[leaf] * v;
        curvature += h_sums[leaf] * v * v;
    }
    const double best = -slope / curvature;
    // The quotient is tested after the division, so a zero curvature, which yields NaN or an
    // infinity, ends here. The negated comparison also catches a NaN curvature.
    if (!(curvature > 0.0) || std::isnan(best)) return 1.0;
    return std::clamp(best, 0.0, 1.0);
}

double within_step_limit(double v, double max_delta_step) {
    return max_delta_step > 0.0 ? std::clamp(v, -max_delta_step, max_delta_step) : v;
}

// A present lookup takes precedence over linear terms, in the same order as largest_tree_output,
// so both functions judge a node by the same outputs.
void clamp_node_outputs(DecisionTree& tree, const BinnedData& binned, std::size_t node, double bound) {
    if (!(bound > 0.0) || node >= tree.values.size()) return;
    std::optional<CatLookup>* lookup = node < tree.cat_lookups.size() ? &tree.cat_lookups[node] : nullptr;
    if (lookup != nullptr && lookup->has_value()) {
        CatLookup& table = **lookup;
        // Entries are limited one by one, so those already inside the bound keep their exact value
        // and only outliers move.
        for (double& e : table.bin_values) e = within_step_limit(e, bound);
        table.default_value = within_step_limit(table.default_value, bound);
    } else if (node_has_own_terms(tree, node)) {
        const double largest = largest_term_output(tree, binned, node);
        // Value and slopes shrink by one common factor, which keeps their proportions: a largest
        // output of 6 under a bound of 3 halves them all. Clamping the value alone would leave the
        // terms free to pass the bound.
        if (largest > bound) scale_node_outputs(tree, node, bound / largest);
    }
    // Does the whole work for a node without lookup or terms. After the scaling above, the value
    // is already within the bound apart from rounding.
    tree.values[node] = within_step_limit(tree.values[node], bound);
}

void clamp_tree_outputs(DecisionTree& tree, const BinnedData& binned, double bound) {
    if (!(bound > 0.0)) return;
    for (std::size_t node = 0; node < tree.values.size(); ++node) clamp_node_outputs(tree, binned, node, bound);
}

double largest_tree_output(const DecisionTree& tree, const BinnedData& binned) {
    double largest = 0.0;
    for (std::size_t node = 0; node < tree.values.size(); ++node) {
        const std::optional<CatLookup>* lookup = node < tree.cat_lookups.size() ? &tree.cat_lookups[node] : nullptr;
        if (lookup != nullptr && lookup->has_value()) {
            for (double e : (*lookup)->bin_values) largest = std::max(largest, std::fabs(e));
            largest = std::max(largest, std::fabs((*lookup)->default_value));
        } else if (node_has_own_terms(tree, node)) {
            largest = std::max(largest, largest_term_output(tree, binned, node));
        }
        largest = std::max(largest, std::fabs(tree.values[node]));
    }
    return largest;
}

// Value, slopes and lookup entries each enter an output linearly, so one common factor scales
// every prediction of the tree by exactly that factor, up to rounding.
void scale_tree_outputs(DecisionTree& tree, double factor) {
    for (double& v : tree.values) v *= factor;
    for (double& v : tree.ramp_slopes) v *= factor;
    for (double& v : tree.leaf_pair_slopes) v *= factor;
    for (double& v : tree.quad_slopes) v *= factor;
    for (auto& lookup : tree.cat_lookups) scale_lookup(lookup, factor);
}

void shrink_leaves_by_count(DecisionTree& tree, double pseudo_count) {
    const std::size_t n_nodes = tree.split_features.size();
    if (pseudo_count <= 0.0 || n_nodes == 0) return;
    // The second condition stops at the end of node_count, so leaves beyond it keep their outputs.
    for (std::size_t i = 0; i < n_nodes && i < tree.node_count.size(); ++i) {
        if (!is_leaf_node(tree, i) || tree.node_count[i] == 0) continue;
        const double n = static_cast<double>(tree.node_count[i]);
        // With pseudo_count = 5, a leaf of 20 rows is scaled by 0.8 and a leaf of 5 rows by 0.5.
        const double factor = n / (pseudo_count + n);
        if (factor >= 0.999999) continue;
        scale_node_outputs(tree, i, factor);
    }
}

void shrink_toward_parent(DecisionTree& tree, uint32_t start_node, double parent_value, double strength) {
    struct Visit {
        uint32_t node;
        double parent_value;
    };
    // Depth-first, left subtree before right, without recursion: trees can be deeper than a
    // worker thread's stack.
    std::vector<Visit> stack{{start_node, parent_value}};
    // Each node of a tree is reached once at most, so one visit per value is enough for the walk.
    WalkBudget budget(tree.values.size());
    while (!stack.empty()) {
        const Visit at = stack.back();
        stack.pop_back();
        if (at.node >= tree.values.size()) continue;
        budget.visit();
        const double v = tree.values[at.node];
        const double d = parent_step(tree, at.node, v, at.parent_value, strength);
        // The root keeps v exactly, whatever parent_value the caller passed. Other nodes land
        // between the parent's new value and their own old one.
        const double moved = at.node == 0 ? v : at.parent_value + (v - at.parent_value) * d;
        tree.values[at.node] = moved;
        if (is_leaf_node(tree, at.node)) {
            if (at.node < tree.cat_lookups.size() && tree.cat_lookups[at.node]) {
                CatLookup& lookup = *tree.cat_lookups[at.node];
                // Offsets from the old value v shrink by d around the new one, which is why v is
                // read before the overwrite. With v = 2, parent 0, d = 0.5 and e = 3, the value
                // becomes 1 and the entry 1 + (3 - 2) * 0.5 = 1.5.
                for (double& e : lookup.bin_values) e = moved + (e - v) * d;
                lookup.default_value = moved + (lookup.default_value - v) * d;
            }
            // Linear terms are already offsets added to the value, so they need the factor d
            // alone, without recentering.
            scale_node_terms(tree, at.node, d);
            continue;
        }
        // Children receive the moved value, not v, so shrinkage accumulates along the path. The
        // right child is pushed first so that the left one is popped first.
        stack.push_back({tree_entry(tree.right_children, at.node), moved});
        stack.push_back({tree_entry(tree.left_children, at.node), moved});
    }
}

void shrink_leaves_by_snr(DecisionTree& tree, const BinnedData& binned, std::span<const double> per_row,
                          std::span<const uint32_t> rows, double exponent) {
    if (exponent <= 0.0) return;
    // The check takes two per-row lists; this pass has one, so it is given twice.
    check_rows_inside(rows, per_row, per_row);
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(tree.values.size() >= n_nodes, "tree values shorter than its nodes");
    const std::vector<uint32_t> leaves = leaves_of_rows(tree, binned, rows);
    std::vector<double> sum(n_nodes, 0.0);
    std::vector<double> squares(n_nodes, 0.0);
    std::vector<std::size_t> count(n_nodes, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double q = per_row[rows[i]];
        sum[leaves[i]] += q;
        squares[leaves[i]] += q * q;
        ++count[leaves[i]];
    }
    for (std::size_t l = 0; l < n_nodes; ++l) {
        // Zero rows would divide by zero below, and a single row shows no spread to shrink by.
        if (count[l] < 2) continue;
        const double n = static_cast<double>(count[l]);
        const double mean = sum[l] / n;
        // Rounding can push the difference slightly below zero when the entries of a leaf are
        // almost equal.
        const double var = std::max(squares[l] / n - mean * mean, 0.0);
        const double spread = var / n + mean * mean;
        // Entries 1 and 3 give mean 2 and var 1, so f = 4 / (1 / 2 + 4), about 0.889. A
        // denominator near zero means the entries are all about zero; f = 1 then avoids dividing
        // by it.
        const double f = spread > 1e-30 ? std::min(1.0, mean * mean / spread) : 1.0;
        tree.values[l] = std::pow(f, exponent) * tree.values[l];
    }
}

void smooth_sibling_leaves(DecisionTree& tree, double x) {
    if (x <= 0.0 || tree.values.empty()) return;
    // Each side moves half of x, so x = 1 brings both siblings to their midpoint.
    const double h = x / 2.0;
    const std::size_t n_nodes = tree.split_features.size();
    for (std::size_t i = 0; i < n_nodes; ++i) {
        if (is_leaf_node(tree, i)) continue;
        const uint32_t a = tree_entry(tree.left_children, i);
        const uint32_t b = tree_entry(tree.right_children, i);
        // Pairs with an inner node on either side are skipped. A leaf has one parent, so it is
        // pulled once and the order of the loop does not affect the result.
        if (!is_leaf_node(tree, a) || !is_leaf_node(tree, b)) continue;
        internal_check(a < tree.values.size() && b < tree.values.size(), "tree values shorter than its nodes");
        pull_together(tree.values[a], tree.values[b], h);
        pull_blocks(tree.ramp_slopes, a, b, tree.ramp_k, h);
        if (a < tree.leaf_pair_slopes.size() && b < tree.leaf_pair_slopes.size()) {
            pull_together(tree.leaf_pair_slopes[a], tree.leaf_pair_slopes[b], h);
        }
        pull_blocks(tree.quad_slopes, a, b, tree.quad_n_interactions, h);
    }
}

double newton_decrement_bound(const DecisionTree& tree, std::size_t node, double lambda, double cap) {
    if (!(cap > 0.0)) return 0.0;
    const double mass = entry_or_zero(tree.node_h_sum, node) + lambda;
    // The negated test also rejects a NaN mass, and it keeps the square root and division away
    // from zero or negative input.
    if (!(mass > 1e-12)) return 0.0;
    // Keeps value * value * mass at or below cap * cap: with a hessian sum of 3, lambda 1 and cap
    // 1 the bound is 1 / 2.
    const double bound = cap / std::sqrt(mass);
    return bound > 0.0 ? bound : 0.0;
}

void cap_newton_decrement(DecisionTree& tree, double lambda, double cap) {
    if (cap <= 0.0 || tree.values.empty() || tree.node_h_sum.empty()) return;
    for (std::size_t i = 0; i < tree.values.size(); ++i) {
        const double bound = newton_decrement_bound(tree, i, lambda, cap);
        const double magnitude = std::fabs(tree.values[i]);
        // A bound of 0 means no bound, so it must be skipped here rather than used as a factor
        // that would erase the node.
        if (!(bound > 0.0) || !(magnitude > bound)) continue;
        // The factor comes from the value alone, and the node's other outputs follow it: value 2
        // under bound 0.5 scales them all by 0.25.
        scale_node_outputs(tree, i, bound / magnitude);
    }
}

double largest_newton_scale(const DecisionTree& tree, double lambda, double cap) {
    double largest = std::numeric_limits<double>::infinity();
    if (cap <= 0.0 || tree.node_h_sum.empty()) return largest;
    for (std::size_t i = 0; i < tree.values.size(); ++i) {
        const double bound = newton_decrement_bound(tree, i, lambda, cap);
        const double magnitude = std::fabs(tree.values[i]);
        if (!(bound > 0.0) || !(magnitude > 0.0)) continue;
        // The tightest node decides: values 2 and 1, both with bound 0.5, allow 0.25 and 0.5, so
        // the result is 0.25. It can exceed 1 when every bounded value has room to grow.
        largest = std::min(largest, bound / magnitude);
    }
    return largest;
}

void scale_leaves_by_sign_agreement(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                                    std::size_t n_rows, double gamma) {
    internal_check(n_rows <= gradients.size(), "fewer gradients than rows");
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(tree.values.size() >= n_nodes, "tree values shorter than its nodes");
    const std::vector<uint32_t> leaves = leaves_of_first_rows(tree, binned, n_rows);
    std::vector<int64_t> count(n_nodes, 0);
    std::vector<int64_t> sign(n_nodes, 0);
    for (std::size_t r = 0; r < n_rows; ++r) {
        ++count[leaves[r]];
        sign[leaves[r]] += gradients[r] > 0.0 ? 1 : (gradients[r] < 0.0 ? -1 : 0);
    }
    for (std::size_t l = 0; l < n_nodes; ++l) {
        // Inner nodes and leaves without rows stay unchanged; their ratio would be 0 / 0.
        if (count[l] == 0) continue;
        // Three positive gradients and one negative give |3 - 1| / 4 = 0.5, and gamma = 2 turns
        // that into 0.25. A leaf with evenly split signs gets 0 for a positive gamma.
        double f = static_cast<double>(std::abs(sign[l])) / static_cast<double>(count[l]);
        if (gamma != 1.0) f = std::pow(f, gamma);
        tree.values[l] *= f;
        scale_node_terms(tree, l, f);
    }
}

}  // namespace ornavex
