#include "model/field_agreement.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "helpers/format.h"
#include "helpers/saturating.h"
#include "model/setting_choices.h"
#include "tree/algorithms/histograms.h"

namespace ornavex {

namespace {

using Fault = std::optional<std::string>;

constexpr uint32_t kNoParent = std::numeric_limits<uint32_t>::max();

// "multiclass" prediction gives tree i to class (i / T) mod K: a count of other than whole
// rounds of K × T trees serves every later tree to another class than it was grown for.
Fault class_layout_fault(const OrnavexModel& m) {
    if (task_of(m) != Task::Multiclass) return std::nullopt;
    const uint64_t per_class = std::max<uint64_t>(1, m.multiclass_trees_per_class);
    const uint64_t per_round = sat_mul_u64(m.n_classes, per_class);
    if (per_round == 0 || m.trees.size() % per_round == 0) return std::nullopt;
    return format_text("multiclass model: `trees` has {} entries, not whole rounds of {} ({} classes of {} trees)",
                       m.trees.size(), per_round, m.n_classes, per_class);
}

// Coding finds a value's bin by a binary search over its feature's edges, which must ascend; NaN
// is in no order.
Fault edge_order_fault(std::string_view owner, std::string_view list,
                       const std::vector<std::vector<double>>& edges) {
    for (std::size_t f = 0; f < edges.size(); ++f) {
        const std::vector<double>& e = edges[f];
        for (std::size_t i = 0; i < e.size(); ++i) {
            if (std::isnan(e[i]) || (i > 0 && e[i] < e[i - 1])) {
                return format_text("{}: `{}` of feature {} are out of order at entry {}", owner, list, f, i);
            }
        }
    }
    return std::nullopt;
}

// Interval splits send one run of a numeric feature's bins left; no other mask on a numeric
// column comes from training.
bool is_run_of_bins(const std::vector<uint64_t>& mask, uint64_t bins) {
    uint64_t count = 0;
    uint64_t lowest = 0;
    uint64_t highest = 0;
    for (std::size_t w = 0; w < mask.size(); ++w) {
        if (mask[w] == 0) continue;
        if (count == 0) lowest = 64 * w + static_cast<uint64_t>(std::countr_zero(mask[w]));
        highest = 64 * w + 63 - static_cast<uint64_t>(std::countl_zero(mask[w]));
        count += static_cast<uint64_t>(std::popcount(mask[w]));
    }
    return count > 0 && highest < bins && highest - lowest + 1 == count;
}

// The fields a split reads as its node kind routes it: an oblique node its first feature, a
// pair node its bucket maps, a mask node its mask, a threshold node its bin.
Fault split_fields_fault(const DecisionTree& tree, std::size_t t, uint32_t node, const BinnedData& binned) {
    const uint32_t feature = tree.split_features[node];
    if (feature == kScoreSplitFeature) return std::nullopt;
    if (tree.is_oblique_split[node]) {
        if (tree.oblique_features[2 * std::size_t{node}] != kNoFeature) return std::nullopt;
        return format_text("tree {}: `is_oblique_split` marks node {} as an oblique split, but its first "
                           "`oblique_features` entry is empty",
                           t, node);
    }
    if (node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature) {
        for (const auto& [name, map] : {std::pair{"cat_pair_bucket_map_a", &tree.cat_pair_bucket_map_a[node]},
                                        std::pair{"cat_pair_bucket_map_b", &tree.cat_pair_bucket_map_b[node]}}) {
            if (map->empty()) {
                return format_text("tree {}: `cat_pair_feat2` marks node {} as a categorical-pair split, but its "
                                   "`{}` is empty",
                                   t, node, name);
            }
        }
        return std::nullopt;
    }
    const uint64_t bins = slot_bin_count(binned, feature);
    if (tree.is_cat_split[node]) {
        if (binned.is_categorical[feature] || is_run_of_bins(tree.cat_left_masks[node], bins)) return std::nullopt;
        return format_text("tree {}: `is_cat_split` marks node {} as a mask split on the numeric feature {}, whose "
                           "`cat_left_masks` entry is no run of its bins",
                           t, node, feature);
    }
    if (tree.split_bins[node] < bins) return std::nullopt;
    return format_text("tree {}: `split_bins` of node {} is {}, beyond the {} bins of feature {}", t, node,
                       tree.split_bins[node], bins, feature);
}

// A leaf's lookup gives every row a cell of its table; one by category reads the lookup codes,
// which only the columns flagged in `cll_is_categorical` have.
Fault leaf_lookup_fault(const DecisionTree& tree, std::size_t t, uint32_t node, const BinnedData& binned) {
    const std::optional<CatLookup>& lookup = tree.cat_lookups[node];
    if (!lookup) return std::nullopt;
    if (lookup->bin_values.empty()) return format_text("tree {}: `cat_lookups` of node {} holds an empty table", t, node);
    const uint32_t f = lookup->feature;
    if (lookup->is_numeric || (f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f])) {
        return std::nullopt;
    }
    return format_text("tree {}: `cat_lookups` of node {} is keyed by category on feature {}, which has no lookup codes",
                       t, node, f);
}

// Each node below the root has one parent: a node reached twice would be walked twice by soft
// prediction, whose walks then outrun the node count.
Fault second_parent_fault(std::vector<uint32_t>& parents, std::size_t t, uint32_t node, uint32_t child) {
    const uint32_t first = parents[child];
    if (first == kNoParent) {
        parents[child] = node;
        return std::nullopt;
    }
    if (first == node) return format_text("tree {}: node {} is both children of node {}", t, child, node);
    return format_text("tree {}: node {} is a child of node {} and of node {}", t, child, first, node);
}

Fault tree_agreement_fault(const DecisionTree& tree, std::size_t t, const BinnedData& binned) {
    const std::size_t n = tree.split_features.size();
    std::vector<uint32_t> parents(n, kNoParent);
    for (uint32_t node = 0; node < n; ++node) {
        if (tree.split_features[node] == kLeafFeature) {
            if (Fault f = leaf_lookup_fault(tree, t, node, binned)) return f;
            continue;
        }
        for (uint32_t child : {tree.left_children[node], tree.right_children[node]}) {
            if (Fault f = second_parent_fault(parents, t, node, child)) return f;
        }
        if (Fault f = split_fields_fault(tree, t, node, binned)) return f;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unknown_task_fault(const OrnavexModel& model) {
    if (task_of(model) != Task::Other) return std::nullopt;
    return format_text("`task` is \"{}\", which names no task (\"regression\", \"binary\", \"poisson\", \"rank\" or "
                       "\"multiclass\")",
                       model.task);
}

std::optional<std::string> field_agreement_fault(const OrnavexModel& model) {
    if (Fault f = class_layout_fault(model)) return f;
    const BinnedData& binned = *model.binned;
    if (Fault f = edge_order_fault("binned data", "bin_edges", binned.bin_edges)) return f;
    if (Fault f = edge_order_fault("vertical prior", "edges", model.vertical_prior.edges)) return f;
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        if (Fault f = tree_agreement_fault(model.trees[t], t, binned)) return f;
    }
    return std::nullopt;
}

}  // namespace ornavex
