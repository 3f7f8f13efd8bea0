// Walking a tree for one row whose features are already bin codes: a row of the training
// matrix, of a feature-major code matrix (code of feature f for row r at f * stride + r), or of
// a row-major one (at r * n_features + f).
//
// The plain and row-major evaluators test only missing codes, bin masks and numeric
// thresholds; they are given trees without oblique, categorical-pair and score-split nodes
// (and the plain ones trees whose leaves are bare values). Only the walks named with_score know
// score splits. Every walk is bounded by the node count: a damaged tree (an empty one, a child
// out of range or leading back up, a routing code outside its matrix, a per-node list too
// short) is an internal failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "helpers/small_stack.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The leaf a training row reaches.
uint32_t leaf_index_binned(const DecisionTree& tree, const BinnedData& binned, uint64_t row);

// As leaf_index_binned, also routing score splits by `score`, the row's running raw score.
uint32_t leaf_index_binned_with_score(const DecisionTree& tree, const BinnedData& binned, uint64_t row, double score);

// The nodes a training row passes through, from the root to its leaf (both included), into
// `path` (cleared first).
void path_to_leaf_binned(const DecisionTree& tree, const BinnedData& binned, uint64_t row,
                         std::vector<uint32_t>& path);

// The tree's output for a training row: the leaf's lookup value (category-mode lookups read
// the lookup codes), else its value plus its linear terms.
double leaf_output_binned(const DecisionTree& tree, const BinnedData& binned, uint64_t row);

// As leaf_output_binned, also routing score splits by `score`, the row's running raw score.
double leaf_output_binned_with_score(const DecisionTree& tree, const BinnedData& binned, uint64_t row, double score);

// One node as the lockstep walk of leaf_indices_binned_rows reads it; a leaf steps to itself.
struct WalkNode {
    uint32_t feature;
    uint16_t bin;
    uint8_t missing_left;
    uint8_t is_mask;
    uint32_t left;
    uint32_t right;
};

// How leaf_indices_binned_rows walks one tree over a code matrix, decided once per batch.
struct LeafWalkPlan {
    // Filled when every internal node is a numeric or mask split on a feature inside the matrix,
    // with its lists complete and its children further down the tree: rows are then walked
    // several at a time without per-node checks. Empty otherwise: each row takes the checked walk.
    std::vector<WalkNode> nodes;
};

LeafWalkPlan plan_leaf_walk(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride);

// leaves[i] = leaf_index_binned of row first_row + i (of a feature-major matrix with `stride`
// rows; the training matrix is bin_indices with stride n_rows).
void leaf_indices_binned_rows(const DecisionTree& tree, const LeafWalkPlan& plan, std::span<const uint16_t> codes,
                              uint64_t stride, uint64_t first_row, std::span<uint32_t> leaves);

// The output of leaf `leaf` for a training row, as leaf_output_binned gives it once the walk
// has reached that leaf.
double output_of_leaf_binned(const DecisionTree& tree, uint32_t leaf, const BinnedData& binned, uint64_t row);

// The table cell of `lookup` a training row reads, as output_of_leaf_binned reads it, or none
// where the row takes the table's default.
std::optional<uint64_t> lookup_cell_binned(const CatLookup& lookup, const BinnedData& binned, uint64_t row);

// lookup_cell_binned for many rows of one matrix, whose shapes are worked out once.
struct BinnedCellReader {
    const BinnedData* binned;
    FeatureMajorShape main;
    FeatureMajorShape lookup_codes;
};
BinnedCellReader binned_cell_reader(const BinnedData& binned);
std::optional<uint64_t> lookup_cell_binned(const CatLookup& lookup, const BinnedCellReader& reader, uint64_t row);

// The tree's output for a row of a feature-major code matrix. Category-mode lookups read
// `lookup_codes` (same stride) when it is not empty, else the main codes.
double predict_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride, uint64_t row,
                    std::span<const uint16_t> lookup_codes);

// As predict_bins, also routing score splits by the row's running raw score.
double predict_bins_with_score(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                               uint64_t row, std::span<const uint16_t> lookup_codes, double score);

// The leaf a row of a feature-major code matrix reaches, as predict_bins_with_score routes it; a
// NaN score sends score splits the missing way.
uint32_t leaf_index_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride, uint64_t row,
                         double score);

// The nodes that row passes through, from the root to its leaf (both included), pushed in that
// order onto `path` (empty first); score splits go the missing way. Returns the node count.
uint64_t path_to_leaf_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                           uint64_t row, SmallStack<uint32_t, 64>& path);

// The leaf a row of a row-major code matrix reaches, as predict_row_major routes it.
uint32_t leaf_index_row_major(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t n_features,
                              uint64_t row);

// values[leaf] for a row of a feature-major code matrix.
double predict_bins_plain(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                          uint64_t row);

// values[leaf] plus the leaf's linear terms for a row of a row-major code matrix (lookups are
// not consulted).
double predict_row_major(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t n_features,
                         uint64_t row);

// values[leaf] for a row of a row-major code matrix.
double predict_row_major_plain(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t n_features,
                               uint64_t row);

}  // namespace ornavex
