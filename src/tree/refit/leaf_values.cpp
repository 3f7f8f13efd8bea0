#include "tree/refit/leaf_values.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "tree/grow/grow_steps.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

enum class RobustMode { Clip, Median, Adaptive, Trim, Plain };

struct RobustSettings {
    RobustMode mode = RobustMode::Plain;
    double median_weight = 0.0;  // the median mode's weight on the median-based value
};

RobustSettings robust_settings(double trim_pct, double median_blend, double mad_clip, double kappa, bool median) {
    if (mad_clip > 0.0) return {RobustMode::Clip};
    if (median) return {RobustMode::Median, 1.0};
    if (median_blend > 0.0) return {RobustMode::Median, std::min(1.0, median_blend)};
    if (kappa < 0.0) return {RobustMode::Plain};
    if (kappa > 0.0) return {RobustMode::Adaptive};
    if (trim_pct > 0.0) return {RobustMode::Trim};
    return {RobustMode::Plain};
}

struct GradPair {
    double g;
    double h;
};

// A Newton target with its hessian weight.
struct Target {
    double t;
    double w;
};

double newton_target(const GradPair& p) { return -p.g / std::max(p.h, 1e-12); }

double blended(double v, double current, double blend_count, double count) {
    if (!(blend_count > 0.0)) return v;
    const double m = count / (blend_count + count);
    return m * v + (1.0 - m) * current;
}

// A leaf's estimate before the count blend, with the hessian sum and the count the mode used.
struct LeafEstimate {
    double value;
    double h_sum;
    double count;
};

// The value of the first entry (sorted by value) at which the running weight reaches
// total / 2, else of the last entry.
double weighted_median(std::span<const Target> sorted, double total) {
    double run = 0.0;
    for (const Target& e : sorted) {
        run += e.w;
        if (run >= total / 2.0) return e.t;
    }
    return sorted.back().t;
}

void sort_by_target(std::vector<Target>& items) {
    stable_sort_by_key(items, [](const Target& e) { return e.t; }, SortOrder::Ascending);
}

struct RobustCentre {
    double median;
    double spread;  // 1.4826 x the MAD, at least a millionth of the mean absolute deviation
};

// The weighted median and the spread robust estimates measure rows by. Where one target holds
// half the weight (a row GOSS amplified, a bootstrap repeated or a heavy sample weight) the MAD
// is 0; the spread then falls back on the targets' mean deviation, in their own units, so that
// labels in other units give the same leaves. Targets all alike have spread 0.
RobustCentre median_and_spread(std::vector<Target> targets, double total) {
    sort_by_target(targets);
    const double median = weighted_median(targets, total);
    double deviation_sum = 0.0;
    for (Target& e : targets) {
        e.t = std::fabs(e.t - median);
        deviation_sum += e.t * e.w;
    }
    sort_by_target(targets);
    const double mad = weighted_median(targets, total);
    return {median, std::max(1.4826 * mad, 1e-6 * deviation_sum / total)};
}

// The pairs of positive hessian as weighted Newton targets, in list order, with their sums.
struct PositiveTargets {
    std::vector<Target> targets;
    double G = 0.0;
    double H = 0.0;
};

PositiveTargets positive_targets(std::span<const GradPair> pairs) {
    PositiveTargets p;
    for (const GradPair& x : pairs) {
        if (!(x.h > 0.0)) continue;
        p.targets.push_back({newton_target(x), x.h});
        p.G += x.g;
        p.H += x.h;
    }
    return p;
}

// Robust targets need this many rows before the median and MAD are trusted.
constexpr std::size_t kRobustMinRows = 8;

std::optional<LeafEstimate> estimate_clip(std::span<const GradPair> pairs, double lambda, double mad_clip) {
    const PositiveTargets p = positive_targets(pairs);
    const double c = static_cast<double>(p.targets.size());
    if (p.targets.empty() || p.H <= 0.0) return std::nullopt;
    const double denominator = p.H + leaf_ridge(lambda, c);
    if (p.targets.size() < kRobustMinRows) return LeafEstimate{-p.G / denominator, p.H, c};
    const RobustCentre centre = median_and_spread(p.targets, p.H);
    const double s = mad_clip * centre.spread;
    const double low = centre.median - s;
    const double high = centre.median + s;
    double sum = 0.0;
    for (const Target& e : p.targets) sum += std::min(std::max(e.t, low), high) * e.w;
    return LeafEstimate{sum / denominator, p.H, c};
}

