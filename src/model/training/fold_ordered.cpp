#include "model/training/fold_ordered.h"

#include <numeric>
#include <vector>

#include "helpers/failure.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "model/row_kernels.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

std::vector<uint8_t> assign_folds(uint64_t seed, std::size_t n, std::size_t n_folds) {
    internal_check(n_folds >= 1 && n_folds <= 256, "fold count outside 1..256");
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), uint32_t{0});
    if (n >= 2) {
        Rng fold_rng(seed);
        fold_rng.shuffle(order);
    }
    std::vector<uint8_t> fold_of_row(n);
    for (std::size_t i = 0; i < n; ++i) fold_of_row[order[i]] = static_cast<uint8_t>(i % n_folds);
    return fold_of_row;
}

void fold_ordered_update(const DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                         std::span<const double> hessians, double lambda, double step,
                         std::span<const uint8_t> fold_ids, std::size_t n_folds, std::span<const uint32_t> leaf_ids,
                         std::span<double> tracks, FoldTrackColumn column) {
    const std::size_t n = fold_ids.size();
    if (n == 0) return;
    internal_check(gradients.size() >= n && hessians.size() >= n, "fold update: gradients shorter than the rows");
    internal_check(column.column < column.width &&
                       tracks.size() >= checked_mul_size(checked_mul_size(n_folds, n), column.width),
                   "fold update: tracks shorter than folds x rows");
    const std::size_t n_nodes = tree.split_features.size();
    const bool given = leaf_ids.size() == n;
    std::vector<uint32_t> leaves(n);
    for_each_row(n, [&](std::size_t i) {
        leaves[i] = given && leaf_ids[i] != kNoCachedLeaf ? leaf_ids[i] : leaf_index_binned(tree, binned, i);
    });
    std::vector<double> g_leaf(n_nodes, 0.0);
    std::vector<double> h_leaf(n_nodes, 0.0);
    std::vector<double> g_fold(checked_mul_size(n_nodes, n_folds), 0.0);
    std::vector<double> h_fold(g_fold.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t l = leaves[i];
        const uint8_t k = fold_ids[i];
        internal_check(l < n_nodes && k < n_folds, "fold update: leaf or fold out of range");
        g_leaf[l] += gradients[i];
        h_leaf[l] += hessians[i];
        g_fold[l * n_folds + k] += gradients[i];
        h_fold[l * n_folds + k] += hessians[i];
    }
    for_each_row(n, [&](std::size_t i) {
        const std::size_t cell = leaves[i] * n_folds + fold_ids[i];
        const double h_out = h_leaf[leaves[i]] - h_fold[cell];
        const double g_out = g_leaf[leaves[i]] - g_fold[cell];
        if (h_out > 1e-10 && h_out + lambda > 1e-10) {
            tracks[(fold_ids[i] * n + i) * column.width + column.column] -= g_out / (h_out + lambda) * step;
        }
    });
}

}  // namespace ornavex
