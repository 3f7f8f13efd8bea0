/*
 * Corrects the overlap between trees that were grown side by side in one round. Each tree's
 * contribution to every training row becomes a column, and the columns with the loss's residuals
 * and curvatures at the round's start form a small linear system with one unknown per tree. Its
 * solution, damped and clamped, gives the multipliers. They are then applied to the training
 * margins, the evaluation margins, the out-of-bag sums and lastly the trees, which must all agree
 * afterwards. The snapshots in the block have to be taken before the round's first tree moves any
 * margin.
 */
#include "model/training/sibling_block.h"

#include <algorithm>
#include <cmath>

#include "model/internals/eval_margins.h"
#include "model/internals/objectives.h"
#include "model/prediction.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "tree/predict/routing.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

constexpr double kTiny = 1e-18;

// The same floor, kTiny, also rejects a vanishing mean curvature in sibling_multipliers.
bool usable_pivot(double a) { return std::isfinite(a) && std::abs(a) > kTiny; }

// Solves a x = b in place (a is k x k, row-major); none on a vanishing or non-finite pivot or a
// non-finite solution.
std::optional<std::vector<double>> eliminate(std::vector<double>& a, std::vector<double>& b, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) {
        std::size_t pivot = j;
        for (std::size_t r = j + 1; r < k; ++r) {
            if (std::abs(a[r * k + j]) > std::abs(a[pivot * k + j])) pivot = r;
        }
        if (!usable_pivot(a[pivot * k + j])) return std::nullopt;
        if (pivot != j) {
            // Whole rows are swapped, though the columns left of j already hold zeros in both; the
            // right-hand side must follow, or the equations would no longer match.
            std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(j * k),
                             a.begin() + static_cast<std::ptrdiff_t>((j + 1) * k),
                             a.begin() + static_cast<std::ptrdiff_t>(pivot * k));
            std::swap(b[j], b[pivot]);
        }
        for (std::size_t r = j + 1; r < k; ++r) {
            const double f = a[r * k + j] / a[j * k + j];
            if (f == 0.0) continue;
            a[r * k + j] = 0.0;
            for (std::size_t c = j + 1; c < k; ++c) a[r * k + c] -= f * a[j * k + c];
            b[r] -= f * b[j];
        }
    }
    std::vector<double> x(k, 0.0);
    // Back substitution from the last unknown up; the test before the decrement stops the unsigned
    // index at 0 without wrapping.
    for (std::size_t i = k; i-- > 0;) {
        double rest = b[i];
        for (std::size_t l = i + 1; l < k; ++l) rest -= a[i * k + l] * x[l];
        x[i] = rest / a[i * k + i];
        if (!std::isfinite(x[i])) return std::nullopt;
    }
    return x;
}

// Per-row residual r_i and curvature v_i of the task's loss at the round-start margins.
void residuals_at(const OrnavexModel& m, std::span<const double> y, std::span<const double> m0,
                  std::vector<double>& r, std::vector<double>& v) {
    const std::size_t n = m0.size();
    r.resize(n);
    v.resize(n);
    // Squared error: the residual is the plain difference and the curvature is constant.
    if (task_of(m) != Task::Binary) {
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = y[i] - m0[i];
            v[i] = 1.0;
        }
        return;
    }
    const auto [c0, c1] = binary_class_weights(m);
    for (std::size_t i = 0; i < n; ++i) {
        // Bounding the margin keeps exp(-z) finite, and above 50 the probability is taken as
        // exactly 1.
        const double z = std::max(m0[i], -50.0);
        const double p = z > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-z));
        const double c = y[i] > 0.5 ? c1 : c0;
        r[i] = c * (y[i] - p);
        // With p at 1 the product is 0; the floor keeps such a row's curvature positive for a
        // positive class weight.
        v[i] = c * std::max(p * (1.0 - p), 1e-16);
    }
}

}  // namespace

// Judged on the planned number of trees; correct_sibling_block counts the stored ones itself and
// does nothing below two.
bool sibling_block_armed(const OrnavexModel& m, std::size_t planned_trees) {
    const Task task = task_of(m);
    return m.sibling_block_correction > 0.0 && planned_trees >= 2 && m.dart_rate <= 0.0 &&
           (task == Task::Binary || (task == Task::Regression && m.huber_delta <= 0.0));
}

// Both arrays are taken by value because the ridge and the elimination overwrite them.
std::optional<std::vector<double>> sibling_multipliers(std::vector<double> g, std::vector<double> h, std::size_t k,
                                                       double strength) {
    double trace = 0.0;
    for (std::size_t j = 0; j < k; ++j) trace += h[j * k + j];
    const double d = trace / static_cast<double>(k);
    // Written as a negation so that a NaN mean, as k = 0 would give, is refused too.
    if (!(d > kTiny) || !std::isfinite(d)) return std::nullopt;
    const double ridge = 0.15 * d + 1e-12;
    for (std::size_t j = 0; j < k; ++j) {
        // Adding the ridge to both sides pulls the solution toward 1 instead of 0: for one tree
        // with g = 2 and h = 1 it gives 2.15 / 1.15, about 1.87, rather than 2.
        h[j * k + j] += ridge;
        g[j] += ridge;
    }
    const auto x = eliminate(h, g, k);
    if (!x) return std::nullopt;
    const double s = std::min(1.0, std::max(0.0, strength));
    std::vector<double> u(k);
    bool moved = false;
    for (std::size_t j = 0; j < k; ++j) {
        // The clamp comes before the damping and its lower end keeps a tree from changing sign. At
        // strength 0.5 a solution of 3 is cut to 2.5 and gives 1.75, and one of -0.4 is raised to
        // 0 and gives 0.5.
        u[j] = 1.0 + s * (std::min(2.5, std::max(0.0, (*x)[j])) - 1.0);
        moved = moved || std::abs(u[j] - 1.0) > 1e-4;
    }
    if (!moved) return std::nullopt;
    return u;
}