std::optional<LeafEstimate> estimate_median(std::span<const GradPair> pairs, double lambda, double weight) {
    double G = 0.0;
    double H = 0.0;
    std::vector<Target> targets;
    targets.reserve(pairs.size());
    for (const GradPair& x : pairs) {
        G += x.g;
        H += x.h;
        targets.push_back({newton_target(x), x.h});
    }
    if (H <= 0.0) return std::nullopt;
    sort_by_target(targets);
    // The last target whose running hessian sum, before or after it, is still below H / 2.
    double median = targets.front().t;
    double run = 0.0;
    for (const Target& e : targets) {
        const double before = run;
        run += e.w;
        if (before < H / 2.0 || run < H / 2.0) median = e.t;
    }
    const double c = static_cast<double>(pairs.size());
    const double denominator = H + leaf_ridge(lambda, c);
    const double v = weight * median * H / denominator - (1.0 - weight) * G / denominator;
    return LeafEstimate{v, H, c};
}

// z^2 / (kappa^2 + z^2); where the squares underflow or overflow (a tiny kappa with the mean at
// the median gives 0 / 0) the same weight as 1 / (1 + (kappa / z)^2), which is 0 at z = 0.
double median_weight(double z, double kappa) {
    const double direct = z * z / (kappa * kappa + z * z);
    if (std::isfinite(direct)) return direct;
    const double ratio = kappa / z;
    return 1.0 / (1.0 + ratio * ratio);
}

std::optional<LeafEstimate> estimate_adaptive(std::span<const GradPair> pairs, double lambda, double kappa) {
    const PositiveTargets p = positive_targets(pairs);
    const double c = static_cast<double>(p.targets.size());
    if (p.targets.empty() || p.H <= 0.0) return std::nullopt;
    const double mean = -p.G / std::max(p.H, 1e-12);
    double e = mean;
    if (p.targets.size() >= kRobustMinRows) {
        const RobustCentre centre = median_and_spread(p.targets, p.H);
        // Targets all alike have their mean at their median.
        const double omega =
            centre.spread > 0.0 ? median_weight(std::fabs(mean - centre.median) / centre.spread, kappa) : 0.0;
        e = omega * centre.median + (1.0 - omega) * mean;
    }
    return LeafEstimate{e * p.H / (p.H + leaf_ridge(lambda, c)), p.H, c};
}

// Trimming starts at this many rows.
constexpr std::size_t kTrimMinRows = 10;

std::optional<LeafEstimate> estimate_trim(std::span<const GradPair> pairs, double lambda, double trim_pct) {
    std::vector<GradPair> kept(pairs.begin(), pairs.end());
    if (kept.size() >= kTrimMinRows) {
        stable_sort_by_key(kept, [](const GradPair& x) { return std::fabs(x.g); }, SortOrder::Ascending);
        const double wanted = std::round(static_cast<double>(kept.size()) * (1.0 - trim_pct));
        kept.resize(std::min(kept.size(), std::max<std::size_t>(saturating_f64_to_usize(wanted), 1)));
    }
    double G = 0.0;
    double H = 0.0;
    for (const GradPair& x : kept) {
        G += x.g;
        H += x.h;
    }
    if (H <= 0.0) return std::nullopt;
    const double c = static_cast<double>(kept.size());
    return LeafEstimate{-G / (H + leaf_ridge(lambda, c)), H, c};
}

void check_node_lists(const DecisionTree& tree) {
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(tree.values.size() >= n_nodes && tree.node_h_sum.size() >= n_nodes &&
                       tree.node_count.size() >= n_nodes,
                   "tree lists shorter than its nodes");
}

