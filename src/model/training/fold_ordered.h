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

// How a track fits a leaf's lookup table, as the grown tables are fitted: every cell whose rows'
// hessians H_c reach `min_hessian` takes (p * smooth - G_c / (H_c + lambda) * H_c) / (smooth + H_c)
// (with smooth 0: -G_c / (H_c + lambda)), p the track's value of the leaf; other cells and the
// default take p.
struct TrackLookupFit {
    double smooth = 0.0;
    double min_hessian = 0.0;
};

// Every track is a full margin vector over all rows and a model of its own, fitted on the rows
// outside its fold: the tree's structure and the form of each leaf's model (a value, a lookup
// table over the same cells, ramp and pair terms on the same features), each track with its own
// parameters.
struct FoldTrackModels {
    std::vector<uint32_t> leaves;     // every row's leaf
    std::vector<DecisionTree> trees;  // track k's copy of the tree
    // Per (node, track), node-major at node * n_folds + k: the sums of track k's gradients and
    // hessians over the node's rows outside fold k, which its values were fitted on, and over a
    // leaf's rows inside fold k, which the track moves as well.
    std::vector<double> fitted_gradients;
    std::vector<double> fitted_hessians;
    std::vector<double> fold_gradients;
    std::vector<double> fold_hessians;
};

// The track copies of `tree`: with G and H the sums of track k's gradients and hessians
// (track_gradients[k * n + i], n = fold_ids.size()) over a node's rows outside fold k, the node's
// value in track k is -S(G) / (H + lambda) when H > 1e-10 and H + lambda > 1e-10, else 0, where S
// moves G toward 0 by l1_reg (0 inside [-l1_reg, l1_reg]). A leaf's
// lookup table is refitted from those rows as `lookups` says, smoothed toward that value; a leaf
// with ramp or pair terms (and no lookup) takes the hessian-weighted least-squares slopes of the
// track's Newton targets on the terms' codes (each code divided by its feature's bin count, the
// slopes ridged by lambda), centred on the rows so the leaf's mean output stays the value (no
// slopes when the system is singular). A row's leaf is leaf_ids[i] when leaf_ids has n entries
// and that entry is not kNoCachedLeaf, else routed. Sums run over fixed chunks of rows combined
// in order, or over a leaf's rows in row order, so they do not depend on the thread count. A
// leaf beyond the tree, a fold id >= n_folds, or short gradients are internal failures.
FoldTrackModels fit_fold_track_models(const DecisionTree& tree, const BinnedData& binned,
                                      std::span<const double> track_gradients,
                                      std::span<const double> track_hessians, double lambda, double l1_reg,
                                      std::span<const uint8_t> fold_ids, std::size_t n_folds,
                                      std::span<const uint32_t> leaf_ids, TrackLookupFit lookups);

// The model of each of `leaves` that has one (a lookup table, or ramp and pair terms) refitted
// as a track's is, around the leaf's value in `tree`, from the leaf's rows i with left_out[i] == 0
// (n = left_out.size() rows, leaves taken as fit_fold_track_models takes them) at `gradients`
// and `hessians`. Returns the leaves refitted, in the order listed. A leaf beyond the tree or
// short gradients are internal failures.
std::vector<std::size_t> refit_leaf_models(DecisionTree& tree, const BinnedData& binned,
                                           std::span<const double> gradients, std::span<const double> hessians,
                                           double lambda, std::span<const uint8_t> left_out,
                                           std::span<const std::size_t> leaves, std::span<const uint32_t> leaf_ids,
                                           TrackLookupFit lookups);

// Every row moves in track k by step times its leaf's output in track k's tree. Short tracks are
// an internal failure.
void move_fold_tracks(const FoldTrackModels& models, const BinnedData& binned, double step,
                      std::span<double> tracks, FoldTrackColumn column = {});

// Every node value, lookup entry and default, and ramp, pair and quadratic slope of `tree` := the
// mean of its entries over the track trees, times `scale`: the stored tree then moves the
// training margins by the mean of the tracks' moves, so the fit is the average of the track
// models, each of which corrects its own errors.
void set_mean_track_values(DecisionTree& tree, std::span<const DecisionTree> track_trees, double scale = 1.0);

}  // namespace ornavex
