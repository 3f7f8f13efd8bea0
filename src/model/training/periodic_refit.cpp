/*
 * Revisits the stored trees one at a time and nudges their leaves by a damped Newton correction,
 * keeping a change only when the training loss falls. One pass serves single-output models and one
 * serves softmax ensembles; both go through refit_tree and work on margins that must match the
 * stored trees on entry. Each kept change is written to the tree, the training margins and the
 * followers together, and the next tree's gradients start from there. A rejected change leaves all
 * of these as they were.
 */
#include "model/training/periodic_refit.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "helpers/interrupts.h"
#include "model/class_labels.h"
#include "model/internals/eval_margins.h"
#include "model/internals/objectives.h"
#include "model/internals/softmax.h"
#include "model/multiclass/class_margins.h"
#include "model/refine/pass_loss.h"
#include "model/row_kernels.h"
#include "model/training/gradient_adjustments.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_outputs.h"
#include "tree/refit/leaf_values.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// Outputs at factor 1, so that callers can apply the same step when they take a tree out and when
// they put it back.
std::vector<double> tree_outputs(const DecisionTree& tree, const BinnedData& binned, std::size_t n) {
    std::vector<double> out(n, 0.0);
    add_tree_output(tree, binned, out, 1.0);
    return out;
}

// The tree corrected by its share of one round at the margins the gradients were taken at: a
// refit of every tree is one round of them all, so every leaf adds `refine_alpha` x its Newton
// correction over the number of trees (a lookup's default and leaf-value cells with it), and
// every output is kept within `max_delta_step` and the Newton-decrement cap as a new tree's are.
DecisionTree refit_tree(const OrnavexModel& m, const DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> g, std::span<const double> h, double count_shrink,
                        std::span<const uint32_t> rows, double l1) {
    // With refine_alpha 0.5 and 100 trees the share is 0.005, so a Newton correction of 2 moves a
    // leaf by 0.01.
    const double share = m.refine_alpha / static_cast<double>(std::max<std::size_t>(m.trees.size(), 1));
    DecisionTree refit = tree;
    // From here until the loop below, the copy's values are corrections and not outputs. The count
    // shrink must come before the old values are added, or it would shrink those too.
    refit_leaf_values(refit, binned, g, h, m.lambda_reg, 0.0, l1, rows);
    if (count_shrink > 0.0) shrink_leaves_by_count(refit, count_shrink);
    // Only leaves move the margins, so only their corrections shrink as the fit improves; an
    // internal node would add the same correction at every pass.
    for (std::size_t i = 0; i < refit.values.size() && i < tree.values.size(); ++i) {
        refit.values[i] = is_leaf_node(refit, i) ? tree.values[i] + refit.values[i] * share : tree.values[i];
    }
    hold_leaf_values(refit);
    // The limits apply to the sum of old value and correction, so they have to follow the loop.
    clamp_tree_outputs(refit, binned, m.max_delta_step);
    cap_newton_decrement(refit, m.lambda_reg, m.newton_decrement_cap);
    return refit;
}

void follow_new_tree(RefitFollowers& f, const BinnedData& binned, std::size_t t, const DecisionTree& old,
                     const DecisionTree& tree, std::span<const double> outputs, double step) {
    // The DART record takes the new outputs outright, while the evaluation margins below are
    // corrected by a difference, which needs the old tree as well.
    if (f.dart != nullptr) refresh_dart_tree(*f.dart, t, tree, outputs);
    if (f.eval == nullptr) return;
    add_tree_to_eval_margins(old, *f.eval, binned, f.eval_margins, -step);
    add_tree_to_eval_margins(tree, *f.eval, binned, f.eval_margins, step);
}

}  // namespace

bool periodic_refit_due(const OrnavexModel& m, std::size_t round) {
    // The zero test comes first because it also guards the modulo. With refine_every 10 the pass
    // follows rounds 9, 19, 29 and so on.
    return m.refine_every != 0 && (round + 1) % m.refine_every == 0;
}

