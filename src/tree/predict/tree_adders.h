// Adding scale * (a tree's output) to a running raw score per row, for all rows at once: the
// training and evaluation margins after every tree. Each row's update reads only that row, so
// large batches run in fixed chunks on the current pool with the same result as one by one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// Marks a row without a recorded leaf in a leaf cache.
inline constexpr uint32_t kNoCachedLeaf = 0xFFFFFFFF;

// A tree whose output for a row is values[leaf]: no linear terms and no lookups.
bool tree_is_plain(const DecisionTree& tree);

// Row r's leaf from `leaf_cache`, or by the walk where the cache records none.
uint32_t cached_or_walked_leaf(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_cache,
                               std::size_t r);

// Routes every row `leaf_cache` records no leaf for and records its leaf, so that later readers
// of the cache walk no row; a cache of another length than the matrix's rows is left as it is.
void fill_leaf_cache(const DecisionTree& tree, const BinnedData& binned, std::span<uint32_t> leaf_cache);

// pred[r] = out * scale + pred[r] for training rows 0 .. pred.size() - 1.
void add_tree_output(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred, double scale);

// As add_tree_output, taking each row's leaf from `leaf_cache` where one was recorded; a cache of
// another length falls back to the walk.
void add_tree_output_cached(const DecisionTree& tree, const BinnedData& binned, std::span<const uint32_t> leaf_cache,
                            std::span<double> pred, double scale);

// pred[r] = predict_bins(r) * scale + pred[r] for rows of a feature-major code matrix.
void add_tree_output_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                          std::span<double> pred, double scale, std::span<const uint16_t> lookup_codes);

// As add_tree_output_bins, score splits comparing each row's pred entry before this tree.
void add_tree_output_bins_with_score(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                                     std::span<double> pred, double scale, std::span<const uint16_t> lookup_codes);

// pred[r] = (the tree's output on raw row r, as prediction routes it) * scale + pred[r] for
// row-major rows of `width` values; with `score_splits`, score splits compare each row's pred
// entry before this tree.
void add_tree_output_raw(const DecisionTree& tree, const BinnedData& binned, std::span<const double> rows,
                         uint64_t width, std::span<double> pred, double scale, bool score_splits);

// pred[r] = (predict_soft_raw of the tree on raw row r at `bandwidth` with `feature_widths`)
// * scale + pred[r], for row-major rows of `width` values.
void add_tree_output_soft(const DecisionTree& tree, const BinnedData& binned, std::span<const double> rows,
                          uint64_t width, std::span<double> pred, double scale,
                          std::span<const double> feature_widths, double bandwidth);

// The leaf of every training row 0 .. n - 1, found a block of rows at a time in parallel. A
// `leaf_cache` of n entries gives the leaf of each row it records; only the others are walked.
std::vector<uint32_t> training_row_leaves(const DecisionTree& tree, const BinnedData& binned, std::size_t n,
                                          std::span<const uint32_t> leaf_cache = {});

// Per node, the gradient and hessian sums and the number of the in-bag rows it holds; per row
// whether it is in bag. Summed in in-bag order.
struct InBagLeafSums {
    std::vector<double> grad;
    std::vector<double> hess;
    std::vector<uint64_t> rows;
    std::vector<uint8_t> in_bag;
};

// `leaves` holds the leaf of every row; an in-bag row or leaf out of range is an internal failure.
InBagLeafSums in_bag_leaf_sums(std::size_t n_nodes, std::span<const uint32_t> leaves,
                               std::span<const double> gradients, std::span<const double> hessians,
                               std::span<const uint32_t> in_bag_rows);

struct LooScaling {
    double lambda = 0.0;
    double factor = 1.0;  // multiplies the leave-one-out step only
    double shrink = 0.0;  // above 0: the step times (N - 1) / (shrink + N - 1)
};

// Whether `row` takes a leave-one-out value from its leaf: it is in bag, the leaf holds N >= 2
// in-bag rows and (H - h) + lambda > 1e-10.
bool left_out_of_leaf(const InBagLeafSums& sums, uint32_t leaf, uint64_t row, std::span<const double> hessians,
                      double lambda);

// The value a row's leaf takes for that row: for an in-bag row of a leaf with N >= 2 in-bag
// rows and (H - h) + lambda > 1e-10, the Newton step of the leaf without the row,
// -(G - g) / (H - h + lambda) x factor, shrunk when shrink > 0; the leaf's node value otherwise.
double leave_one_out_value(const DecisionTree& tree, const InBagLeafSums& sums, uint32_t leaf, uint64_t row,
                           std::span<const double> gradients, std::span<const double> hessians, LooScaling scaling);

// Per node, the Newton step of its in-bag rows, -G / (H + lambda) x factor (times
// N / (shrink + N) when shrink > 0), kept within +-limit (limit 0: none); 0 for a node without
// two in-bag rows.
std::vector<double> in_bag_leaf_steps(const InBagLeafSums& sums, LooScaling scaling, double limit);

// What a row's own gradient adds to its leaf's step: the leaf's entry of `steps` (in_bag_leaf_steps
// with the same scaling and limit) less the row's leave_one_out_value kept within +-limit; 0 for a
// row that is not left out of its leaf.
double own_row_share(const InBagLeafSums& sums, std::span<const double> steps, uint32_t leaf, uint64_t row,
                     std::span<const double> gradients, std::span<const double> hessians, LooScaling scaling,
                     double limit);

// What a training row takes from the tree with leave-one-out leaf values: leave_one_out_value
// plus whatever the leaf adds to its value in prediction (its lookup's offset from the value,
// or its linear terms), so that the margins see every term prediction adds. `plain` is
// tree_is_plain(tree), which adds nothing.
double leave_one_out_output(const DecisionTree& tree, const BinnedData& binned, const InBagLeafSums& sums,
                            uint32_t leaf, uint64_t row, std::span<const double> gradients,
                            std::span<const double> hessians, LooScaling scaling, bool plain);

// Turns the numeric threshold splits on `feature` (the running-score column) into score
// splits at the threshold's upper edge; true when a node changed.
bool convert_score_splits(DecisionTree& tree, uint64_t feature, std::span<const double> edges);

}  // namespace ornavex
