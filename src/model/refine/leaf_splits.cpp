/*
 * Grows finished trees by one level where that lowers the training loss. A pass takes the trees in
 * order: rows are routed to their leaves, each leaf is searched for a split on its own rows, and
 * the extended copy replaces the tree only if the loss falls. The trees share one margins vector,
 * which must equal the whole ensemble's margins whenever a tree's turn starts, so each turn takes
 * its tree out and puts the kept version back. A refinement of all trees follows, after which the
 * margins are rebuilt.
 */
#include "model/refine/leaf_splits.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/internals/objectives.h"
#include "model/refine/ensemble_margins.h"
#include "model/refine/pass_loss.h"
#include "model/refine/pass_runs.h"
#include "model/refine/refine_ensemble.h"
#include "model/refine/refine_leaves.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_drivers.h"
#include "tree/grow/untaken_routes.h"
#include "tree/node_ops.h"
#include "tree/predict/routing.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// The tree's node lists lent to the node operations, which work on a grower's NodeArrays.
NodeArrays lend_node_lists(DecisionTree& tree) {
    // The lists are moved, not copied, so the tree lacks them until return_node_lists puts them
    // back. Fields of the linear_term group expand to nothing and stay in the tree.
    NodeArrays nodes;
#define ORNAVEX_LEND_node(name) nodes.name = std::move(tree.name);
#define ORNAVEX_LEND_linear_term(name)
#define ORNAVEX_FIELD(name, type, init, group) ORNAVEX_LEND_##group(name)
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
#undef ORNAVEX_LEND_linear_term
#undef ORNAVEX_LEND_node
    return nodes;
}

// Undoes lend_node_lists by moving the same group of fields back. Both expand the same field list,
// so a node field added there is lent and returned without a change here.
void return_node_lists(DecisionTree& tree, NodeArrays&& nodes) {
#define ORNAVEX_RETURN_node(name) tree.name = std::move(nodes.name);
#define ORNAVEX_RETURN_linear_term(name)
#define ORNAVEX_FIELD(name, type, init, group) ORNAVEX_RETURN_##group(name)
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
#undef ORNAVEX_RETURN_linear_term
#undef ORNAVEX_RETURN_node
}

// Sizes the scratch histograms so that one pair fits whichever feature is searched. A categorical
// feature gets one slot more than its edges: 10 edges need 11 slots, against 10 for a numeric
// feature. The result is at least 1, even without features.
std::size_t widest_histogram(const BinnedData& binned) {
    std::size_t widest = 1;
    for (std::size_t f = 0; f < binned.n_features; ++f) {
        const std::size_t edges = f < binned.bin_edges.size() ? binned.bin_edges[f].size() : 0;
        const bool categorical = f < binned.is_categorical.size() && binned.is_categorical[f];
        widest = std::max(widest, edges + (categorical ? 1 : 0));
    }
    return widest;
}

// Gradient sum, hessian sum and row count of the rows on one side of a split.
struct SideSums {
    double g = 0.0;
    double h = 0.0;
    uint32_t n = 0;
};

// Newton value with extra damping that fades as the side gains rows. With g = -11, h = 4, n = 4
// and lambda = 1 the divisor is 1/2 + 4 + 1 = 5.5 and the value 2. Counting at least one row keeps
// an empty side from dividing by the root of zero.
double damped_child_value(const SideSums& s, double lambda) {
    return -s.g / (lambda / std::sqrt(std::max(static_cast<double>(s.n), 1.0)) + s.h + lambda);
}

// The value stored here is the bare Newton step; split_leaves_on_rows later turns it into parent
// value plus scaled step.
void set_child_stats(DecisionTree& tree, uint32_t child, const SideSums& s, double lambda) {
    tree.values[child] = damped_child_value(s, lambda);
    tree.node_h_sum[child] = s.h;
    tree.node_count[child] = s.n;
}

// Resets the node's category-pair data, so the new split is not read together with an old pair.
// The lists may be shorter than the tree, hence a bounds check for each one.
void clear_cat_pair(DecisionTree& tree, uint32_t node) {
    if (node >= tree.cat_pair_feat2.size()) return;
    tree.cat_pair_feat2[node] = kNoFeature;
    if (node < tree.cat_pair_bucket_map_a.size()) tree.cat_pair_bucket_map_a[node].clear();
    if (node < tree.cat_pair_bucket_map_b.size()) tree.cat_pair_bucket_map_b[node].clear();
    if (node < tree.cat_pair_cell_mask.size()) tree.cat_pair_cell_mask[node] = 0;
    if (node < tree.cat_pair_k_buckets.size()) tree.cat_pair_k_buckets[node] = 0;
}

