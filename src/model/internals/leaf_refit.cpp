/*
 * Decides how far a newly grown tree's leaves and categorical lookups are kept, and merges weak
 * splits across the ensemble once it has been refined. Per-tree steps gate on the model's settings
 * and leave the tree untouched when their setting is off. The shrink compares the spread collected
 * in an EbRecord with the new tree's sampling noise, so the record has to be filled from earlier
 * trees first. Lookup removal and split merging are both judged by loss, with copies of the trees
 * kept for the comparison.
 */
#include "model/internals/leaf_refit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "helpers/failure.h"
#include "model/internals/eval_loss.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "model/internals/eval_margins.h"
#include "model/internals/objectives.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_outputs.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// The evaluation loss of the first `n` evaluation margins once `tree` is added with `step`.
double eval_loss_with_tree(const OrnavexModel& model, const DecisionTree& tree, const EvalSet& eval,
                           const BinnedData& binned, std::span<const double> eval_margins, std::size_t n,
                           double step) {
    // Works on a copy because the tree is added in place, and the caller needs its margins
    // unchanged for the next comparison.
    std::vector<double> margins(eval_margins.begin(), eval_margins.begin() + static_cast<std::ptrdiff_t>(n));
    add_tree_to_eval_margins(tree, eval, binned, margins, step);
    return eval_loss(model, eval.y, margins, n);
}

std::size_t lookup_entry_count(const DecisionTree& tree) {
    std::size_t entries = 0;
    // Nodes without a lookup hold a null pointer and add nothing.
    for (const auto& lookup : tree.cat_lookups) {
        if (lookup) entries += lookup->bin_values.size();
    }
    return entries;
}

}  // namespace

bool expert_leaves_enabled(const OrnavexModel& m, std::span<const ByteBool> is_categorical) {
    const bool has_numeric =
        std::any_of(is_categorical.begin(), is_categorical.end(), [](ByteBool c) { return !c; });
    return m.expert_leaf_admission && !m.prob_avg && !m.ramp && has_numeric && !expert_admission_switch_off(m);
}

RobustLeafSettings robust_leaf_settings(const OrnavexModel& m) {
    if (task_of(m) != Task::Regression) return {};
    // Filled by position, so the order must follow the struct's fields; four are doubles, and a
    // swap would compile silently.
    return {m.leaf_trim_pct, m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa, m.leaf_median};
}

bool robust_leaf_refit_requested(const OrnavexModel& m) {
    const RobustLeafSettings r = robust_leaf_settings(m);
    // The negated comparisons are deliberate: NaN <= 0.0 is false, so a NaN setting counts as
    // requested, as it does with kappa != 0.0.
    return !(r.trim_pct <= 0.0) || r.median || !(r.median_blend <= 0.0) || !(r.mad_clip <= 0.0) || r.kappa != 0.0;
}

void record_eb_values(EbRecord& record, std::span<const double> values, double scale) {
    for (const double value : values) {
        const double x = value * scale;
        // One infinite or NaN value would spoil the running sums for every later tree, so it is
        // left out of the count as well.
        if (!std::isfinite(x)) continue;
        ++record.count;
        record.sum += x;
        record.squares += x * x;
    }
}

// With gradients 1, -1, 2 and hessians of 1, the dispersion is 6 / 3 = 2. Two leaves of hessian
// sums 1 and 2 give 2 / 3 per leaf, so a share of 1 yields 4/3 and a share of 0.5 yields 1/3.
double eb_leaf_noise(const DecisionTree& tree, const EbNoise& noise) {
    double g_squares = 0.0;
    double h_sum = 0.0;
    for (std::size_t i = 0; i < noise.gradients.size() && i < noise.hessians.size(); ++i) {
        g_squares += noise.gradients[i] * noise.gradients[i];
        h_sum += noise.hessians[i];
    }
    const double dispersion = h_sum > 0.0 && std::isfinite(g_squares / h_sum) ? g_squares / h_sum : 1.0;
    double leaves = 0.0;
    double leaf_h = 0.0;
    for (std::size_t l = 0; l < tree.split_features.size() && l < tree.node_h_sum.size(); ++l) {
        // A leaf of zero or NaN hessian mass is dropped from both the count and the sum, so it
        // does not distort the mean.
        if (!is_leaf_node(tree, l) || !(tree.node_h_sum[l] > 0.0)) continue;
        leaves += 1.0;
        leaf_h += tree.node_h_sum[l];
    }
    const double per_leaf = leaf_h > 0.0 && std::isfinite(leaf_h) ? leaves / leaf_h : 1.0;
    return noise.share * noise.share * dispersion * per_leaf;
}

double eb_shrink_factor(const OrnavexModel& model, const DecisionTree& tree, const EbRecord& record,
                        const EbNoise& noise) {
    if (!model.leaf_eb || model.trees.size() < model.leaf_eb_min_trees || record.count < 4) return 1.0;
    const double count = static_cast<double>(record.count);
    const double mean = record.sum / count;
    // Rounding can push the difference of squares slightly below zero when the values are nearly
    // equal, hence the floor.
    const double t = std::max(record.squares / count - mean * mean, 0.0) * model.leaf_eb_scale;
    // For four values with sum 0 and squares 4, a scale of 1 gives t = 1; a noise of 1/3 then
    // gives a factor of 0.75.
    const double factor = t < 1e-12 ? 0.1 : t / (t + eb_leaf_noise(tree, noise));
    return std::fabs(factor - 1.0) < 1e-9 ? 1.0 : factor;
}

