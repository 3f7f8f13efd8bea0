// Hand-built model records for the model-file tests: every node kind, lookup leaves, linear
// terms, categorical and missing data, derived-feature tables and one definition of each
// virtual-feature kind, built without training.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "model/model.h"

namespace ornavex::testing {

// Appends a leaf with the values a grower gives a new node; returns its index.
inline uint32_t push_leaf(DecisionTree& t, double value) {
    auto index = static_cast<uint32_t>(t.split_features.size());
    t.split_features.push_back(kLeafFeature);
    t.split_bins.push_back(0);
    t.values.push_back(value);
    t.left_children.push_back(0);
    t.right_children.push_back(0);
    t.missing_goes_left.push_back(true);
    t.is_oblique_split.push_back(false);
    t.is_cat_split.push_back(false);
    t.cat_left_masks.emplace_back();
    t.oblique_features.insert(t.oblique_features.end(), {kNoFeature, kNoFeature});
    t.oblique_weights.insert(t.oblique_weights.end(), {0.0f, 0.0f});
    t.oblique_thresholds.push_back(0.0f);
    t.cat_lookups.emplace_back();
    t.node_h_sum.push_back(0.0);
    t.node_count.push_back(0);
    t.cat_pair_feat2.push_back(kNoFeature);
    t.cat_pair_bucket_map_a.emplace_back();
    t.cat_pair_bucket_map_b.emplace_back();
    t.cat_pair_cell_mask.push_back(0);
    t.cat_pair_k_buckets.push_back(0);
    return index;
}

// Splits leaf `node` on `feature` at `bin` with two new leaves.
inline void split_leaf(DecisionTree& t, uint32_t node, uint32_t feature, uint16_t bin, double left, double right) {
    uint32_t l = push_leaf(t, left);
    uint32_t r = push_leaf(t, right);
    t.split_features[node] = feature;
    t.split_bins[node] = bin;
    t.left_children[node] = l;
    t.right_children[node] = r;
    t.node_h_sum[node] = 12.5;
    t.node_count[node] = 40;
}

inline DecisionTree leaf_only_tree(double value) {
    DecisionTree t;
    push_leaf(t, value);
    return t;
}

// A tree with an oblique root, a categorical-mask node, a categorical-pair node, a score split,
// a lookup leaf in each mode and leaf linear terms.
inline DecisionTree every_kind_tree() {
    DecisionTree t;
    push_leaf(t, 0.125);
    split_leaf(t, 0, 0, 0, -0.5, 0.75);  // nodes 1, 2
    t.is_oblique_split[0] = true;
    t.oblique_features[0] = 0;
    t.oblique_features[1] = 2;
    t.oblique_weights[0] = 0.1f;
    t.oblique_weights[1] = -2.5f;
    t.oblique_thresholds[0] = 3.0f;
    split_leaf(t, 1, 1, 0, 1.5, -1.5);  // nodes 3, 4
    t.is_cat_split[1] = true;
    t.cat_left_masks[1] = {1, 2, std::numeric_limits<uint64_t>::max()};
    t.missing_goes_left[1] = false;
    split_leaf(t, 2, 1, 0, 0.0625, -0.0625);  // nodes 5, 6
    t.cat_pair_feat2[2] = 2;
    t.cat_pair_bucket_map_a[2] = {0, 1, 1};
    t.cat_pair_bucket_map_b[2] = {1, 0};
    t.cat_pair_cell_mask[2] = 9;
    t.cat_pair_k_buckets[2] = 2;
    split_leaf(t, 4, kScoreSplitFeature, 0, 2.0, -2.0);  // nodes 7, 8
    t.oblique_thresholds[4] = -0.75f;
    t.cat_lookups[3] = CatLookup{1, kNoFeature, kNoFeature, {0.25, -0.5, 0.0}, 0.1, false, 0, 0, 0};
    t.cat_lookups[5] = CatLookup{0, 2, kNoFeature, {1.0, 2.0, 3.0, 4.0}, -0.2, true, 2, 2, 0};
    const std::size_t n = t.split_features.size();
    t.ramp_k = 2;
    for (std::size_t i = 0; i < n; ++i) {
        t.ramp_slopes.insert(t.ramp_slopes.end(), {0.01 * static_cast<double>(i), 0.0});
        t.ramp_features.insert(t.ramp_features.end(), {0, kNoFeature});
        t.leaf_pair_slopes.push_back(-0.001 * static_cast<double>(i));
        t.leaf_pair_features.insert(t.leaf_pair_features.end(), {0, 2});
        t.quad_slopes.push_back(1e-7);
    }
    t.quad_pairs = {{0, 0}};
    t.quad_n_interactions = 1;
    return t;
}

// One definition of each of the 16 kinds, in tag order.
inline std::vector<VirtualFeatureDef> one_definition_of_each_kind() {
    return {
        vf::Identity{4},
        vf::Ratio{3, 7, 0.001},
        vf::Diff{3, 7},
        vf::Product{0, 1},
        vf::HingePos{2, 0.5},
        vf::HingeNeg{2, -0.5},
        vf::GatedAbove{0, 1, 1.25},
        vf::GatedBelow{1, 0, -1.25},
        vf::CatMeanBy{0, 1, {0.0, 2.0, 5.0}, {0.5, 0.75}, 0.1},
        vf::CatDevBy{1, 4, {0.0, 2.0, 5.0}, {1.5, 0.25, -3.0}, 0.75},
        vf::CatStdBy{0, 1, {}, {}, 2.0},
        vf::Log1p{2, -1.0},
        vf::SqrtAbs{2},
        vf::Square{1},
        vf::Walsh2{3, 0.5, 7, -1.25},
        vf::Walsh3{0, 1.0, 1, 2.0, 2, 3.0},
    };
}

// Three rows of a numeric column, a categorical one (missing in row 2) and a virtual feature.
inline BinnedData small_binned() {
    BinnedData b;
    b.n_rows = 3;
    b.n_features = 3;
    b.n_raw_features = 2;
    b.bin_indices = {0, 1, 1, 2, 0, kMissingBin, 0, 1, 0};
    b.bin_edges = {{1.0, 2.0}, {3.0, 5.0, 7.0}, {-0.5}};
    b.is_categorical = {false, true, false};
    b.feature_has_missing = {false, true, false};
    b.feature_non_missing_count = {3, 2, 3};
    b.non_missing_offsets = {0, 0, 2, 2};
    b.non_missing_row_indices = {0, 1};
    b.non_missing_bin_values = {2, 0};
    b.cll_hash_bins = {0, 0, 0, 2, 0, kMissingBin, 0, 0, 0};
    b.cll_is_categorical = {false, true, false};
    b.cll_n_bins = {0, 4, 1};
    b.virtual_first_id = 2;
    b.virtual_defs = one_definition_of_each_kind();
    b.split_pessimism = 0.5;
    b.cat_prototype_bins = 3;
    b.cat_audit_strength = 0.25;
    b.split_contrast_penalty = 1e-9;
    b.signal_gate = 2.0;
    return b;
}

// A trained-looking model whose learned state exercises every kind of value of the file.
inline OrnavexModel hand_built_model() {
    OrnavexModel m = new_model(ModelSettings{});
    m.eval_metric = "rmse\t\xc3\xa9\"\\";
    m.monotone_constraints = {-1, 0, 1};
    m.cat_features = {false, true, false};
    m.feature_view_groups = {0, 1, 4294967295u};
    m.feature_gain_prior = {0.5, -0.0, 1e300};
    m.seed = std::numeric_limits<uint64_t>::max();
    m.complement_debias_mode = 3;
    m.vertical_prior = VerticalPrior{0.5, {{1.0}}, {{0.0, 0.1, 0.2}}};
    m.cat_offset_maps = {{{-3, 0.5}, {7, 2.0}}, {}};
    m.cfe_tuples = {{0, 1}, {1}};
    m.cfe_tables = {{{std::numeric_limits<int64_t>::min(), {3.0, {1.5, -0.25}}}, {4, {1.0, {}}}}, {}};
    m.cfe_prior = {0.5, 0.5};
    m.cfe_resid_tables = {{{-1, {2.0, {0.125}}}}};
    m.cfe_n_out = 2;
    m.ordered_ctr_features = {1};
    m.ordered_ctr_priors = {0.3};
    m.ordered_ctr_maps = {{{1, 0.25}, {-9, 0.75}}};
    m.ordered_ctr_count_maps = {{{1, std::log(2.0)}}};
    m.ordered_ctr_pair_features = {{0, 1}};
    m.ordered_ctr_pair_maps = {{}};
    m.ordered_ctr_pair_count_maps = {{}};
    m.ordered_ctr_triple_features = {{0, 1, 2}};
    m.ordered_ctr_triple_maps = {{{5, 0.5}}};
    m.ordered_ctr_triple_count_maps = {{}};
    m.feature_usage_ema = {0.1, 0.2, 0.0};
    m.val_losses = {0.5, std::numeric_limits<double>::quiet_NaN(), 0.25};
    m.best_round = 2;
    m.trees = {leaf_only_tree(0.5), every_kind_tree(), leaf_only_tree(-0.25)};
    m.trees[2].values[0] += 0.0078125;  // an edited leaf
    m.dart_tree_weights = {1.0, 0.5, 2.0};
    m.binned = small_binned();
    m.n_features = 3;
    m.n_classes = 1;
    m.tree_in_sample = {{0, std::numeric_limits<uint64_t>::max()}, {}, {2}};
    m.numeric_interaction_pairs = {{0, 2}};
    m.numeric_interaction_edges = {{-1.5, 0.0, 1e300}};
    m.categorical_interaction_pairs = {{1, 1}};
    m.categorical_interaction_edges = {{0.0, 129.0}};
    return m;
}

// The hand-built model as a loadable file holds it: its three columns cannot feed the derived
// columns and virtual definitions, so the lists that add them are empty (their tables stay).
inline OrnavexModel loadable_hand_built_model() {
    OrnavexModel m = hand_built_model();
    m.numeric_interaction_pairs.clear();
    m.categorical_interaction_pairs.clear();
    m.ordered_ctr_features.clear();
    m.ordered_ctr_pair_features.clear();
    m.ordered_ctr_triple_features.clear();
    m.cfe_tuples.clear();
    m.cfe_resid_tables.clear();
    m.binned->virtual_first_id = kNoVirtualFeatures;
    m.binned->virtual_defs.clear();
    // The third column, no longer a virtual feature, is the pair split's second categorical one;
    // the score split is one that `self_score_splits` asked for.
    m.cat_features[2] = true;
    m.binned->is_categorical[2] = true;
    m.binned->cll_is_categorical[2] = true;
    m.self_score_splits = true;
    return m;
}

}  // namespace ornavex::testing
