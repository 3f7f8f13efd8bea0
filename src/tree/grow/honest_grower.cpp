/*
 * Grows one tree from an explicit stack of nodes, carrying a range of structure rows and a range
 * of estimation rows for each node. Processing a node computes its value, searches for a split
 * with both row sets, reorders both lists in place and pushes two children with their sums, bounds
 * and, below the depth limit, histograms. The row lists, the histogram pool and the search
 * parameters are shared by the whole tree, so nodes are handled one at a time and the parameters
 * must be set before a node is searched. Settings that the honest search does not cover go to the
 * plain depth-wise grower instead.
 */
#include "tree/grow/honest_grower.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "tree/grow/depthwise_grower.h"
#include "tree/grow/grow_steps.h"
#include "tree/grow/held_out_rows.h"
#include "tree/grow/untaken_routes.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/honest_splits.h"
#include "tree/algorithms/split_gain.h"
#include "tree/monotone_bounds.h"
#include "tree/node_ops.h"
#include "tree/predict/tree_adders.h"
#include "tree/grow/tree_build_params.h"

namespace ornavex {

namespace {

// A node waiting on the stack. Its two ranges index different lists: `rows` points into the
// grower's `rows`, `estimation` into `held.rows`. A child at the depth limit carries no
// histograms, which is fine because it becomes a leaf before they would be read.
struct HonestTask {
    std::optional<HistogramSet> histograms;  // over the structure rows
    RowRange rows;
    RowRange estimation;
    uint64_t depth = 0;
    uint32_t node = 0;
    GradHessSum structure;
    GradHessSum held_out;
    ValueBounds bounds{};  // the monotone bounds of the node's subtree
};

// Working state of one call.
struct HonestGrower {
    const BinnedData& binned;
    const TreeBuildParams& p;
    const TreeSettings& s;
    std::vector<uint32_t>* leaf_cache;
    uint8_t combine_mode = 0;
    double lookup_smooth = 0.0;
    NodeArrays nodes;
    // Reordered in place by the splits, so a node's rows stay contiguous and a child's range lies
    // inside its parent's.
    std::vector<uint32_t> rows{};
    RowWeights weights{};  // what the rows weigh in pinning untaken routes
    HeldOutRows held{};  // the estimation rows
    ListWeighs held_weigh{false, false};  // how the estimation rows weigh in pinning routes
    double mcw = 0.0;
    // The position in this list is both the histogram slot and the code column of `held`, so its
    // order must not change once those are built.
    std::vector<uint64_t> allowed{};
    std::vector<uint32_t> feature_slot{};  // position of each feature in `allowed`
    // 0 means no sampling: nodes then search the whole of `allowed`.
    uint64_t k_col = 0;
    HistogramPool pool{};
    SplitParams search{};  // per node: structure sums and seed
    std::vector<HonestTask> stack{};
};

// The lookup smoothing of honest leaves: off when adaptive experts fit the leaves instead.
double honest_lookup_smooth(const TreeSettings& s) { return s.expert_leaves ? 0.0 : s.cat_lookup_smooth; }

// The plain grower with the challengers and estimation rows off.
DecisionTree grow_fallback(const BinnedData& binned, const TreeBuildParams& p, std::vector<uint32_t>* leaf_cache) {
    // Settings are copied one by one onto fresh defaults, so a setting missing from this list
    // silently stays at its default in the fallback. A new setting that should act there has to be
    // added here.
    TreeBuildParams plain;
    plain.gradients = p.gradients;
    plain.hessians = p.hessians;
    plain.rows = p.rows;
    plain.feature_mask = p.feature_mask;
    plain.seed = p.seed;
    plain.monotone_signs = p.monotone_signs;
    const TreeSettings& s = p.settings;
    TreeSettings& f = plain.settings;
    f.lambda_reg = s.lambda_reg;
    f.max_depth = s.max_depth;
    f.extra_trees = s.extra_trees;
    f.gamma = s.gamma;
    f.min_child_weight = s.min_child_weight;
    f.colsample_bylevel = s.colsample_bylevel;
    f.random_strength = s.random_strength;
    f.step_limit = s.step_limit;
    f.cat_smooth = s.cat_smooth;
    f.cat_lookup_smooth = honest_lookup_smooth(s);
    f.gain_penalty = s.gain_penalty;
    f.gain_unit = s.gain_unit;
    f.contrast_unit = s.contrast_unit;
    f.l1_reg = s.l1_reg;
    f.feature_gain_prior = s.feature_gain_prior;
    f.thermal = s.thermal;
    f.thermal_n_exp = s.thermal_n_exp;
    f.thermal_depth_gamma = s.thermal_depth_gamma;
    return grow_depthwise(binned, plain, leaf_cache);
}

// The regularization shrinks with the row count towards lambda_reg: with lambda_reg 1, 4 rows and
// a hessian sum of 4 the denominator is 0.5 + 1 + 4 = 5.5. A count of 0 is taken as 1 to avoid
// dividing by zero.
double node_value(GradHessSum s, std::size_t n, double lambda_reg, double l1_reg) {
    const double n_rows = static_cast<double>(std::max<std::size_t>(n, 1));
    return leaf_quotient(soft_threshold(s.grad, l1_reg), lambda_reg / std::sqrt(n_rows) + (lambda_reg + s.hess));
}

// A leaf's structure and estimation rows are final once it is made, so they take its index in
// the leaf cache here.
void cache_leaf_rows(HonestGrower& g, const HonestTask& t) {
    // The writes need no bounds test: both lists were checked against the matrix's row count
    // before the first node was processed.
    if (!g.leaf_cache) return;
    for (const uint32_t r : rows_of(g.rows, t.rows)) (*g.leaf_cache)[r] = t.node;
    for (const uint32_t r : rows_of(g.held.rows, t.estimation)) (*g.leaf_cache)[r] = t.node;
}

void make_leaf(HonestGrower& g, const HonestTask& t, double value) {
    g.nodes.values[t.node] = value;
    cache_leaf_rows(g, t);
}

// A node that may not split; under lookup smoothing it also gets the table of its best lookup
// column, if one qualifies.
void make_unsplittable_leaf(HonestGrower& g, const HonestTask& t, double value) {
    // The plain value is stored first, so the node is a complete leaf even if no lookup column
    // qualifies. The closing 0.0 of the search stands where a competing split's gain would go, as
    // there is no split to beat.
    make_leaf(g, t, value);
    const auto found =
        lookup_leaf_candidate(g.binned, g.p, g.lookup_smooth, t.structure, rows_of(g.rows, t.rows), 0.0);
    if (found) store_lookup_leaf(g.nodes, t.node, *found, value, g.lookup_smooth, g.s);
}

// Searches with the sums, seed and bounds that `g.search` holds at the moment, so the caller must
// have set them for this node. The task must carry histograms, as they are dereferenced without a
// test.
SplitCandidate search_node(const HonestGrower& g, const HonestTask& t, std::span<const uint64_t> candidates) {
    const HonestContext ctx{.binned = g.binned,
                            .gradients = g.p.gradients,
                            .hessians = g.p.hessians,
                            .params = g.search,
                            .estimation_rows = std::span<const uint32_t>(g.held.rows).subspan(t.estimation.start,
                                                                                              t.estimation.size()),
                            .estimation_grad = t.held_out.grad,
                            .estimation_hess = t.held_out.hess,
                            .combine_mode = g.combine_mode,
                            .histograms = &*t.histograms,
                            .feature_slot = g.feature_slot,
                            .held_out = held_out_copy(g.held, t.estimation),
                            .feature_gain_weights = g.s.feature_gain_prior};
    return par_find_best_split_honest(candidates, ctx);
}

// A node's estimation rows with the copies of their hessians and of their codes of `feature`, and
// the scratch their sides go to.
EstimationRows estimation_rows(HonestGrower& g, RowRange range, uint64_t feature) {
    const std::span<const uint32_t> rows = std::span<const uint32_t>(g.held.rows).subspan(range.start, range.size());
    // A feature without a slot has no column among the copies, so the row ids alone are handed
    // over.
    if (feature >= g.feature_slot.size() || g.feature_slot[feature] == kNoHistogramSlot) return {rows, {}, {}};
    const HeldOutCopy copy = held_out_copy(g.held, range);
    // `copy.codes` already starts at the node's range in slot 0, so whole strides lead to the same
    // range in another column.
    const uint16_t* codes = copy.codes + std::size_t{g.feature_slot[feature]} * copy.stride;
    return {.rows = rows,
            .hessians = copy.hessians,
            .split_codes = std::span<const uint16_t>(codes, range.size()),
            .rows_weigh_above_0 = g.held_weigh.above_0,
            .rows_weigh_one = g.held_weigh.one,
            .sides = std::span<uint8_t>(g.held.sides).first(range.size())};
}

// Turns one task into a leaf or into two pushed children. The structure rows are partitioned
// before the estimation rows, and the children's sums are taken after both moves, because they
// read the new ranges.
void process_node(HonestGrower& g, HonestTask t) {
    const TreeBuildParams& p = g.p;
    const std::size_t n = t.rows.size();
    // The value comes from the structure rows alone; the estimation rows influence which split is
    // chosen.
    const double v = clip_to_bounds(node_value(t.structure, n, g.s.lambda_reg, g.s.l1_reg), t.bounds);
    g.nodes.node_h_sum[t.node] = t.structure.hess;
    g.nodes.node_count[t.node] = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
    // A NaN hessian sum passes the weight test.
    if (n < 2 || t.depth >= g.s.max_depth || t.structure.hess < g.mcw) return make_unsplittable_leaf(g, t, v);
    internal_check(t.histograms.has_value(), "a node that may split has no histograms");

    std::vector<uint64_t> sampled;
    std::span<const uint64_t> candidates = g.allowed;
    if (g.k_col > 0) {
        sampled = sample_node_features(g.allowed, g.k_col, t.depth, p.seed, t.node);
        candidates = sampled;
    }
    // These fields are shared by all nodes and must be written before the first search. The repeat
    // search that judge_lookup_cut may ask for reads them again.
    g.search.grad_sum = t.structure.grad;
    g.search.hess_sum = t.structure.hess;
    g.search.random_strength = noise_amplitude(g.s, candidates.size(), t.depth, n);
    // Nodes of one depth share this seed: a tree seed of 40 gives 43 at depth 3. The feature
    // sampling above also takes the node index.
    g.search.seed = p.seed + t.depth;
    g.search.bounds = t.bounds;
    SplitCandidate best = search_node(g, t, candidates);
    LookupColumnCells cut;
    // `cut` carries what this step finds on to the lookup search below, so the two calls must keep
    // their order.
    judge_lookup_cut(g.binned, p, g.lookup_smooth, t.structure, rows_of(g.rows, t.rows), candidates, best, cut,
                     [&](std::span<const uint64_t> others) { return search_node(g, t, others); });
    // A lookup table competes with the split through best.gain. If one is found, the node ends as
    // a leaf and its rows are cached here, since make_leaf is bypassed.
    if (g.lookup_smooth > 0.0) {
        auto found = lookup_leaf_candidate(g.binned, p, g.lookup_smooth, t.structure, rows_of(g.rows, t.rows),
                                           best.gain, {}, &cut);
        if (found) {
            cache_leaf_rows(g, t);
            return store_lookup_leaf(g.nodes, t.node, *found, v, g.lookup_smooth, g.s);
        }
    }
    // Written as a negation so that a NaN gain also ends in a leaf; the second test turns away an
    // infinite one.
    if (!(best.gain > 0.0) || !std::isfinite(best.gain)) return make_leaf(g, t, v);

    // Reorders the node's structure rows in place and may also fill the sides of its estimation
    // rows, in the scratch that move_held_out_rows reads.
    const PartitionedRows parts = pin_and_partition(best, g.binned, g.weights, rows_of(g.rows, t.rows),
                                                    estimation_rows(g, t.estimation, best.feature));
    const std::size_t mid = t.rows.start + parts.left_rows;
    const RowRange left_rows{t.rows.start, mid};
    const RowRange right_rows{mid, t.rows.end};
    // A split that leaves one side without structure rows is dropped before any child exists. An
    // empty estimation side does not stop the split; that child simply gets an empty range.
    if (left_rows.size() == 0 || right_rows.size() == 0) return make_leaf(g, t, v);
    // Children at the depth limit are never re-scored.
    const HeldOutCodes codes = t.depth + 1 < g.s.max_depth ? HeldOutCodes::Move : HeldOutCodes::Leave;
    // If the sides are already written they are used as they are; otherwise they are worked out
    // from the copied codes of the split feature's slot.
    const std::size_t mid_e =
        t.estimation.start + (parts.estimation_sides
                                  ? move_held_out_rows(g.held, t.estimation, codes)
                                  : partition_held_out_rows(g.held, best, g.feature_slot[best.feature], t.estimation, codes));
    const RowRange left_est{t.estimation.start, mid_e};
    const RowRange right_est{mid_e, t.estimation.end};

    // The candidate's own left sums are used when finite. Otherwise they are added up from the
    // left range, which is contiguous now that the rows have been partitioned.
    GradHessSum left{best.left_grad_sum, best.left_hess_sum};
    if (!std::isfinite(left.grad) || !std::isfinite(left.hess)) {
        left = sum_node_gradients(p.gradients, p.hessians, rows_of(g.rows, left_rows));
    }
    // Subtracting from the parent saves a pass over the right rows, here and for the held-out sums
    // below.
    const GradHessSum right{t.structure.grad - left.grad, t.structure.hess - left.hess};
    const HeldOutCopy left_copy = held_out_copy(g.held, left_est);
    const GradHessSum left_held = sum_gradient_pairs(left_copy.gradients, left_copy.hessians);
    const GradHessSum right_held{t.held_out.grad - left_held.grad, t.held_out.hess - left_held.hess};

    // Must come before apply_split_candidate, which takes `best` by move. The children's values go
    // in unclipped and are clipped to the resulting bounds once the children are processed.
    const std::pair<ValueBounds, ValueBounds> bounds = constrained_child_bounds(
        t.bounds, candidate_monotone_sign(best, p.monotone_signs),
        node_value(left, left_rows.size(), g.s.lambda_reg, g.s.l1_reg),
        node_value(right, right_rows.size(), g.s.lambda_reg, g.s.l1_reg), g.s.step_limit);
    const ChildPair children = apply_split_candidate(g.nodes, t.node, std::move(best), v);
    ChildHistograms sets;
    if (t.depth + 1 < g.s.max_depth) {
        sets = child_histograms(g.binned, p.gradients, p.hessians, rows_of(g.rows, left_rows),
                                rows_of(g.rows, right_rows), g.allowed, *t.histograms, g.pool);
    }
    // The right child is pushed first so that the left one is popped next. The order matters
    // beyond taste: it decides the indices of later nodes, and the feature sampling takes the node
    // index.
    g.stack.push_back(
        HonestTask{std::move(sets.right), right_rows, right_est, t.depth + 1, children.right, right, right_held,
                   bounds.second});
    g.stack.push_back(
        HonestTask{std::move(sets.left), left_rows, left_est, t.depth + 1, children.left, left, left_held,
                   bounds.first});
    // The parent's set goes back to the pool after the children's sets have been made from it.
    return_histogram_set(g.pool, std::move(*t.histograms));
}

}  // namespace

DecisionTree grow_depthwise_honest(const BinnedData& binned, const HonestTreeParams& honest,
                                   std::vector<uint32_t>* leaf_cache) {
    const TreeBuildParams& params = honest.tree;
    const TreeSettings& s = params.settings;
    if (s.extra_trees || params.estimation_rows.empty() || honest.combine_mode == 0) {
        return grow_fallback(binned, params, leaf_cache);
    }
    HonestGrower g{.binned = binned,
                   .p = params,
                   .s = s,
                   .leaf_cache = leaf_cache,
                   .combine_mode = honest.combine_mode,
                   .lookup_smooth = honest_lookup_smooth(s),
                   .nodes = node_arrays_with_capacity(node_reservation(s.max_depth, params.rows.size()))};
    // The root becomes node 0, the index its task is given below.
    push_leaf_node(g.nodes);
    g.rows.assign(params.rows.begin(), params.rows.end());
    const WeighedTreeRows tree_rows = weigh_and_sum_tree_rows(single_output_weights(params.hessians, params.routes),
                                                               params.gradients, g.rows);
    g.weights = tree_rows.weights;
    if (leaf_cache) {
        leaf_cache->assign(binned.n_rows, kNoCachedLeaf);
        for (const uint32_t r : g.rows) internal_check(r < binned.n_rows, "a tree row is beyond the leaf cache");
    }
    const GradHessSum structure = tree_rows.root;
    g.allowed = allowed_features(binned, params.feature_mask);
    // Gathering in the order of `allowed` gives the code columns the same slots as the histograms,
    // which lets one feature_slot table serve both.
    g.held = gather_held_out_rows(binned, params.gradients, params.hessians, params.estimation_rows, g.allowed);
    g.held_weigh = copies_weigh(g.weights, g.held.rows, g.held.hessians);
    const GradHessSum held_out = sum_gradient_pairs(g.held.gradients, g.held.hessians);
    g.feature_slot.assign(binned.n_features, kNoHistogramSlot);
    for (std::size_t slot = 0; slot < g.allowed.size(); ++slot) {
        g.feature_slot[g.allowed[slot]] = static_cast<uint32_t>(slot);
    }
    g.k_col = features_per_node(s.colsample_bylevel, g.allowed.size());
    // Sets are shaped for the widest feature, so one set can be reused for any node.
    g.pool = HistogramPool{{}, g.allowed.size(), max_bin_count(binned)};

    g.search = tree_split_params(s, params.monotone_signs);
    g.mcw = g.search.min_child_weight;

    HistogramSet root_set = take_histogram_set(g.pool);
    build_node_histograms(binned, params.gradients, params.hessians, g.rows, g.allowed, root_set);
    g.stack.push_back(HonestTask{std::move(root_set), RowRange{0, g.rows.size()}, RowRange{0, g.held.rows.size()}, 0,
                                 0, structure, held_out, ValueBounds{}});
    while (!g.stack.empty()) {
        stop_if_interrupted();
        // The task is moved out before the pop because process_node pushes onto this same stack,
        // which may reallocate it.
        HonestTask t = std::move(g.stack.back());
        g.stack.pop_back();
        process_node(g, std::move(t));
    }
    return tree_from_node_arrays(std::move(g.nodes));
}

}  // namespace ornavex
