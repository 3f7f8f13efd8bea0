/*
 * Walks the window's trees in order, routes the training rows to their leaves, and takes a share
 * of each leaf's mean gradient out of the gradients in place. Because the next tree sees what the
 * previous one left, the order of the trees matters. When trees may split on the running score, a
 * copy of the margins is advanced tree by tree alongside, so that each row is routed as it was in
 * training.
 */
#include "model/training/orthogonalisation.h"

#include <algorithm>
#include <cstdint>

#include "helpers/failure.h"
#include "model/row_kernels.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

// Sums over the fitted rows in list order: the means must not depend on the thread count.
void remove_leaf_means(std::size_t n_nodes, std::span<const uint32_t> leaf, std::span<const uint32_t> fitted,
                       double share, std::span<const double> h, std::span<double> g) {
    std::vector<double> g_sum(n_nodes, 0.0);
    std::vector<double> h_sum(n_nodes, 0.0);
    const auto add = [&](std::size_t i) {
        // A row drawn twice into a bootstrap sample is listed twice and so counts twice, as it did
        // in the leaf's fit.
        g_sum[leaf[i]] += g[i];
        h_sum[leaf[i]] += h[i];
    };
    if (fitted.empty()) {
        for (std::size_t i = 0; i < g.size(); ++i) add(i);
    } else {
        for (const uint32_t i : fitted) {
            internal_check(i < g.size(), "a fitted row beyond the gradients");
            add(i);
        }
    }
    std::vector<double> mean(n_nodes, 0.0);
    for (std::size_t k = 0; k < n_nodes; ++k) {
        // A leaf without hessian weight keeps mean 0, which leaves its rows' gradients alone.
        if (h_sum[k] > 0.0) mean[k] = g_sum[k] / h_sum[k];
    }
    // Applies to all rows, fitted or not. For two rows of hessian 1 with gradients 3 and 1, the
    // mean is 2; a share of 0.5 leaves 2 and 0, half the leaf's sum.
    for_each_row(g.size(), [&](std::size_t i) { g[i] -= share * (h[i] * mean[leaf[i]]); });
}

double tree_step(const OrnavexModel& m, std::size_t t) {
    return m.learning_rate * (t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0);
}

}  // namespace

std::vector<uint32_t> ortho_fitted_rows(std::span<const uint32_t> rows, std::size_t n_rows) {
    bool every_row = rows.size() == n_rows;
    // Size alone does not settle it: a bootstrap sample can have n_rows entries and still repeat
    // rows, so the list must be exactly 0, 1, 2 and so on.
    for (std::size_t i = 0; every_row && i < rows.size(); ++i) every_row = rows[i] == i;
    return every_row ? std::vector<uint32_t>{} : std::vector<uint32_t>(rows.begin(), rows.end());
}

void orthogonalise_gradients(const OrnavexModel& m, const OrthoWindow& window, const BinnedData& binned,
                             std::span<const double> hessians, std::span<double> gradients) {
    if (window.last <= window.first || window.last > m.trees.size()) return;
    // A tree's leaf means are what it explains, and its step at rate lr left 1 - lr of them
    // standing: taking out more turns the gradient round in the tree's span, and at a high rate
    // the fit runs away from the data there.
    const double per_tree = m.ortho_alpha / static_cast<double>(window.last - window.first);
    // With ortho_alpha 1 and two trees, a rate of 0.1 gives min(1, 0.5, 0.9) = 0.5, while a rate
    // of 0.8 gives 0.2.
    const double share = std::max(0.0, std::min({1.0, per_tree, 1.0 - m.learning_rate}));
    std::vector<double> running = window.start_margins;
    // Margins of any other length, such as the empty list, select routing by features alone.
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
        const std::size_t k = t - window.first;
        const std::span<const uint32_t> fitted =
            k < window.fitted_rows.size() ? std::span<const uint32_t>(window.fitted_rows[k]) : std::span<const uint32_t>{};
        // A single-node tree is not orthogonalised, and without score routing its leaf indices
        // were not refreshed either.
        if (tree.split_features.size() >= 2) {
            remove_leaf_means(tree.split_features.size(), leaf, fitted, share, hessians, gradients);
        }
        if (by_score) {
            const double step = tree_step(m, t);
            for_each_row(leaf.size(), [&](std::size_t i) {
                // Advanced only after this tree's routing, since the next tree needs the margin
                // that includes this one. Single-node trees move it as well.
                running[i] = output_of_leaf_binned(tree, leaf[i], binned, i) * step + running[i];
            });
        }
    }
}

}  // namespace ornavex
