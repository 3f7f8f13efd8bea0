// The categorical-pair challenger of vector-leaf nodes: two categorical features each fold
// their bins into a few buckets, the bucket pair names one cell of a grid of at most 64, and a
// 64-bit cell mask sends cells left. Features are screened one by one, then pairs of the best
// are searched exactly (every bipartition of a grid of at most 12 cells) and by buckets (a
// projected-ratio order of the occupied cells, cut once).
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"
#include "tree/algorithms/vector_split_gain.h"
#include "tree/grow/tree_build_params.h"

namespace ornavex {

// One node's pair-search inputs besides the round data and the tree's split settings.
struct VectorCatPairNode {
    std::span<const uint32_t> rows;
    std::span<const uint64_t> features;  // candidates in the caller's order
    std::span<const double> grad_sums;   // G per class
    std::span<const double> hess_sums;   // H per class
    std::span<const double> direction;   // entries beyond its length count as 0
    bool coupled = false;                // asks for the coupled form (taken when K >= 3 and sums suffice)
    std::span<const double> prob_sums{};   // P per class, coupled form
    std::span<const double> cross_sums{};  // sums of p_i p_j, K x K, coupled form
    double parent_score = 0.0;           // the node's coupled Newton score
    double baseline_gain = 0.0;          // best ordinary gain; the pair must beat it by the margin
    double smooth = 0.0;                 // weight of the projected ratios' prior
    uint64_t depth = 0;
};

// The best qualifying pair split, or the no-split candidate. Maps hold one entry per bin code;
// the exact stage gives identity maps with k = n_b buckets, the bucketed one `k_buckets`.
SplitCandidate find_best_cat_pair_split_vector(const BinnedData& binned, const VectorRoundData& data,
                                               const VectorSplitSettings& settings, const VectorCatPairNode& node,
                                               const JitCatPairConfig& jit);

// Stable ascending sort of `cells` by (prior * smooth + sum_k direction_k G[c K + k]) /
// (smooth + sum_k H[c K + k]); equal (or NaN) keys keep their order.
void sort_categories_by_projected_ratio(std::span<uint64_t> cells, uint64_t n_classes,
                                        std::span<const double> cell_grad, std::span<const double> direction,
                                        std::span<const double> cell_hess, double smooth, double prior);

}  // namespace ornavex
