/*
 * Fits the leaf values of all K classes of a tree together, so each class's step allows for the
 * others moving at the same time. Training rows are summed into a gradient and a full K x K
 * softmax curvature at the nodes on their path, and each node that saw rows then solves one
 * ridge-regularised Newton system. The steps come back as a nodes x K table with the row counts,
 * from which class k's column is written into that class's copy of the tree; the copy must number
 * its nodes as the summed tree does.
 */
#include "model/multiclass/coupled_leaves.h"

#include <algorithm>
#include <cmath>

#include "helpers/dense_solver.h"
#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "tree/predict/routing.h"

namespace ornavex {

SoftmaxSums make_softmax_sums(std::size_t n_groups, std::size_t K) {
    // The K x K block per node makes this grow with the square of the class count, so the sizes
    // are multiplied with an overflow check.
    return SoftmaxSums{std::vector<double>(checked_mul_size(n_groups, K)),
                       std::vector<double>(checked_mul_size(checked_mul_size(n_groups, K), K)),
                       std::vector<uint32_t>(n_groups)};
}

// Fills the smoothed one-hot targets and returns the class weight of the label. With K = 4 and
// smoothing 0.1 the label's class gets 0.9 + 0.025 = 0.925 and the others 0.025. A label of K or
// more matches no class and weighs 1.
double row_targets(const OrnavexModel& m, double label, double label_smooth, std::span<double> targets) {
    const std::size_t K = targets.size();
    const uint64_t y = saturating_f64_to_u64(label);
    for (std::size_t k = 0; k < K; ++k) {
        const double t = y == k ? 1.0 : 0.0;
        targets[k] = label_smooth > 0.0 ? (1.0 - label_smooth) * t + label_smooth / static_cast<double>(K) : t;
    }
    return m.class_weights.size() == K && y < K ? m.class_weights[y] : 1.0;
}

void add_softmax_row(SoftmaxSums& sums, uint32_t u, double w, std::span<const double> p, std::span<const double> t) {
    const std::size_t K = p.size();
    sums.counts[u] += 1;
    double* g = sums.grad.data() + std::size_t{u} * K;
    double* h = sums.curvature.data() + std::size_t{u} * K * K;
    for (std::size_t j = 0; j < K; ++j) {
        g[j] += w * (p[j] - t[j]);
        for (std::size_t k = 0; k < K; ++k) {
            // The off-diagonal terms are what couples the classes; without them this would be K
            // separate Newton steps.
            h[j * K + k] += j == k ? w * p[j] * (1.0 - p[j]) : -w * p[j] * p[k];
        }
    }
}

void joint_newton_step(const SoftmaxSums& sums, std::size_t u, std::size_t K, double lambda, double cap, std::span<double> step) {
    std::vector<double> a(sums.curvature.begin() + static_cast<std::ptrdiff_t>(u * K * K),
                          sums.curvature.begin() + static_cast<std::ptrdiff_t>((u + 1) * K * K));
    const double n = static_cast<double>(sums.counts[u]);
    // The ridge shrinks with the row count, not the weight sum: lambda 1 gives 1.5 at 4 rows and
    // 1.1 at 100. The floor matters at lambda 0, as softmax curvature is singular along an equal
    // shift of all classes.
    const double ridge = std::max(lambda / std::sqrt(std::max(n, 1.0)) + lambda, 1e-6);
    for (std::size_t k = 0; k < K; ++k) a[k * K + k] += ridge;
    const std::span<const double> g(sums.grad.data() + u * K, K);
    std::vector<double> neg_g(K);
    for (std::size_t k = 0; k < K; ++k) neg_g[k] = -g[k];
    std::vector<double> delta = solve_spd_or_zeros(K, a, neg_g);
    double mean = 0.0;
    for (double d : delta) mean += d;
    mean /= static_cast<double>(K);
    double decrement = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        // An equal shift of all classes leaves the softmax unchanged, so it is taken out and the
        // steps sum to zero.
        delta[k] -= mean;
        decrement -= g[k] * delta[k];
    }
    // The decrement is linear in the step: at cap 1 a decrement of 4 halves every class's step,
    // which keeps its direction.
    const double scale = std::isfinite(decrement) && decrement > cap * cap ? cap / std::sqrt(decrement) : 1.0;
    for (std::size_t k = 0; k < K; ++k) step[k] = delta[k] * scale;
}

CoupledLeafSteps coupled_leaf_newton(const OrnavexModel& m, const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const double> labels, std::span<const double> row_weights,
                                     double label_smooth, std::span<const double> probs,
                                     std::span<const uint32_t> rows, std::size_t K) {
    const std::size_t n_nodes = tree.values.size();
    internal_check(n_nodes > 0 && K > 0, "coupled leaf step without nodes or classes");
    SoftmaxSums sums = make_softmax_sums(n_nodes, K);
    std::vector<double> targets(K);
    std::vector<uint32_t> path;
    for (uint32_t r : rows) {
        internal_check(r < labels.size() && (std::size_t{r} + 1) * K <= probs.size(),
                       "coupled leaf row beyond the labels or probabilities");
        const double class_w = row_targets(m, labels[r], label_smooth, targets);
        const double w = row_weights.empty() ? class_w : class_w * row_weights[r];
        const std::span<const double> p = probs.subspan(std::size_t{r} * K, K);
        path_to_leaf_binned(tree, binned, r, path);
        // Inner nodes on the path collect the row too, so they get steps as well as the leaf.
        for (uint32_t u : path) {
            internal_check(u < n_nodes, "tree node beyond its value list");
            add_softmax_row(sums, u, w, p, targets);
        }
    }
    std::vector<double> steps(n_nodes * K);
    // A setting of zero or less does not lift the cap but sets it to 1.
    const double cap = m.newton_decrement_cap > 0.0 ? m.newton_decrement_cap : 1.0;
    for (std::size_t u = 0; u < n_nodes; ++u) {
        if (sums.counts[u] == 0) continue;
        joint_newton_step(sums, u, K, m.lambda_reg, cap, std::span<double>(steps).subspan(u * K, K));
    }
    return CoupledLeafSteps{std::move(steps), std::move(sums.counts)};
}

void apply_coupled_steps(DecisionTree& copy, const CoupledLeafSteps& coupled, std::size_t k, std::size_t K) {
    const std::size_t n = std::min(copy.values.size(), coupled.counts.size());
    for (std::size_t u = 0; u < n; ++u) {
        // A node no row reached has only zero steps in the table, so the copy keeps the value it
        // already had there.
        if (coupled.counts[u] > 0) copy.values[u] = coupled.steps[u * K + k];
    }
}

}  // namespace ornavex
