// The scalings a class tree of the multiclass loop passes once its leaves are fitted and before
// the ensemble-wide shrinkages: round decay, step cap, the share of a round's trees, the count
// shrink of ordered boosting and hierarchical shrinkage.
#pragma once

#include <cstddef>

#include "model/internals/leaf_refit.h"
#include "model/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// In this order: with R > 1 and `lr_decay` < 1, every output times 1 - r (1 - lr_decay) / (R - 1);
// with `max_delta_step` > 0, clamp_tree_outputs to +-max_delta_step; with T > 1, every output
// times `share`; with count_shrink > 0, shrink_leaves_by_count; with `hierarchical_shrinkage` > 0
// and nodes, shrink_toward_parent from the root with the root's own value; then every lookup's
// default and leaf-value cells take their leaf's value (hold_leaf_values). r is 0-based. Returns
// the values the empirical-Bayes shrink weighs (with `leaf_eb`): after the decay and the share,
// before the clamp and the other shrinks.
EbEstimate post_process_class_tree(const OrnavexModel& model, const BinnedData& binned, DecisionTree& tree,
                                   std::size_t r, std::size_t n_rounds, std::size_t trees_per_round, double share,
                                   double count_shrink);

// The ensemble-wide post-steps of a class tree, in this order: the empirical-Bayes shrink against
// `record` (and the noise of `noise`: the class's gradients and the share its values carry), its
// factor kept in `estimate`; sibling smoothing and the Newton-decrement cap; then hold_leaf_values.
void shrink_class_tree(const OrnavexModel& model, DecisionTree& tree, const EbRecord& record, const EbNoise& noise,
                       EbEstimate& estimate);

}  // namespace ornavex
