/*
 * Keeps a second set of training margins in step with the served ones as trees are added, with a
 * row's own influence taken out of what it receives. The track starts as a copy of the served
 * margins. Value gradients are then taken at the served margins into the track's buffers, while
 * the move uses whatever gradients the caller passes as the track's own. A move finds each row's
 * leaf, sums the in-bag rows per leaf, and from those sums works out each row's output, bounds it,
 * scales it and adds it.
 */
#include "model/training/loo_track.h"

#include <algorithm>
#include <cstdint>

#include "model/internals/objectives.h"
#include "model/row_kernels.h"
#include "model/training/gradient_adjustments.h"
#include "helpers/failure.h"
#include "tree/predict/routing.h"
#include "tree/refit/leaf_outputs.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// Per node, the hessian-weighted mean of the linear terms over the leaf's in-bag rows, summed in
// in-bag order; 0 for nodes without linear terms, with a lookup, or without hessian.
std::vector<double> linear_term_centres(const DecisionTree& tree, const BinnedData& binned,
                                        std::span<const uint32_t> leaves, std::span<const double> hessians,
                                        std::span<const uint32_t> in_bag_rows) {
    const std::size_t n_nodes = tree.split_features.size();
    std::vector<double> centres(n_nodes, 0.0);
    std::vector<double> weights(n_nodes, 0.0);
    std::vector<uint8_t> linear(n_nodes, 0);
    for (std::size_t j = 0; j < n_nodes; ++j) {
        const auto j32 = static_cast<uint32_t>(j);
        // A leaf with a lookup is left out even if it has linear terms, so its centre stays 0 and
        // nothing is subtracted for it later.
        linear[j] = !tree_entry(tree.cat_lookups, j32).has_value() && leaf_has_linear_terms(tree, j32) ? 1 : 0;
    }
    for (const uint32_t r : in_bag_rows) {
        const uint32_t leaf = leaves[r];
        if (leaf >= n_nodes || linear[leaf] == 0) continue;
        // Rows with hessians 1 and 3 and terms 0.4 and 0.8 give (0.4 + 2.4) / 4 = 0.7.
        centres[leaf] += hessians[r] * leaf_linear_terms(tree, leaf, binned.bin_indices, binned.n_rows, r);
        weights[leaf] += hessians[r];
    }
    for (std::size_t j = 0; j < n_nodes; ++j) centres[j] = weights[j] > 0.0 ? centres[j] / weights[j] : 0.0;
    return centres;
}

}  // namespace

LeaveOneOutTrack start_leave_one_out_track(std::span<const double> served_margins) {
    const std::size_t n = served_margins.size();
    return {.margins = {served_margins.begin(), served_margins.end()},
            .value_gradients = std::vector<double>(n, 0.0),
            .value_hessians = std::vector<double>(n, 0.0)};
}

void compute_value_gradients(const OrnavexModel& m, std::span<const double> labels,
                             std::span<const double> served_margins,
                             std::optional<std::span<const double>> weights, LeaveOneOutTrack& track) {
    // The weights are multiplied in place, so this must follow the gradient computation and run
    // once per computation.
    compute_gradients(m, labels, weights, served_margins, track.value_gradients, track.value_hessians);
    if (weights) apply_sample_weights(track.value_gradients, track.value_hessians, *weights);
}

OutputBounds stored_output_bounds(const OrnavexModel& model, double factor) {
    return {.limit = model.max_delta_step * factor, .cap = model.newton_decrement_cap, .cap_lambda = model.lambda_reg};
}

void move_leave_one_out_track(const DecisionTree& tree, const BinnedData& binned, std::span<double> track,
                              std::span<const double> gradients, std::span<const double> hessians, double scale,
                              LooScaling scaling, std::span<const uint32_t> in_bag_rows,
                              std::span<const uint32_t> leaf_cache, TrackFollow follow) {
    // Leaves are needed for every row, not just the in-bag ones, because the loop below moves the
    // whole track.
    const std::vector<uint32_t> leaves = training_row_leaves(tree, binned, track.size(), leaf_cache);
    const InBagLeafSums sums =
        in_bag_leaf_sums(tree.split_features.size(), leaves, gradients, hessians, in_bag_rows);
    const bool plain = tree_is_plain(tree);
    // Left empty for plain trees and in served mode; the loop reads it only in the remaining case,
    // so both conditions must change together.
    const std::vector<double> centres = plain || follow.served
                                            ? std::vector<double>{}
                                            : linear_term_centres(tree, binned, leaves, hessians, in_bag_rows);
    const std::vector<double> steps =
        follow.served ? in_bag_leaf_steps(sums, scaling, follow.bounds.limit) : std::vector<double>{};
    for_each_row(track.size(), [&](std::size_t r) {
        const uint32_t leaf = leaves[r];
        double v = 0.0;
        if (follow.served) {
            v = (plain ? tree_entry(tree.values, leaf) : output_of_leaf_binned(tree, leaf, binned, r)) -
                own_row_share(sums, steps, leaf, r, gradients, hessians, scaling, follow.bounds.limit);
        } else {
            v = leave_one_out_output(tree, binned, sums, leaf, r, gradients, hessians, scaling, plain);
            // Only a row that is left out of its leaf loses the centre; the others keep the tree's
            // full output, terms included.
            if (!plain && left_out_of_leaf(sums, leaf, r, hessians, scaling.lambda)) v -= tree_entry(centres, leaf);
        }
        // The bound applies before the scale: an output of 1.5 under a bound of 1 at scale 0.1
        // moves the row by 0.1, not 0.15.
        track[r] = within_step_limit(v, node_output_bound(tree, leaf, follow.bounds)) * scale + track[r];
    });
}

}  // namespace ornavex
