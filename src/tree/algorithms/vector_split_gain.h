// What every vector-leaf split scan shares: the round's per-class arrays, the per-tree split
// settings, the per-class sums of a node's rows, and the gain of one candidate division from the
// per-class sums of its two sides, corrected in the fixed order split cost, leaf-variance
// penalty, pessimism shrink, categorical audit shrink, missing cost, hashed noise.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// One boosting round's per-class arrays. Gradients and hessians are class-major (class k of
// row r at k * n_rows + r); probabilities row-major (r * K + k), possibly empty, and read only
// by the coupled form.
struct VectorRoundData {
    std::span<const double> gradients;
    std::span<const double> hessians;
    std::span<const double> probs;
    uint64_t n_classes = 0;
    uint64_t n_rows = 0;
};

// The split settings of one vector-leaf tree.
struct VectorSplitSettings {
    double lambda_reg = 0.0;
    double gamma = 0.0;             // subtracted from every gain
    double min_child_weight = 0.0;  // least hessian total (over the classes) of each side
    double random_strength = 0.0;   // amplitude of the hashed gain noise; 0 switches it off
    double cat_smooth = 0.0;
    double gain_penalty = 0.0;  // coefficient of the leaf-variance penalty; 0 switches it off
};

// The sum of per-class values in class order (hessian totals of a node or side).
double class_total(std::span<const double> per_class);

// Per class k, the sums of gradients and hessians over `rows` in list order into the first K
// entries of `grad_out` and `hess_out` (overwritten). Rows and array lengths are checked.
void sum_vector_stats(const VectorRoundData& data, std::span<const uint32_t> rows, std::span<double> grad_out,
                      std::span<double> hess_out);

// Per-class statistics of a node, or of its rows with a missing code; the probability and
// cross sums are read only in the coupled form.
struct VectorClassSums {
    std::span<const double> grad;
    std::span<const double> hess;
    std::span<const double> prob;   // K
    std::span<const double> cross;  // K x K, row-major
};

// The two sides of one candidate with the scratch of its coupled score; sized once per scan
// and refilled per candidate.
struct VectorSides {
    uint64_t n_classes = 0;
    bool coupled = false;
    std::vector<double> grad_left, hess_left, grad_right, hess_right;
    std::vector<double> prob_left, prob_right, cross_left, cross_right;
    std::vector<double> scratch_matrix, scratch_rhs;
    double hess_left_total = 0.0;  // sums over the classes
    double hess_right_total = 0.0;
};

VectorSides make_vector_sides(uint64_t n_classes, bool coupled);

// How the right side is formed when missing rows go right: a numeric threshold takes
// node - prefix, a category set missing + ((node - missing) - prefix).
enum class RightSideForm { Numeric, Categorical };

// Fills both sides from the left prefix of present rows (grad, hess and in the coupled form
// prob and cross) with the missing rows on the given side.
void fill_vector_sides(VectorSides& sides, const VectorClassSums& node, const VectorClassSums& missing,
                       const VectorClassSums& prefix, bool missing_left, RightSideForm form);

// The per-feature (and per-ordering) terms of the gain of a side pair.
struct VectorGainTerms {
    double parent_score = 0.0;  // the node's own raw score
    double lambda_reg = 0.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    std::span<const double> node_hess;  // per class, for the leaf-variance penalty
    double pessimism = 0.0;             // shrink strength; 0: off
    double cat_audit = 0.0;             // second shrink strength (category sets); 0: off
    double missing_cost = 0.0;
    double random_strength = 0.0;
    uint64_t noise_base = 0;  // gain_noise_base(node seed, feature)
};

// Strength `strength` * ln(max(count, 2)) of a shrink over `count` candidates; 0 when the
// strength is not above 0.
double shrink_strength(double strength, uint64_t count);

// The gain of the filled sides when they are admissible (both hessian totals at least
// `min_child_weight`, gain finite) and strictly above `best_gain`; none otherwise. `tag` keys
// the candidate's noise.
std::optional<double> better_vector_split(const VectorGainTerms& terms, VectorSides& sides, uint64_t tag,
                                          double min_child_weight, double best_gain);

}  // namespace ornavex