uint32_t saturated_count(std::size_t n) { return static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

double leaf_ridge(double lambda, double count) { return std::max(10.0 / count, 1.0) * lambda; }

double plain_leaf_value(double g_sum, double h_sum, double count, double lambda, double l1_penalty) {
    double g = g_sum;
    if (l1_penalty > 0.0) g = g > l1_penalty ? g - l1_penalty : (g < -l1_penalty ? g + l1_penalty : 0.0);
    return -g / (h_sum + leaf_ridge(lambda, count));
}

namespace {

// Per node: the gradient and hessian sums and the count of the listed rows it holds, in list order.
struct NodeSums {
    std::vector<double> g, h;
    std::vector<std::size_t> count;
};

NodeSums sum_rows_by_leaf(const DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                          std::span<const double> hessians, std::span<const uint32_t> rows,
                          std::span<const uint32_t> leaf_cache) {
    check_rows_inside(rows, gradients, hessians);
    check_node_lists(tree);
    const std::size_t n_nodes = tree.split_features.size();
    const std::vector<uint32_t> leaves = leaves_of_rows(tree, binned, rows, leaf_cache);
    NodeSums s{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
               std::vector<std::size_t>(n_nodes, 0)};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        s.g[leaves[i]] += gradients[rows[i]];
        s.h[leaves[i]] += hessians[rows[i]];
        ++s.count[leaves[i]];
    }
    return s;
}

// Every split node's sums become its children's together. Children follow their parents, so a
// backward pass sees every subtree summed.
void sum_split_nodes(const DecisionTree& tree, NodeSums& s) {
    for (std::size_t j = s.g.size(); j-- > 0;) {
        if (is_leaf_node(tree, j)) continue;
        const std::size_t left = tree_entry(tree.left_children, j);
        const std::size_t right = tree_entry(tree.right_children, j);
        internal_check(left > j && right > j && left < s.g.size() && right < s.g.size(), "a damaged tree");
        s.g[j] = s.g[left] + s.g[right];
        s.h[j] = s.h[left] + s.h[right];
        s.count[j] = s.count[left] + s.count[right];
    }
}

// Which leaves a refit from the row sums sets: those any listed row reaches, or only those with
// a positive hessian sum.
enum class SummedLeaves { Reached, PositiveHessian };

// Each leaf of `which` takes value(l, n) for its n listed rows, node_h_sum := H, node_count := n;
// every other node keeps all three.
template <class LeafValue>
void set_summed_leaves(DecisionTree& tree, const NodeSums& s, SummedLeaves which, LeafValue&& value) {
    for (std::size_t l = 0; l < s.g.size(); ++l) {
        const bool set = which == SummedLeaves::Reached ? s.count[l] != 0 : s.h[l] > 0.0;
        if (!set || !is_leaf_node(tree, l)) continue;
        tree.values[l] = value(l, static_cast<double>(s.count[l]));
        tree.node_h_sum[l] = s.h[l];
        tree.node_count[l] = saturated_count(s.count[l]);
    }
}

}  // namespace

void refit_leaf_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                       std::span<const double> hessians, double lambda, double blend_count, double l1_penalty,
                       std::span<const uint32_t> rows, std::span<const uint32_t> leaf_cache) {
    const NodeSums s = sum_rows_by_leaf(tree, binned, gradients, hessians, rows, leaf_cache);
    set_summed_leaves(tree, s, SummedLeaves::PositiveHessian, [&](std::size_t l, double n) {
        return blended(plain_leaf_value(s.g[l], s.h[l], n, lambda, l1_penalty), tree.values[l], blend_count, n);
    });
}

void refit_split_node_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                             std::span<const double> hessians, double lambda, double l1_penalty,
                             std::span<const uint32_t> rows, std::span<const uint32_t> leaf_cache) {
    NodeSums s = sum_rows_by_leaf(tree, binned, gradients, hessians, rows, leaf_cache);
    sum_split_nodes(tree, s);
    for (std::size_t j = 0; j < s.g.size(); ++j) {
        if (is_leaf_node(tree, j) || !(s.h[j] > 0.0)) continue;
        const double n = static_cast<double>(s.count[j]);
        tree.values[j] = plain_leaf_value(s.g[j], s.h[j], n, lambda, l1_penalty);
        tree.node_h_sum[j] = s.h[j];
        tree.node_count[j] = saturated_count(s.count[j]);
    }
}

void newton_leaf_steps(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                       std::span<const double> hessians, double lambda, double l1_penalty,
                       std::span<const double> from, std::span<const uint32_t> rows) {
    const NodeSums s = sum_rows_by_leaf(tree, binned, gradients, hessians, rows, {});
    internal_check(from.size() >= s.g.size(), "fewer starting values than nodes");
    std::fill_n(tree.values.begin(), s.g.size(), 0.0);
    set_summed_leaves(tree, s, SummedLeaves::PositiveHessian, [&](std::size_t l, double n) {
        return plain_leaf_value(s.g[l] + leaf_ridge(lambda, n) * from[l], s.h[l], n, lambda, l1_penalty);
    });
}

