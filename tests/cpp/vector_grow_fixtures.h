// Shared pieces of the vector-leaf grower tests: a fixture holding a matrix, its class arrays
// and the grower settings, and the check of every leaf against the rows routed to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "split_fixtures.h"
#include "tree/grow/vector_grower.h"
#include "tree/grow/vector_oblivious_grower.h"
#include "tree/predict/routing.h"
#include "vector_split_fixtures.h"

namespace ornavex::vector_test {

// Depth-wise settings by default; a test sets the oblivious policy to grow an oblivious tree.
struct GrowFixture {
    BinnedData binned;
    ClassArrays a;
    std::vector<uint32_t> rows;
    std::vector<uint8_t> mask;
    VectorTreeParams p;

    GrowFixture(uint64_t n_rows, const std::vector<split_test::FeatureShape>& shapes, uint64_t k, uint64_t seed,
                double signal = 1.5) {
        binned = split_test::random_binned(n_rows, shapes, seed);
        a = random_class_arrays(n_rows, k, seed + 1, &binned, signal);
        rows = split_test::all_rows(n_rows);
        mask.assign(shapes.size(), 1);
        p.settings.lambda_reg = 1.0;
        p.settings.max_depth = 4;
        p.settings.min_child_weight = 1.0;
        p.seed = seed;
    }

    DecisionTree grow(std::vector<uint32_t>* leaf_cache = nullptr) {
        p.data = a.data();
        p.rows = rows;
        p.feature_mask = mask;
        if (p.settings.policy == GrowthPolicy::Oblivious) return grow_vector_oblivious_tree(binned, p);
        return grow_vector_depthwise(binned, p, leaf_cache);
    }
};

// The Newton value of class 0 with the small-node shrink, from the rows routed to a leaf (0 for
// a leaf no row reaches).
inline double class0_value(const ClassArrays& a, const std::vector<uint32_t>& rows, double lambda) {
    if (rows.empty()) return 0.0;
    double g = 0.0, h = 0.0;
    for (uint32_t r : rows) g += a.grad[r], h += a.hess[r];
    return -g / (h + lambda + lambda / std::sqrt(static_cast<double>(rows.size())));
}

// Every leaf's count, hessian total and value agree with the rows the tree evaluator routes to
// it, leaves no row reaches included.
inline void expect_leaves_match_routing(const DecisionTree& t, const GrowFixture& fx, const std::string& what) {
    std::map<uint32_t, std::vector<uint32_t>> by_leaf;
    for (uint32_t r : fx.rows) by_leaf[leaf_index_binned(t, fx.binned, r)].push_back(r);
    for (std::size_t i = 0; i < t.split_features.size(); ++i) {
        if (t.split_features[i] == kLeafFeature) by_leaf[static_cast<uint32_t>(i)];
    }
    for (const auto& [leaf, rows] : by_leaf) {
        ASSERT_EQ(t.split_features[leaf], kLeafFeature) << what;
        EXPECT_EQ(t.node_count[leaf], rows.size()) << what << " leaf " << leaf;
        double h = 0.0;
        for (uint32_t r : rows) {
            for (uint64_t k = 0; k < fx.a.k; ++k) h += fx.a.hess[k * fx.a.n_rows + r];
        }
        EXPECT_NEAR(t.node_h_sum[leaf], h, 1e-9 * std::max(1.0, h)) << what << " leaf " << leaf;
        EXPECT_NEAR(t.values[leaf], class0_value(fx.a, rows, fx.p.settings.lambda_reg), 1e-12)
            << what << " leaf " << leaf;
    }
}

}  // namespace ornavex::vector_test
