#include "model/training/orthogonalisation.h"

#include <algorithm>
#include <cstdint>

#include "model/row_kernels.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

void remove_leaf_means(std::size_t n_nodes, std::span<const uint32_t> leaf, double share, std::span<double> g) {
    // Sums in row order: the means must not depend on the thread count.
    std::vector<double> sum(n_nodes, 0.0);
    std::vector<uint64_t> count(n_nodes, 0);
    for (std::size_t i = 0; i < g.size(); ++i) {
        sum[leaf[i]] += g[i];
        ++count[leaf[i]];
    }
    std::vector<double> step(n_nodes, 0.0);
    for (std::size_t k = 0; k < n_nodes; ++k) {
        if (count[k] > 0) step[k] = share * (sum[k] / static_cast<double>(count[k]));
    }
    for_each_row(g.size(), [&](std::size_t i) { g[i] -= step[leaf[i]]; });
}

double tree_step(const OrnavexModel& m, std::size_t t) {
    return m.learning_rate * (t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0);
}

}  // namespace

void orthogonalise_gradients(const OrnavexModel& m, const OrthoWindow& window, const BinnedData& binned,
                             std::span<double> gradients) {
    if (window.last <= window.first || window.last > m.trees.size()) return;
    // A tree's leaf means are what it explains; taking out more than that would turn the gradient
    // round in the tree's span and the fit would run away from the data there.
    const double share = std::min(1.0, m.ortho_alpha / static_cast<double>(window.last - window.first));
    std::vector<double> running = window.start_margins;
    const bool by_score = running.size() == gradients.size();
    std::vector<uint32_t> leaf(gradients.size());
    for (std::size_t t = window.first; t < window.last; ++t) {
        const DecisionTree& tree = m.trees[t];
        if (by_score) {
            for_each_row(leaf.size(), [&](std::size_t i) {
                leaf[i] = leaf_index_binned_with_score(tree, binned, i, running[i]);
            });
        } else if (tree.split_features.size() >= 2) {
            for_each_row(leaf.size(), [&](std::size_t i) { leaf[i] = leaf_index_binned(tree, binned, i); });
        }
        if (tree.split_features.size() >= 2) remove_leaf_means(tree.split_features.size(), leaf, share, gradients);
        if (by_score) {
            const double step = tree_step(m, t);
            for_each_row(leaf.size(), [&](std::size_t i) {
                running[i] = output_of_leaf_binned(tree, leaf[i], binned, i) * step + running[i];
            });
        }
    }
}

}  // namespace ornavex
