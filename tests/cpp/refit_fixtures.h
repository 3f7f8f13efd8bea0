// Small trees and row sets for the leaf refit tests.
#pragma once

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/node_ops.h"
#include "tree_fixtures.h"

namespace ornavex::refit_test {

// Twenty rows of one feature (edges 1 .. 4): codes 0, 1, 2, 3 repeating, so 5 rows per code.
inline BinnedData twenty_rows() {
    std::vector<std::vector<double>> rows;
    for (int r = 0; r < 20; ++r) rows.push_back({static_cast<double>(r % 4 + 1)});
    return tree_test::binned_rows({{{1.0, 2.0, 3.0, 4.0}}}, rows);
}

// `n` rows of one numeric feature, all with code 0.
inline BinnedData rows_of_one_code(std::size_t n) {
    return tree_test::binned_rows({{{1.0}}}, std::vector<std::vector<double>>(n, {1.0}));
}

// Root split at bin 0 (left: code 0), right child split at bin 2 (codes 1, 2 left; 3 right):
// leaves 1, 3 and 4.
inline DecisionTree three_leaves() {
    NodeArrays a = node_arrays_with_capacity(5);
    push_leaf_node(a);
    tree_test::split_numeric(a, 0, 0, 0, true);
    tree_test::split_numeric(a, 2, 0, 2, true);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.values = {0.5, 1.0, -0.5, 2.0, -2.0};
    t.node_h_sum = {9.0, 1.0, 8.0, 2.0, 6.0};
    t.node_count = {9, 1, 8, 2, 6};
    return t;
}

// A tree that is one leaf.
inline DecisionTree single_leaf(double value) {
    NodeArrays a = node_arrays_with_capacity(1);
    push_leaf_node(a);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.values = {value};
    return t;
}

// three_leaves with every kind of output: a lookup on leaf 3, ramp slots (2 per node), pair
// and quadratic slots (1 per node; the quadratic list stops before the last node).
inline DecisionTree with_all_outputs() {
    DecisionTree t = three_leaves();
    t.ramp_k = 2;
    t.ramp_slopes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    t.leaf_pair_slopes = {1, 1, 1, 1, 1};
    t.quad_n_interactions = 1;
    t.quad_slopes = {1, 1, 1, 1};
    t.cat_lookups[3] = CatLookup{.feature = 0, .bin_values = {4.0, 8.0}, .default_value = 2.0};
    return t;
}

inline std::vector<uint32_t> first_rows(std::size_t n) {
    std::vector<uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), uint32_t{0});
    return rows;
}

}  // namespace ornavex::refit_test
