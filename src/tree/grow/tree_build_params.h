// What a boosting loop hands a grower for one tree: the per-tree settings, which may differ
// from tree to tree, and the tree's own inputs (vectors, rows, mask, seed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tree/split_candidate.h"

namespace ornavex {

// `Other` (a policy text naming no grower) grows depth-wise trees, but only "depthwise" itself
// gets the audit, the criterion transform and the other extras of plain depth-wise trees.
enum class GrowthPolicy { Depthwise, Adaptive, Leafwise, Trunk1Balanced, Oblivious, Other };

// Settings of the just-in-time categorical-pair split search.
struct JitCatPairConfig {
    uint64_t top_k = 4;
    uint8_t k_buckets = 8;
    uint64_t min_node_rows = 512;
    uint64_t max_node_depth = 2;
    double gain_margin = 1.05;
    bool enabled = false;
};

// Everything about a tree's growth that may vary from tree to tree; a grower reads these here
// and nowhere else. The defaults are a plain depth-wise tree with every optional family off.
struct TreeSettings {
    GrowthPolicy policy = GrowthPolicy::Depthwise;
    double lambda_reg = 0.0;
    uint64_t max_depth = 0;  // a node of depth d may split only when d < max_depth
    uint64_t max_leaves = 1;  // leaf budget of the leaf-wise policies
    bool extra_trees = false;
    double l1_reg = 0.0;  // soft threshold of gradient sums
    double gamma = 0.0;
    double min_child_weight = 0.0;
    double colsample_bylevel = 1.0;  // fraction of the allowed features sampled per node; >= 1 or NaN: none
    double random_strength = 0.0;
    double cat_smooth = 0.0;
    double cat_lookup_smooth = 0.0;  // above 0: lookup leaves
    bool expert_leaves = false;      // adaptive experts fit the leaves instead of honest lookups
    double gain_penalty = 0.0;
    double lookahead_alpha = 0.0;  // above 0: the lookahead challenger
    bool leaf_statistics = false;  // leaves carry models: the lookahead scores children by them
    bool sparse_oblique_splits = false;
    bool interval_splits = false;
    double leaf_var_shrink = 0.0;
    JitCatPairConfig jit;
    std::span<const double> feature_gain_prior;  // per feature; empty: none
    double thermal = 0.0;  // above 0: the search noise follows the thermal schedule
    double thermal_n_exp = 0.5;
    double thermal_depth_gamma = 1.0;
    // What one nat is worth in gain units, for every constant the search and the stop rules
    // compare with a gain: 1 for a likelihood loss, whose gains are nats; for squared error the
    // split targets' dispersion (label units squared).
    double gain_unit = 1.0;
    // Gain units of the split targets per gain unit of the round's own gradients: 1 unless the
    // targets were transformed. The contrast penalty, which the binned matrix carries, is scaled
    // by it; gamma and gain_penalty arrive scaled already.
    double contrast_unit = 1.0;
    // A constrained fit's max_delta_step in the units of the search's values. A signed split a
    // child of which has a value beyond it cuts no bounds for its subtrees: cut at the midpoint of
    // values the clamp after growth cuts back, the far side's subtree would hold its leaves at the
    // limit, and its rows already past their labels would move on along the sign tree after tree.
    // The clip after the clamp puts such subtrees in order, keeping them where they are already.
    // The oblivious grower does not read it: its leaves take the fit of their own values along
    // each chain, which no cut holds. Unbounded elsewhere.
    ValueBounds step_limit{};
};

// What decides the side an untaken route follows. The hessian: a node's Newton value is the
// hessian-weighted mean of its children's, so the heavier child's value lies nearest it, the
// second-order best for a row drawn like the node's rows. The sample weight under "poisson":
// there the curvature is the row's fitted mean, so in a fit of low counts nearly all of it sits
// on the few rows with counts, and a new row that follows their side tree after tree has its log
// mean climb without bound.
enum class RouteWeight : uint8_t { Hessian, SampleWeight };

// How a tree weighs its rows in pinning untaken routes: `sample_weights` (by row id; empty:
// every row weighs 1) are read by RouteWeight::SampleWeight alone.
struct RouteWeighing {
    RouteWeight by = RouteWeight::Hessian;
    std::span<const double> sample_weights{};
};

// Per-tree arguments of every grower. Every span is read only and indexed as noted.
struct TreeBuildParams {
    TreeSettings settings;
    std::span<const double> gradients;  // by row id
    std::span<const double> hessians;   // by row id
    std::span<const uint32_t> rows;     // the tree's rows, any order, repeats allowed
    std::span<const uint8_t> feature_mask;  // 1 allows a feature; at least n_features long
    uint64_t seed = 0;
    std::span<const int8_t> monotone_signs;  // per feature; beyond the list unconstrained
    std::optional<uint64_t> forced_root_feature;
    std::span<const uint32_t> estimation_rows;  // held-out rows of the honest check; empty: no check
    RouteWeighing routes{};                     // how untaken routes are pinned
};

}  // namespace ornavex
