// Re-estimating, shrinking, capping and refining the leaves of trees after growth. The boosting
// loops call these on every new tree (in a fixed order) and on the whole ensemble at the end of
// a fit. Operations whose "no effect" condition is stated below return at once when it holds;
// the ones that are not built yet stop the fit with an internal failure past that condition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/dataset.h"
#include "model/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// The categorical-tuple settings a fit hands its leaf-expert fits when tuple lookups are on.
struct CatTupleSettings {
    uint64_t max_order = 0;
    uint64_t top_features = 0;
    uint64_t hash_bins = 0;
    uint64_t min_leaf = 0;
    double gain_margin = 0.0;
};

// ---- Built ----------------------------------------------------------------------------------

// Routes every listed row to its leaf and sums G, H and the count n per leaf; each leaf with
// H > 0 gets -S(G) / (H + max(10 / n, 1) * lambda), S the soft threshold by `l1_penalty` when
// it is > 0, blended m * new + (1 - m) * old with m = n / (blend_count + n) when
// blend_count > 0, and node_h_sum := H, node_count := n. Other nodes, lookups and linear terms
// are untouched. Rows are summed in list order; a row beyond the gradients is an internal
// failure.
void refit_leaf_values(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                       std::span<const double> hessians, double lambda, double blend_count, double l1_penalty,
                       std::span<const uint32_t> rows);

// Whether a fit admits linear experts into its leaves: `expert_leaf_admission` on a "binary" or
// "regression" task with none of `prob_avg`, `honest`, `ramp`, `leaf_linear`,
// `leaf_quadratic`, no `leaf_correction`, `cat_lookup_smooth` <= 0, one tree per round and at
// least one feature that is not categorical. Pure.
bool expert_leaves_enabled(const OrnavexModel& model, std::span<const ByteBool> is_categorical);

// Multiplies every output of the tree by `factor`: values (internal nodes included), ramp,
// leaf-pair and quadratic slopes, and each present lookup's table and default value.
void scale_tree_outputs(DecisionTree& tree, double factor);

// Shrinks each leaf with n = node_count > 0 rows toward zero by n / (n + pseudo_count), unless
// that factor is at least 0.999999: its value, lookup table and default, and its ramp,
// leaf-pair and quadratic slots. No effect when pseudo_count <= 0 or the tree has no nodes.
void shrink_leaves_by_count(DecisionTree& tree, double pseudo_count);

// ---- Gated: no effect under the stated condition, not built past it ---------------------

// No effect unless `adaptive_leaf_experts` is set, `cat_lookup_smooth` > 0, the tree holds a
// lookup entry and an evaluation set with 1 <= rows <= margin count (and as many labels) exists.
void audit_cat_lookups(const OrnavexModel& model, DecisionTree& tree, const EvalSet* eval,
                       std::span<const double> eval_margins, double step);

// No effect when cap <= 0 or the tree has no values or no node_h_sum entries.
void cap_newton_decrement(DecisionTree& tree, double lambda, double cap);

// No effect unless `sign_confidence_gamma` > 0 and the task is "binary".
void scale_by_sign_agreement(const OrnavexModel& model, DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> gradients, std::size_t n_rows);

// No effect when exponent <= 0.
void shrink_leaves_by_snr(DecisionTree& tree, const BinnedData& binned, std::span<const double> per_row,
                          std::span<const uint32_t> rows, double exponent);

// No effect unless `leaf_eb` is set and the model already holds `leaf_eb_min_trees` trees.
void shrink_new_tree_eb(const OrnavexModel& model, DecisionTree& tree);

// No effect when x <= 0 or the tree has no values.
void smooth_sibling_leaves(DecisionTree& tree, double x);

// ---- Not built yet ---------------------------------------------------------------------------

std::size_t add_leaf_splits(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                            std::span<const double> hessians, double lambda, double min_child_weight,
                            double cat_smooth, std::span<const std::vector<uint32_t>> node_rows,
                            std::size_t node_count);

void admit_expert_leaves(const OrnavexModel& model, DecisionTree& tree, const BinnedData& binned,
                         std::span<const double> gradients, std::span<const double> hessians,
                         std::span<const double> margins, std::span<const double> labels,
                         std::span<const uint32_t> rows, std::span<const uint32_t> calibration_rows);

bool collapse_weak_splits(DecisionTree& tree, uint32_t node, double lambda, double threshold);

double eval_ensemble_loss(const OrnavexModel& model, const BinnedData& binned, const EvalSet& eval,
                          std::optional<std::span<const double>> eval_init_scores, std::size_t raw_width,
                          double bandwidth, std::span<const double> feature_widths);

void fit_adaptive_leaf_experts(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                               std::span<const double> hessians, double lambda, double gamma,
                               double min_child_weight, double cat_lookup_smooth, std::span<const uint32_t> rows,
                               bool adaptive_cat_lookup_smooth, std::span<const uint32_t> leaf_cache,
                               const std::optional<CatTupleSettings>& tuples);

void fit_oblivious_lookup_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, double lambda, double gamma,
                                 double min_child_weight, double cat_lookup_smooth, std::span<const uint32_t> rows);

std::vector<double> mean_bin_widths(const std::vector<std::vector<double>>& edges, std::size_t width);

void refine_ensemble(OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                     std::size_t n_rows, std::size_t passes);

void refit_leaf_values_robust(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                              std::span<const double> hessians, double lambda, double blend_count,
                              double leaf_trim_pct, double leaf_median_blend, double leaf_mad_clip,
                              double leaf_adaptive_blend_kappa, std::span<const uint32_t> rows, bool leaf_median);

void refit_leaves_soft(OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                       std::size_t n_rows, std::span<const double> raw_rows, double bandwidth, std::size_t raw_width,
                       std::optional<std::span<const double>> sample_weights,
                       std::optional<std::span<const double>> init_scores, std::span<const double> feature_widths);

void refit_lookup_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                         std::span<const double> hessians, double lambda, double smooth, double min_hessian,
                         std::span<const uint32_t> rows);

void shrink_toward_parent(DecisionTree& tree, uint32_t node, double parent_value, double strength);

void stein_refit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                        std::span<const double> hessians, double lambda, std::span<const uint32_t> rows,
                        bool non_regression, bool stein_levels);

}  // namespace ornavex
