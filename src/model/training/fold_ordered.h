// Fold-ordered margin tracks: besides the training margins, one margin per row and fold, each
// advanced only by leaf values estimated from the rows of the other folds, so a row's gradient
// never comes from a margin its own label helped to fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The fold of every row 0 .. n - 1: the rows shuffled by a generator seeded with `seed` (no
// shuffle for fewer than two rows), the row at shuffled position i in fold i mod n_folds.
std::vector<uint8_t> assign_folds(uint64_t seed, std::size_t n, std::size_t n_folds);

// Where a row's entry sits in the tracks: row i of fold k at (k * n + i) * width + column, so
// that a multiclass fit keeps the classes of a row adjacent.
struct FoldTrackColumn {
    std::size_t width = 1;
    std::size_t column = 0;
};

// For every row i (n = fold_ids.size()) with leaf l and fold k: sums G, H over the leaf's rows
// and over its rows of fold k; when the out-of-fold hessian H_out is > 1e-10 and
// H_out + lambda > 1e-10, the row's entry of track k -= G_out / (H_out + lambda) * step. A
// row's leaf is leaf_ids[i] when leaf_ids has n entries and that entry is not kNoCachedLeaf,
// else routed. A leaf beyond the tree, a fold id >= n_folds, or short gradients or tracks are
// internal failures.
void fold_ordered_update(const DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                         std::span<const double> hessians, double lambda, double step,
                         std::span<const uint8_t> fold_ids, std::size_t n_folds, std::span<const uint32_t> leaf_ids,
                         std::span<double> tracks, FoldTrackColumn column = {});

}  // namespace ornavex
