#include "model/training/periodic_refit.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "model/internals/objectives.h"
#include "model/refine/pass_loss.h"
#include "model/row_kernels.h"
#include "model/training/gradient_adjustments.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_values.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

std::vector<double> tree_outputs(const DecisionTree& tree, const BinnedData& binned, std::size_t n) {
    std::vector<double> out(n, 0.0);
    add_tree_output(tree, binned, out, 1.0);
    return out;
}

// The tree's Newton refit, stored at 1 / step and blended toward the old values.
DecisionTree refit_tree(const OrnavexModel& m, const DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> g, std::span<const double> h, double count_shrink,
                        std::span<const uint32_t> all_rows, double step) {
    DecisionTree refit = tree;
    refit_leaf_values(refit, binned, g, h, m.lambda_reg, 0.0, m.l1_reg, all_rows);
    if (count_shrink > 0.0) shrink_leaves_by_count(refit, count_shrink);
    for (double& v : refit.values) v /= step;
    if (m.refine_alpha < 1.0) {
        for (std::size_t i = 0; i < refit.values.size() && i < tree.values.size(); ++i) {
            refit.values[i] = tree.values[i] + (refit.values[i] - tree.values[i]) * m.refine_alpha;
        }
    }
    return refit;
}

void follow_new_tree(RefitFollowers& f, std::size_t t, const DecisionTree& old, const DecisionTree& tree,
                     std::span<const double> outputs, double step) {
    if (f.dart != nullptr) refresh_dart_tree(*f.dart, t, tree, outputs);
    if (f.eval == nullptr) return;
    const EvalSet& e = *f.eval;
    add_tree_output_bins(old, e.bins, e.n_rows, f.eval_margins, -step, e.cll_bins);
    add_tree_output_bins(tree, e.bins, e.n_rows, f.eval_margins, step, e.cll_bins);
}

}  // namespace

bool periodic_refit_due(const OrnavexModel& m, std::size_t round) {
    return m.refine_every != 0 && (round + 1) % m.refine_every == 0;
}

void refit_ensemble_leaves(OrnavexModel& m, const BinnedData& binned, std::span<const double> y,
                           std::optional<std::span<const double>> weights, double count_shrink,
                           std::span<const uint32_t> all_rows, std::span<double> margins, std::span<double> g,
                           std::span<double> h, RefitFollowers followers) {
    const std::size_t n = margins.size();
    const PassLoss loss = pass_loss(m);
    std::vector<double> without(n), candidate(n);
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        DecisionTree& tree = m.trees[t];
        const double step = m.learning_rate * (t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0);
        if (!(step > 0.0)) continue;
        const std::vector<double> old_out = tree_outputs(tree, binned, n);
        for_each_row(n, [&](std::size_t r) { without[r] = margins[r] - step * old_out[r]; });
        compute_gradients(m, y, without, g, h);
        if (weights) apply_sample_weights(g, h, *weights);
        DecisionTree refit = refit_tree(m, tree, binned, g, h, count_shrink, all_rows, step);
        const std::vector<double> new_out = tree_outputs(refit, binned, n);
        for_each_row(n, [&](std::size_t r) { candidate[r] = without[r] + step * new_out[r]; });
        if (!margins_lower_loss(loss, y, weights, margins, candidate)) continue;
        std::copy(candidate.begin(), candidate.end(), margins.begin());
        std::swap(tree, refit);
        follow_new_tree(followers, t, refit, tree, new_out, step);
    }
}

}  // namespace ornavex
