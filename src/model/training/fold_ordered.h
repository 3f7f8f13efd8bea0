// Fold-ordered margin tracks: besides the training margins, one margin track per fold, each
// fitted only on the rows of the other folds, so a row's gradient, taken at its own fold's
// track, never comes from a margin its own label helped to fit.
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

// Where a row's entry sits in the tracks: row i of track k at (k * n + i) * width + column, so
// that a multiclass fit keeps the classes of a row adjacent.
struct FoldTrackColumn {
    std::size_t width = 1;
    std::size_t column = 0;
};

// Every track is a full margin vector over all rows and a model of its own, fitted on the rows
// outside its fold: for every node j and track k, with G and H the sums of track k's gradients
// and hessians (track_gradients[k * n + i], n = fold_ids.size()) over the node's rows outside
// fold k, the value of j in track k is -G / (H + lambda) when H > 1e-10 and H + lambda > 1e-10,
// else 0, and every row moves in track k by its leaf's value * step. Returns the values of all
// nodes, node-major (node j in track k at j * n_folds + k). A row's leaf is leaf_ids[i] when leaf_ids has n
// entries and that entry is not kNoCachedLeaf, else routed. The sums run over fixed chunks of
// rows combined in order, so they do not depend on the thread count. A leaf beyond the tree, a
// fold id >= n_folds, or short gradients or tracks are internal failures.
std::vector<double> fold_ordered_update(const DecisionTree& tree, const BinnedData& binned,
                                        std::span<const double> track_gradients,
                                        std::span<const double> track_hessians, double lambda, double step,
                                        std::span<const uint8_t> fold_ids, std::size_t n_folds,
                                        std::span<const uint32_t> leaf_ids, std::span<double> tracks,
                                        FoldTrackColumn column = {});

// Every node's value := the mean over the tracks of its track values, as fold_ordered_update
// returns them, times `scale`: the stored tree then moves the training margins by the mean of
// the tracks' moves, so the fit is the average of the track models, each of which corrects its
// own errors.
void set_mean_track_values(DecisionTree& tree, std::span<const double> values, std::size_t n_folds,
                           double scale = 1.0);

}  // namespace ornavex
