/*
 * Reduces per-class vectors to scalars and directions with which a vector-leaf node can be
 * searched. The coupled score and the coupled direction solve the same matrix, built by
 * fill_coupled_matrix, and the direction falls back to the diagonal step when its inputs or its
 * solution are unusable. candidate_projection_directions sends its proposals through
 * center_and_normalize, which drops degenerate and repeated ones, so the order of proposals
 * decides which duplicate survives. The remaining functions order items along a direction and
 * compute smoothed sort keys for categories.
 */
#include "tree/algorithms/vector_split_scoring.h"

#include <algorithm>
#include <cmath>

#include "helpers/dense_solver.h"
#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"

namespace ornavex {

namespace {

// A centred vector with a norm this small is treated as zero, since dividing by it would blow
// rounding noise up to unit length.
constexpr double kDegenerateNorm = 1e-12;
constexpr double kSameDirection = 1e-8;

// M = diag(hess) + lambda I - cross into `out` (K x K, row-major).
void fill_coupled_matrix(std::size_t k, std::span<const double> hess, std::span<const double> cross, double lambda,
                         std::span<double> out) {
    // One row with probabilities (0.5, 0.5) has P = 0.5 per class and 0.25 in each cross cell.
    // With lambda 1 the diagonal becomes 0.5 + 1 - 0.25 = 1.25 and the off-diagonal -0.25.
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            out[i * k + j] = i == j ? hess[i] + lambda - cross[i * k + i] : -cross[i * k + j];
        }
    }
}

// Removes the part shared by all classes, leaving entries that sum to zero up to rounding: (3, 1,
// 2) becomes (1, -1, 0).
void subtract_mean(std::vector<double>& v) {
    double sum = 0.0;
    for (const double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    for (double& x : v) x -= mean;
}

double euclidean_norm(std::span<const double> v) {
    double sum = 0.0;
    for (const double x : v) sum += x * x;
    return std::sqrt(sum);
}

// 1.0 at class `hot`, -1 / (K - 1) at every other class (K >= 2).
std::vector<double> one_versus_rest(std::size_t k, std::size_t hot) {
    // The entries sum to zero, as with (1, -0.5, -0.5) for three classes, so later centring leaves
    // the vector as it is apart from rounding.
    std::vector<double> v(k, -1.0 / static_cast<double>(k - 1));
    v[hot] = 1.0;
    return v;
}

// The class with the largest |G_k|; equal magnitudes, and any comparison with NaN, go to the
// later class.
std::size_t largest_gradient_class(std::span<const double> grad) {
    std::size_t best = 0;
    // Needs at least one class. diagonal_newton_direction calls this only after handling K = 0 and
    // K = 1.
    double best_magnitude = std::fabs(grad[0]);
    for (std::size_t k = 1; k < grad.size(); ++k) {
        const double magnitude = std::fabs(grad[k]);
        if (!(magnitude < best_magnitude)) {
            best = k;
            best_magnitude = magnitude;
        }
    }
    return best;
}

double l1_distance(std::span<const double> a, std::span<const double> b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] - b[i]);
    return sum;
}

// The pair contrasts are taken among this many leading classes.
std::size_t contrast_classes(std::size_t k) { return k <= 8 ? k : 5; }

}  // namespace

double vector_newton_score(std::span<const double> grad, std::span<const double> hess,
                           std::span<const double> cross, double lambda, std::span<double> scratch_matrix,
                           std::span<double> scratch_rhs) {
    const std::size_t k = grad.size();
    if (k == 0 || hess.size() < k || scratch_rhs.size() < k) return 0.0;
    const std::size_t cells = checked_mul_size(k, k);
    if (scratch_matrix.size() < cells || cross.size() < cells) return 0.0;
    // The scratch is rebuilt from the inputs on each call, so nothing carries over from a previous
    // candidate.
    fill_coupled_matrix(k, hess, cross, lambda, scratch_matrix);
    std::copy(grad.begin(), grad.end(), scratch_rhs.begin());
    const std::vector<double> x = cholesky_solve(k, scratch_matrix, scratch_rhs);
    double s = 0.0;
    // G dotted with the solution of M x = G. For G = (1, -1) and M with 1.25 on the diagonal and
    // -0.25 off it, x is about (0.667, -0.667) and the score about 1.333.
    for (std::size_t i = 0; i < k; ++i) s += grad[i] * x[i];
    return s > 0.0 && std::isfinite(s) ? s : 0.0;
}

