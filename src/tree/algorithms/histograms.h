// Per-node gradient and hessian histograms, the buffers they live in, and node sums.
//
// A set holds one slot per candidate feature (slot k = k-th feature of the list it was built
// for). Every real sum here has a fixed addition order, so a node's histograms are the same
// bits on any number of threads and whichever construction path builds them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

struct HistogramSet {
    std::vector<double> grad;  // n_slots * n_bins, bin b of slot s at s * n_bins + b
    std::vector<double> hess;
    std::vector<double> missing_grad;  // per slot: sums over the rows whose code is missing
    std::vector<double> missing_hess;
    uint64_t n_bins = 0;
    uint64_t n_slots = 0;
};

// Released sets of one shape, reused across the nodes of a tree; last released on top.
struct HistogramPool {
    std::vector<HistogramSet> free_sets;
    uint64_t n_slots = 0;
    uint64_t n_bins = 0;
};

struct GradHessSum {
    double grad = 0.0;
    double hess = 0.0;
};

// How the per-feature path may treat features with many missing codes.
enum class SparseBlocks { Off, On };

// Bins a histogram slot needs for `feature`: one per edge, plus the other bin of a categorical
// feature. A feature outside the matrix is an internal failure.
uint64_t slot_bin_count(const BinnedData& binned, uint64_t feature);

// The n_rows codes of `feature`; a column beyond the code matrix is an internal failure.
std::span<const uint16_t> feature_column(const BinnedData& binned, uint64_t feature);

// Slot `slot` of a set: its n_bins gradient and hessian sums.
std::span<const double> slot_grad(const HistogramSet& set, uint64_t slot);
std::span<const double> slot_hess(const HistogramSet& set, uint64_t slot);

// The ORNAVEX_SPARSE_BLOCKS rule for a raw value (null when unset): off for unset, non-UTF-8,
// "0" or any letter case of "false"; on for anything else, the empty value included.
SparseBlocks sparse_blocks_from_env_value(const char* value);
// The process's switch, read on first use and never again.
SparseBlocks read_sparse_blocks_flag();

// (G, H) over `rows`: four interleaved partial sums, combined as (s2 + s3) + (s0 + s1), then
// the tail rows in order.
GradHessSum sum_node_gradients(std::span<const double> gradients, std::span<const double> hessians,
                               std::span<const uint32_t> rows);
// Whether every hessian a sum read is 1, and whether every one is above 0 (NaN is neither).
struct HessianMarks {
    bool all_one = true;
    bool all_above_0 = true;
};
// sum_node_gradients, marking the hessians as it reads them: the same bits.
GradHessSum sum_node_gradients_marked(std::span<const double> gradients, std::span<const double> hessians,
                                      std::span<const uint32_t> rows, HessianMarks& marks);
// The same sums over gradient pairs already gathered in row-list order: the same bits.
GradHessSum sum_gradient_pairs(std::span<const double> gradients, std::span<const double> hessians);

// Sum of g^2 over sum of h for `rows`, summed as sum_node_gradients sums: the squared gradient
// per unit of hessian, about twice the gain a split of pure noise finds.
double squared_gradient_per_hessian(std::span<const double> gradients, std::span<const double> hessians,
                                    std::span<const uint32_t> rows);

// Adds each row's gradient and hessian to the bin of its code in `codes` (one feature's
// column), rows in list order. A code at or beyond a slice's length is an internal failure.
void accumulate_histogram_dense(std::span<const uint16_t> codes, std::span<const double> gradients,
                                std::span<const double> hessians, std::span<const uint32_t> rows,
                                std::span<double> grad_slice, std::span<double> hess_slice);

// As the dense form, but rows with the missing code add to `missing` instead.
void accumulate_histogram_with_missing(std::span<const uint16_t> codes,
                                       std::span<const double> gradients,
                                       std::span<const double> hessians,
                                       std::span<const uint32_t> rows, std::span<double> grad_slice,
                                       std::span<double> hess_slice, GradHessSum& missing);

// Fills slot k of `out` (bins and missing totals) for features[k] over the node's `rows`.
// Bins beyond a feature's bin count and slots beyond the list are not written.
void build_node_histograms(const BinnedData& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const uint32_t> rows,
                           std::span<const uint64_t> features, HistogramSet& out,
                           SparseBlocks sparse_blocks);
// The same with the process's ORNAVEX_SPARSE_BLOCKS switch.
void build_node_histograms(const BinnedData& binned, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const uint32_t> rows,
                           std::span<const uint64_t> features, HistogramSet& out);

// out = parent - child, entry by entry (missing totals included). `out` may be `child`.
void subtract_histograms(const HistogramSet& parent, const HistogramSet& child, HistogramSet& out);

// A set of the pool's shape: the last one returned (resized, old sums kept), else a new zeroed one.
HistogramSet take_histogram_set(HistogramPool& pool);
// Keeps `set` for reuse when it has the pool's shape; drops it otherwise.
void return_histogram_set(HistogramPool& pool, HistogramSet&& set);

}  // namespace ornavex
