#include "model/internals/leaf_refit.h"

#include <algorithm>
#include <cstdint>
#include <source_location>
#include <string>

#include "helpers/failure.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

bool is_leaf(const DecisionTree& tree, std::size_t node) { return tree.split_features[node] == kLeafFeature; }

[[noreturn]] void not_built(const char* operation, std::source_location loc = std::source_location::current()) {
    internal_fail(std::string(operation) + " is not built yet", loc);
}

// The leaf of every listed row, routed in parallel; each row writes only its own slot.
std::vector<uint32_t> leaves_of_rows(const DecisionTree& tree, const BinnedData& binned,
                                     std::span<const uint32_t> rows) {
    std::vector<uint32_t> leaves(rows.size());
    for_each_row(rows.size(), [&](std::size_t i) { leaves[i] = leaf_index_binned(tree, binned, rows[i]); });
    return leaves;
}

double soft_threshold_by(double g, double l1) {
    if (l1 <= 0.0) return g;
    if (g > l1) return g - l1;
    if (g < -l1) return g + l1;
    return 0.0;
}

// Multiplies slots [node * per_node, (node + 1) * per_node) of `slopes`, cut at its end.
void scale_node_slots(std::vector<double>& slopes, std::size_t node, uint64_t per_node, double factor) {
    const uint64_t size = slopes.size();
    uint64_t begin = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(node), per_node, &begin) || begin >= size) return;
    const uint64_t end = per_node < size - begin ? begin + per_node : size;
    for (uint64_t i = begin; i < end; ++i) slopes[i] *= factor;
}

void scale_lookup(std::optional<CatLookup>& lookup, double factor) {
    if (!lookup) return;
    for (double& v : lookup->bin_values) v *= factor;
    lookup->default_value *= factor;
}

// Every output of one leaf: value, lookup, ramp slots, leaf-pair slot and quadratic slots.
void scale_leaf_outputs(DecisionTree& tree, std::size_t node, double factor) {
    tree.values[node] *= factor;
    if (node < tree.cat_lookups.size()) scale_lookup(tree.cat_lookups[node], factor);
    scale_node_slots(tree.ramp_slopes, node, tree.ramp_k, factor);
    if (node < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[node] *= factor;
    scale_node_slots(tree.quad_slopes, node, tree.quad_n_interactions, factor);
}

}  // namespace

void refit_leaf_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                       std::span<const double> hessians, double lambda, double blend_count, double l1_penalty,
                       std::span<const uint32_t> rows) {
    for (uint32_t r : rows) {
        internal_check(r < gradients.size() && r < hessians.size(), "refit row beyond the gradients");
    }
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(tree.values.size() >= n_nodes && tree.node_h_sum.size() >= n_nodes &&
                       tree.node_count.size() >= n_nodes,
                   "tree lists shorter than its nodes");
    const std::vector<uint32_t> leaves = leaves_of_rows(tree, binned, rows);
    std::vector<double> g_sum(n_nodes, 0.0);
    std::vector<double> h_sum(n_nodes, 0.0);
    std::vector<uint64_t> count(n_nodes, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        g_sum[leaves[i]] += gradients[rows[i]];
        h_sum[leaves[i]] += hessians[rows[i]];
        ++count[leaves[i]];
    }
    for (std::size_t l = 0; l < n_nodes; ++l) {
        if (!is_leaf(tree, l) || !(h_sum[l] > 0.0)) continue;
        const double n = static_cast<double>(count[l]);
        const double ridge = std::max(10.0 / n, 1.0) * lambda;
        double v = -soft_threshold_by(g_sum[l], l1_penalty) / (h_sum[l] + ridge);
        if (blend_count > 0.0) {
            const double m = n / (blend_count + n);
            v = m * v + (1.0 - m) * tree.values[l];
        }
        tree.values[l] = v;
        tree.node_h_sum[l] = h_sum[l];
        tree.node_count[l] = static_cast<uint32_t>(std::min<uint64_t>(count[l], UINT32_MAX));
    }
}

bool expert_leaves_enabled(const OrnavexModel& m, std::span<const ByteBool> is_categorical) {
    const bool task_ok = binary_or_regression(task_of(m));
    const bool plain_leaves = !m.prob_avg && !m.honest && !m.ramp && !m.leaf_linear && !m.leaf_quadratic &&
                              m.leaf_correction == 0 && m.cat_lookup_smooth <= 0.0;
    const bool has_numeric =
        std::any_of(is_categorical.begin(), is_categorical.end(), [](ByteBool c) { return !c; });
    return m.expert_leaf_admission && task_ok && plain_leaves && m.n_trees_per_round == 1 && has_numeric;
}

void scale_tree_outputs(DecisionTree& tree, double factor) {
    for (double& v : tree.values) v *= factor;
    for (double& v : tree.ramp_slopes) v *= factor;
    for (double& v : tree.leaf_pair_slopes) v *= factor;
    for (double& v : tree.quad_slopes) v *= factor;
    for (auto& lookup : tree.cat_lookups) scale_lookup(lookup, factor);
}