std::vector<double> diagonal_newton_direction(std::span<const double> grad, std::span<const double> hess,
                                              double lambda) {
    const std::size_t k = grad.size();
    if (k == 0) return {};
    if (k == 1) return {1.0};
    internal_check(hess.size() >= k, "a Newton direction needs a curvature per class");
    std::vector<double> d(k);
    for (std::size_t i = 0; i < k; ++i) d[i] = -grad[i] / std::fmax(hess[i] + lambda, 1e-12);
    subtract_mean(d);
    double r = euclidean_norm(d);
    // Equal steps carry no preference between classes and centre to zero. With G = (2, 2), H = (1,
    // 1) and lambda 1 both steps are -1; the tie picks class 1, and the result is about (-0.707,
    // 0.707).
    if (r <= kDegenerateNorm) {
        d = one_versus_rest(k, largest_gradient_class(grad));
        r = euclidean_norm(d);
    }
    if (r > kDegenerateNorm) {
        for (double& x : d) x /= r;
    }
    return d;
}

std::vector<double> coupled_newton_direction(std::span<const double> grad, std::span<const double> hess,
                                             std::span<const double> cross, double lambda) {
    const std::size_t k = grad.size();
    if (k <= 1 || hess.size() < k || cross.size() < checked_mul_size(k, k)) {
        return diagonal_newton_direction(grad, hess, lambda);
    }
    std::vector<double> matrix(k * k);
    fill_coupled_matrix(k, hess, cross, lambda, matrix);
    std::vector<double> rhs(k);
    for (std::size_t i = 0; i < k; ++i) rhs[i] = -grad[i];
    std::vector<double> x = cholesky_solve(k, matrix, rhs);
    subtract_mean(x);
    const double r = euclidean_norm(x);
    // A NaN norm is deliberately kept out of the fallback, so a NaN solution is returned as NaN
    // instead of being replaced by the diagonal direction.
    if (!(r > kDegenerateNorm || std::isnan(r))) return diagonal_newton_direction(grad, hess, lambda);
    for (double& v : x) v /= r;
    return x;
}

void center_and_normalize(DirectionList& list, std::vector<double> v) {
    if (v.empty()) return;
    subtract_mean(v);
    const double r = euclidean_norm(v);
    // A vector holding NaN or infinity ends here, because its norm is then not finite; list
    // members are therefore finite unit vectors.
    if (!std::isfinite(r) || r <= kDegenerateNorm) return;
    for (double& x : v) x /= r;
    // Only near-identical vectors count as repeats; a direction and its negative are both kept.
    // For two classes the centred space is a line, so the proposals collapse to at most two
    // entries.
    for (const auto& u : list) {
        if (u.size() == v.size() && l1_distance(u, v) < kSameDirection) return;
    }
    list.push_back(std::move(v));
}

DirectionList candidate_projection_directions(std::span<const double> base, std::span<const double> grad_sums) {
    const std::size_t k = std::max(base.size(), grad_sums.size());
    DirectionList list;
    if (k < 2) return list;
    // K is the larger of the two lengths, so this fails exactly when `base` is longer than the
    // gradient sums. A shorter `base` is padded below instead.
    internal_check(grad_sums.size() == k, "projection directions need a gradient sum per class");
    std::vector<double> padded(base.begin(), base.end());
    padded.resize(k, 0.0);
    center_and_normalize(list, std::move(padded));
    std::vector<double> descent(k);
    for (std::size_t i = 0; i < k; ++i) descent[i] = -grad_sums[i];
    center_and_normalize(list, std::move(descent));
    for (std::size_t j = 0; j < k; ++j) center_and_normalize(list, one_versus_rest(k, j));

    std::vector<double> magnitudes(k);
    for (std::size_t i = 0; i < k; ++i) magnitudes[i] = std::fabs(grad_sums[i]);
    const std::vector<std::size_t> by_magnitude = argsort_stable(magnitudes, SortOrder::Descending);
    // Bounds the quadratic number of pairs: 8 classes give 28 contrasts, while 9 or more give 10.
    const std::size_t t = contrast_classes(k);
    for (std::size_t p = 0; p + 1 < t; ++p) {
        for (std::size_t q = p + 1; q < t; ++q) {
            std::vector<double> contrast(k, 0.0);
            // The class with the larger gradient magnitude gets +1. For G = (1, -5, 3) the ranking
            // is 1, 2, 0 and the contrasts are (0, 1, -1), (-1, 1, 0) and (-1, 0, 1).
            contrast[by_magnitude[p]] = 1.0;
            contrast[by_magnitude[q]] = -1.0;
            center_and_normalize(list, std::move(contrast));
        }
    }
    return list;
}

