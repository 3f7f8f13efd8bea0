// Steps the depth-first growers share: sizing the node arrays, the allowed and sampled
// features of a node, the node value quotient, the partition of a node's rows and the
// children's histogram sets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/algorithms/cat_lookup_search.h"
#include "tree/algorithms/extra_trees_splits.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/oblique_splits.h"
#include "tree/grow/tree_build_params.h"
#include "tree/split_candidate.h"
#include "tree/grow/tree_build_params.h"

namespace ornavex {

// A node's positions start .. end - 1 in one of a grower's row buffers.
struct RowRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - start; }
};

inline std::span<uint32_t> rows_of(std::vector<uint32_t>& buffer, RowRange range) {
    return std::span<uint32_t>(buffer).subspan(range.start, range.size());
}

// max(min_child_weight, 1e-10), a NaN weight giving 1e-10.
double floored_min_child_weight(double min_child_weight);

// The split search settings fixed for the whole tree; each node then sets its own sums and
// seed. The weight limit is the floored min_child_weight.
SplitParams tree_split_params(const TreeSettings& settings, std::span<const int8_t> monotone_signs);

// Nodes to reserve: min(2^(depth_limit + 1), 65536), and never more than a tree over n_rows
// rows can have (at most n_rows leaves). Saturating, so any depth limit is safe.
std::size_t node_reservation(uint64_t depth_limit, std::size_t n_rows);

// How many of a level's nodes a split can separate: those of two rows or more.
std::size_t separable_nodes(std::span<const RowRange> ranges);

// Whether an oblivious tree of `tree_nodes` nodes may split `level_nodes` nodes of its level:
// the split tree must stay within 2^24 nodes, past which it would exhaust memory long
// before it paid off.
bool oblivious_level_fits(std::size_t tree_nodes, std::size_t level_nodes);

// Every feature below the matrix's feature count whose mask byte is 1, ascending. A mask
// shorter than the feature count is an internal failure.
std::vector<uint64_t> allowed_features(const BinnedData& binned, std::span<const uint8_t> mask);

// Features sampled per node for a fraction of `n_allowed`: 0 (no sampling) when the fraction
// is 1 or more or NaN, else max(1, floor(fraction * n_allowed)).
uint64_t features_per_node(double fraction, std::size_t n_allowed);

// The first min(k, size) entries of the allowed list after a forward shuffle seeded by the
// node's depth, the tree's seed and the node's index.
std::vector<uint64_t> sample_node_features(std::span<const uint64_t> allowed, uint64_t k, uint64_t depth,
                                           uint64_t seed, uint64_t node);

// The largest slot bin count of any feature of the matrix; 1 when it has none.
uint64_t max_bin_count(const BinnedData& binned);

// Noise amplitude of a node's gain search over k candidate features, n rows at `depth`: with
// thermal above 0 the thermal schedule, which cools with depth and node size, else random_strength.
double noise_amplitude(const TreeSettings& settings, std::size_t k, uint64_t depth, std::size_t n);

// -numerator / denominator, except 0.0 when both are 0: a node without gradient or curvature
// (lambda 0 on an empty node) gets no value rather than NaN.
double leaf_quotient(double numerator, double denominator);

// The regularised curvature of a node with hessian sum `hess` over n rows:
// hess + lambda / sqrt(max(n, 1)) + lambda.
double node_curvature(double hess, std::size_t n, double lambda_reg);

// Value of a node with sums (grad, hess) over n rows: -S(grad) / (hess + lambda / sqrt(max(n, 1))
// + lambda), S the soft threshold by l1_reg; 0.0 when numerator and denominator are both 0.
double node_value(double grad, double hess, std::size_t n, double lambda_reg, double l1_reg);

// The node's settings of the row-based split families, the weight limit `mcw` floored.
RowSplitParams node_row_split_params(const TreeBuildParams& p, double mcw, GradHessSum node, uint64_t seed);

