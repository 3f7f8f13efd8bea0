// The depth-wise lookahead: a split is also judged by how well its children could split next,
// shrunk by its balance, depth and the node's share of the tree's hessian, and that score may
// hand the node to the best split of another candidate feature.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/algorithms/histograms.h"
#include "tree/binned_data.h"
#include "tree/grow/tree_build_params.h"
#include "tree/split_candidate.h"

namespace ornavex {

// Working buffers reused from node to node: a copy of the node's rows and the per-bin sums.
struct LookaheadScratch {
    std::vector<uint32_t> rows;
    std::vector<double> grad;  // max-bin-count long
    std::vector<double> hess;
};

// The node the lookahead looks from.
struct LookaheadNode {
    std::span<const uint32_t> rows;
    GradHessSum sums;
    uint64_t depth = 0;
    uint32_t node = 0;
    std::span<const uint64_t> features;  // the node's candidates
    double root_hess = 0.0;
    double min_child_weight = 0.0;  // floored
};

// How well the children of `candidate` could split next (>= 0): the larger child gain.
double check_split_children(const BinnedData& binned, const TreeBuildParams& p, const LookaheadNode& node,
                            const SplitCandidate& candidate, LookaheadScratch& scratch);

// ln(1 + gain) plus alpha times the look-ahead value `ahead` on a log scale, less penalties for
// an unbalanced split deep in a light node; -inf when the gain is not positive and finite.
double shrink_gain_log_scale(const BinnedData& binned, const TreeBuildParams& p, const LookaheadNode& node,
                             const SplitCandidate& candidate, double ahead);

// Replaces `best` by the best split of another candidate feature when that scores higher;
// equal scores keep the earlier. The candidates are scored in parallel, one task per buffer set
// in `scratch` (at least one); the choice does not depend on how many there are.
void run_lookahead(const BinnedData& binned, const TreeBuildParams& p, const LookaheadNode& node,
                   SplitCandidate& best, std::span<LookaheadScratch> scratch);

}  // namespace ornavex
