// Numeric primitives of vector-leaf split search: a node carries one gradient and one curvature
// sum per class, and these reduce such K-vectors to scalars: the Newton score of a side, and
// directions in class space along which bins or categories are ordered and cut like a
// single-output search would.
//
// Curvature comes in two forms. Diagonal: per class H_k + lambda. Coupled: the summed softmax
// hessian M = diag(P) + lambda I - V, with P the probability sums and V (K x K, row-major) the
// sums of p_i p_j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ornavex {

// G^T M^-1 G for the coupled matrix of (hess, cross, lambda), K = grad.size(); M and the
// right-hand side are built in the caller's scratch. 0 when a buffer is shorter than K (or
// K * K), when the factorisation meets a pivot at or below 1e-30, and when the result is not
// positive and finite. No factor 1/2 is applied.
double vector_newton_score(std::span<const double> grad, std::span<const double> hess,
                           std::span<const double> cross, double lambda, std::span<double> scratch_matrix,
                           std::span<double> scratch_rhs);

// The centred, normalised Newton step -G_k / max(H_k + lambda, 1e-12) (a NaN denominator taken
// as 1e-12). A step that centres to (almost) nothing falls back to the one-versus-rest vector of
// the class with the largest |G_k| (the later class on ties). K = 1 gives (1.0).
std::vector<double> diagonal_newton_direction(std::span<const double> grad, std::span<const double> hess,
                                              double lambda);

// The centred, normalised solution of M x = -G; the diagonal direction of (grad, hess, lambda)
// when K <= 1, an input is short, or the solution centres to (almost) nothing.
std::vector<double> coupled_newton_direction(std::span<const double> grad, std::span<const double> hess,
                                             std::span<const double> cross, double lambda);

// Unit directions of one length, no two within L1 distance 1e-8 of each other.
using DirectionList = std::vector<std::vector<double>>;

// Appends v centred and normalised to unit length, unless it is empty, centres to (almost)
// nothing, has a non-finite norm, or lies within L1 distance 1e-8 of a member.
void center_and_normalize(DirectionList& list, std::vector<double> v);

// The directions a multi-direction search tries, in this order: `base` (zero-padded to K), -G,
// the K one-versus-rest vectors, and the pair contrasts of the first T classes by |G|
// descending (T = K up to 8 classes, else 5). Empty for K = max(len(base), len(grad)) < 2;
// grad must then have K entries.
DirectionList candidate_projection_directions(std::span<const double> base, std::span<const double> grad_sums);

// What sort_by_projection_score orders items by: item i's score is the dot product of the first
// min(len(direction), stride) entries of `direction` with stats[i * stride ...], its tie value
// tie_values[i].
struct ProjectionContext {
    uint64_t stride = 0;
    std::span<const double> direction;
    std::span<const double> stats;
    std::span<const double> tie_values;
};

// Stable sort of item indices ascending by score, then ascending by tie value. A NaN score or
// tie value goes after every number of its key, so the order stays a total one.
void sort_by_projection_score(std::span<uint64_t> items, const ProjectionContext& context);

// Per-class sums of a histogram: class k of bin c at c * bin_stride + k * class_stride.
struct BinClassSums {
    std::span<const double> grad;
    std::span<const double> hess;
    std::size_t bin_stride = 0;
    std::size_t class_stride = 0;
};

// Whether the class-value denominator max(H_k + lambda, 1e-12) keeps a NaN (std::max) or takes
// the floor in its place (std::fmax); each search keeps the form it was tuned with.
enum class NanFloor { Keep, Replace };

// What the categories of a vector-leaf categorical scan are valued from. G_k and H_k are the
// present (non-missing) rows' sums, K = len(present_grad).
struct CategoryShrinkInputs {
    std::span<const uint64_t> populated;  // the bins to value
    uint64_t n_bins = 0;
    BinClassSums bins;
    std::span<const double> present_grad;
    std::span<const double> present_hess;
    std::span<const double> direction;  // at least K entries
    double lambda = 0.0;  // of the present rows' class values
    double weight = 0.0;  // the pull of a category toward them
    NanFloor nan_floor = NanFloor::Replace;
};

// Per populated bin c (0 elsewhere): its class values -(G_ck + w v_k) / (H_ck + w + 1e-12),
// shrunk by w toward the present rows' v_k = -G_k / max(H_k + lambda, 1e-12), bin-major at
// c * K + k; and its key (d . G_c + prior w) / (sum_k H_ck + w), the projected ratio smoothed
// toward prior = d . G / sum_k H_k (0 when sum_k H_k <= 1e-10).
struct CategoryShrink {
    std::vector<double> values;
    std::vector<double> keys;
};
CategoryShrink shrink_category_values(const CategoryShrinkInputs& in);

}  // namespace ornavex
