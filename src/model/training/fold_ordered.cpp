#include "model/training/fold_ordered.h"

#include <numeric>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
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

namespace {

// Rows per partial sum: fixed, so the combined sums are the same at any thread count.
constexpr std::size_t kFoldSumChunk = 4096;

// Out-of-fold sums of every (leaf, track) cell, gradients then hessians, leaf-major.
struct FoldLeafSums {
    std::vector<double> g{};
    std::vector<double> h{};
};

FoldLeafSums fold_leaf_sums(std::span<const uint32_t> leaves, std::span<const uint8_t> fold_ids, std::size_t n_folds,
                            std::size_t n_nodes, std::span<const double> track_gradients,
                            std::span<const double> track_hessians) {
    const std::size_t n = fold_ids.size();
    const std::size_t cells = checked_mul_size(n_nodes, n_folds);
    std::vector<FoldLeafSums> partials = parallel_chunks(n, kFoldSumChunk, [&](std::size_t begin, std::size_t end) {
        FoldLeafSums s{std::vector<double>(cells, 0.0), std::vector<double>(cells, 0.0)};
        for (std::size_t i = begin; i < end; ++i) {
            const uint32_t l = leaves[i];
            const uint8_t own = fold_ids[i];
            internal_check(l < n_nodes && own < n_folds, "fold update: leaf or fold out of range");
            for (std::size_t k = 0; k < n_folds; ++k) {
                if (k == own) continue;
                s.g[l * n_folds + k] += track_gradients[k * n + i];
                s.h[l * n_folds + k] += track_hessians[k * n + i];
            }
        }
        return s;
    });
    FoldLeafSums total{std::vector<double>(cells, 0.0), std::vector<double>(cells, 0.0)};
    for (const FoldLeafSums& p : partials) {
        for (std::size_t c = 0; c < cells; ++c) {
            total.g[c] += p.g[c];
            total.h[c] += p.h[c];
        }
    }
    return total;
}

// A split node's sums are its children's, so every node gets the value its subtree's rows give.
void add_up_split_nodes(const DecisionTree& tree, std::size_t n_folds, FoldLeafSums& sums) {
    for (std::size_t j = tree.split_features.size(); j-- > 0;) {
        if (tree.split_features[j] == kLeafFeature) continue;
        const std::size_t left = tree_entry(tree.left_children, j);
        const std::size_t right = tree_entry(tree.right_children, j);
        internal_check(left > j && right > j && right < tree.split_features.size(), "fold update: damaged tree");
        for (std::size_t k = 0; k < n_folds; ++k) {
            sums.g[j * n_folds + k] = sums.g[left * n_folds + k] + sums.g[right * n_folds + k];
            sums.h[j * n_folds + k] = sums.h[left * n_folds + k] + sums.h[right * n_folds + k];
        }
    }
}

}  // namespace

std::vector<double> fold_ordered_update(const DecisionTree& tree, const BinnedData& binned,
                                        std::span<const double> track_gradients,
                                        std::span<const double> track_hessians, double lambda, double step,
                                        std::span<const uint8_t> fold_ids, std::size_t n_folds,
                                        std::span<const uint32_t> leaf_ids, std::span<double> tracks,
                                        FoldTrackColumn column) {
    const std::size_t n = fold_ids.size();
    const std::size_t n_nodes = tree.split_features.size();
    const std::size_t per_track = checked_mul_size(n_folds, n);
    if (n == 0) return std::vector<double>(checked_mul_size(n_nodes, n_folds), 0.0);
    internal_check(track_gradients.size() >= per_track && track_hessians.size() >= per_track,
                   "fold update: gradients shorter than folds x rows");
    internal_check(column.column < column.width && tracks.size() >= checked_mul_size(per_track, column.width),
                   "fold update: tracks shorter than folds x rows");
    const bool given = leaf_ids.size() == n;
    std::vector<uint32_t> leaves(n);
    for_each_row(n, [&](std::size_t i) {
        leaves[i] = given && leaf_ids[i] != kNoCachedLeaf ? leaf_ids[i] : leaf_index_binned(tree, binned, i);
    });
    FoldLeafSums sums = fold_leaf_sums(leaves, fold_ids, n_folds, n_nodes, track_gradients, track_hessians);
    add_up_split_nodes(tree, n_folds, sums);
    std::vector<double> values(sums.g.size(), 0.0);
    for (std::size_t c = 0; c < values.size(); ++c) {
        if (sums.h[c] > 1e-10 && sums.h[c] + lambda > 1e-10) values[c] = -sums.g[c] / (sums.h[c] + lambda);
    }
    for_each_row(n, [&](std::size_t i) {
        for (std::size_t k = 0; k < n_folds; ++k) {
            tracks[(k * n + i) * column.width + column.column] += values[leaves[i] * n_folds + k] * step;
        }
    });
    return values;
}

void set_mean_track_values(DecisionTree& tree, std::span<const double> values, std::size_t n_folds, double scale) {
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(n_folds > 0 && values.size() >= checked_mul_size(n_nodes, n_folds) && tree.values.size() >= n_nodes,
                   "fold values: fewer values than nodes x folds");
    for (std::size_t j = 0; j < n_nodes; ++j) {
        double sum = 0.0;
        for (std::size_t k = 0; k < n_folds; ++k) sum += values[j * n_folds + k];
        tree.values[j] = sum / static_cast<double>(n_folds) * scale;
    }
}

}  // namespace ornavex
