#include "model/training/orthogonalisation.h"

#include <algorithm>
#include <cstdint>

#include "model/row_kernels.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

void remove_leaf_means(const DecisionTree& tree, const BinnedData& binned, double share, std::span<double> g) {
    const std::size_t n_nodes = tree.split_features.size();
    std::vector<uint32_t> leaf(g.size());
    for_each_row(g.size(), [&](std::size_t i) { leaf[i] = leaf_index_binned(tree, binned, i); });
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

}  // namespace

void orthogonalise_gradients(const std::vector<DecisionTree>& trees, OrthoWindow window, double alpha,
                             const BinnedData& binned, std::span<double> gradients) {
    if (window.last <= window.first || window.last > trees.size()) return;
    // A tree's leaf means are what it explains; taking out more than that would turn the gradient
    // round in the tree's span and the fit would run away from the data there.
    const double share = std::min(1.0, alpha / static_cast<double>(window.last - window.first));
    for (std::size_t t = window.first; t < window.last; ++t) {
        if (trees[t].split_features.size() >= 2) remove_leaf_means(trees[t], binned, share, gradients);
    }
}

}  // namespace ornavex