// Reorders `rows` in place so that those `candidate` sends left come first and returns the left
// count: one pass in row order, each left row swapped to the next front position. The left rows
// keep their order, the right rows take the order the swaps leave; the children's sums and
// histograms run in these orders. Large nodes compute the same permutation on the pool, so the
// result is the same on any number of threads.
std::size_t partition_rows(const BinnedData& binned, const SplitCandidate& candidate, std::span<uint32_t> rows);

// The permutation partition_rows makes of a list whose i-th row goes left when goes_left[i] is
// set: `positions` (at least as long) becomes 0..n-1 in that order. Returns the left count.
std::size_t partition_positions(std::span<const uint8_t> goes_left, std::span<uint32_t> positions);

// The children's histogram sets of a split node: the child with fewer rows (the left one on a
// tie) is built from its rows, the other is the parent minus it; a child with fewer than 2
// rows keeps none (its set goes back to the pool).
struct ChildHistograms {
    std::optional<HistogramSet> left;
    std::optional<HistogramSet> right;
};
ChildHistograms child_histograms(const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const uint32_t> left_rows,
                                 std::span<const uint32_t> right_rows, std::span<const uint64_t> features,
                                 const HistogramSet& parent, HistogramPool& pool);

// What a split that cuts a lookup column's cells draws from their noise when lookup leaves are
// on (`smooth` > 0): a categorical cut orders the cells by their noisy ratios, so it draws 2 / pi
// of what the column's table of Newton cells without lambda_reg draws beyond the node's value,
// every cell that holds a row counted whatever min_child_weight;
// 0 for any other split. `cut` receives the column's cells over the node's rows when the split
// cuts one.
double lookup_cut_noise(const BinnedData& binned, const TreeBuildParams& p, double smooth, GradHessSum sums,
                        std::span<const uint32_t> rows, const SplitCandidate& split, LookupColumnCells& cut);

// The features of `features` other than `left_out`, in order.
std::vector<uint64_t> features_except(std::span<const uint64_t> features, uint64_t left_out);

// The node's split judged as its lookup tables are: a cut of a lookup column counts its gain less
// the noise its cells draw (lookup_cut_noise), and gives way to the best split of the other
// features, `search(features_except(features, column))`, when that gains more. Unjudged, a cut
// of a many-level column wins on its cells' noise alone and grows trees that fit it.
template <class SearchFeatures>
void judge_lookup_cut(const BinnedData& binned, const TreeBuildParams& p, double smooth, GradHessSum sums,
                      std::span<const uint32_t> rows, std::span<const uint64_t> features, SplitCandidate& best,
                      LookupColumnCells& cut, SearchFeatures search) {
    const double noise = lookup_cut_noise(binned, p, smooth, sums, rows, best, cut);
    if (!(noise > 0.0)) return;
    const double judged = best.gain - noise;
    SplitCandidate other = search(std::span<const uint64_t>(features_except(features, best.feature)));
    if (other.gain > judged) {
        best = std::move(other);
    } else {
        best.gain = judged;
    }
}

// The node's lookup column under the tree's lambda, gamma and unfloored min_child_weight, when
// lookup leaves are on (`smooth` > 0). Against a split the node would make, judged at
// `split_gain` (above 0), its gain less what its smoothed cells draw from noise must beat it;
// where the node will not split (`split_gain` not above 0) it must gain on rows it was not fitted
// to. Else nothing. The node's histograms, where given, spare reading the rows of columns that
// cannot win; `summed`, where given, holds one column's cells over the node's rows.
std::optional<CatLookupCandidate> lookup_leaf_candidate(const BinnedData& binned, const TreeBuildParams& p,
                                                        double smooth, GradHessSum sums,
                                                        std::span<const uint32_t> rows, double split_gain,
                                                        NodeHistograms histograms = {},
                                                        const LookupColumnCells* summed = nullptr);

// Makes `node` a lookup leaf: value v and the candidate's table smoothed by `smooth` toward v.
void store_lookup_leaf(NodeArrays& nodes, uint32_t node, const CatLookupCandidate& found, double v, double smooth,
                       const TreeSettings& settings);

}  // namespace ornavex
