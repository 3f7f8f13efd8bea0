#include "model/model_structure.h"

#include "helpers/failure.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "helpers/format.h"
#include "helpers/saturating.h"
#include "model/derived/fold_evidence.h"
#include "model/derived_columns.h"
#include "model/field_agreement.h"
#include "model/refine/refine_terms.h"
#include "model/setting_choices.h"
#include "tree/virtual_features/virtual_features.h"

namespace ornavex {

namespace {

using Fault = std::optional<std::string>;

constexpr std::size_t kMaxBinEdges = 65535;
constexpr uint64_t kMaxClasses = 65536;

struct LengthRule {
    std::string_view list;
    std::size_t length;
    std::size_t expected;
    bool may_be_shorter;  // lists whose missing entries read as defaults
};

Fault list_length_fault(const DecisionTree& tree, std::size_t t) {
    const std::size_t n = tree.split_features.size();
    if (n == 0) return format_text("tree {} has no nodes", t);
    const LengthRule rules[] = {
        {"split_bins", tree.split_bins.size(), n, false},
        {"values", tree.values.size(), n, false},
        {"left_children", tree.left_children.size(), n, false},
        {"right_children", tree.right_children.size(), n, false},
        {"missing_goes_left", tree.missing_goes_left.size(), n, false},
        {"is_oblique_split", tree.is_oblique_split.size(), n, false},
        {"is_cat_split", tree.is_cat_split.size(), n, false},
        {"cat_left_masks", tree.cat_left_masks.size(), n, false},
        {"oblique_features", tree.oblique_features.size(), 2 * n, false},
        {"oblique_weights", tree.oblique_weights.size(), 2 * n, false},
        {"oblique_thresholds", tree.oblique_thresholds.size(), n, false},
        {"cat_lookups", tree.cat_lookups.size(), n, false},
        {"node_h_sum", tree.node_h_sum.size(), n, true},
        {"node_count", tree.node_count.size(), n, true},
        {"cat_pair_feat2", tree.cat_pair_feat2.size(), n, true},
        {"cat_pair_bucket_map_a", tree.cat_pair_bucket_map_a.size(), n, false},
        {"cat_pair_bucket_map_b", tree.cat_pair_bucket_map_b.size(), n, false},
        {"cat_pair_cell_mask", tree.cat_pair_cell_mask.size(), n, false},
        {"cat_pair_k_buckets", tree.cat_pair_k_buckets.size(), n, false},
    };
    for (const LengthRule& rule : rules) {
        bool fits = rule.may_be_shorter ? rule.length <= rule.expected : rule.length == rule.expected;
        if (!fits) {
            return format_text("tree {}: `{}` has {} entries, expected {}{}", t, rule.list, rule.length,
                               rule.may_be_shorter ? "at most " : "", rule.expected);
        }
    }
    return std::nullopt;
}

// Ramp lists hold `ramp_k` slots per node, at most as many as a leaf fits terms, and cover whole
// nodes up to the node count (a leaf appended after the terms were laid out has none): a list
// of another length was written for another `ramp_k`, and would read every node's slots shifted.
Fault ramp_layout_fault(const DecisionTree& tree, std::size_t t) {
    const uint64_t k = tree.ramp_k;
    const bool terms = !tree.ramp_features.empty() || !tree.ramp_slopes.empty();
    if (k > kMaxLeafTerms || (terms && k == 0)) {
        return format_text("tree {}: `ramp_k` is {}, outside 1 to {}", t, k, kMaxLeafTerms);
    }
    // Missing codes belong to slots: no fit writes them for a tree without.
    if (!terms && !tree.ramp_missing_codes.empty()) {
        return format_text("tree {}: `ramp_missing_codes` has {} entries for a tree without ramp slots", t,
                           tree.ramp_missing_codes.size());
    }
    if (!terms) return std::nullopt;
    if (tree.ramp_features.size() % k != 0) {
        return format_text("tree {}: `ramp_features` has {} entries, not a multiple of `ramp_k` {}", t,
                           tree.ramp_features.size(), k);
    }
    const uint64_t slots = sat_mul_u64(tree.split_features.size(), k);
    for (const auto& [name, size] : {std::pair{"ramp_features", tree.ramp_features.size()},
                                     std::pair{"ramp_slopes", tree.ramp_slopes.size()},
                                     std::pair{"ramp_missing_codes", tree.ramp_missing_codes.size()}}) {
        if (size > slots) return format_text("tree {}: `{}` has {} entries for {} ramp slots", t, name, size, slots);
    }
    return std::nullopt;
}

// A node whose ramp slots all lie within `ramp_features` reads one slope per slot, and a node
// whose quadratic slopes all lie within `quad_slopes` reads one feature pair per interaction;
// empty slope lists carry no terms.
Fault linear_term_length_fault(const DecisionTree& tree, std::size_t t) {
    if (Fault f = ramp_layout_fault(tree, t)) return f;
    const uint64_t k = tree.ramp_k;
    if (!tree.ramp_slopes.empty() && k > 0) {
        const uint64_t read = std::min<uint64_t>(tree.split_features.size(), tree.ramp_features.size() / k) * k;
        if (tree.ramp_slopes.size() < read) {
            return format_text("tree {}: `ramp_slopes` has {} entries for {} ramp slots", t, tree.ramp_slopes.size(),
                               read);
        }
    }
    const uint64_t q = tree.quad_n_interactions;
    if (q > 0 && tree.quad_slopes.size() >= q && tree.quad_pairs.size() < q) {
        return format_text("tree {}: `quad_pairs` has {} entries for {} interactions", t, tree.quad_pairs.size(), q);
    }
    return std::nullopt;
}

// Children are appended after their parent, so every walk ends: a child index must be above
// its node's and inside the tree.
Fault child_link_fault(const DecisionTree& tree, std::size_t t) {
    const std::size_t n = tree.split_features.size();
    for (std::size_t node = 0; node < n; ++node) {
        if (tree.split_features[node] == kLeafFeature) continue;
        for (uint32_t child : {tree.left_children[node], tree.right_children[node]}) {
            if (child <= node || child >= n) {
                return format_text("tree {}: node {} has child {}, which does not lead further down a tree of {} nodes",
                                   t, node, child, n);
            }
        }
    }
    return std::nullopt;
}

// What the trees of a model may name: the columns of its binned data, and of those the ones that
// rows of the training width hold, which prediction reads directly from the row (the caller's
// columns with the derived ones, then the virtual features).
struct FeatureRules {
    uint64_t n_features = 0;  // binned columns
    uint64_t row_width = 0;   // ids below it are columns of an extended row
    uint64_t virtual_first = kNoVirtualFeatures;
    uint64_t virtual_count = 0;
    bool score_splits = false;  // whether prediction routes splits on the running score