// Turns leaf g into `split`, appends its children and gives them their row statistics.
void split_leaf(DecisionTree& tree, uint32_t g, SplitCandidate&& split, const SideSums& left, const SideSums& right,
                double node_h, uint32_t node_n, double lambda) {
    internal_check(g < tree.values.size() && g < tree.cat_lookups.size() && g < tree.node_h_sum.size() &&
                       g < tree.node_count.size(),
                   "leaf outside the tree's node lists");
    // Read before lending, which moves the node lists out of the tree.
    const double value = tree.values[g];
    tree.cat_lookups[g].reset();
    NodeArrays nodes = lend_node_lists(tree);
    const ChildPair children = apply_split_candidate(nodes, g, std::move(split), value);
    // The lists must be back before the calls below, which index them through the tree, now with
    // the two children appended.
    return_node_lists(tree, std::move(nodes));
    clear_cat_pair(tree, g);
    tree.node_h_sum[g] = node_h;
    tree.node_count[g] = node_n;
    set_child_stats(tree, children.left, left, lambda);
    set_child_stats(tree, children.right, right, lambda);
}

// Sums one side by asking the candidate itself where each row goes, so the statistics follow the
// same routing as the split.
SideSums side_sums(const SplitCandidate& split, const BinnedData& binned, std::span<const double> g,
                   std::span<const double> h, std::span<const uint32_t> rows, bool left_side) {
    SideSums s;
    for (const uint32_t r : rows) {
        if (candidate_goes_left(split, binned, r) != left_side) continue;
        s.g += g[r];
        s.h += h[r];
        ++s.n;
    }
    return s;
}


// A leaf's best split on its own rows, with the sums of its two sides.
struct LeafSplit {
    SplitCandidate split{};
    SideSums left{};
    SideSums right{};
    // Hessian mass and row count of the whole leaf, which become the split node's own statistics.
    double hess = 0.0;
    uint32_t rows = 0;
    // While this is false the other fields must not be used: the leaf was too light or had no
    // split with a finite, positive gain.
    bool found = false;
};

// Searches one leaf without touching the tree and returns the result by value, which lets many
// leaves be searched at once.
LeafSplit best_leaf_split(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                          RouteWeighing routes, double lambda, double h_min, double cat_smooth, double gain_unit,
                          std::span<const uint32_t> rows, std::span<const uint64_t> features,
                          std::size_t widest) {
    for (const uint32_t r : rows) {
        internal_check(r < gradients.size() && r < hessians.size() && r < binned.n_rows,
                       "leaf row outside the training rows");
    }
    LeafSplit out;
    const GradHessSum sums = sum_node_gradients(gradients, hessians, rows);
    if (sums.hess < h_min) return out;
    SplitParams params;
    params.grad_sum = sums.grad;
    params.hess_sum = sums.hess;
    params.lambda_reg = lambda;
    params.min_child_weight = h_min;
    params.cat_smooth = cat_smooth;
    params.gain_unit = gain_unit;
    // Allocated per call because concurrent searches would overwrite a shared buffer.
    std::vector<double> scratch_g(widest), scratch_h(widest);
    out.split = find_best_split(binned, gradients, hessians, params, rows, features, scratch_g, scratch_h);
    if (!std::isfinite(out.split.gain) || out.split.gain <= 0.0) return out;
    // Routes are pinned before the sides are summed, so the sums and the stored candidate use one
    // routing.
    pin_untaken_routes(out.split, binned, single_output_weights(hessians, routes), rows);
    out.left = side_sums(out.split, binned, gradients, hessians, rows, true);
    out.right = side_sums(out.split, binned, gradients, hessians, rows, false);
    out.hess = sums.hess;
    out.rows = static_cast<uint32_t>(rows.size());
    out.found = true;
    return out;
}

}  // namespace

