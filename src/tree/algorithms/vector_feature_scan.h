// The best split of one vector-leaf node on one feature: every threshold of a numeric feature
// with both missing directions, or category sets of a categorical feature (every bipartition of
// up to 8 populated categories, then prefix cuts of the natural, key and projection orders).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/split_candidate.h"
#include "tree/algorithms/vector_split_gain.h"

namespace ornavex {

// The working buffers of a scan, overwritten by every call. The histograms are class-major
// with stride S = grad_hist.size() / K (class k, bin b at k * S + b), S at least the scanned
// feature's bin count; the coupled ones are bin-major and stay empty in the diagonal form.
struct VectorScanBuffers {
    std::vector<double> grad_hist;
    std::vector<double> hess_hist;
    std::vector<double> missing_grad;   // K
    std::vector<double> missing_hess;   // K
    std::vector<double> prob_hist;      // coupled: S x K
    std::vector<double> cross_hist;     // coupled: S x K x K
    std::vector<double> missing_prob;   // coupled: K
    std::vector<double> missing_cross;  // coupled: K x K
    // Row-wise accumulation space, bin-major: a row's K gradient and K hessian sums are adjacent,
    // then copied into the class-major histograms (the same sums).
    std::vector<double> bin_major;  // S x 2K
};

// Buffers for K classes and a stride of `stride` bins; the coupled ones only when asked, since
// their cross sums hold stride * K * K entries. Every size product is checked.
VectorScanBuffers vector_scan_buffers(uint64_t n_classes, uint64_t stride, bool coupled);

// A node's gradients and hessians gathered row-major (class k of the node's i-th row at
// i * K + k) so that every feature's histogram pass reads them contiguously; both empty when the
// node is too large to copy, and the round's arrays are then read in place.
struct VectorNodeValues {
    std::vector<double> grads;
    std::vector<double> hess;
};

VectorNodeValues gather_node_values(const VectorRoundData& data, std::span<const uint32_t> rows);

// One node as the per-feature scan reads it.
struct VectorNodeView {
    std::span<const uint32_t> rows;
    std::span<const double> row_grads;  // the node's gathered values, or empty
    std::span<const double> row_hess;
    std::span<const double> grad_sums;   // G, per class over the rows
    std::span<const double> hess_sums;   // H
    std::span<const double> prob_sums;   // P, coupled only
    std::span<const double> cross_sums;  // PP, K x K, coupled only
    std::span<const double> direction;   // unit direction in class space
    double parent_score = 0.0;           // the coupled score of the node; unused in the diagonal form
    uint64_t node_seed = 0;
    bool coupled = false;  // asks for the coupled form; it runs only for K >= 3 with every input long enough
};

// Zeroes and fills the diagonal histograms and missing sums of `feature` (its first n_bins
// bins per class) over the node's rows, in row order, reading the node's gathered values when
// the view has them; in the coupled form also the probability and cross sums. A code at or
// beyond n_bins, a row beyond the round and buffers too short are internal failures.
void build_vector_histograms(uint64_t feature, uint64_t n_bins, const BinnedData& binned, const VectorRoundData& data,
                             const VectorNodeView& node, bool coupled, VectorScanBuffers& buffers);

// The feature's best split (gain -inf when none is admissible), `feature` always set.
SplitCandidate best_vector_split_on_feature(uint64_t feature, const BinnedData& binned, const VectorRoundData& data,
                                            const VectorSplitSettings& settings, const VectorNodeView& node,
                                            VectorScanBuffers& buffers);

}  // namespace ornavex
