// Growing one tree of a round with the grower its policy selects, then re-estimating its leaves
// from the round's own gradients where the split search saw others. The sequential path grows
// in the loop's state; the parallel round build grows each tree from read-only inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/internals/leaf_refit.h"
#include "model/training/boosting_state.h"
#include "model/model.h"
#include "model/training/tree_preparation.h"
#include "tree/decision_tree.h"

namespace ornavex {

DecisionTree grow_round_tree(const OrnavexModel& model, BoostingFit& fit, const RoundValues& values,
                             const TreeSample& sample);

// What growing a tree reads besides its sample (whose settings carry the tree's lambda); on the
// parallel path shared by the round's tasks.
struct GrowthInputs {
    const BinnedData& binned;
    std::span<const double> split_gradients;  // what the split search reads
    std::span<const double> split_hessians;
    std::span<const double> gradients;  // the round's own, read by the leaf re-estimation
    std::span<const double> hessians;
    std::span<const int8_t> monotone;
    const std::optional<CatTupleSettings>& cat_tuples;
    std::size_t n_trees = 1;
    // `gradients` are taken at other margins than the split gradients, so every leaf is
    // re-estimated from them.
    bool values_at_other_margins = false;
    // Read by the expert admission, which only trees with calibration rows run.
    std::span<const double> margins{};
    std::span<const double> labels{};
    RouteWeighing routes{};  // how the trees pin untaken routes
};

// A tree of the parallel round build: no forced root, Stein on the split gradients, the refit on
// the structure rows then the audit rows, and the outputs times 1/k. Fills `leaf_cache` only
// for the depth-wise (honest included) and leaf-wise growers.
DecisionTree grow_task_tree(const OrnavexModel& model, const GrowthInputs& in, const TreeSample& sample,
                            std::vector<uint32_t>& leaf_cache);

}  // namespace ornavex
