// Steps the plain and the ordered vector-leaf rounds share: the class-major gradients, the
// main-effect feature, the growth of one task, and the leaf fit and post-steps of a class copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"
#include "model/multiclass/class_lookups.h"
#include "model/multiclass/coupled_leaves.h"
#include "model/multiclass/multiclass_state.h"
#include "model/training/column_masks.h"
#include "model/training/sampling.h"
#include "tree/decision_tree.h"

namespace ornavex {

// One vector-leaf tree to grow, built on the calling thread.
struct VectorTreeTask {
    RowList rows;                      // the tree's row sample
    FeatureMask feature_mask;          // n_features entries
    RowList structure_rows;            // the rows the structure is grown on
    RowList estimation_rows;           // honest trees: the rows the leaves are estimated on
    std::vector<uint64_t> inbag_bits;  // out-of-bag honest trees: their rows; else empty
    uint64_t seed = 0;
    uint64_t max_depth = 0;
    double lambda = 0.0;
    bool oblivious = false;
    bool extra_trees_mode = false;
    bool adaptive = false;
    bool cat_pair_search = true;  // off for the main-effect tree of an ordered round
};

// G and H of every class from the round's probabilities (label smoothing, class weights with
// exactly K entries); every H entry 1 with `unit_hessians`. Where served margins are kept, their
// class-major gradients too, from their own probabilities.
void compute_class_major_gradients(const OrnavexModel& model, MulticlassFit& fit, bool unit_hessians);

// G and H of every class at the given probabilities (n_rows x K, row-major) of a margin copy.
void load_copy_class_major_gradients(const OrnavexModel& model, MulticlassFit& fit,
                                     std::span<const double> probabilities);

// With `main_effect_interval` m > 0, features and (r + 1) mod m = 0: the feature whose split
// gain, summed over the classes, dominates; none otherwise.
std::optional<uint64_t> vector_main_effect_feature(const OrnavexModel& model, const MulticlassFit& fit,
                                                   std::size_t r);

// Grows the task's structure on its structure rows from G and H, taken at `probabilities`. Reads
// the fit only; safe to call for several tasks at once. `leaf_cache` ends with the leaf of every
// structure row (kNoCachedLeaf for the others), or empty for an oblivious tree.
DecisionTree grow_vector_tree(const OrnavexModel& model, const MulticlassFit& fit, const VectorTreeTask& task,
                              std::span<const double> probabilities, std::vector<uint32_t>& leaf_cache);

// g and h := class k's slices of G and H.
void load_class_slice(MulticlassFit& fit, std::size_t k);

// g and h := class k's slices of the served margins' class-major gradients.
void load_served_class_slice(MulticlassFit& fit, std::size_t k);

// g and h := class k's gradients and hessians at the given probabilities (n_rows x K, row-major)
// of a margin copy.
void load_copy_class_gradients(const OrnavexModel& model, MulticlassFit& fit, std::span<const double> probabilities,
                               std::size_t k);

// What a class copy's leaf fit reads beyond its task: its class, the round's coupled steps of
// the tree and the tree's lookup layouts (either may be absent).
struct CopyLeafInputs {
    std::size_t k = 0;
    const CoupledLeafSteps* coupled = nullptr;
    const LookupTemplateList* layouts = nullptr;
};

// The class-k leaves of a copy from g and h: the robust or plain refit (honest trees on their
// estimation rows, with their lookup refit), the coupled values, then the lookup or expert
// leaves (with layouts: tables on those layouts, fixed smoothing and no tuple lookups).
void fit_copy_leaves(const OrnavexModel& model, const MulticlassFit& fit, const VectorTreeTask& task,
                     const CopyLeafInputs& in, DecisionTree& copy);

// Appends a finished copy with its weight (and, while `n_refine` is set, its in-bag bits).
void store_class_copy(OrnavexModel& model, DecisionTree copy, const std::vector<uint64_t>& inbag_bits);

}  // namespace ornavex
