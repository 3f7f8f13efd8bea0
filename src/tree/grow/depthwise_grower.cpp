#include "tree/grow/depthwise_grower.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "tree/algorithms/cat_pair_splits.h"
#include "tree/algorithms/extra_trees_splits.h"
#include "tree/algorithms/oblique_splits.h"
#include "tree/grow/feature_pressure.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/lookahead.h"
#include "tree/algorithms/histograms.h"
#include "tree/monotone_bounds.h"
#include "tree/node_ops.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/algorithms/split_gain.h"
#include "tree/grow/split_rescoring.h"
#include "tree/grow/untaken_routes.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

namespace {

// The honest check needs enough held-out rows for its gain to mean something.
constexpr std::size_t kHonestCheckRows = 8;
// Gates of the challengers that read the node's rows.
constexpr std::size_t kChallengerRows = 16;
constexpr std::size_t kIntervalAuditRows = 96;
constexpr std::size_t kIntervalHeldOutRows = 48;
// Tasks scoring the lookahead's candidates, each with its own copy of a node's rows.
constexpr std::size_t kLookaheadTasks = 8;

// One node still to be decided.
struct GrowTask {
    std::optional<HistogramSet> histograms;  // present for every node that may still split
    RowRange rows;                           // positions in the row buffer
    uint64_t depth = 0;
    uint32_t node = 0;
    double grad = 0.0;
    double hess = 0.0;
    FeaturePressure pressure;
    std::optional<RowRange> estimation;  // present while the honest check runs on this path
    ValueBounds bounds{};                // the monotone bounds of the node's subtree
    double weight = std::numeric_limits<double>::quiet_NaN();  // its rows' weight; NaN: not known
};

// Working state of one call.
struct Grower {
    const BinnedData& binned;
    const TreeBuildParams& p;
    std::vector<uint32_t>* leaf_cache;
    NodeArrays nodes;
    std::vector<uint32_t> rows{};         // each node owns one contiguous range
    std::vector<uint32_t> estimation{};   // likewise for the held-out rows
    RowWeights weights{};                 // what the rows weigh in pinning untaken routes
    double root_hess = 0.0;
    double mcw = 0.0;
    std::vector<uint64_t> allowed{};      // the histogram sets are laid out over this list
    std::vector<uint64_t> forced_root{};  // empty, or the one feature the root searches
    uint64_t k_col = 0;                   // features sampled per node; 0: none
    HistogramPool pool{};
    std::vector<double> scratch_grad{};  // per-bin sums of the extra-trees search
    std::vector<double> scratch_hess{};
    std::vector<LookaheadScratch> lookahead{};  // one set per lookahead task
    SplitParams search{};  // per node: sums, noise amplitude, seed and interval switch
    std::vector<GrowTask> stack{};
};

std::span<const uint64_t> node_candidates(const Grower& g, const GrowTask& t, std::vector<uint64_t>& sampled) {
    if (t.depth == 0 && !g.forced_root.empty()) return g.forced_root;
    if (g.k_col == 0) return g.allowed;
    sampled = sample_node_features(g.allowed, g.k_col, t.depth, g.p.seed, t.node);
    return sampled;
}

// Row r of the tree is held out from the interval audit's fit when the top bit of
// r * constant + seed is clear.
bool held_out_of_interval_fit(uint32_t row, uint64_t seed) {
    return ((uint64_t{row} * 0xd6e8fd9d50d51735ULL + seed) >> 63) == 0;
}

// An interval split at the root must beat the best ordinary split on held-out rows by a clear
// margin, with both fitted on the other rows; otherwise the ordinary split replaces it.
void audit_interval_split(Grower& g, const GrowTask& t, std::span<const uint64_t> candidates, SplitCandidate& best) {
    const TreeBuildParams& p = g.p;
    const auto node_rows = rows_of(g.rows, t.rows);
    SplitParams plain = g.search;
    plain.random_strength = p.settings.random_strength;
    plain.interval_splits = false;
    SplitCandidate alt =
        find_best_split_from_histograms(g.binned, *t.histograms, g.allowed, candidates, plain,
                                        AuditInputs{p.gradients, p.hessians, node_rows}, p.settings.feature_gain_prior);
    if (!(alt.gain > 0.0 && std::isfinite(alt.gain)) || alt.is_oblique_split || alt.is_cat_pair_split) return;
    std::vector<uint32_t> held, kept;
    for (const uint32_t r : node_rows) (held_out_of_interval_fit(r, p.seed) ? held : kept).push_back(r);
    if (held.size() < kIntervalHeldOutRows || held.size() >= node_rows.size()) return;
    const GradHessSum h = sum_node_gradients(p.gradients, p.hessians, held);
    const GradHessSum fit{t.grad - h.grad, t.hess - h.hess};
    const auto score = [&](const SplitCandidate& c) {
        return score_split_out_of_sample(g.binned, p.gradients, p.hessians, kept, fit.grad, fit.hess, held, h.grad,
                                         h.hess, p.settings.lambda_reg, p.settings.l1_reg, g.mcw, c);
    };
    const double s_best = score(best);
    const double s_alt = score(alt);
    if (std::isfinite(s_best) && s_best > (s_alt > 0.0 ? s_alt : 0.0) * 1.15 + 1e-12) return;
    best = std::move(alt);
}

// Challengers from other split families may replace the base search's winner, in this order.
void run_challengers(Grower& g, const GrowTask& t, std::span<const uint64_t> candidates, SplitCandidate& best) {
    const TreeBuildParams& p = g.p;
    const TreeSettings& s = p.settings;
    const std::size_t n = t.rows.size();
    const std::size_t k = candidates.size();
    if (s.jit.enabled) {
        SplitCandidate c = find_best_cat_pair_split(g.binned, p.gradients, p.hessians, {g.search, best.gain, t.depth},
                                                    rows_of(g.rows, t.rows), candidates, s.jit);
        if (c.gain > best.gain) best = std::move(c);
    }
    if (s.sparse_oblique_splits && k >= 2 && n >= kChallengerRows) {
        SplitCandidate c = find_best_oblique_split(
            g.binned, p.gradients, p.hessians, node_row_split_params(p, g.mcw, {t.grad, t.hess}, p.seed), rows_of(g.rows, t.rows),
            candidates, ObliqueHistogramInput{&*t.histograms, g.allowed});
        if (std::isfinite(c.gain) && c.gain > best.gain) best = std::move(c);
    }
    if (s.lookahead_alpha > 0.0 && t.depth + 1 < s.max_depth && k >= 2 && n >= kChallengerRows &&
        best.gain > 0.0) {
        const LookaheadNode node{.rows = rows_of(g.rows, t.rows),
                                 .sums = {t.grad, t.hess},
                                 .depth = t.depth,
                                 .node = t.node,
                                 .features = candidates,
                                 .root_hess = g.root_hess,
                                 .min_child_weight = g.mcw};
        run_lookahead(g.binned, p, node, best, g.lookahead);
    }
    const bool interval_split = best.is_cat_split && !best.is_cat_pair_split &&
                                best.feature < g.binned.is_categorical.size() &&
                                !g.binned.is_categorical[best.feature];
    if (interval_split && t.node == 0 && s.interval_splits && n >= kIntervalAuditRows && best.gain > 0.0 &&
        std::isfinite(best.gain)) {
        audit_interval_split(g, t, candidates, best);
    }
}

// The node's best split over `features`, a part of its `n_candidates` candidates: the histogram
// search, or in the extra-trees loop the randomised search from the rows, seeded per node.
SplitCandidate base_search(Grower& g, const GrowTask& t, std::span<const uint64_t> features,
                           std::size_t n_candidates) {
    const TreeBuildParams& p = g.p;
    const TreeSettings& s = p.settings;
    const auto node_rows = rows_of(g.rows, t.rows);
    if (s.extra_trees) {
        RowSplitParams search = node_row_split_params(p, g.mcw, {t.grad, t.hess}, p.seed + t.depth + t.node);
        search.bounds = t.bounds;
        return find_best_split_extra_trees(g.binned, p.gradients, p.hessians, search, node_rows, features,
                                           g.scratch_grad, g.scratch_hess);
    }
    internal_check(t.histograms.has_value(), "a node that may split has no histograms");
    g.search.grad_sum = t.grad;
    g.search.hess_sum = t.hess;
    g.search.random_strength = noise_amplitude(s, n_candidates, t.depth, node_rows.size());
    g.search.seed = p.seed + t.depth;
    g.search.interval_splits = s.interval_splits && t.depth == 0;
    g.search.bounds = t.bounds;
    return find_best_split_from_histograms(g.binned, *t.histograms, g.allowed, features, g.search,
                                           AuditInputs{p.gradients, p.hessians, node_rows}, s.feature_gain_prior);
}

// The node's best split: the base search judged as lookup tables are, and outside the
// extra-trees loop its challengers. `cut` receives the cells of a lookup column it cut.
SplitCandidate search_node(Grower& g, const GrowTask& t, std::span<const uint64_t> candidates,
                           LookupColumnCells& cut) {
    const std::size_t k = candidates.size();
    SplitCandidate best = base_search(g, t, candidates, k);
    judge_lookup_cut(g.binned, g.p, g.p.settings.cat_lookup_smooth, {t.grad, t.hess}, rows_of(g.rows, t.rows),
                     candidates, best, cut,
                     [&](std::span<const uint64_t> others) { return base_search(g, t, others, k); });
    if (!g.p.settings.extra_trees) run_challengers(g, t, candidates, best);
    return best;
}

// A leaf's rows are final once it is made, so they take its index in the leaf cache here.
void make_leaf(Grower& g, const GrowTask& t, double value) {
    g.nodes.values[t.node] = value;
    if (g.leaf_cache) {
        for (const uint32_t r : rows_of(g.rows, t.rows)) (*g.leaf_cache)[r] = t.node;
    }
}

// A node that may not split; with lookup smoothing on it also gets the table of its best lookup
// column, if one qualifies.
void make_unsplittable_leaf(Grower& g, const GrowTask& t, double value) {
    make_leaf(g, t, value);
    const double smooth = g.p.settings.cat_lookup_smooth;
    const auto found = lookup_leaf_candidate(g.binned, g.p, smooth, {t.grad, t.hess}, rows_of(g.rows, t.rows), 0.0);
    if (found) store_lookup_leaf(g.nodes, t.node, *found, value, smooth, g.p.settings);
}

// Whether the split also gains on the node's held-out rows, which it reorders by the split;
// `mid` receives the end of their left part.
bool passes_honest_check(Grower& g, RowRange est, const SplitCandidate& best, std::size_t& mid) {
    const auto rows = rows_of(g.estimation, est);
    mid = est.start + partition_rows(g.binned, best, rows);
    const GradHessSum left = sum_node_gradients(g.p.gradients, g.p.hessians, rows.first(mid - est.start));
    const GradHessSum all = sum_node_gradients(g.p.gradients, g.p.hessians, rows);
    const double lambda = g.p.settings.lambda_reg;
    const double right_grad = all.grad - left.grad;
    const double gain = right_grad * right_grad / ((all.hess - left.hess) + lambda) +
                        left.grad * left.grad / (left.hess + lambda) - all.grad * all.grad / (all.hess + lambda);
    return gain > 0.0 && std::isfinite(gain);
}

void process_node(Grower& g, GrowTask t) {
    const TreeBuildParams& p = g.p;
    const TreeSettings& s = p.settings;
    const std::size_t n = t.rows.size();
    const uint64_t d = t.depth;
    const double v = clip_to_bounds(node_value(t.grad, t.hess, n, s.lambda_reg, s.l1_reg), t.bounds);
    g.nodes.node_h_sum[t.node] = t.hess;
    g.nodes.node_count[t.node] = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
    // A NaN hessian sum passes the weight test.
    if (n < 2 || d >= s.max_depth || t.hess < g.mcw) return make_unsplittable_leaf(g, t, v);
    std::vector<uint64_t> sampled;
    const std::span<const uint64_t> candidates = node_candidates(g, t, sampled);
    const std::size_t k = candidates.size();
    const auto node_rows = rows_of(g.rows, t.rows);
    LookupColumnCells cut;
    SplitCandidate best = search_node(g, t, candidates, cut);

    const bool adaptive = s.policy == GrowthPolicy::Adaptive;
    const double pressure = feature_pressure_of(t.pressure, best.feature);
    const RescoreInputs rescore{.adaptive = adaptive,
                                .grad_sum = t.grad,
                                .hess_sum = t.hess,
                                .lambda_reg = s.lambda_reg,
                                .l1_reg = s.l1_reg,
                                .min_child_weight = g.mcw,
                                .root_hess = g.root_hess,
                                .pressure = pressure,
                                .leaf_var_shrink = s.leaf_var_shrink,
                                .rows = node_rows,
                                .depth = d,
                                .max_depth = s.max_depth,
                                .features = candidates,
                                .seed = p.seed,
                                .node = t.node,
                                .gain_unit = s.gain_unit};
    const double gain = rescore_split_candidate(g.binned, p.gradients, p.hessians, rescore, best);
    // The table is weighed against the split as the split is judged; against none where the
    // rescoring refuses it.
    const NodeHistograms slots = t.histograms ? NodeHistograms{&*t.histograms, g.allowed} : NodeHistograms{};
    if (const auto lookup = lookup_leaf_candidate(g.binned, p, s.cat_lookup_smooth, {t.grad, t.hess}, node_rows,
                                                  gain, slots, &cut)) {
        make_leaf(g, t, v);
        return store_lookup_leaf(g.nodes, t.node, *lookup, v, s.cat_lookup_smooth, s);
    }
    if (!(gain > 0.0)) return make_leaf(g, t, v);
    const std::span<uint32_t> estimation = t.estimation ? rows_of(g.estimation, *t.estimation) : std::span<uint32_t>{};
    const PartitionedRows parts = pin_and_partition(best, g.binned, g.weights, node_rows, {estimation, {}, {}}, t.weight);
    const std::size_t mid = t.rows.start + parts.left_rows;
    // A leaf's rows are read in no order, so the check may follow the partition.
    std::optional<RowRange> left_est;
    std::optional<RowRange> right_est;
    if (t.estimation && t.estimation->size() >= kHonestCheckRows) {
        std::size_t mid_e = 0;
        if (!passes_honest_check(g, *t.estimation, best, mid_e)) return make_unsplittable_leaf(g, t, v);
        left_est = RowRange{t.estimation->start, mid_e};
        right_est = RowRange{mid_e, t.estimation->end};
    }

    const RowRange left_range{t.rows.start, mid};
    const RowRange right_range{mid, t.rows.end};
    if (left_range.size() == 0 || right_range.size() == 0) return make_unsplittable_leaf(g, t, v);

    GradHessSum left{best.left_grad_sum, best.left_hess_sum};
    if (!std::isfinite(left.grad) || !std::isfinite(left.hess)) {
        left = sum_node_gradients(p.gradients, p.hessians, rows_of(g.rows, left_range));
    }
    const GradHessSum right{t.grad - left.grad, t.hess - left.hess};

    FeaturePressure child_pressure = std::move(t.pressure);
    if (adaptive) {
        const double penalty = split_complexity_penalty(d, s.max_depth, n, k, best, t.hess, g.root_hess,
                                                        left.hess, right.hess, pressure);
        // The penalty is in nats, so the gain it is weighed against is too.
        child_pressure = update_feature_pressure(child_pressure, best.feature, gain / s.gain_unit, penalty);
    }
    const auto [left_bounds, right_bounds] = constrained_child_bounds(
        t.bounds, candidate_monotone_sign(best, p.monotone_signs),
        node_value(left.grad, left.hess, left_range.size(), s.lambda_reg, s.l1_reg),
        node_value(right.grad, right.hess, right_range.size(), s.lambda_reg, s.l1_reg), s.step_limit);
    const ChildPair children = apply_split_candidate(g.nodes, t.node, std::move(best), v);

    ChildHistograms sets;
    if (d + 1 < s.max_depth && t.histograms) {
        sets = child_histograms(g.binned, p.gradients, p.hessians, rows_of(g.rows, left_range),
                                rows_of(g.rows, right_range), g.allowed, *t.histograms, g.pool);
    }
    g.stack.push_back(GrowTask{std::move(sets.right), right_range, d + 1, children.right, right.grad, right.hess,
                               child_pressure, right_est, right_bounds, parts.right_weight});
    g.stack.push_back(GrowTask{std::move(sets.left), left_range, d + 1, children.left, left.grad, left.hess,
                               std::move(child_pressure), left_est, left_bounds, parts.left_weight});
    if (t.histograms) return_histogram_set(g.pool, std::move(*t.histograms));
}

}  // namespace

