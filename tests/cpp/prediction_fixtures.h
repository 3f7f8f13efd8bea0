// Hand-built ensembles for the prediction tests: a few small trees over three features, each
// with a reference written from its picture (raw values in, output out), and models that hold
// them with stored edges but no training rows.
#pragma once

#include <cmath>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "model/derived_columns.h"
#include "model/model.h"
#include "tree_fixtures.h"

namespace ornavex::prediction_test {

using namespace tree_test;

// f0, f1 numeric; f2 categorical with levels 3, 7, 9.
inline const std::vector<TestFeature> kFeatures = {{{1, 2, 3, 4}}, {{10, 20, 30}}, {{3, 7, 9}, true}};

// A tree's output for a raw row and the row's running score.
using Reference = std::function<double(std::span<const double>, double)>;

struct RefTree {
    DecisionTree tree;
    Reference ref;
};

inline RefTree leaf_tree(double v) {
    NodeArrays a;
    push_leaf_node(a);
    set_value(a, 0, v);
    return {tree_from_node_arrays(std::move(a)), [v](std::span<const double>, double) { return v; }};
}

// f0 <= 2 (missing left): 1.0 | -1.0. Numeric thresholds only.
inline RefTree numeric_tree() {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 1, true);
    set_value(a, 0, 0.4);
    set_value(a, 1, 1.0);
    set_value(a, 2, -1.0);
    return {tree_from_node_arrays(std::move(a)),
            [](std::span<const double> x, double) { return std::isnan(x[0]) || x[0] <= 2 ? 1.0 : -1.0; }};
}

// f2 in {3, 9} (missing right): 0.5 | 2.0. A categorical mask.
inline RefTree category_tree() {
    NodeArrays a;
    push_leaf_node(a);
    split_mask(a, 0, 2, mask_of({0, 2}), false);
    set_value(a, 1, 0.5);
    set_value(a, 2, 2.0);
    return {tree_from_node_arrays(std::move(a)),
            [](std::span<const double> x, double) { return x[2] == 3 || x[2] == 9 ? 0.5 : 2.0; }};
}

// f1 <= 10 (missing right): [f0 <= 3 (missing left): 0.25 + 0.5 * bin(f0) | -0.75] | 1.5.
// Leaf 3 carries a ramp on f0, so the tree walks row-major codes but is not plain.
inline RefTree ramp_tree() {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 1, 0, false);
    split_numeric(a, 1, 0, 2, true);
    set_value(a, 2, 1.5);
    set_value(a, 3, 0.25);
    set_value(a, 4, -0.75);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.ramp_features.assign(t.split_features.size(), kNoFeature);
    t.ramp_slopes.assign(t.split_features.size(), 0.0);
    t.ramp_features[3] = 0;
    t.ramp_slopes[3] = 0.5;
    return {std::move(t), [](std::span<const double> x, double) {
                if (!(x[1] <= 10)) return 1.5;
                if (std::isnan(x[0])) return 0.25;
                if (x[0] > 3) return -0.75;
                return 0.25 + 0.5 * (x[0] <= 1 ? 0.0 : x[0] <= 2 ? 1.0 : 2.0);
            }};
}

// f0 <= 1 (missing left): [lookup on f2: 10, 20, 30, default 5] | -2.0. Lookup leaves keep a
// tree off row-major codes.
inline RefTree lookup_tree() {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 0, true);
    CatLookup lookup;
    lookup.feature = 2;
    lookup.bin_values = {10, 20, 30};
    lookup.default_value = 5;
    a.cat_lookups[1] = lookup;
    set_value(a, 2, -2.0);
    return {tree_from_node_arrays(std::move(a)), [](std::span<const double> x, double) {
                if (!(std::isnan(x[0]) || x[0] <= 1)) return -2.0;
                if (std::isnan(x[2])) return 5.0;
                return x[2] == 3 ? 10.0 : x[2] == 7 ? 20.0 : 30.0;
            }};
}

// Running score <= 0 (non-finite left): 0.125 | -0.125.
inline RefTree score_tree() {
    NodeArrays a;
    push_leaf_node(a);
    split_numeric(a, 0, 0, 0, true);
    set_value(a, 1, 0.125);
    set_value(a, 2, -0.125);
    DecisionTree t = tree_from_node_arrays(std::move(a));
    t.split_features[0] = kScoreSplitFeature;
    t.oblique_thresholds[0] = 0.0f;
    return {std::move(t),
            [](std::span<const double>, double f) { return !std::isfinite(f) || f <= 0 ? 0.125 : -0.125; }};
}

// Rows whose values sit on both sides of every split, missing values included, and no unseen
// category (raw rows blend those, codes send them the missing way).
inline const std::vector<std::vector<double>> kRows = {
    {0.5, 5, 3}, {2.5, 15, 7}, {nan, 10, 9}, {3.5, nan, nan}, {1.5, 25, 3},
    {5, 40, 9},  {2, 10, 7},   {3, 0, nan},  {1, -inf, 9},    {-2, 10, 3},
};

// The rows as a matrix, each followed by `extra` columns of zeros.
inline RowMatrix matrix_of(const std::vector<std::vector<double>>& rows, std::size_t extra = 0) {
    RowMatrix m;
    m.n_rows = rows.size();
    m.width = rows.empty() ? extra : rows[0].size() + extra;
    for (const auto& row : rows) {
        m.values.insert(m.values.end(), row.begin(), row.end());
        m.values.insert(m.values.end(), extra, 0.0);
    }
    return m;
}

// A single-output model over kFeatures: learning rate 0.1, base score 0.5.
inline OrnavexModel model_of(const std::vector<RefTree>& trees) {
    OrnavexModel m;
    m.learning_rate = 0.1;
    m.base_score = 0.5;
    m.binned = binned_rows(kFeatures, {});
    for (const auto& t : trees) m.trees.push_back(t.tree);
    return m;
}

// start + sum over the first n trees of (weight * scale) * output, in tree order; weights
// beyond the list count 1.
inline double reference_sum(const std::vector<RefTree>& trees, std::span<const double> row, double start,
                            double scale, const std::vector<double>& weights, std::size_t n) {
    double f = start;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = i < weights.size() ? weights[i] : 1.0;
        f = f + (w * scale) * trees[i].ref(row, f);
    }
    return f;
}

}  // namespace ornavex::prediction_test
