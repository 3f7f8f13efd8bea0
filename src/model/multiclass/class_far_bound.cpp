/*
 * Shrinks the leaves of a freshly fitted class tree whose step would carry their rows too far. For
 * each class the tree moves, one pass over the fitted rows collects per-leaf label, probability,
 * weight and curvature sums together with the weighted output, and a prior over the whole row
 * list. Those sums give each leaf a permitted range, and the leaf's mean move is turned into a
 * scale factor. The smallest factor over the classes is applied once all classes are summed, so
 * each class is measured on the same unscaled outputs. Monotone repair comes last.
 */
#include "model/multiclass/class_far_bound.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "model/training/label_gap_bound.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/routing.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// Changing this regroups the floating-point additions, so results can shift in their last bits.
constexpr std::size_t kSumChunk = 4096;

// Per node, the class column's sums over the fitted rows, their weighted outputs, and the prior
// of them all.
struct ClassLeafSums {
    std::vector<BinaryUnit> units;
    std::vector<double> moved;
    LabelPrior prior{};
};

ClassLeafSums zero_sums(std::size_t n_nodes) {
    return {std::vector<BinaryUnit>(n_nodes), std::vector<double>(n_nodes, 0.0), {}};
}

void add_sums(ClassLeafSums& total, const ClassLeafSums& part) {
    for (std::size_t node = 0; node < total.units.size(); ++node) {
        BinaryUnit& u = total.units[node];
        const BinaryUnit& p = part.units[node];
        u.labels += p.labels;
        u.means += p.means;
        u.weights += p.weights;
        u.hessians += p.hessians;
        total.moved[node] += part.moved[node];
    }
    add_prior(total.prior, part.prior);
}

// Summed in fixed chunks of the listed rows combined in order: no sum depends on the thread count.
ClassLeafSums leaf_sums(const OrnavexModel& m, const MulticlassFit& fit, const ClassFitPoint& at,
                   std::span<const uint32_t> leaves, std::size_t k, const DecisionTree& tree) {
    const std::size_t n_nodes = tree.values.size();
    const std::size_t K = fit.n_classes;
    const auto parts = parallel_chunks(at.rows.size(), kSumChunk, [&](std::size_t begin, std::size_t end) {
        ClassLeafSums s = zero_sums(n_nodes);
        for (const uint32_t r : at.rows.subspan(begin, end - begin)) {
            const ClassTarget c = class_target(m, fit, r, k);
            const double p = at.probabilities[static_cast<std::size_t>(r) * K + k];
            add_prior_row(s.prior, c.weight, c.target, p);
            const uint32_t leaf = leaves[r];
            // The row has already entered the prior, so one whose leaf index lies outside the tree
            // still counts there but in no leaf.
            if (leaf >= n_nodes) continue;
            BinaryUnit& u = s.units[leaf];
            u.labels += c.weight * c.target;
            u.means += c.weight * p;
            u.weights += c.weight;
            u.hessians += c.weight * p * (1.0 - p);
            s.moved[leaf] += c.weight * output_of_leaf_binned(tree, leaf, fit.binned, r);
        }
        return s;
    });
    ClassLeafSums total = zero_sums(n_nodes);
    // Set once on the total; the chunk priors are left without it.
    total.prior.lambda = m.lambda_reg;
    for (const ClassLeafSums& part : parts) add_sums(total, part);
    return total;
}

}  // namespace

void bound_far_class_leaves(const OrnavexModel& m, const MulticlassFit& fit, const ClassFitPoint& at,
                            std::span<const uint32_t> leaves, std::span<const MovedClass> classes, double step,
                            DecisionTree& tree) {
    // The negated test also turns away a NaN step.
    if (tree.values.empty() || !(step > 0.0) || moves_within_far_ranges(tree, step)) return;
    internal_check(leaves.size() == fit.n_rows && at.probabilities.size() >= fit.n_rows * fit.n_classes,
                   "a class tree's far bound without a leaf and probabilities per row");
    std::vector<double> factors(tree.values.size(), 1.0);
    for (const MovedClass& c : classes) {
        const ClassLeafSums s = leaf_sums(m, fit, at, leaves, c.k, tree);
        for (std::size_t node = 0; node < s.units.size(); ++node) {
            const BinaryUnit& u = s.units[node];
            // A leaf without fitted weight keeps factor 1, which also avoids dividing by zero
            // below.
            if (!(u.weights > 0.0)) continue;
            const std::optional<MoveRange> range = free_move_range(u, s.prior, step);
            if (!range) continue;
            // With sign -1, step 0.5, a weighted output sum of 6 and weight 3, the mean move is
            // -1.
            const double mean_move = c.sign * step * s.moved[node] / u.weights;
            // One factor must suit both classes of a pair tree: 0.8 for one and 0.5 for the other
            // scales the leaf by 0.5.
            factors[node] = std::min(factors[node], factor_into_range(mean_move, *range));
        }
    }
    bool bound = false;
    for (std::size_t node = 0; node < factors.size(); ++node) {
        if (!(factors[node] < 1.0)) continue;
        scale_node_outputs(tree, node, factors[node]);
        bound = true;
    }
    if (!bound || !any_monotone_sign(fit.monotone)) return;
    restore_order_toward_zero(tree, fit.monotone);
    clip_tree_to_monotone_bounds(tree, fit.monotone);
}

}  // namespace ornavex