    bool row_holds(uint64_t f) const {
        return f < row_width || (f >= virtual_first && f - virtual_first < virtual_count);
    }
};

FeatureRules feature_rules(const OrnavexModel& model, const BinnedData& binned) {
    return {.n_features = binned.n_features,
            .row_width = extended_row_width(model),
            .virtual_first = binned.virtual_first_id,
            .virtual_count = binned.virtual_defs.size(),
            .score_splits = task_of(model) != Task::Multiclass};
}

Fault feature_fault(std::size_t t, std::string_view list, uint64_t feature, uint64_t n_features) {
    if (feature < n_features) return std::nullopt;
    return format_text("tree {}: `{}` names feature {} of {}", t, list, feature, n_features);
}

Fault optional_feature_fault(std::size_t t, std::string_view list, uint32_t feature, uint64_t n_features) {
    return feature == kNoFeature ? std::nullopt : feature_fault(t, list, feature, n_features);
}

// Lookups and categorical pairs read their features' values from the row itself, where a
// feature the row does not hold is a broken invariant rather than a missing value.
Fault row_feature_fault(std::size_t t, std::string_view list, uint64_t feature, const FeatureRules& rules) {
    if (Fault f = feature_fault(t, list, feature, rules.n_features)) return f;
    if (rules.row_holds(feature)) return std::nullopt;
    return format_text("tree {}: `{}` names feature {}, which rows of the training width do not hold", t, list,
                       feature);
}

// A lookup's second and third features are read only in the modes that use them.
Fault lookup_feature_fault(const CatLookup& lookup, std::size_t t, const FeatureRules& rules) {
    if (Fault f = row_feature_fault(t, "cat_lookups", lookup.feature, rules)) return f;
    const std::pair<uint32_t, bool> others[] = {{lookup.feature2, lookup_uses_feature2(lookup)},
                                                {lookup.feature3, lookup_uses_feature3(lookup)}};
    for (const auto& [feature, read] : others) {
        if (feature == kNoFeature) continue;
        Fault f = read ? row_feature_fault(t, "cat_lookups", feature, rules)
                       : feature_fault(t, "cat_lookups", feature, rules.n_features);
        if (f) return f;
    }
    return std::nullopt;
}

Fault split_feature_fault(std::size_t t, std::size_t node, uint32_t split, const FeatureRules& rules) {
    if (split == kLeafFeature) return std::nullopt;
    if (split != kScoreSplitFeature) return feature_fault(t, "split_features", split, rules.n_features);
    if (rules.score_splits) return std::nullopt;
    return format_text("tree {}: `split_features` marks node {} as a split on the running score, which a "
                       "multiclass model does not route on",
                       t, node);
}

Fault node_feature_fault(const DecisionTree& tree, std::size_t t, std::size_t node, const FeatureRules& rules) {
    if (Fault f = split_feature_fault(t, node, tree.split_features[node], rules)) return f;
    for (std::size_t slot : {2 * node, 2 * node + 1}) {
        if (Fault f = optional_feature_fault(t, "oblique_features", tree.oblique_features[slot], rules.n_features)) {
            return f;
        }
    }
    if (node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature) {
        if (Fault f = row_feature_fault(t, "cat_pair_feat2", tree.cat_pair_feat2[node], rules)) return f;
    }
    if (const auto& lookup = tree.cat_lookups[node]) return lookup_feature_fault(*lookup, t, rules);
    return std::nullopt;
}

Fault linear_term_feature_fault(const DecisionTree& tree, std::size_t t, uint64_t n_features) {
    for (uint32_t f : tree.ramp_features) {
        if (Fault fault = optional_feature_fault(t, "ramp_features", f, n_features)) return fault;
    }
    for (uint32_t f : tree.leaf_pair_features) {
        if (Fault fault = optional_feature_fault(t, "leaf_pair_features", f, n_features)) return fault;
    }
    for (const QuadPair& pair : tree.quad_pairs) {
        for (uint64_t f : {pair.first, pair.second}) {
            if (Fault fault = feature_fault(t, "quad_pairs", f, n_features)) return fault;
        }
    }
    return std::nullopt;
}

// Routing reads bit k · a + b of the node's 64-bit cell mask: a second-map entry of k or more
// would pick a cell of another first-map bucket, and a cell past 63 has no bit.
Fault cat_pair_cell_fault(const DecisionTree& tree, std::size_t t, std::size_t node) {
    if (node >= tree.cat_pair_feat2.size() || tree.cat_pair_feat2[node] == kNoFeature) return std::nullopt;
    const std::vector<uint8_t>& map_a = tree.cat_pair_bucket_map_a[node];
    const std::vector<uint8_t>& map_b = tree.cat_pair_bucket_map_b[node];
    if (map_a.empty() || map_b.empty()) return std::nullopt;
    const uint64_t k = tree.cat_pair_k_buckets[node];
    const uint64_t top_a = *std::max_element(map_a.begin(), map_a.end());
    const uint64_t top_b = *std::max_element(map_b.begin(), map_b.end());
    if (top_b >= k) {
        return format_text("tree {}: node {} has second bucket {} of {} buckets", t, node, top_b, k);
    }
    if (k * top_a + top_b >= 64) return format_text("tree {}: node {} reaches pair cell {}", t, node, k * top_a + top_b);
    return std::nullopt;
}

Fault tree_fault(const DecisionTree& tree, std::size_t t, const std::optional<FeatureRules>& rules) {
    if (Fault f = list_length_fault(tree, t)) return f;
    if (Fault f = linear_term_length_fault(tree, t)) return f;
    if (Fault f = child_link_fault(tree, t)) return f;
    for (std::size_t node = 0; node < tree.split_features.size(); ++node) {
        if (Fault f = cat_pair_cell_fault(tree, t, node)) return f;
    }
    if (!rules) return std::nullopt;
    for (std::size_t node = 0; node < tree.split_features.size(); ++node) {
        if (Fault f = node_feature_fault(tree, t, node, *rules)) return f;
    }
    return linear_term_feature_fault(tree, t, rules->n_features);
}

Fault binned_fault(const BinnedData& binned) {
    if (binned.bin_edges.size() != binned.n_features) {
        return format_text("binned data: `bin_edges` has {} entries for {} features", binned.bin_edges.size(),
                           binned.n_features);
    }
    if (binned.is_categorical.size() != binned.n_features) {
        return format_text("binned data: `is_categorical` has {} entries for {} features",
                           binned.is_categorical.size(), binned.n_features);
    }
    // Codes are 16 bits with the top one meaning missing: more edges would wrap or collide.
    for (std::size_t f = 0; f < binned.bin_edges.size(); ++f) {
        if (binned.bin_edges[f].size() > kMaxBinEdges) {
            return format_text("binned data: feature {} has {} bin edges, more than {}", f,
                               binned.bin_edges[f].size(), kMaxBinEdges);
        }
    }
    return std::nullopt;
}

// Tree weights must be finite, with one per tree. Model files written before early stopping cut
// the weights with the trees hold a longer list, and the corrective refit may store negative
// weights: both are sound.
Fault tree_weight_fault(const OrnavexModel& model) {
    const std::vector<double>& weights = model.dart_tree_weights;
    if (weights.empty()) return std::nullopt;
    if (weights.size() < model.trees.size()) {
        return format_text("`dart_tree_weights` has {} entries for {} trees", weights.size(), model.trees.size());
    }
    for (std::size_t t = 0; t < weights.size(); ++t) {
        if (!std::isfinite(weights[t])) return format_text("`dart_tree_weights` entry {} is {}", t, weights[t]);
    }
    return std::nullopt;
}

// Multiclass prediction sizes its per-row scores by the class count and reads one base score
// per class when the model holds any (none means zeros).
Fault class_count_fault(const OrnavexModel& model) {
    if (task_of(model) != Task::Multiclass || model.trees.empty()) return std::nullopt;
    if (model.n_classes == 0) return format_text("multiclass model with {} trees has no classes", model.trees.size());
    // Every class has trees of its own, and prediction sizes rows x classes buffers by the count.
    if (model.n_classes > kMaxClasses || model.n_classes > model.trees.size()) {
        return format_text("multiclass model with {} trees claims {} classes", model.trees.size(), model.n_classes);
    }
    if (!model.class_base_scores.empty() && model.class_base_scores.size() != model.n_classes) {
        return format_text("multiclass model: `class_base_scores` has {} entries for {} classes",
                           model.class_base_scores.size(), model.n_classes);
    }
    return std::nullopt;
}

// Training numbers the virtual features from the binned column count at their registration, so
// the first id is a column of the binned data or one past the last, and it is set exactly when
// there are definitions.
Fault virtual_id_fault(const BinnedData& binned) {
    const uint64_t first = binned.virtual_first_id;
    const std::size_t defs = binned.virtual_defs.size();
    if (first == kNoVirtualFeatures) {
        if (defs == 0) return std::nullopt;
        return format_text(
            "binned data: `virtual_first_id` marks no virtual features but `virtual_defs` has {} entries", defs);
    }
    if (defs == 0) return format_text("binned data: `virtual_first_id` is {} but `virtual_defs` is empty", first);
    if (first > binned.n_features) {
        return format_text("binned data: `virtual_first_id` is {} but the binned data has only {} features", first,
                           binned.n_features);
    }
    return std::nullopt;
}

// A virtual feature is computed from the row the trees read, its caller's and derived columns.
Fault virtual_definition_fault(const BinnedData& binned) {
    for (std::size_t k = 0; k < binned.virtual_defs.size(); ++k) {
        const uint64_t width = virtual_feature_row_width(binned.virtual_defs[k]);
        if (width > binned.virtual_first_id) {
            return format_text("binned data: `virtual_defs` entry {} reads column {} of rows {} wide", k, width - 1,
                               binned.virtual_first_id);
        }
    }
    return std::nullopt;
}

Fault column_pair_fault(std::string_view list, const std::vector<U64Pair>& pairs, uint64_t width) {
    for (const auto& [a, b] : pairs) {
        for (uint64_t c : {a, b}) {
            if (c >= width) return format_text("`{}` names column {} of {}", list, c, width);
        }
    }
    return std::nullopt;
}

// An ordered statistic whose columns the rows lack adds no column, which would shift the ones after it.
Fault ordered_ctr_column_fault(const OrnavexModel& m, uint64_t width) {
    for (uint64_t c : m.ordered_ctr_features) {
        if (c >= width) return format_text("`ordered_ctr_features` names column {} of {}", c, width);
    }
    if (Fault f = column_pair_fault("ordered_ctr_pair_features", m.ordered_ctr_pair_features, width)) return f;
    for (const U64Triple& triple : m.ordered_ctr_triple_features) {
        for (uint64_t c : triple) {
            if (c >= width) return format_text("`ordered_ctr_triple_features` names column {} of {}", c, width);
        }
    }
    return std::nullopt;
}

Fault tuple_column_fault(const OrnavexModel& m, uint64_t width) {
    for (std::size_t t = 0; t < m.cfe_tuples.size(); ++t) {
        if (m.cfe_tuples[t].empty()) return format_text("`cfe_tuples` entry {} names no column", t);
        for (uint64_t c : m.cfe_tuples[t]) {
            if (c >= width) return format_text("`cfe_tuples` names column {} of {}", c, width);
        }
    }
    return std::nullopt;
}

// What each row's fold-evidence columns read: a prior per output, and in every table entry the
// sums of every output (the residual tables one sum).
Fault fold_evidence_sum_fault(const OrnavexModel& m) {
    if (m.cfe_tuples.empty()) return std::nullopt;
    const uint64_t n_out = m.cfe_n_out;
    if (n_out > 0 && m.cfe_prior.size() < n_out) {
        return format_text("`cfe_prior` has {} entries for {} outputs", m.cfe_prior.size(), n_out);
    }
    const std::size_t tables = n_out > 0 ? std::min(m.cfe_tables.size(), m.cfe_tuples.size()) : 0;
    for (std::size_t t = 0; t < tables; ++t) {
        for (const auto& [key, entry] : m.cfe_tables[t]) {
            if (entry.second.size() < n_out) {
                return format_text("`cfe_tables` entry {} of table {} holds {} sums for {} outputs", key, t,
                                   entry.second.size(), n_out);
            }
        }
    }
    const std::size_t residual_tables = std::min(m.cfe_resid_tables.size(), m.cfe_tuples.size());
    for (std::size_t t = 0; t < residual_tables; ++t) {
        for (const auto& [key, entry] : m.cfe_resid_tables[t]) {
            if (entry.second.empty()) {
                return format_text("`cfe_resid_tables` entry {} of table {} holds no sum", key, t);
            }
        }
    }
    return std::nullopt;
}

// A table training fills with one entry per entry of another list.
struct TableCover {
    std::string_view table;
    std::size_t length;
    std::string_view per;
    std::size_t entries;
};

// The fit that makes a derived-column list stores one table per entry: prediction would pass over
// an entry without one, or read another entry's. Tables of an empty list add no column and are
// never read.
Fault derived_table_cover_fault(const OrnavexModel& m) {
    const std::size_t tuples = m.cfe_tuples.size();
    const TableCover covers[] = {
        {"ordered_ctr_maps", m.ordered_ctr_maps.size(), "ordered_ctr_features", m.ordered_ctr_features.size()},
        {"ordered_ctr_count_maps", m.ordered_ctr_count_maps.size(), "ordered_ctr_features",
         m.ordered_ctr_features.size()},
        {"ordered_ctr_pair_maps", m.ordered_ctr_pair_maps.size(), "ordered_ctr_pair_features",
         m.ordered_ctr_pair_features.size()},
        {"ordered_ctr_pair_count_maps", m.ordered_ctr_pair_count_maps.size(), "ordered_ctr_pair_features",
         m.ordered_ctr_pair_features.size()},
        {"ordered_ctr_triple_maps", m.ordered_ctr_triple_maps.size(), "ordered_ctr_triple_features",
         m.ordered_ctr_triple_features.size()},
        {"ordered_ctr_triple_count_maps", m.ordered_ctr_triple_count_maps.size(), "ordered_ctr_triple_features",
         m.ordered_ctr_triple_features.size()},
        {"cfe_tables", m.cfe_tables.size(), "cfe_tuples", tuples},
    };
    for (const TableCover& c : covers) {
        if (c.entries > 0 && c.length != c.entries) {
            return format_text("`{}` has {} entries for {} `{}`", c.table, c.length, c.entries, c.per);
        }
    }
    if (tuples > 0 && m.cfe_n_out == 0) return format_text("`cfe_n_out` is 0 but `cfe_tuples` has {} entries", tuples);
    // The residual step stores a table for every tuple or none.
    if (tuples > 0 && !m.cfe_resid_tables.empty() && m.cfe_resid_tables.size() != tuples) {
        return format_text("`cfe_resid_tables` has {} entries for {} `cfe_tuples`", m.cfe_resid_tables.size(), tuples);
    }
    return std::nullopt;
}

// Training bins the caller's columns first, and the lookup lists get an entry for each of them
// and for each virtual feature, none for a derived column: they alone keep the caller's width.
Fault lookup_list_fault(const BinnedData& binned) {
    if (binned.cll_is_categorical.size() != binned.cll_n_bins.size()) {
        return format_text("binned data: `cll_is_categorical` has {} entries but `cll_n_bins` has {}",
                           binned.cll_is_categorical.size(), binned.cll_n_bins.size());
    }
    if (binned.cll_n_bins.size() < binned.virtual_defs.size()) {
        return format_text("binned data: `cll_n_bins` has {} entries for {} virtual features",
                           binned.cll_n_bins.size(), binned.virtual_defs.size());
    }
    return std::nullopt;
}

// The derived columns follow the caller's columns in every row the trees read, are computed from
// those columns only, and fill the row up to its width.
Fault derived_column_fault(const OrnavexModel& m) {
    const uint64_t extended = extended_row_width(m);
    const uint64_t derived = derived_column_count(m);
    if (derived > extended) {
        return format_text("the derived-column tables add {} columns to rows of {} features", derived, extended);
    }
    const uint64_t width = extended - derived;
    if (Fault f = column_pair_fault("numeric_interaction_pairs", m.numeric_interaction_pairs, width)) return f;
    if (Fault f = column_pair_fault("categorical_interaction_pairs", m.categorical_interaction_pairs, width)) return f;
    if (Fault f = ordered_ctr_column_fault(m, width)) return f;
    if (Fault f = tuple_column_fault(m, width)) return f;
    if (Fault f = fold_evidence_sum_fault(m)) return f;
    if (Fault f = derived_table_cover_fault(m)) return f;
    const BinnedData& binned = *m.binned;
    if (Fault f = lookup_list_fault(binned)) return f;
    const uint64_t caller = binned.cll_n_bins.size() - binned.virtual_defs.size();
    if (caller != width) {
        const uint64_t ordered = derived - cfe_column_count(m) - m.numeric_interaction_pairs.size() -
                                 m.categorical_interaction_pairs.size();
        return format_text("the training rows had {} columns (`cll_n_bins` less the virtual features) and the derived "
                           "columns are {} ({} of `numeric_interaction_pairs`, {} of `categorical_interaction_pairs`, "
                           "{} of the ordered statistics, {} of `cfe_tuples`), but the rows the trees read are {} wide",
                           caller, derived, m.numeric_interaction_pairs.size(), m.categorical_interaction_pairs.size(),
                           ordered, cfe_column_count(m), extended);
    }
    return std::nullopt;
}

// Training counts in `n_features` the caller's columns, the derived ones and the virtual features
// after them; only score splits append one more column to the binned data, the running score.
Fault feature_count_fault(const OrnavexModel& m) {
    const BinnedData& binned = *m.binned;
    if (m.n_features > binned.n_features) {
        return format_text("`n_features` is {} but the binned data has only {} features", m.n_features,
                           binned.n_features);
    }
    const uint64_t appended = m.self_score_splits ? 1 : 0;
    if (binned.n_features - m.n_features > appended) {
        return format_text("`n_features` is {} but the binned data has {} features", m.n_features, binned.n_features);
    }
    const std::size_t defs = binned.virtual_defs.size();
    if (defs > 0 && m.n_features != sat_add_u64(binned.virtual_first_id, defs)) {
        return format_text("`n_features` is {} but the {} virtual features from `virtual_first_id` {} end at {}",
                           m.n_features, defs, binned.virtual_first_id, sat_add_u64(binned.virtual_first_id, defs));
    }
    return std::nullopt;
}

// Called once binned_fault found none: every per-feature list has one entry per feature.
Fault other_values_fault(const BinnedData& binned) {
    if (binned.cat_other_values.size() > binned.n_features) {
        return format_text("binned data: `cat_other_values` has {} entries for {} features",
                           binned.cat_other_values.size(), binned.n_features);
    }
    for (std::size_t f = 0; f < binned.cat_other_values.size(); ++f) {
        const std::vector<double>& other = binned.cat_other_values[f];
        if (other.empty()) continue;
        if (!binned.is_categorical[f]) {
            return format_text("binned data: feature {} is not categorical but has `cat_other_values`", f);
        }
        for (std::size_t i = 0; i < other.size(); ++i) {
            if (std::isnan(other[i]) || (i > 0 && !(other[i - 1] < other[i]))) {
                return format_text("binned data: `cat_other_values` of feature {} is not sorted ascending", f);
            }
        }
        const std::vector<double>& levels = binned.bin_edges[f];
        for (double v : other) {
            if (std::binary_search(levels.begin(), levels.end(), v)) {
                return format_text("binned data: `cat_other_values` of feature {} lists the kept level {}", f, v);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> structural_fault(const OrnavexModel& model) {
    std::optional<FeatureRules> rules;
    if (model.binned) {
        if (Fault f = binned_fault(*model.binned)) return f;
        rules = feature_rules(model, *model.binned);
    }
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        if (Fault f = tree_fault(model.trees[t], t, rules)) return f;
    }
    if (Fault f = tree_weight_fault(model)) return f;
    return class_count_fault(model);
}

std::optional<std::string> loaded_model_fault(const OrnavexModel& model) {
    // Every model save_model writes is trained, and a trained model holds its binned data.
    if (!model.binned) return "`binned` is missing (save_model writes it for every model)";
    if (Fault f = unknown_task_fault(model)) return f;
    if (Fault f = virtual_id_fault(*model.binned)) return f;
    if (Fault f = structural_fault(model)) return f;
    if (Fault f = feature_count_fault(model)) return f;
    if (Fault f = derived_column_fault(model)) return f;
    if (Fault f = virtual_definition_fault(*model.binned)) return f;
    if (Fault f = other_values_fault(*model.binned)) return f;
    return field_agreement_fault(model);
}

void require_sound_model(const OrnavexModel& model) {
    if (auto fault = structural_fault(model)) internal_fail("broken model: " + *fault);
}

}  // namespace ornavex
