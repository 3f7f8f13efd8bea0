// Walking one tree for a block of rows of a code matrix, in either layout, with every row of
// the block advanced one level per step: the rows' walks are independent, so their loads
// overlap, and the tree's nodes stay in cache for the whole block. The batch counterpart of
// the plain walks of predict_row_major_plain and predict_bins_plain.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// One node as the block walk reads it. A row goes to `left` + 1 (the right child) when
// (code + offset) mod 2^16 > threshold: offset 1 turns the missing code into 0, so missing
// goes left. A leaf goes left to itself whatever the code.
struct BlockWalkNode {
    uint32_t feature;
    uint16_t threshold;
    uint16_t offset;
    uint32_t left;
    uint8_t is_mask;      // a bin-mask split: the mask decides instead of the threshold
    uint8_t missing_left;
};

struct BlockWalkPlan {
    // Filled when every internal node is a numeric or mask split on a feature below the
    // feature count, with its lists complete, a bin below the missing code and its children a
    // pair (right = left + 1) further down the tree; empty otherwise (rows then take the
    // checked walk one by one).
    std::vector<BlockWalkNode> nodes;
    uint32_t depth = 0;  // steps that bring every row to its leaf
    bool has_masks = false;
};

BlockWalkPlan plan_block_walk(const DecisionTree& tree, uint64_t n_features);

// One node as the walk on raw values reads it: a row goes to `left` + 1 (the right child) when
// its value is above `threshold`, or NaN while missing goes right. A leaf has a NaN threshold
// and missing going left, so it sends every row to itself.
struct RawWalkNode {
    double threshold;
    uint32_t feature;
    uint32_t left;
    uint8_t missing_right;
};

struct RawWalkPlan {
    // Filled when the tree can take the block walk on codes and every split is a numeric
    // threshold on a feature binned by upper edges (sorted, no NaN): comparing the raw value
    // with the split bin's upper edge then sends each row where its code would. Empty otherwise.
    std::vector<RawWalkNode> nodes;
    uint32_t depth = 0;
};

// `edges_usable[f]`: feature f is binned by upper edges that are not empty, sorted and free of
// NaN (see raw_walk_features_usable); one entry per feature of the rows.
RawWalkPlan plan_raw_block_walk(const DecisionTree& tree, const std::vector<std::vector<double>>& bin_edges,
                                std::span<const uint8_t> edges_usable);

// Which features the walk on raw values may split on, for the features `needed` lists
// (nonzero entries); every other entry is 0. A feature beyond `bin_edges` is never usable.
std::vector<uint8_t> raw_walk_features_usable(const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<ByteBool>& is_categorical,
                                              std::span<const uint8_t> needed);

// Where a code matrix keeps the code of (row, feature): row * row_stride + feature *
// feature_stride (row-major: n_features and 1; feature-major: 1 and n_rows).
struct CodeLayout {
    uint64_t row_stride;
    uint64_t feature_stride;
    uint64_t n_features;
};

// leaves[i] = the leaf row first_row + i reaches. `plan` must be filled and planned for
// layout.n_features; a block reaching outside `codes` is an internal failure.
void leaf_indices_block(const DecisionTree& tree, const BlockWalkPlan& plan, std::span<const uint16_t> codes,
                        const CodeLayout& layout, uint64_t first_row, std::span<uint32_t> leaves);

// The same for the raw row-major matrix `rows` (`width` values per row): leaves[i] = the leaf
// row first_row + i reaches, the same leaf its codes reach. `plan` must be filled for
// features below `width`; a block reaching outside `rows` is an internal failure.
void leaf_indices_raw_block(const RawWalkPlan& plan, std::span<const double> rows, uint64_t width,
                            uint64_t first_row, std::span<uint32_t> leaves);

}  // namespace ornavex
