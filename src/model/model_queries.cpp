#include "model/model_queries.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "helpers/failure.h"
#include "helpers/format.h"

namespace ornavex {

namespace {

// Positions in the reported tuples.
enum SplitOpClass : size_t { Numeric, Categorical, Interval, Oblique, CategoricalPair };

bool flag_at(const std::vector<ByteBool>& flags, size_t i) { return i < flags.size() && flags[i]; }

uint32_t feature_at(const std::vector<uint32_t>& features, size_t i) {
    return i < features.size() ? features[i] : kNoFeature;
}

bool is_split_node(const DecisionTree& tree, size_t node) {
    return tree.split_features[node] != kLeafFeature;
}

// A bin-set split on a numeric feature is an interval split; on a categorical feature, or one
// the matrix does not know, a categorical split.
SplitOpClass bin_mask_split_class(uint32_t feature, const std::vector<ByteBool>& is_categorical) {
    bool numeric_feature = feature < is_categorical.size() && !is_categorical[feature];
    return numeric_feature ? Interval : Categorical;
}

SplitOpClass split_op_class(const DecisionTree& tree, size_t node,
                            const std::vector<ByteBool>& is_categorical) {
    if (flag_at(tree.is_oblique_split, node)) return Oblique;
    if (feature_at(tree.cat_pair_feat2, node) != kNoFeature) return CategoricalPair;
    if (flag_at(tree.is_cat_split, node)) {
        return bin_mask_split_class(tree.split_features[node], is_categorical);
    }
    return Numeric;  // threshold splits and score splits
}

enum LookupOpClass : size_t { SingleLookup, PairLookup, TripleLookup, NumericLookup, TableEntries };

LookupOpClass lookup_op_class(const CatLookup& lookup) {
    if (lookup.is_numeric) return NumericLookup;
    if (lookup.feature3 != kNoFeature) return TripleLookup;
    if (lookup.feature2 != kNoFeature) return PairLookup;
    return SingleLookup;
}

void count_feature(std::vector<double>& counts, uint32_t feature) {
    if (feature < counts.size()) counts[feature] += 1.0;
}

void count_oblique_slots(std::vector<double>& counts, const DecisionTree& tree, size_t node) {
    for (size_t slot : {2 * node, 2 * node + 1}) {
        uint32_t feature = feature_at(tree.oblique_features, slot);
        if (feature != kNoFeature) count_feature(counts, feature);
    }
}

bool is_leaf(const DecisionTree& tree, uint32_t node) {
    return node >= tree.split_features.size() || tree.split_features[node] == kLeafFeature;
}

void check_correction_lengths(size_t n_tree_idx, size_t n_node_idx, size_t n_delta) {
    if (n_tree_idx != n_node_idx || n_node_idx != n_delta) {
        throw_value_error("tree_idx, node_idx and delta must have equal lengths");
    }
}

const DecisionTree& correctable_tree(const std::vector<DecisionTree>& trees, uint32_t t) {
    if (t >= trees.size()) {
        throw_value_error(format_text("tree_idx {} out of range ({} trees)", t, trees.size()));
    }
    return trees[t];
}

void check_correctable_leaf(const DecisionTree& tree, uint32_t t, uint32_t n) {
    if (n >= tree.values.size()) {
        throw_value_error(format_text("node_idx {} out of range for tree {}", n, t));
    }
    if (!is_leaf(tree, n)) throw_value_error(format_text("node {} of tree {} is not a leaf", n, t));
}

// Everything a leaf's output is read from that a correction shifts: its value, and the table
// entries and default of a lookup leaf, whose table replaces the value in prediction. Linear
// terms are added to the value, so shifting the value shifts the leaf's output there.
struct LeafOutputs {
    double value = 0.0;
    std::vector<double> table;
    double table_default = 0.0;
    bool has_table = false;
};

LeafOutputs leaf_outputs(const DecisionTree& tree, uint32_t n) {
    LeafOutputs outputs;
    outputs.value = tree.values[n];
    if (n < tree.cat_lookups.size() && tree.cat_lookups[n]) {
        outputs.table = tree.cat_lookups[n]->bin_values;
        outputs.table_default = tree.cat_lookups[n]->default_value;
        outputs.has_table = true;
    }
    return outputs;
}

// Adds delta to every output of the leaf; false when one of them becomes non-finite.
bool add_to_leaf_outputs(LeafOutputs& outputs, double delta) {
    outputs.value += delta;
    bool finite = std::isfinite(outputs.value);
    if (!outputs.has_table) return finite;
    outputs.table_default += delta;
    finite = finite && std::isfinite(outputs.table_default);
    for (double& v : outputs.table) {
        v += delta;
        finite = finite && std::isfinite(v);
    }
    return finite;
}

void write_leaf_outputs(DecisionTree& tree, uint32_t n, LeafOutputs&& outputs) {
    tree.values[n] = outputs.value;
    if (!outputs.has_table) return;
    tree.cat_lookups[n]->bin_values = std::move(outputs.table);
    tree.cat_lookups[n]->default_value = outputs.table_default;
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> tree_info(const std::vector<DecisionTree>& trees) {
    std::vector<std::pair<uint64_t, uint64_t>> info;
    info.reserve(trees.size());
    for (const DecisionTree& tree : trees) {
        const auto& features = tree.split_features;
        auto leaves =
            static_cast<uint64_t>(std::count(features.begin(), features.end(), kLeafFeature));
        info.emplace_back(leaves, features.size() - leaves);
    }
    return info;
}

std::array<uint64_t, 5> split_op_counts(const std::vector<DecisionTree>& trees,
                                        const BinnedData* binned) {
    std::array<uint64_t, 5> counts{};
    if (binned == nullptr) return counts;
    for (const DecisionTree& tree : trees) {
        for (size_t node = 0; node < tree.split_features.size(); ++node) {
            if (!is_split_node(tree, node)) continue;
            ++counts[split_op_class(tree, node, binned->is_categorical)];
        }
    }
    return counts;
}

std::array<uint64_t, 5> lookup_op_counts(const std::vector<DecisionTree>& trees) {
    std::array<uint64_t, 5> counts{};
    for (const DecisionTree& tree : trees) {
        for (const std::optional<CatLookup>& lookup : tree.cat_lookups) {
            if (!lookup) continue;
            counts[TableEntries] += lookup->bin_values.size();
            ++counts[lookup_op_class(*lookup)];
        }
    }
    return counts;
}

std::vector<double> feature_split_counts(const std::vector<DecisionTree>& trees,
                                         uint64_t n_features) {
    std::vector<double> counts(std::max<uint64_t>(n_features, 1), 0.0);
    for (const DecisionTree& tree : trees) {
        for (size_t node = 0; node < tree.split_features.size(); ++node) {
            if (!is_split_node(tree, node)) continue;
            if (flag_at(tree.is_oblique_split, node)) {
                count_oblique_slots(counts, tree, node);
            } else {
                count_feature(counts, tree.split_features[node]);
            }
        }
    }
    return counts;
}

void set_tree_weights(std::vector<double>& dart_tree_weights, size_t n_trees,
                      std::vector<double> weights) {
    if (weights.empty()) {
        dart_tree_weights.clear();
        return;
    }
    if (weights.size() != n_trees) {
        throw_value_error(format_text("tree weight length ({}) must equal number of trees ({})",
                                      weights.size(), n_trees));
    }
    // -0.0 passes: it compares equal to 0.0.
    auto usable = [](double w) { return std::isfinite(w) && w >= 0.0; };
    if (!std::all_of(weights.begin(), weights.end(), usable)) {
        throw_value_error("tree weights must be finite and non-negative");
    }
    dart_tree_weights = std::move(weights);
}

void add_leaf_corrections(std::vector<DecisionTree>& trees, const std::vector<uint32_t>& tree_idx,
                          const std::vector<uint32_t>& node_idx, const std::vector<double>& delta) {
    check_correction_lengths(tree_idx.size(), node_idx.size(), delta.size());
    // Every entry is checked against the outputs it leads to before any leaf is written, so a
    // failing call leaves the trees as they were. Repeated entries for one leaf add up in order.
    std::map<std::pair<uint32_t, uint32_t>, LeafOutputs> corrected;
    for (size_t i = 0; i < tree_idx.size(); ++i) {
        const DecisionTree& tree = correctable_tree(trees, tree_idx[i]);
        check_correctable_leaf(tree, tree_idx[i], node_idx[i]);
        auto [entry, fresh] = corrected.try_emplace({tree_idx[i], node_idx[i]});
        if (fresh) entry->second = leaf_outputs(tree, node_idx[i]);
        // A NaN or infinite output would make predictions non-finite and the model unsavable.
        if (!std::isfinite(delta[i]) || !add_to_leaf_outputs(entry->second, delta[i])) {
            throw_value_error("leaf corrections must be finite and keep the leaf values finite");
        }
    }
    for (auto& [leaf, outputs] : corrected) write_leaf_outputs(trees[leaf.first], leaf.second, std::move(outputs));
}

double clamp_soft_predict_bandwidth(double bw) {
    // Comparisons rather than std::clamp keep NaN (every comparison false) and -0.0 as given.
    if (bw < 0.0) return 0.0;
    if (bw > 10.0) return 10.0;
    return bw;
}

}  // namespace ornavex