void refit_ensemble_leaves(OrnavexModel& m, const BinnedData& binned, std::span<const double> y,
                           std::optional<std::span<const double>> weights, double count_shrink,
                           std::span<const uint32_t> rows, std::span<double> margins, std::span<double> g,
                           std::span<double> h, RefitFollowers followers) {
    const std::size_t n = margins.size();
    const FitLoss loss = fit_loss(m, y, weights, margins);
    std::vector<double> without(n), candidate(n);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        // A tree's refit reads every row a few times; an ensemble of hundreds takes seconds.
        stop_if_interrupted();
        DecisionTree& tree = m.trees[t];
        const double step = m.learning_rate * (t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0);
        // A tree with step 0 adds nothing to the margins, so no refit of it could change the loss;
        // a NaN step is skipped as well.
        if (!(step > 0.0)) continue;
        const std::vector<double> old_out = tree_outputs(tree, binned, n);
        // Taken afresh for each tree, since a kept refit moves the margins. The tree is still
        // included in them, which is why its Newton values are corrections to add and not
        // replacements.
        compute_gradients(m, y, weights, margins, g, h);
        for_each_row(n, [&](std::size_t r) { without[r] = margins[r] - step * old_out[r]; });
        if (weights) apply_sample_weights(g, h, *weights);
        DecisionTree refit = refit_tree(m, tree, binned, g, h, count_shrink, rows, m.l1_reg);
        const std::vector<double> new_out = tree_outputs(refit, binned, n);
        for_each_row(n, [&](std::size_t r) { candidate[r] = without[r] + step * new_out[r]; });
        // Margins, tree and followers are still untouched at this point, so skipping is all a
        // rejection needs.
        if (!margins_lower_loss(loss, y, margins, candidate)) continue;
        std::copy(candidate.begin(), candidate.end(), margins.begin());
        std::swap(tree, refit);
        // After the swap `refit` holds the old tree and `tree` the new one, hence the order of the
        // arguments.
        follow_new_tree(followers, binned, t, refit, tree, new_out, step);
    }
}

}  // namespace ornavex

namespace ornavex {

void refit_class_ensemble_leaves(OrnavexModel& m, MulticlassFit& fit, std::span<double> margins,
                                 std::span<const std::span<double>> followers) {
    const std::size_t K = fit.n_classes;
    const std::size_t n = fit.n_rows;
    // A setting of 0 counts as 1, which keeps the division below defined.
    const uint64_t per_class = std::max<uint64_t>(1, m.multiclass_trees_per_class);
    std::vector<double> column(n), before(n), after(n);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        stop_if_interrupted();
        DecisionTree& tree = m.trees[t];
        // Trees are stored in runs per class: with two per class and K = 3, trees 0 and 1 belong
        // to class 0, 4 and 5 to class 2, and tree 6 starts again at class 0.
        const std::size_t k = static_cast<std::size_t>((t / per_class) % K);
        const double weight = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
        const double step = m.learning_rate * m.multiclass_tree_lr_scale * weight;
        if (!(step > 0.0)) continue;
        const std::vector<double> old_out = tree_outputs(tree, fit.binned, n);
        // Must precede the loop below, which takes the tree out of the margins; the gradients are
        // meant for the full ensemble.
        softmax_rows(margins, fit.probabilities, n, K);
        for_each_row(n, [&](std::size_t i) {
            const ClassTarget c = class_target(m, fit, i, k);
            const double p = fit.probabilities[i * K + k];
            fit.gradients[i] = (p - c.target) * c.weight;
            // The floor keeps the hessian positive when p reaches 0 or 1 or the weight is 0. For p
            // = 0.25, target 1 and weight 2 the gradient is -1.5 and the hessian 0.375.
            fit.hessians[i] = std::max(p * (1.0 - p) * c.weight, 1e-16);
            // The saved margin lets a rejected refit be undone exactly, where adding the old
            // output back could leave rounding error.
            column[i] = margins[i * K + k];
            margins[i * K + k] = column[i] - step * old_out[i];
        });
        DecisionTree refit = refit_tree(m, tree, fit.binned, fit.gradients, fit.hessians, fit.count_shrink,
                                        fit.sample_pool, 0.0);
        const std::vector<double> new_out = tree_outputs(refit, fit.binned, n);
        for_each_row(n, [&](std::size_t i) {
            const std::span<const double> row = std::span<const double>(margins).subspan(i * K, K);
            const ClassRowRest rest = class_row_rest(row, k, fit.labels[i]);
            const double w = class_target(m, fit, i, k).weight;
            before[i] = w * class_row_loss(rest, column[i]);
            // The margins lack the tree at this point, so the new output is added for the trial
            // only; the saved column supplies the loss with the old tree.
            after[i] = w * class_row_loss(rest, margins[i * K + k] + step * new_out[i]);
        });
        if (!change_improves(sum_loss_change(before, after, {}))) {
            for_each_row(n, [&](std::size_t i) { margins[i * K + k] = column[i]; });
            continue;
        }
        // The old output already left in the gradient loop, so only the new one is added here.
        // Follower margins still contain the old output and therefore take the difference.
        for_each_row(n, [&](std::size_t i) { margins[i * K + k] += step * new_out[i]; });
        for (const std::span<double> f : followers) {
            for_each_row(n, [&](std::size_t i) { f[i * K + k] += step * (new_out[i] - old_out[i]); });
        }
        std::swap(tree, refit);
        if (fit.eval == nullptr) continue;
        const EvalSet& e = *fit.eval;
        // The swap has put the old tree in `refit`: it leaves the evaluation margins first, then
        // the new one joins at the same step.
        add_class_tree_to_eval_margins(refit, e, fit.binned, fit.eval_margins, {K, k, -step});
        add_class_tree_to_eval_margins(tree, e, fit.binned, fit.eval_margins, {K, k, step});
    }
}

}  // namespace ornavex
