// The ordered cut scan of a vector-leaf categorical split: for one order of a node's populated
// categories, every allowed prefix is tried as the left set, with missing rows left and then
// right, against a running best that all orders of one feature share.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tree/binned_data.h"

namespace ornavex {

// One feature's node statistics as the scans read them, plus the running best they update.
struct VectorCategoricalContext {
    uint64_t n_classes = 0;
    std::span<const double> grad_hist;  // class-major: class k, bin b at k * stride + b
    std::span<const double> hess_hist;
    uint64_t stride = 0;
    std::span<const double> order_key;  // per bin: the smoothed projected ratio of the category
    const BinnedData* binned = nullptr;
    bool coupled = false;
    std::span<const double> prob_hist;   // coupled: bin-major, b * K + k
    std::span<const double> cross_hist;  // coupled: bin-major, b * K * K + i * K + j
    std::span<const double> node_grad, node_hess, missing_grad, missing_hess;
    std::span<const double> node_prob, missing_prob, node_cross, missing_cross;  // coupled only
    double lambda_reg = 0.0;
    double parent_score = 0.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    double missing_cost = 0.0;
    double random_strength = 0.0;
    uint64_t node_seed = 0;
    uint64_t feature = 0;
    double min_child_weight = 0.0;

    // The running best: its left set is the first best_cut_position + 1 bins of best_order.
    double best_gain = -std::numeric_limits<double>::infinity();
    uint64_t best_split_bin = 0;
    bool best_missing_goes_left = true;
    bool best_is_cat_split = false;
    uint64_t best_cut_position = 0;
    std::vector<uint64_t> best_order;
};

// Scans the prefix cuts of `order` (distinct category bins, each with positive hessian) that
// category_cut_candidates allows and replaces the running best with any strictly better one
// (recording the whole order). An order of one category evaluates nothing; an empty one is an
// internal failure.
void best_vector_split_on_categorical_feature(VectorCategoricalContext& context, std::span<const uint64_t> order);

}  // namespace ornavex