void reestimate_grown_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                             std::span<const double> hessians, double lambda, double l1_reg,
                             std::span<const uint32_t> rows, std::span<const uint32_t> leaf_cache) {
    const NodeSums s = sum_rows_by_leaf(tree, binned, gradients, hessians, rows, leaf_cache);
    set_summed_leaves(tree, s, SummedLeaves::Reached,
                      [&](std::size_t l, double) { return node_value(s.g[l], s.h[l], s.count[l], lambda, l1_reg); });
}

void set_grown_node_values(DecisionTree& tree, std::span<const uint32_t> leaves, std::span<const double> gradients,
                           std::span<const double> hessians, double lambda, double l1_penalty,
                           std::span<const uint32_t> rows) {
    check_rows_inside(rows, gradients, hessians);
    check_node_lists(tree);
    const std::size_t n_nodes = tree.split_features.size();
    NodeSums s{std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0),
               std::vector<std::size_t>(n_nodes, 0)};
    for (const uint32_t r : rows) {
        internal_check(r < leaves.size() && leaves[r] < n_nodes, "a row without a leaf of the tree");
        s.g[leaves[r]] += gradients[r];
        s.h[leaves[r]] += hessians[r];
        ++s.count[leaves[r]];
    }
    sum_split_nodes(tree, s);
    for (std::size_t j = 0; j < n_nodes; ++j) {
        tree.values[j] = node_value(s.g[j], s.h[j], s.count[j], lambda, l1_penalty);
        tree.node_h_sum[j] = s.h[j];
    }
}

void refit_leaf_values_robust(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                              std::span<const double> hessians, double lambda, double blend_count,
                              double leaf_trim_pct, double leaf_median_blend, double leaf_mad_clip,
                              double leaf_adaptive_blend_kappa, std::span<const uint32_t> rows, bool leaf_median) {
    const RobustSettings s =
        robust_settings(leaf_trim_pct, leaf_median_blend, leaf_mad_clip, leaf_adaptive_blend_kappa, leaf_median);
    if (s.mode == RobustMode::Plain) {
        refit_leaf_values(tree, binned, gradients, hessians, lambda, blend_count, 0.0, rows);
        return;
    }
    check_rows_inside(rows, gradients, hessians);
    check_node_lists(tree);
    const std::size_t n_nodes = tree.split_features.size();
    const std::vector<uint32_t> leaves = leaves_of_rows(tree, binned, rows);
    const LeafGroups groups = group_by_leaf(leaves, n_nodes);
    std::vector<uint32_t> reached;
    for (uint32_t l = 0; l < n_nodes; ++l) {
        if (groups.offsets[l + 1] > groups.offsets[l] && is_leaf_node(tree, l)) reached.push_back(l);
    }
    // Leaves are estimated independently, each from its own pairs in row order.
    const std::vector<std::optional<LeafEstimate>> estimates = parallel_map(reached.size(), [&](std::size_t i) {
        const uint32_t l = reached[i];
        std::vector<GradPair> pairs;
        pairs.reserve(groups.offsets[l + 1] - groups.offsets[l]);
        for (std::size_t k = groups.offsets[l]; k < groups.offsets[l + 1]; ++k) {
            const uint32_t r = rows[groups.order[k]];
            pairs.push_back({gradients[r], hessians[r]});
        }
        switch (s.mode) {
            case RobustMode::Clip: return estimate_clip(pairs, lambda, leaf_mad_clip);
            case RobustMode::Median: return estimate_median(pairs, lambda, s.median_weight);
            case RobustMode::Adaptive: return estimate_adaptive(pairs, lambda, leaf_adaptive_blend_kappa);
            case RobustMode::Trim: return estimate_trim(pairs, lambda, leaf_trim_pct);
            case RobustMode::Plain: break;
        }
        return std::optional<LeafEstimate>{};
    });
    for (std::size_t i = 0; i < reached.size(); ++i) {
        const std::optional<LeafEstimate>& e = estimates[i];
        if (!e) continue;
        const uint32_t l = reached[i];
        tree.values[l] = blended(e->value, tree.values[l], blend_count, e->count);
        tree.node_h_sum[l] = e->h_sum;
        tree.node_count[l] = saturated_count(groups.offsets[l + 1] - groups.offsets[l]);
    }
}

}  // namespace ornavex