std::size_t add_leaf_splits(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                            std::span<const double> hessians, RouteWeighing routes, double lambda, double min_hessian,
                            double cat_smooth, double gain_unit, std::span<const std::vector<uint32_t>> leaf_rows) {
    std::vector<uint32_t> candidates;
    // Nodes beyond the shorter of the two lists are skipped, which keeps both lookups in range.
    const std::size_t known = std::min(tree.split_features.size(), leaf_rows.size());
    for (std::size_t i = 0; i < known; ++i) {
        // A leaf with fewer than two rows cannot give both children a row.
        if (tree.split_features[i] == kLeafFeature && leaf_rows[i].size() >= 2) {
            candidates.push_back(static_cast<uint32_t>(i));
        }
    }
    if (candidates.empty()) return 0;
    std::vector<uint64_t> features(binned.n_features);
    for (std::size_t f = 0; f < features.size(); ++f) features[f] = f;
    const std::size_t widest = widest_histogram(binned);
    // The floor still turns away leaves with no hessian mass when min_hessian is 0.
    const double h_min = std::max(min_hessian, 1e-10);
    // Each leaf's search reads only its own rows, so the leaves are searched side by side and
    // split afterwards in candidate order. A deep tree's leaves on many rows take seconds: the
    // host may stop the pass between batches of them.
    const auto reads = [&](std::size_t i) {
        return sat_mul_u64(sat_mul_u64(leaf_rows[candidates[i]].size(), features.size()), kScatteredRowReads);
    };
    std::vector<LeafSplit> found = interruptible_parallel_map_by_reads(candidates.size(), reads, [&](std::size_t i) {
        return best_leaf_split(binned, gradients, hessians, routes, lambda, h_min, cat_smooth, gain_unit,
                               leaf_rows[candidates[i]], features, widest);
    });
    std::size_t split_count = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        LeafSplit& s = found[i];
        if (!s.found) continue;
        // Candidate indices stay valid while the tree grows, since children are appended behind
        // the existing nodes. Splitting in candidate order also makes node numbers independent of
        // which search finished first.
        split_leaf(tree, candidates[i], std::move(s.split), s.left, s.right, s.hess, s.rows, lambda);
        ++split_count;
    }
    return split_count;
}

namespace {

// Rows grouped by the leaf they reach, one list per node, rows in increasing order.
std::vector<std::vector<uint32_t>> rows_by_leaf(const DecisionTree& tree, std::span<const uint32_t> leaves) {
    std::vector<std::vector<uint32_t>> lists(tree.split_features.size());
    for (std::size_t r = 0; r < leaves.size(); ++r) {
        internal_check(leaves[r] < lists.size(), "leaf index outside the tree");
        lists[leaves[r]].push_back(static_cast<uint32_t>(r));
    }
    return lists;
}

// Splits the leaves of tree t (its round share `share`) on the gradients of the fit's loss at the
// ensemble's margins; the tree keeps its old leaves unless the split lowers the training loss.
// Returns whether it kept the split.
bool extend_tree(OrnavexModel& m, const FitLoss& loss, const BinnedData& binned, std::span<const double> y,
                 RouteWeighing routes, std::size_t t, double share, std::vector<double>& margins,
                 std::vector<double>& g, std::vector<double>& h) {
    DecisionTree& tree = m.trees[t];
    const double scale = pass_tree_scale(m, t);
    // Written as a negation so that a NaN scale is skipped along with zero and negative ones.
    if (!(scale > 0.0)) return false;
    const std::size_t n = margins.size();
    std::vector<uint32_t> leaves(n);
    std::vector<double> outputs(n);
    // Slopes are taken while the margins still include this tree, so the Newton values found from
    // them are corrections to its present leaves.
    row_slopes(loss, y, margins, g, h);
    // One deep tree on many rows takes seconds: its walks and its leaves' searches let the host
    // stop the pass part-way (the margins are the pass's own).
    for_each_row_interruptibly(n, kTreeWalkReads, [&](std::size_t r) {
        leaves[r] = leaf_index_binned(tree, binned, r);
        outputs[r] = output_of_leaf_binned(tree, leaves[r], binned, r);
        // From here until the last loop the margins exclude this tree, giving the old and new
        // versions the same base.
        margins[r] -= scale * outputs[r];
    });
    // Splitting works on a copy, so a rejected split needs no undoing.
    DecisionTree extended = tree;
    bool kept = false;
    if (split_leaves_on_rows(m, extended, binned, leaves, g, h, routes, share) > 0) {
        std::vector<double> new_out(n), before(n), after(n);
        for_each_row_interruptibly(n, kTreeWalkReads, [&](std::size_t r) {
            new_out[r] = leaf_output_binned(extended, binned, r);
            // With margin 1.0, scale 0.1 and old output 2, the base is 0.8; a new output of 3
            // compares 1.0 before with 1.1 after.
            before[r] = margins[r] + scale * outputs[r];
            after[r] = margins[r] + scale * new_out[r];
        });
        if (change_improves(margins_loss_change(loss, y, before, after, {}))) {
            tree = std::move(extended);
            // The outputs change together with the tree, so the loop below adds back what the kept
            // tree gives.
            outputs = std::move(new_out);
            kept = true;
        }
    }
    // Runs whether or not the split was kept, because the next tree needs the full ensemble's
    // margins.
    for_each_row(n, [&](std::size_t r) { margins[r] += scale * outputs[r]; });
    return kept;
}

}  // namespace

