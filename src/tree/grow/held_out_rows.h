// The estimation rows of an honest tree with contiguous copies of what re-scoring reads: each
// row's gradient pair and its codes of the searched features. A node owns a range of the list
// and the same range of every copy; a split moves the copies along with the row ids, so the
// children's re-scoring streams their ranges instead of gathering rows from the whole matrix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/algorithms/honest_splits.h"
#include "tree/grow/grow_steps.h"
#include "tree/split_candidate.h"

namespace ornavex {

struct HeldOutRows {
    std::vector<uint32_t> rows;
    std::vector<double> gradients;  // gradients[i] of rows[i]
    std::vector<double> hessians;
    std::vector<uint16_t> codes;  // slot s (features[s]) of rows[i] at s * rows.size() + i
    std::vector<uint32_t> positions;  // partition scratch
    std::vector<uint8_t> sides;
};

// The rows in list order with their gradient pairs and their codes of `features`.
HeldOutRows gather_held_out_rows(const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, std::span<const uint32_t> rows,
                                 std::span<const uint64_t> features);

// The copies of a node's range, for its re-scoring.
HeldOutCopy held_out_copy(const HeldOutRows& held, RowRange range);

// Whether a partition moves the code columns too: children that will never be re-scored need
// only their row ids and gradient pairs, and their range's codes are then left stale.
enum class HeldOutCodes { Move, Leave };

// Reorders the node's range exactly as partition_rows reorders its row ids under `split` (a
// threshold or bin mask of the feature in column `slot`), moving the copies along. Returns the
// left count.
std::size_t partition_held_out_rows(HeldOutRows& held, const SplitCandidate& split, uint32_t slot, RowRange range,
                                    HeldOutCodes codes);
// The same reordering with the sides already in `held.sides` (1: left; entry i for the range's
// row i), as the route rule's tally of the rows writes them.
std::size_t move_held_out_rows(HeldOutRows& held, RowRange range, HeldOutCodes codes);

}  // namespace ornavex
