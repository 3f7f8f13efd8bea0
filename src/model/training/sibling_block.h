// Sibling-block correction: the trees one round grows on the same gradients are re-weighted as
// a block, one multiplier each from a ridge-regularised Newton step pulled toward 1, and the
// margins are rebuilt from the round's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/dataset.h"
#include "model/model.h"
#include "model/training/ordered_boost.h"
#include "tree/binned_data.h"

namespace ornavex {

// What the correction needs from the round's start, kept only while it is armed.
struct SiblingBlock {
    std::size_t first_tree = 0;
    std::vector<double> margins;
    std::vector<double> eval_margins;
    std::vector<std::vector<uint64_t>> in_bag;  // per new tree; empty: none
};

// Armed for a round when `sibling_block_correction` > 0, k0 >= 2, `dart_rate` <= 0, and the task
// is "binary" or "regression" without a Huber loss.
bool sibling_block_armed(const OrnavexModel& model, std::size_t planned_trees);

// The multipliers of k trees from the Newton system g (k) and H (k x k, row-major, symmetric):
// ridge r = 0.15 mean(diag H) + 1e-12 toward 1, Gaussian elimination with partial pivoting,
// x clamped to [0, 2.5] and moved from 1 by min(1, max(0, strength)). None when the system is
// degenerate or no multiplier moves by more than 1e-4.
std::optional<std::vector<double>> sibling_multipliers(std::vector<double> g, std::vector<double> h, std::size_t k,
                                                       double strength);

// Re-weights the trees from `block.first_tree` on when there are at least 2: margins rebuilt
// from the snapshots, out-of-bag sums kept consistent, tree outputs scaled.
void correct_sibling_block(OrnavexModel& model, const SiblingBlock& block, std::span<const double> labels,
                           const BinnedData& binned, std::span<double> margins, const EvalSet* eval,
                           std::span<double> eval_margins, OrderedBoost* ordered);

}  // namespace ornavex