std::size_t split_leaves_on_rows(const OrnavexModel& m, DecisionTree& tree, const BinnedData& binned,
                                 std::span<const uint32_t> leaves, std::span<const double> gradients,
                                 std::span<const double> hessians, RouteWeighing routes, double share) {
    const std::vector<std::vector<uint32_t>> lists = rows_by_leaf(tree, leaves);
    // Taken before the tree grows: indices from here on are the new children.
    const std::size_t nodes = tree.values.size();
    std::vector<uint32_t> rows(leaves.size());
    std::iota(rows.begin(), rows.end(), uint32_t{0});
    // One unit over all rows, not per leaf, puts the gains of all leaves on the same scale.
    const double unit = gain_unit(m, gradients, hessians, rows);
    const std::size_t split = add_leaf_splits(tree, binned, gradients, hessians, routes, m.lambda_reg,
                                              m.min_child_weight, m.cat_smooth, unit, lists);
    for (std::size_t parent = 0; parent < nodes; ++parent) {
        for (const auto child : {tree.left_children[parent], tree.right_children[parent]}) {
            // Only children appended by this call pass; older children already hold final values
            // and would otherwise be stepped twice. If 7 nodes existed and leaf 3 gained children
            // 7 and 8, only those two change: parent value 0.2, share 0.5 and Newton value 0.4
            // give 0.4, before the step limit.
            if (child < nodes || child >= tree.values.size()) continue;
            tree.values[child] =
                within_step_limit(tree.values[parent] + share * tree.values[child], m.max_delta_step);
        }
    }
    // A tree without a new split keeps its values exactly.
    if (split > 0) cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
    return split;
}

void run_leaf_split_passes(OrnavexModel& m, const BinnedData& binned, std::span<const double> y,
                           std::optional<std::span<const double>> weights, std::span<const double> start,
                           std::span<const double> round_shares, LinearTerms linear) {
    const std::size_t n = start.size();
    internal_check(y.size() == n && binned.n_rows == n, "labels do not match the training rows");
    std::vector<double> margins = ensemble_margins(m, binned, start);
    // Each pass takes the loss at its starting margins (an estimated Huber threshold follows
    // them) and judges its own gain in that loss, not in the next pass's.
    for (uint64_t pass = 0; pass < m.n_leaf_splits; ++pass) {
        const bool last = pass + 1 == m.n_leaf_splits;
        const FitLoss loss = fit_loss(m, y, weights, margins);
        // The last pass leaves the loop before this value is read, so its loss is not computed.
        const double before = last ? 0.0 : reducible_loss(loss, y, margins);
        // Scratch for the whole pass; extend_tree refills both for each tree it works on.
        std::vector<double> g(n), h(n);
        const bool kept = pass_over_trees(m.trees.size(), [&](std::size_t t) {
            return extend_tree(m, loss, binned, y, route_weighing(m, weights), t,
                               round_share_of(round_shares, t), margins, g, h);
        });
        // Runs even when no tree kept a split, since refinement alone can count as progress.
        const bool refined = refine_ensemble(m, binned, y, weights, start, 1, round_shares, kRefineLeafCacheBytes, linear);
        if ((!kept && !refined) || last) break;
        // Refinement can change trees without updating the local margins, so they are summed
        // afresh before the gain is measured and the next pass starts.
        margins = ensemble_margins(m, binned, start);
        if (!pass_gain_worth_another(before, reducible_loss(loss, y, margins))) break;
    }
}

}  // namespace ornavex
