// Walking one tree for a block of rows of a code matrix, in either layout, with every row of
// the block advanced one level per step: the rows' walks are independent, so their loads
// overlap, and the tree's nodes stay in cache for the whole block. The batch counterpart of
// the plain walks of predict_row_major_plain and predict_bins_plain.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace ornavex
