// The split of one vector-leaf node over its candidate features: the curvature form and the
// node's direction in class space, the per-feature scans (a parallel fold over the features of
// wide diagonal nodes), and a half-sample audit that pulls the winner's gain toward how well it
// does out of sample.
#pragma once

#include <cstdint>
#include <span>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"
#include "tree/algorithms/vector_feature_scan.h"
#include "tree/algorithms/vector_split_gain.h"
#include "tree/grow/tree_build_params.h"

namespace ornavex {

// One node's search inputs besides the round data, the settings and the working buffers.
struct VectorNodeSearch {
    std::span<const uint32_t> rows;
    std::span<const uint64_t> features;  // tried in this order; the earlier wins ties
    std::span<const double> grad_sums;   // G per class over the rows
    std::span<const double> hess_sums;   // H per class over the rows
    uint64_t node_seed = 0;  // keys the gain noise and the audit halves
    bool coupled = false;    // asks for the coupled form (K >= 3 and probabilities present)
    JitCatPairConfig cat_pair{};  // the categorical-pair challenger runs when `enabled`
    uint64_t depth = 0;
};

// The node's best split (the no-split candidate, gain -inf, when none qualifies); an enabled
// categorical-pair challenger replaces the (audited) winner with a strictly greater gain. The caller's
// buffers serve the sequential scans; K = 0 is an internal failure. Results do not depend on
// the number of threads.
SplitCandidate find_best_vector_split(const BinnedData& binned, const VectorRoundData& data,
                                      const VectorSplitSettings& settings, const VectorNodeSearch& search,
                                      VectorScanBuffers& buffers);

// Everything a feature scan reads except its working buffers.
struct VectorScanContext {
    const BinnedData& binned;
    const VectorRoundData& data;
    const VectorSplitSettings& settings;
    const VectorNodeView& node;
    uint64_t stride = 0;  // histogram stride of the tasks' own buffers
};

// The scans of `features` as a parallel fold on the calling thread's pool: each task scans its
// features in order with buffers of its own (the coupled ones when the node's form is coupled),
// and of two partial results the right one is kept only when its gain is strictly greater.
// Equals the sequential loop.
SplitCandidate par_find_best_vector_split(std::span<const uint64_t> features, const VectorScanContext& context);

// Per class, the gradient and hessian sums over the rows of `rows` that `candidate` sends left
// (rows in list order), into the first K entries of the two outputs.
void sum_left_vector_stats(const SplitCandidate& candidate, const BinnedData& binned, const VectorRoundData& data,
                           std::span<const uint32_t> rows, std::span<double> grad_out, std::span<double> hess_out);

// The per-class sums of a list of rows.
struct VectorRowSums {
    std::span<const uint32_t> rows;
    std::span<const double> grad;
    std::span<const double> hess;
};

// The second-order loss reduction of `candidate` on the evaluation rows with parent, left and
// right leaf vectors fitted on the fit rows; -inf when a fitted side is lighter than
// `min_child_weight` or a fitted value is not finite.
double score_vector_split_out_of_sample(const BinnedData& binned, const VectorRoundData& data, double lambda_reg,
                                        double min_child_weight, const VectorRowSums& fit,
                                        const VectorRowSums& eval, const SplitCandidate& candidate);

// Whether row `row` falls in the second audit half of a node searched with `node_seed` at
// `depth`: a hash of the three alone, so a rerun gives the same halves.
bool in_second_audit_half(uint64_t row, uint64_t node_seed, uint64_t depth);

}  // namespace ornavex