DecisionTree grow_depthwise(const BinnedData& binned, const TreeBuildParams& params,
                            std::vector<uint32_t>* leaf_cache) {
    const std::size_t reservation = node_reservation(params.settings.max_depth, params.rows.size());
    Grower g{.binned = binned, .p = params, .leaf_cache = leaf_cache, .nodes = node_arrays_with_capacity(reservation)};
    push_leaf_node(g.nodes);
    g.rows.assign(params.rows.begin(), params.rows.end());
    if (leaf_cache) {
        leaf_cache->assign(binned.n_rows, kNoCachedLeaf);
        for (const uint32_t r : g.rows) internal_check(r < binned.n_rows, "a tree row is beyond the leaf cache");
    }
    g.estimation.assign(params.estimation_rows.begin(), params.estimation_rows.end());
    const WeighedTreeRows tree_rows = weigh_and_sum_tree_rows(single_output_weights(params.hessians, params.routes),
                                                               params.gradients, g.rows);
    g.weights = tree_rows.weights;
    const GradHessSum root = tree_rows.root;
    g.root_hess = root.hess;
    g.allowed = allowed_features(binned, params.feature_mask);
    const auto forced = params.forced_root_feature;
    if (forced && *forced < binned.n_features && params.feature_mask[*forced] == 1) g.forced_root.push_back(*forced);
    g.k_col = features_per_node(params.settings.colsample_bylevel, g.allowed.size());
    g.pool = HistogramPool{{}, g.allowed.size(), max_bin_count(binned)};

    g.search = tree_split_params(params.settings, params.monotone_signs);
    g.mcw = g.search.min_child_weight;
    if (params.settings.lookahead_alpha > 0.0) {
        const std::vector<double> bins(max_bin_count(binned), 0.0);
        g.lookahead.assign(kLookaheadTasks, LookaheadScratch{{}, bins, bins});
    }

    // The extra-trees loop reads every node's rows directly and keeps no histograms.
    std::optional<HistogramSet> root_set;
    if (params.settings.extra_trees) {
        g.scratch_grad.assign(max_bin_count(binned), 0.0);
        g.scratch_hess.assign(max_bin_count(binned), 0.0);
    } else {
        root_set = take_histogram_set(g.pool);
        build_node_histograms(binned, params.gradients, params.hessians, g.rows, g.allowed, *root_set);
    }
    std::optional<RowRange> root_estimation;
    if (!g.estimation.empty()) root_estimation = RowRange{0, g.estimation.size()};
    g.stack.push_back(GrowTask{std::move(root_set), RowRange{0, g.rows.size()}, 0, 0, root.grad, root.hess, {},
                               root_estimation, ValueBounds{}});
    while (!g.stack.empty()) {
        // A node of a deep tree, or one that fits a lookup table, may take a large part of a
        // second on many rows.
        stop_if_interrupted();
        GrowTask t = std::move(g.stack.back());
        g.stack.pop_back();
        process_node(g, std::move(t));
    }
    return tree_from_node_arrays(std::move(g.nodes));
}

}  // namespace ornavex