void scale_by_sign_agreement(const OrnavexModel& model, DecisionTree& tree, const BinnedData& binned,
                             std::span<const double> gradients, std::size_t n_rows) {
    if (!(model.sign_confidence_gamma > 0.0) || task_of(model) != Task::Binary) return;
    scale_leaves_by_sign_agreement(tree, binned, gradients, n_rows, model.sign_confidence_gamma);
}

void audit_cat_lookups(const OrnavexModel& model, DecisionTree& tree, const EvalSet* eval,
                       const BinnedData& binned, std::span<const double> eval_margins, double step,
                       const LeafFitRows& fitted) {
    const std::size_t entries = lookup_entry_count(tree);
    // Checked before any loss is computed, since the margins are cut to n_rows and the labels are
    // read alongside them.
    const bool eval_ok = eval != nullptr && eval->n_rows >= 1 && eval->n_rows <= eval_margins.size() &&
                         eval->y.size() >= eval->n_rows;
    if (!model.adaptive_leaf_experts || !(model.cat_lookup_smooth > 0.0) || entries == 0 || !eval_ok) return;
    const std::size_t n = eval->n_rows;
    const double with_lookups = eval_loss_with_tree(model, tree, *eval, binned, eval_margins, n, step);
    DecisionTree bare = tree;
    for (auto& lookup : bare.cat_lookups) lookup.reset();
    const double without_lookups = eval_loss_with_tree(model, bare, *eval, binned, eval_margins, n, step);
    if (!std::isfinite(without_lookups)) return;
    const double base = eval_loss(model, eval->y, eval_margins, n);
    // The floors are losses, for "regression" in squared label units: the tree's gain unit
    // gives them those.
    const double unit = gain_unit(model, fitted.gradients, fitted.hessians, fitted.rows);
    // Grows from 1 towards 2 with the logarithm of the entry count, so larger lookups must earn
    // more. With 1000 entries it is about 1.345; a base loss of 0.5 and a unit of 1 then give a
    // margin near 6.7e-5.
    const double size_weight = 1.0 + std::min(std::log(1.0 + static_cast<double>(entries)), 20.0) / 20.0;
    const double margin = size_weight * std::max(std::fabs(base), 1e-6 * unit) * 1e-4 + 1e-7 * unit;
    // Lookups stay only if dropping them costs more than the margin. A NaN margin fails the inner
    // comparison and so keeps them.
    if (std::isfinite(with_lookups) && !(without_lookups <= with_lookups + margin)) return;
    for (auto& lookup : tree.cat_lookups) lookup.reset();
}

WeakSplitTest weak_split_test(const OrnavexModel& model, double gain_unit) {
    const double lambda = std::isnan(model.lambda_reg) ? 1e-12 : std::max(model.lambda_reg, 1e-12);
    const double gamma = std::isnan(model.gamma) ? 0.0 : std::max(model.gamma, 0.0);
    // Only the pessimism part scales with the unit; gamma is added as given. With gamma 0 and unit
    // 1, a pessimism of 0.5 gives 2.75, while 1 gives 4.75 and is capped at 4.
    const double sum = gamma + gain_unit * (4.0 * model.split_pessimism + 0.75);
    const double cap = 4.0 * gain_unit;
    return {lambda, std::isnan(sum) ? cap : std::min(sum, cap)};
}

void collapse_weak_splits_in_ensemble(OrnavexModel& model, double gain_unit) {
    const WeakSplitTest test = weak_split_test(model, gain_unit);
    for (DecisionTree& tree : model.trees) {
        if (!tree.split_features.empty()) collapse_weak_splits(tree, 0, test.lambda, test.threshold);
    }
}

void collapse_weak_splits_within(OrnavexModel& model, const std::vector<DecisionTree>& before_passes,
                                 const std::function<double(const OrnavexModel&)>& loss, double gain_unit) {
    // This copy serves twice: to detect which trees merged and to restore them if the loss check
    // fails.
    std::vector<DecisionTree> refined = model.trees;
    collapse_weak_splits_in_ensemble(model, gain_unit);
    bool merged = false;
    for (std::size_t t = 0; t < refined.size(); ++t) {
        if (refined[t].split_features == model.trees[t].split_features) continue;
        merged = true;
        // A merged leaf holds more mass than either child: the cap a new tree's nodes take may
        // bound it tighter.
        cap_newton_decrement(model.trees[t], model.lambda_reg, model.newton_decrement_cap);
    }
    if (!merged) return;
    const double after = loss(model);
    // The loss callback reads the model, so the earlier trees are swapped in temporarily to
    // measure the limit.
    std::vector<DecisionTree> collapsed = std::exchange(model.trees, before_passes);
    const double limit = loss(model);
    // The bar is the loss before the passes, not after them: with 0.50 before and 0.47 refined, a
    // collapsed 0.49 is kept. A NaN on either side restores the refined trees, which also undoes
    // the caps.
    model.trees = after <= limit ? std::move(collapsed) : std::move(refined);
}
}  // namespace ornavex
