// The one split every node of an oblivious vector-leaf tree's level takes: per feature, one
// pass over the level's rows gives every node's per-class bin sums, and a candidate (threshold
// or category prefix, missing rows left or right) scores the sum of the gains of the nodes it
// splits admissibly.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "tree/algorithms/vector_split_gain.h"
#include "tree/binned_data.h"
#include "tree/grow/grow_steps.h"

namespace ornavex {

// What one level's search reads. Gradients and probabilities travel apart, so that the
// permutation audit can score shuffled ones against the same node sums. Per-node arrays hold
// K entries per node (node j, class k at j * K + k), the outer products K * K.
struct VectorLevelContext {
    std::span<const uint64_t> active_features;  // ascending
    const BinnedData* binned = nullptr;
    uint64_t n_classes = 0;
    bool coupled = false;             // coupled curvature; the caller has checked that it can run
    std::span<const RowRange> node_ranges;  // the level's nodes in level order
    std::span<const uint32_t> rows;   // the row buffer the ranges index
    uint64_t n_rows = 0;              // stride of the class-major arrays
    std::span<const double> hessians;  // class-major, never permuted
    std::span<const double> level_grad;  // per class, over every row of the level
    std::span<const double> level_hess;
    std::span<const double> direction;  // unit, K entries
    double lambda_reg = 0.0;
    std::span<const double> node_grad;
    std::span<const double> node_hess;
    double min_child_hess = 0.0;  // floored min_child_weight
    std::span<const double> node_prob;        // coupled only
    std::span<const double> node_prob_outer;  // coupled only
    std::span<const double> parent_score;     // per node: its own score in the tree's form
    double gamma = 0.0;
    double gain_penalty = 0.0;
    bool extra_trees = false;  // one hashed threshold per numeric feature
    uint64_t seed = 0;
    uint64_t level = 0;
};

struct VectorLevelSplit {
    double gain = -std::numeric_limits<double>::infinity();  // -inf: no candidate evaluated
    uint64_t feature = 0;
    uint64_t bin = 0;  // numeric: codes at most this go left
    bool missing_goes_left = true;
    bool is_categorical = false;
    std::vector<uint64_t> left_categories;  // bin b left when bit b % 64 of word b / 64 is set
};

// The highest-scoring split over the context's features, the earliest feature (then the lower
// cut, missing left before right, the earlier order) on ties.
VectorLevelSplit find_best_vector_level_split(const VectorLevelContext& context, std::span<const double> gradients,
                                              std::span<const double> probs);

// The terms one node's gain takes besides its two sides.
struct LevelNodeTerms {
    uint64_t n_classes = 0;
    bool coupled = false;
    double lambda_reg = 0.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    double min_child_hess = 0.0;
};

// Scratch of the coupled score, sized once per search.
struct CoupledScratch {
    std::vector<double> matrix;
    std::vector<double> rhs;
};

CoupledScratch coupled_scratch(uint64_t n_classes);

// A side's score: sum_k G_k^2 / (H_k + lambda), or in the coupled form the Newton score of its
// probability and outer-product sums.
double level_side_score(const LevelNodeTerms& terms, const VectorClassSums& side, CoupledScratch& scratch);

// 0.5 (score(L) + score(R) - parent) - gamma minus the leaf-variance penalty; none when a
// side's hessian total is below the limit (a NaN total does not skip). `node_hess` is the
// node's per-class hessian sums.
std::optional<double> level_node_gain(const LevelNodeTerms& terms, const VectorClassSums& left,
                                      const VectorClassSums& right, std::span<const double> node_hess,
                                      double parent_score, CoupledScratch& scratch);

}  // namespace ornavex