void sort_by_projection_score(std::span<uint64_t> items, const ProjectionContext& context) {
    const std::size_t n = std::min<std::size_t>(context.direction.size(), context.stride);
    // Scores are computed once per item; the order is the same as recomputing them per comparison.
    std::vector<double> scores(items.size(), 0.0);
    std::vector<double> ties(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const uint64_t item = items[i];
        internal_check(item < context.tie_values.size(), "a sorted item has no tie value");
        ties[i] = context.tie_values[item];
        // With an empty direction or a zero stride the scores all stay 0, so the tie values alone
        // decide and the statistics are not read.
        if (n == 0) continue;
        const std::size_t begin = checked_mul_size(item, context.stride);
        // Comparing the remaining length avoids an overflow in begin + n, and the first condition
        // keeps the unsigned subtraction from wrapping.
        internal_check(begin <= context.stats.size() && context.stats.size() - begin >= n,
                       "a sorted item has no statistics");
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += context.direction[j] * context.stats[begin + j];
        scores[i] = s;
    }
    std::vector<std::size_t> positions(items.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        // The score is tested both ways because neither being before the other is what marks a
        // tie; only then do the tie values count.
        if (key_before(scores[a], scores[b], SortOrder::Ascending)) return true;
        if (key_before(scores[b], scores[a], SortOrder::Ascending)) return false;
        return key_before(ties[a], ties[b], SortOrder::Ascending);
    });
    // The positions refer to the original slots, so the result is gathered in a second buffer
    // before `items` is overwritten.
    std::vector<uint64_t> sorted(items.size());
    for (std::size_t i = 0; i < positions.size(); ++i) sorted[i] = items[positions[i]];
    std::copy(sorted.begin(), sorted.end(), items.begin());
}

CategoryShrink shrink_category_values(const CategoryShrinkInputs& in) {
    const std::size_t k_count = in.present_grad.size();
    const std::span<const double> d = in.direction;
    internal_check(in.present_hess.size() == k_count && d.size() >= k_count,
                   "the present sums or the direction are shorter than the classes");
    std::vector<double> class_values(k_count);
    double projected = 0.0;
    double present_hess = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) {
        const double g = in.present_grad[k];
        const double h = in.present_hess[k];
        projected += d[k] * g;
        present_hess += h;
        const double denominator =
            in.nan_floor == NanFloor::Keep ? std::max(h + in.lambda, 1e-12) : std::fmax(h + in.lambda, 1e-12);
        class_values[k] = -g / denominator;
    }
    // Falls back to 0 when the present rows carry almost no curvature, which avoids dividing by a
    // vanishing total.
    const double prior = present_hess > 1e-10 ? projected / present_hess : 0.0;
    const double w = in.weight;
    const BinClassSums& b = in.bins;
    CategoryShrink t;
    t.values.assign(checked_mul_size(in.n_bins, k_count), 0.0);
    t.keys.assign(in.n_bins, 0.0);
    // Each listed bin must be below n_bins, since it indexes the output arrays directly. Listing a
    // bin twice only rewrites the same results.
    for (const uint64_t c : in.populated) {
        double dot = 0.0;
        double h = 0.0;
        for (std::size_t k = 0; k < k_count; ++k) {
            const double gc = b.grad[c * b.bin_stride + k * b.class_stride];
            const double hc = b.hess[c * b.bin_stride + k * b.class_stride];
            t.values[c * k_count + k] = -(gc + w * class_values[k]) / (hc + w + 1e-12);
            dot += d[k] * gc;
            h += hc;
        }
        // The key lies between the bin's own ratio and the prior when h and w are positive. With
        // dot 4, h 2, prior 0.5 and w 2 it is (4 + 1) / 4 = 1.25, between 2 and 0.5.
        t.keys[c] = (dot + prior * w) / (h + w);
    }
    return t;
}

}  // namespace ornavex