void correct_sibling_block(OrnavexModel& m, const SiblingBlock& block, std::span<const double> y,
                           const BinnedData& binned, std::span<double> margins, const EvalSet* eval,
                           std::span<double> eval_margins, OrderedBoost* ordered) {
    // The minimum keeps the unsigned subtraction from wrapping when first_tree lies past the last
    // tree.
    const std::size_t k = m.trees.size() - std::min(block.first_tree, m.trees.size());
    if (k < 2) return;
    const std::size_t n = margins.size();
    std::vector<double> weight(k);
    std::vector<std::vector<double>> columns(k, std::vector<double>(n));
    // A score split routes a row by its margin before the tree: the snapshot plus the columns
    // of the block's earlier trees.
    const bool by_score = std::any_of(m.trees.begin() + static_cast<std::ptrdiff_t>(block.first_tree),
                                      m.trees.end(), has_score_split);
    std::vector<double> running = by_score ? block.margins : std::vector<double>{};
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t t = block.first_tree + j;
        // A tree without a recorded weight counts at 1.
        weight[j] = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
        const double f = m.learning_rate * weight[j];
        const DecisionTree& tree = m.trees[t];
        if (by_score) {
            for_each_row(n, [&](std::size_t i) {
                // The leaf must be looked up before this tree's column joins the running margin,
                // since the tree was routed by the margin ahead of it.
                columns[j][i] = f * leaf_output_binned_with_score(tree, binned, i, running[i]);
                running[i] += columns[j][i];
            });
        } else {
            for_each_row(n, [&](std::size_t i) { columns[j][i] = f * leaf_output_binned(tree, binned, i); });
        }
    }
    std::vector<double> r;
    std::vector<double> v;
    // Taken at the snapshot, not at the current margins, which already contain the columns being
    // weighed. The snapshot needs one entry per training row.
    residuals_at(m, y, block.margins, r, v);
    // Averaging over rows keeps the system's size independent of n, so the fixed thresholds in
    // sibling_multipliers mean the same for small and large data.
    const double scale = 1.0 / static_cast<double>(std::max<std::size_t>(n, 1));
    std::vector<double> g(k, 0.0);
    std::vector<double> h(k * k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        double gj = 0.0;
        for (std::size_t i = 0; i < n; ++i) gj += r[i] * columns[j][i];
        g[j] = scale * gj;
        // The off-diagonal entries measure how far two trees do the same work. Two identical trees
        // that each close a residual of 1 on every row at curvature 1 give g = (1, 1) and an H of
        // ones, and both multipliers become 1.15 / 2.15, about 0.53. The matrix is symmetric, so
        // half is summed and mirrored.
        for (std::size_t c = j; c < k; ++c) {
            double hjc = 0.0;
            for (std::size_t i = 0; i < n; ++i) hjc += v[i] * columns[j][i] * columns[c][i];
            h[j * k + c] = scale * hjc;
            h[c * k + j] = h[j * k + c];
        }
    }
    const auto u = sibling_multipliers(std::move(g), std::move(h), k, m.sibling_block_correction);
    // Nothing has been written up to here, so a refused system leaves the round as it was grown.
    if (!u) return;
    std::copy(block.margins.begin(), block.margins.end(), margins.begin());
    for (std::size_t j = 0; j < k; ++j) {
        for_each_row(n, [&](std::size_t i) { margins[i] += (*u)[j] * columns[j][i]; });
    }
    if (eval != nullptr && eval->n_rows > 0) {
        std::copy(block.eval_margins.begin(), block.eval_margins.end(), eval_margins.begin());
        for (std::size_t j = 0; j < k; ++j) {
            // The trees are still unscaled at this point, so the multiplier goes into the step.
            add_tree_to_eval_margins(m.trees[block.first_tree + j], *eval, binned, eval_margins,
                                     m.learning_rate * weight[j] * (*u)[j], by_score);
        }
    }
    if (ordered != nullptr) {
        for (std::size_t j = 0; j < k && j < block.in_bag.size(); ++j) {
            const std::vector<uint64_t>& bag = block.in_bag[j];
            if (bag.empty()) continue;
            const double uj = (*u)[j];
            for_each_row(n, [&](std::size_t i) {
                // A row in the tree's bag has no out-of-bag share to adjust.
                if (bit_set(bag, i)) return;
                const double f = columns[j][i];
                ordered->sums[i] += (uj - 1.0) * f;
                // Replaces a share of f and f * f by uj * f and its square: with uj = 1.5 and f =
                // 0.2 the sum's part goes from 0.2 to 0.3 and the square's from 0.04 to 0.09.
                ordered->squares[i] += (uj * uj - 1.0) * f * f;
            });
        }
    }
    // Comes last, because scaling the trees before the evaluation margins are rebuilt would apply
    // each multiplier twice there.
    for (std::size_t j = 0; j < k; ++j) scale_tree_outputs(m.trees[block.first_tree + j], (*u)[j]);
}

}  // namespace ornavex
