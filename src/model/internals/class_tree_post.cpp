/*
 * Post-processes one class tree in place, in two stages. The first decays, clamps, shares out and
 * shrinks its outputs, and returns an estimate holding unclamped values; the second applies a
 * shrink factor, stores it in the estimate passed in, then smooths and caps.
 */
#include "model/internals/class_tree_post.h"

#include <algorithm>

#include "model/internals/leaf_refit.h"
#include "tree/refit/leaf_outputs.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

EbEstimate post_process_class_tree(const OrnavexModel& m, const BinnedData& binned, DecisionTree& tree,
                                   std::size_t r, std::size_t n_rounds, std::size_t trees_per_round, double share,
                                   double count_shrink) {
    // The factor falls linearly from 1 in round 0 to lr_decay in the last: with 5 rounds and
    // lr_decay 0.6, round 2 gives 1 - 2 * 0.4 / 4 = 0.8. A single round would divide by zero.
    if (n_rounds > 1 && m.lr_decay < 1.0) {
        scale_tree_outputs(tree, 1.0 - static_cast<double>(r) * (1.0 - m.lr_decay) / static_cast<double>(n_rounds - 1));
    }
    EbEstimate estimate;
    if (m.leaf_eb) {
        // Copied after the decay but before the clamp and shrinkage, so only share is applied to
        // match the tree's scale.
        estimate.values = tree.values;
        if (trees_per_round > 1) {
            for (double& v : estimate.values) v *= share;
        }
    }
    clamp_tree_outputs(tree, binned, m.max_delta_step);
    if (trees_per_round > 1) scale_tree_outputs(tree, share);
    if (count_shrink > 0.0) shrink_leaves_by_count(tree, count_shrink);
    if (m.hierarchical_shrinkage > 0.0 && !tree.values.empty()) {
        shrink_toward_parent(tree, 0, tree.values[0], m.hierarchical_shrinkage);
    }
    // The leaf refits before moved the leaves' values alone.
    hold_leaf_values(tree);
    return estimate;
}

void shrink_class_tree(const OrnavexModel& m, DecisionTree& tree, const EbRecord& record, const EbNoise& noise,
                       EbEstimate& estimate) {
    estimate.factor = eb_shrink_factor(m, tree, record, noise);
    if (estimate.factor != 1.0) scale_tree_outputs(tree, estimate.factor);
    smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
    cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
    hold_leaf_values(tree);  // the sibling smoothing moves the leaves' values alone
}

}  // namespace ornavex
