// What the refinement passes of both loops share about one tree: which rows each leaf is fitted
// on (rows outside the tree's recorded sample), the leaf ids of every row (cached within a
// budget), and the write-back of leaf refits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"
#include "model/refine/refine_terms.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The leaf-id cache a call keeps when it fits (4 bytes per row and tree); past it the leaves
// are routed again whenever needed, with the same result.
inline constexpr std::size_t kRefineLeafCacheBytes = std::size_t{1} << 30;

// Internal failure unless every non-empty entry of `tree_in_sample` covers n rows.
void check_sample_bitsets(const OrnavexModel& model, std::size_t n);

// The rows tree t was grown on, as `tree_in_sample` records them; empty when it has no entry.
std::span<const uint64_t> tree_sample_bits(const OrnavexModel& model, std::size_t t);

bool row_in_sample(std::span<const uint64_t> bits, std::size_t r);

// The leaf of every training row in every tree, or nothing when that exceeds `budget_bytes`; the
// host may stop it between batches of trees.
std::vector<std::vector<uint32_t>> cache_leaf_ids(const std::vector<DecisionTree>& trees, const BinnedData& binned,
                                                  std::size_t budget_bytes);

// The leaf of every training row in `tree`.
std::vector<uint32_t> route_rows(const DecisionTree& tree, const BinnedData& binned);

// What happens to each leaf in a pass: lookup leaves and leaves whose rows are all outside the
// used rows keep their value and slopes, a leaf no row reaches is cleared.
enum class LeafFate : uint8_t { Kept, Refit, Cleared };

struct RefineLeafGroups {
    std::vector<std::size_t> row_count{};            // per node: training rows reaching it
    std::vector<std::vector<uint32_t>> used_rows{};  // per node: its used rows, increasing
    std::vector<LeafFate> fate{};                    // per node
};

RefineLeafGroups group_leaves(const DecisionTree& tree, std::span<const uint32_t> leaves, const std::vector<uint8_t>& used);

// Tree t's share of its round: the factor its values carried when it was grown (1 / the trees of
// its round). 1 for a tree `round_shares` holds no entry for.
double round_share_of(std::span<const double> round_shares, std::size_t t);

// Adds `scale` x fits[n] to the value and refitted slots of every refitted leaf n, its whole
// output kept within `max_delta_step` when that is positive (clamp_node_outputs), and writes 0
// into those of every cleared leaf.
void add_to_leaves(DecisionTree& tree, const BinnedData& binned, const RefineTerms& terms, const RefineLeafGroups& groups,
                   const std::vector<LeafRefit>& fits, double scale, double max_delta_step);

}  // namespace ornavex