void shrink_leaves_by_count(DecisionTree& tree, double pseudo_count) {
    const std::size_t n_nodes = tree.split_features.size();
    if (pseudo_count <= 0.0 || n_nodes == 0) return;
    internal_check(tree.values.size() >= n_nodes, "tree values shorter than its nodes");
    for (std::size_t i = 0; i < n_nodes && i < tree.node_count.size(); ++i) {
        if (!is_leaf(tree, i) || tree.node_count[i] == 0) continue;
        const double n = static_cast<double>(tree.node_count[i]);
        const double factor = n / (pseudo_count + n);
        if (factor >= 0.999999) continue;
        scale_leaf_outputs(tree, i, factor);
    }
}

void audit_cat_lookups(const OrnavexModel& model, DecisionTree& tree, const EvalSet* eval,
                       std::span<const double> eval_margins, double /*step*/) {
    const bool has_entry = std::any_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                                       [](const auto& l) { return l && !l->bin_values.empty(); });
    const bool eval_ok = eval != nullptr && eval->n_rows >= 1 && eval->n_rows <= eval_margins.size() &&
                         eval->y.size() >= eval->n_rows;
    if (!model.adaptive_leaf_experts || !(model.cat_lookup_smooth > 0.0) || !has_entry || !eval_ok) return;
    not_built("audit_cat_lookups");
}

void cap_newton_decrement(DecisionTree& tree, double /*lambda*/, double cap) {
    if (cap <= 0.0 || tree.values.empty() || tree.node_h_sum.empty()) return;
    not_built("cap_newton_decrement");
}

void scale_by_sign_agreement(const OrnavexModel& model, DecisionTree& /*tree*/, const BinnedData& /*binned*/,
                             std::span<const double> /*gradients*/, std::size_t /*n_rows*/) {
    if (!(model.sign_confidence_gamma > 0.0) || task_of(model) != Task::Binary) return;
    not_built("scale_by_sign_agreement");
}

void shrink_leaves_by_snr(DecisionTree& /*tree*/, const BinnedData& /*binned*/, std::span<const double> /*per_row*/,
                          std::span<const uint32_t> /*rows*/, double exponent) {
    if (exponent <= 0.0) return;
    not_built("shrink_leaves_by_snr");
}

void shrink_new_tree_eb(const OrnavexModel& model, DecisionTree& /*tree*/) {
    if (!model.leaf_eb || model.trees.size() < model.leaf_eb_min_trees) return;
    not_built("shrink_new_tree_eb");
}

void smooth_sibling_leaves(DecisionTree& tree, double x) {
    if (x <= 0.0 || tree.values.empty()) return;
    not_built("smooth_sibling_leaves");
}

std::size_t add_leaf_splits(DecisionTree&, const BinnedData&, std::span<const double>, std::span<const double>, double,
                            double, double, std::span<const std::vector<uint32_t>>, std::size_t) {
    not_built("add_leaf_splits");
}

void admit_expert_leaves(const OrnavexModel&, DecisionTree&, const BinnedData&, std::span<const double>,
                         std::span<const double>, std::span<const double>, std::span<const double>,
                         std::span<const uint32_t>, std::span<const uint32_t>) {
    not_built("admit_expert_leaves");
}

bool collapse_weak_splits(DecisionTree&, uint32_t, double, double) { not_built("collapse_weak_splits"); }

double eval_ensemble_loss(const OrnavexModel&, const BinnedData&, const EvalSet&, std::optional<std::span<const double>>,
                          std::size_t, double, std::span<const double>) {
    not_built("eval_ensemble_loss");
}

void fit_adaptive_leaf_experts(DecisionTree&, const BinnedData&, std::span<const double>, std::span<const double>,
                               double, double, double, double, std::span<const uint32_t>, bool,
                               std::span<const uint32_t>, const std::optional<CatTupleSettings>&) {
    not_built("fit_adaptive_leaf_experts");
}

void fit_oblivious_lookup_leaves(DecisionTree&, const BinnedData&, std::span<const double>, std::span<const double>,
                                 double, double, double, double, std::span<const uint32_t>) {
    not_built("fit_oblivious_lookup_leaves");
}

std::vector<double> mean_bin_widths(const std::vector<std::vector<double>>&, std::size_t) {
    not_built("mean_bin_widths");
}

void refine_ensemble(OrnavexModel&, const BinnedData&, std::span<const double>, std::size_t, std::size_t) {
    not_built("refine_ensemble");
}

void refit_leaf_values_robust(DecisionTree&, const BinnedData&, std::span<const double>, std::span<const double>,
                              double, double, double, double, double, double, std::span<const uint32_t>, bool) {
    not_built("refit_leaf_values_robust");
}

void refit_leaves_soft(OrnavexModel&, const BinnedData&, std::span<const double>, std::size_t,
                       std::span<const double>, double, std::size_t, std::optional<std::span<const double>>,
                       std::optional<std::span<const double>>, std::span<const double>) {
    not_built("refit_leaves_soft");
}

void refit_lookup_leaves(DecisionTree&, const BinnedData&, std::span<const double>, std::span<const double>, double,
                         double, double, std::span<const uint32_t>) {
    not_built("refit_lookup_leaves");
}

void shrink_toward_parent(DecisionTree&, uint32_t, double, double) { not_built("shrink_toward_parent"); }

void stein_refit_leaves(DecisionTree&, const BinnedData&, std::span<const double>, std::span<const double>, double,
                        std::span<const uint32_t>, bool, bool) {
    not_built("stein_refit_leaves");
}

}  // namespace ornavex
