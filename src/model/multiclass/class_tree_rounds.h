// The per-class path of a multiclass round: for every class in turn, T single-output trees
// grown on that class's softmax gradient, their leaves fitted and post-processed, the class's
// training margins moved (leave-one-out for the rows a tree was grown on), the fold copies and
// evaluation margins moved, and the trees appended in the multiclass tree order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"
#include "model/multiclass/multiclass_state.h"
#include "model/training/column_masks.h"
#include "model/training/sampling.h"

namespace ornavex {

// What one class tree is grown on, drawn in this order from the round generator.
struct ClassTreeSample {
    RowList rows;        // the tree's in-bag rows
    RowList growth;      // the rows the structure is grown on
    RowList estimation;  // honest trees: the rows the leaves are re-estimated on
    std::vector<uint64_t> in_bag{};  // bitset of `rows` when the leaves are estimated out of bag
    FeatureMask mask;
    uint64_t seed = 0;
    bool main_effect = false;
};

// The dominant feature of a main-effect round r at the gradients in `fit`, if any.
std::optional<uint64_t> round_main_effect(const OrnavexModel& model, const MulticlassFit& fit, std::size_t r);

// Tree t of round r grown on `rows`: its feature mask (only the dominant feature when t is 0
// and there is one: a main-effect tree), the honest split and its seed, drawn in this order
// from the round generator. Every multiclass path draws its trees' samples here.
ClassTreeSample draw_tree_sample(const OrnavexModel& model, MulticlassFit& fit, RowList rows, std::size_t r,
                                 std::size_t t, std::optional<uint64_t> dominant);

// The tree grown on the gradients in `fit` by the policy dispatch of class trees (a main-effect
// tree depth-wise and shallow), its leaves re-estimated: Stein, honest, lookup and expert fits.
// `leaf_cache` ends with the leaf of every row the tree was grown on (kNoCachedLeaf for the
// others), or empty when the grower records none; the re-estimation keeps the structure, so
// the leaves stay right for the finished tree.
DecisionTree grow_fitted_class_tree(const OrnavexModel& model, const MulticlassFit& fit, const ClassTreeSample& s,
                                    std::size_t r, std::size_t n_rounds, std::vector<uint32_t>& leaf_cache);

// The grown tree with every node value, lookup and expert refitted as the growth and leaf fits
// set them, at the served margins' gradients in `fit` (present) over the same rows, before any
// post-step. `leaves`: the leaf of every training row.
DecisionTree refit_at_served_margins(const OrnavexModel& model, const MulticlassFit& fit, const ClassTreeSample& s,
                                     std::size_t r, std::size_t n_rounds, const DecisionTree& grown,
                                     std::span<const uint32_t> leaves);

// Round r (0-based) of n_rounds, at the probabilities the loop computed for the round. Draws
// from the round generator, per class: the row subsets; per tree: the feature mask (not for a
// main-effect tree), the honest shuffle (when the honest split shuffles more than one row) and
// the tree seed.
void run_class_tree_round(OrnavexModel& model, MulticlassFit& fit, std::size_t r, std::size_t n_rounds);

}  // namespace ornavex
