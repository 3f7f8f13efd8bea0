// The best split of a node over its candidate features, from the node's rows or from its
// histogram set, with an optional cross-fit audit that tempers each feature's winner by how
// well it scores on held-out halves of the node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tree/binned_data.h"
#include "tree/algorithms/histograms.h"
#include "tree/split_candidate.h"

namespace ornavex {

// The rows (with their gradients and hessians) a histogram driver may audit on.
struct AuditInputs {
    std::span<const double> gradients;
    std::span<const double> hessians;
    std::span<const uint32_t> rows;
};

// Out-of-sample scores of a candidate fitted on one half of a node and scored on the other.
struct AuditScores {
    bool ok = false;
    double score_a = 0.0;  // fitted on half A, scored on half B
    double score_b = 0.0;  // fitted on half B, scored on half A
};

// Scans every feature of `features` over the node's `rows` (scratch buffers at least the
// largest bin count long); the earliest feature wins ties. The no-split candidate (feature 0)
// when no feature has a split.
SplitCandidate find_best_split(const BinnedData& binned, std::span<const double> gradients,
                               std::span<const double> hessians, const SplitParams& params,
                               std::span<const uint32_t> rows, std::span<const uint64_t> features,
                               std::span<double> scratch_grad, std::span<double> scratch_hess);

// The same from a node's histogram set, whose slot k holds set_features[k]; candidates without
// a slot are skipped. With `feature_gain_weights` (empty: none) candidates compare by weight
// times gain (weight 1 beyond the list), only finite weighted gains competing, while the
// returned gain stays unweighted.
SplitCandidate find_best_split_from_histograms(const BinnedData& binned, const HistogramSet& histograms,
                                               std::span<const uint64_t> set_features,
                                               std::span<const uint64_t> features, const SplitParams& params,
                                               const std::optional<AuditInputs>& audit,
                                               std::span<const double> feature_gain_weights);

// Splits `rows` into two seeded halves and scores `candidate` fitted on each, scored on the
// other; not ok when a half is too small or too light, or a score is not finite.
AuditScores cross_fit_audit(const BinnedData& binned, std::span<const double> gradients,
                            std::span<const double> hessians, double grad_sum, double hess_sum, double lambda_reg,
                            double l1_reg, double min_child_weight, std::span<const uint32_t> rows,
                            const SplitCandidate& candidate, uint64_t audit_seed);

// The gain of an audited two-feature candidate: 0.55 x the sum of its audit's two scores plus
// 0.45 x its own gain.
double audited_gain_blend(double audited, double gain);

// Loss reduction of `candidate` on the evaluation rows with leaf values fitted on the fit rows
// (sums over each list given); -inf when it cannot be computed.
double score_split_out_of_sample(const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const uint32_t> fit_rows,
                                 double fit_grad, double fit_hess, std::span<const uint32_t> eval_rows,
                                 double eval_grad, double eval_hess, double lambda_reg, double l1_reg,
                                 double min_child_weight, const SplitCandidate& candidate);

// Weight in [0, 0.6] with which a re-scorer pulls a gain toward its audited value: more for
// deep, small, unbalanced nodes and for the more flexible split kinds.
double audit_blend_weight(uint64_t depth, uint64_t depth_limit, const SplitCandidate& candidate, double node_hess,
                          double reference_hess, double left_hess, double right_hess);

}  // namespace ornavex
