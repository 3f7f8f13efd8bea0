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
#include "model/setting_limits.h"
#include "tree/algorithms/histograms.h"

namespace ornavex {

namespace {

using Fault = std::optional<std::string>;

constexpr uint32_t kNoParent = std::numeric_limits<uint32_t>::max();

// Only the multiclass loop writes a class layout; every other fit leaves the construction values
// (no classes, no class base scores, one tree per class), so a file with one of several classes
// is a multiclass model under another task, whose prediction would add every class's trees into
// one score (a single class gives the same sums either way).
Fault single_output_layout_fault(const OrnavexModel& m) {
    if (m.n_classes <= 1 && m.class_base_scores.empty() && m.multiclass_trees_per_class == 1) return std::nullopt;
    return format_text("`task` is \"{}\", but the file holds the class layout of a \"multiclass\" model "
                       "(`n_classes` {}, {} `class_base_scores`, `multiclass_trees_per_class` {})",
                       m.task, m.n_classes, m.class_base_scores.size(), m.multiclass_trees_per_class);
}

// "multiclass" prediction gives tree i to class (i / T) mod K: a count of other than whole
// rounds of K × T trees serves every later tree to another class than it was grown for.
Fault class_layout_fault(const OrnavexModel& m) {
    // Training stores at least one tree per class and round; prediction would read 0 as 1.
    if (m.multiclass_trees_per_class == 0) return "`multiclass_trees_per_class` is 0 (training stores at least 1)";
    if (task_of(m) != Task::Multiclass) return single_output_layout_fault(m);
    const uint64_t per_class = m.multiclass_trees_per_class;
    const uint64_t per_round = sat_mul_u64(m.n_classes, per_class);
    if (per_round == 0 || m.trees.size() % per_round == 0) return std::nullopt;
    return format_text("multiclass model: `trees` has {} entries, not whole rounds of {} ({} classes of {} trees)",
                       m.trees.size(), per_round, m.n_classes, per_class);
}

// The numbers prediction scales and starts every row by, within what fit takes: a fit refuses a
// `learning_rate` or `base_score` outside its limit and stops on margins that are not finite,
// so no trained model holds such a value.
Fault ensemble_number_fault(const OrnavexModel& m) {
    for (const auto& [name, value] :
         {std::pair{"learning_rate", m.learning_rate}, std::pair{"base_score", m.base_score}}) {
        const SettingLimit limit = setting_limit(name);
        if (!within_limit(limit, value)) {
            return format_text("`{}` is {}, which fit refuses (it takes {})", name, value, setting_limit_text(limit));
        }
    }
    if (!std::isfinite(m.multiclass_tree_lr_scale)) {
        return format_text("`multiclass_tree_lr_scale` is {}", m.multiclass_tree_lr_scale);
    }
    return std::nullopt;
}

// The other numbers a row's score starts from or adds, which training derives from finite sums
// and checks before the first round: the class base scores, the vertical prior of a model that
// uses one, the category offsets.
Fault start_number_fault(const OrnavexModel& m) {
    for (std::size_t k = 0; k < m.class_base_scores.size(); ++k) {
        if (!std::isfinite(m.class_base_scores[k])) {
            return format_text("`class_base_scores` entry {} is {}", k, m.class_base_scores[k]);
        }
    }
    const VerticalPrior& prior = m.vertical_prior;
    if (!prior.effects.empty() && !std::isfinite(prior.mean)) {
        return format_text("vertical prior: `mean` is {}", prior.mean);
    }
    for (std::size_t f = 0; f < prior.effects.size(); ++f) {
        for (std::size_t i = 0; i < prior.effects[f].size(); ++i) {
            if (std::isfinite(prior.effects[f][i])) continue;
            return format_text("vertical prior: `effects` of feature {} holds {} at entry {}", f, prior.effects[f][i],
                               i);
        }
    }
    for (std::size_t f = 0; f < m.cat_offset_maps.size(); ++f) {
        for (const auto& [key, offset] : m.cat_offset_maps[f]) {
            if (std::isfinite(offset)) continue;
            return format_text("`cat_offset_maps` entry {} maps the key {} to {}", f, key, offset);
        }
    }
    return std::nullopt;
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

bool is_pair_node(const DecisionTree& tree, uint32_t node) {
    return node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature;
}

// Pair splits are searched among categorical columns only, and route by their level codes.
Fault pair_feature_kind_fault(const DecisionTree& tree, std::size_t t, uint32_t node, const BinnedData& binned) {
    for (const auto& [name, feature] : {std::pair{"split_features", tree.split_features[node]},
                                        std::pair{"cat_pair_feat2", tree.cat_pair_feat2[node]}}) {
        if (binned.is_categorical[feature]) continue;
        return format_text("tree {}: `{}` of the categorical-pair split at node {} names feature {}, which is numeric",
                           t, name, node, feature);
    }
    return std::nullopt;
}

// The fields a split reads as its node kind routes it: an oblique node its first feature, a
// pair node its bucket maps and two categorical features, a mask node its mask, a threshold
// node its bin.
Fault split_fields_fault(const DecisionTree& tree, std::size_t t, uint32_t node, const BinnedData& binned) {
    const uint32_t feature = tree.split_features[node];
    if (feature == kScoreSplitFeature) return std::nullopt;
    if (tree.is_oblique_split[node]) {
        if (tree.oblique_features[2 * std::size_t{node}] != kNoFeature) return std::nullopt;
        return format_text("tree {}: `is_oblique_split` marks node {} as an oblique split, but its first "
                           "`oblique_features` entry is empty",
                           t, node);
    }
    if (is_pair_node(tree, node)) {
        for (const auto& [name, map] : {std::pair{"cat_pair_bucket_map_a", &tree.cat_pair_bucket_map_a[node]},
                                        std::pair{"cat_pair_bucket_map_b", &tree.cat_pair_bucket_map_b[node]}}) {
            if (map->empty()) {
                return format_text("tree {}: `cat_pair_feat2` marks node {} as a categorical-pair split, but its "
                                   "`{}` is empty",
                                   t, node, name);
            }
        }
        return pair_feature_kind_fault(tree, t, node, binned);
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

// A split routes by the fields of its own kind, and training leaves those of every other kind
// empty at it: terms left behind a cleared flag (or an emptied `cat_pair_feat2`) were written
// for another routing than the one the node now takes.
Fault stray_terms_fault(const DecisionTree& tree, std::size_t t, uint32_t node) {
    const std::size_t slot = 2 * std::size_t{node};
    if (!tree.is_oblique_split[node] &&
        (tree.oblique_features[slot] != kNoFeature || tree.oblique_features[slot + 1] != kNoFeature)) {
        return format_text("tree {}: `is_oblique_split` marks node {} as no oblique split, but its `oblique_features` "
                           "entries are set",
                           t, node);
    }
    if (!tree.is_cat_split[node] && !tree.cat_left_masks[node].empty()) {
        return format_text("tree {}: `is_cat_split` marks node {} as no mask split, but its `cat_left_masks` entry "
                           "is set",
                           t, node);
    }
    if (!is_pair_node(tree, node) &&
        (!tree.cat_pair_bucket_map_a[node].empty() || !tree.cat_pair_bucket_map_b[node].empty())) {
        return format_text("tree {}: `cat_pair_feat2` marks node {} as no categorical-pair split, but its bucket maps "
                           "are set",
                           t, node);
    }
    return std::nullopt;
}

// A lookup by category reads the lookup codes of each feature it uses, which only the columns
// flagged in `cll_is_categorical` have.
Fault lookup_feature_kind_fault(const CatLookup& lookup, std::size_t t, uint32_t node, const BinnedData& binned) {
    if (lookup.is_numeric) return std::nullopt;
    const std::pair<std::string_view, uint32_t> read[] = {
        {"", lookup.feature},
        {" (its `feature2`)", lookup_uses_feature2(lookup) ? lookup.feature2 : kNoFeature},
        {" (its `feature3`)", lookup_uses_feature3(lookup) ? lookup.feature3 : kNoFeature}};
    for (const auto& [which, f] : read) {
        if (f == kNoFeature || (f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f])) continue;
        return format_text("tree {}: `cat_lookups` of node {} is keyed by category on feature {}{}, which has no "
                           "lookup codes",
                           t, node, f, which);
    }
    return std::nullopt;
}

// A leaf's lookup gives every row a cell of its table, or its default value.
Fault leaf_lookup_fault(const DecisionTree& tree, std::size_t t, uint32_t node, const BinnedData& binned) {
    const std::optional<CatLookup>& lookup = tree.cat_lookups[node];
    if (!lookup) return std::nullopt;
    if (lookup->bin_values.empty()) return format_text("tree {}: `cat_lookups` of node {} holds an empty table", t, node);
    for (std::size_t c = 0; c < lookup->bin_values.size(); ++c) {
        if (!std::isfinite(lookup->bin_values[c])) {
            return format_text("tree {}: `cat_lookups` of node {} holds {} in cell {} of its `bin_values`", t, node,
                               lookup->bin_values[c], c);
        }
    }
    if (!std::isfinite(lookup->default_value)) {
        return format_text("tree {}: `cat_lookups` of node {} has the `default_value` {}", t, node,
                           lookup->default_value);
    }
    return lookup_feature_kind_fault(*lookup, t, node, binned);
}

// The numbers a row's output is made of: every node's value (shrunk and blended prediction read
// those of splits too), an oblique split's weights and threshold, a score split's threshold.
// Training keeps no tree that makes a margin other than finite.
Fault node_number_fault(const DecisionTree& tree, std::size_t t, uint32_t node) {
    if (!std::isfinite(tree.values[node])) {
        return format_text("tree {}: `values` of node {} is {}", t, node, tree.values[node]);
    }
    const bool oblique = tree.split_features[node] != kLeafFeature && tree.is_oblique_split[node];
    if (oblique) {
        for (std::size_t slot : {2 * std::size_t{node}, 2 * std::size_t{node} + 1}) {
            if (!std::isfinite(tree.oblique_weights[slot])) {
                return format_text("tree {}: `oblique_weights` entry {} of node {} is {}", t, slot, node,
                                   tree.oblique_weights[slot]);
            }
        }
    }
    if ((oblique || tree.split_features[node] == kScoreSplitFeature) && !std::isfinite(tree.oblique_thresholds[node])) {
        return format_text("tree {}: `oblique_thresholds` of node {} is {}", t, node, tree.oblique_thresholds[node]);
    }
    return std::nullopt;
}

struct SlopeList {
    std::string_view name;
    const std::vector<double>& slopes;
    uint64_t per_node;
};

// Every slope a leaf's linear terms may add, and every code they may read a missing value at.
Fault slope_fault(const DecisionTree& tree, std::size_t t) {
    const SlopeList lists[] = {{"ramp_slopes", tree.ramp_slopes, std::max<uint64_t>(tree.ramp_k, 1)},
                               {"ramp_missing_codes", tree.ramp_missing_codes, std::max<uint64_t>(tree.ramp_k, 1)},
                               {"leaf_pair_slopes", tree.leaf_pair_slopes, 1},
                               {"quad_slopes", tree.quad_slopes, std::max<uint64_t>(tree.quad_n_interactions, 1)}};
    for (const SlopeList& list : lists) {
        for (std::size_t i = 0; i < list.slopes.size(); ++i) {
            if (std::isfinite(list.slopes[i])) continue;
            return format_text("tree {}: `{}` entry {} (of node {}) is {}", t, list.name, i, i / list.per_node,
                               list.slopes[i]);
        }
    }
    return std::nullopt;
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

// Only a fit with `self_score_splits` turns splits on the running-score column into splits on
// the score itself.
Fault score_split_fault(const OrnavexModel& m, const DecisionTree& tree, std::size_t t, uint32_t node) {
    if (tree.split_features[node] != kScoreSplitFeature || m.self_score_splits) return std::nullopt;
    return format_text("tree {}: `split_features` marks node {} as a split on the running score, but "
                       "`self_score_splits` is off",
                       t, node);
}

Fault tree_agreement_fault(const OrnavexModel& m, const DecisionTree& tree, std::size_t t) {
    const BinnedData& binned = *m.binned;
    const std::size_t n = tree.split_features.size();
    std::vector<uint32_t> parents(n, kNoParent);
    for (uint32_t node = 0; node < n; ++node) {
        if (Fault f = node_number_fault(tree, t, node)) return f;
        if (tree.split_features[node] == kLeafFeature) {
            if (Fault f = leaf_lookup_fault(tree, t, node, binned)) return f;
            continue;
        }
        for (uint32_t child : {tree.left_children[node], tree.right_children[node]}) {
            if (Fault f = second_parent_fault(parents, t, node, child)) return f;
        }
        if (Fault f = score_split_fault(m, tree, t, node)) return f;
        if (Fault f = split_fields_fault(tree, t, node, binned)) return f;
        if (Fault f = stray_terms_fault(tree, t, node)) return f;
    }
    return slope_fault(tree, t);
}

// Which binned columns training codes by level: a caller's column binned as categorical (its
// lookup codes say so, or `cat_features` for one whose codes fold evidence demoted), and the
// pair-code columns of `categorical_interaction_pairs`. Every other derived column, the virtual
// features and the running-score column are numeric. Called once derived_column_fault found the
// lookup lists cover the caller's columns.
bool may_be_categorical(const OrnavexModel& m, uint64_t f) {
    const BinnedData& b = *m.binned;
    const uint64_t caller = b.cll_n_bins.size() - b.virtual_defs.size();
    if (f < caller) {
        return (f < b.cll_is_categorical.size() && b.cll_is_categorical[f]) ||
               (f < m.cat_features.size() && m.cat_features[f]);
    }
    const uint64_t pair_codes = caller + m.numeric_interaction_pairs.size();
    return f >= pair_codes && f - pair_codes < m.categorical_interaction_pairs.size();
}

// New rows of a column flagged categorical are coded by matching its levels, of any other by
// its edges: a flag on a numeric column would give its values other codes than training did.
Fault feature_kind_fault(const OrnavexModel& m) {
    const std::vector<ByteBool>& flags = m.binned->is_categorical;
    for (uint64_t f = 0; f < flags.size(); ++f) {
        if (!flags[f] || may_be_categorical(m, f)) continue;
        return format_text("binned data: `is_categorical` marks feature {} as categorical, but it is a numeric column "
                           "(neither `cll_is_categorical` nor `cat_features` marks it, and it is no pair-code column)",
                           f);
    }
    return std::nullopt;
}

// Fold evidence encodes the caller's categorical columns only, by their raw values.
Fault tuple_kind_fault(const OrnavexModel& m) {
    for (std::size_t t = 0; t < m.cfe_tuples.size(); ++t) {
        for (uint64_t c : m.cfe_tuples[t]) {
            if (c < m.cat_features.size() && m.cat_features[c]) continue;
            return format_text("`cfe_tuples` entry {} names column {}, which `cat_features` does not mark categorical",
                               t, c);
        }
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
    if (Fault f = ensemble_number_fault(model)) return f;
    if (Fault f = start_number_fault(model)) return f;
    const BinnedData& binned = *model.binned;
    if (Fault f = edge_order_fault("binned data", "bin_edges", binned.bin_edges)) return f;
    if (Fault f = edge_order_fault("vertical prior", "edges", model.vertical_prior.edges)) return f;
    if (Fault f = feature_kind_fault(model)) return f;
    if (Fault f = tuple_kind_fault(model)) return f;
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        if (Fault f = tree_agreement_fault(model, model.trees[t], t)) return f;
    }
    return std::nullopt;
}

}  // namespace ornavex
