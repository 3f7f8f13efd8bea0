#include "model/multiclass/pair_sequence_round.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "model/internals/class_tree_post.h"
#include "model/internals/leaf_refit.h"
#include "model/multiclass/class_far_bound.h"
#include "model/multiclass/class_margins.h"
#include "model/multiclass/class_tree_rounds.h"
#include "model/row_kernels.h"
#include "model/setting_conflicts.h"
#include "model/setting_choices.h"
#include "model/training/loo_track.h"
#include "model/training/sampling.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

struct PairSlope {
    double g;
    double h;
};

// The gradient of moving score from class b to class a at the probabilities pa and pb of
// classes a and b (targets ta and tb): the difference of the two class gradients, with the
// curvature of that difference.
PairSlope pair_slope(const ClassTarget& ta, const ClassTarget& tb, double pa, double pb) {
    const double w = ta.weight;
    return {w * (pa - ta.target) - w * (pb - tb.target), std::max(w * ((pa + pb) - (pa - pb) * (pa - pb)), 1e-16)};
}

// The pair's gradients at F, and at the served margins where they are kept.
void compute_pair_gradients(const OrnavexModel& m, MulticlassFit& fit, std::size_t a, std::size_t b) {
    const std::size_t K = fit.n_classes;
    ServedMargins* served = fit.served ? &*fit.served : nullptr;
    for_each_row(fit.n_rows, [&](std::size_t i) {
        const ClassTarget ta = class_target(m, fit, i, a);
        const ClassTarget tb = class_target(m, fit, i, b);
        const PairSlope at_f = pair_slope(ta, tb, fit.probabilities[i * K + a], fit.probabilities[i * K + b]);
        fit.gradients[i] = at_f.g;
        fit.hessians[i] = at_f.h;
        if (served == nullptr) return;
        const PairSlope at_served =
            pair_slope(ta, tb, served->probabilities[i * K + a], served->probabilities[i * K + b]);
        served->gradients[i] = at_served.g;
        served->hessians[i] = at_served.h;
    });
}

// The scalings, shrinkages and caps of a new pair tree at the gradients its values were fitted
// to; the sign agreement goes before the Newton-decrement cap, so the shared tail of the class
// trees does not fit here.
EbEstimate finish_pair_tree(const OrnavexModel& m, const MulticlassFit& fit, std::size_t r, std::size_t n_rounds,
                            DecisionTree& tree, std::span<const double> g, std::span<const double> h) {
    EbEstimate estimate =
        post_process_class_tree(m, fit.binned, tree, r, n_rounds, 1, fit.trees_per_round_factor, fit.count_shrink);
    estimate.factor = eb_shrink_factor(m, tree, fit.eb_record, {g, h, 1.0});
    if (estimate.factor != 1.0) scale_tree_outputs(tree, estimate.factor);
    smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
    scale_by_sign_agreement(m, tree, fit.binned, g, fit.n_rows);
    cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
    return estimate;
}

// Class a moves up and class b down. F moves by the grown tree: leave-one-out values for the
// rows it was grown on, node values otherwise. `stored` is the tree the model keeps: with served
// margins kept it is the served tree, which moves them and the evaluation margins by its full
// output; else it is the grown tree.
void apply_pair_tree(const OrnavexModel& m, MulticlassFit& fit, const RowList& rows, const DecisionTree& tree,
                     const DecisionTree& stored, std::span<const uint32_t> leaves, std::size_t a, std::size_t b) {
    const std::size_t K = fit.n_classes;
    const double step = m.learning_rate * m.multiclass_tree_lr_scale;
    const LooScaling scaling{m.lambda_reg, 1.0, fit.count_shrink};
    // Within max_delta_step and the cap, as the stored tree's values are (see served_follow).
    const ServedFollow within_limit{.bounds = stored_output_bounds(m, 1.0)};
    add_class_tree_output_loo(tree, fit.binned, leaves, fit.margins, {K, a, step}, fit.gradients, fit.hessians, rows,
                              scaling, within_limit);
    add_class_tree_output_loo(tree, fit.binned, leaves, fit.margins, {K, b, -step}, fit.gradients, fit.hessians, rows,
                              scaling, within_limit);
    if (fit.served) {
        add_class_leaf_output(stored, fit.binned, leaves, fit.served->margins, {K, a, m.learning_rate});
        add_class_leaf_output(stored, fit.binned, leaves, fit.served->margins, {K, b, -m.learning_rate});
    }
    if (fit.eval == nullptr) return;
    const EvalSet& e = *fit.eval;
    add_class_tree_to_eval_margins(stored, e, fit.binned, fit.eval_margins, {K, a, m.learning_rate});
    add_class_tree_to_eval_margins(stored, e, fit.binned, fit.eval_margins, {K, b, -m.learning_rate});
}

// One tree per class in class order: the tree for a, its negation for b, zeros for the rest; the
// empirical-Bayes record takes each as stored.
void append_pair_trees(OrnavexModel& m, MulticlassFit& fit, const DecisionTree& tree, const EbEstimate& estimate,
                       std::size_t a, std::size_t b) {
    for (std::size_t c = 0; c < fit.n_classes; ++c) {
        DecisionTree copy = tree;
        const double sign = c == a ? 1.0 : c == b ? -1.0 : 0.0;
        if (sign != 1.0) scale_tree_outputs(copy, sign);
        record_eb_values(fit.eb_record, estimate.values, sign * estimate.factor);
        m.dart_tree_weights.push_back(1.0);
        if (records_tree_samples(m)) m.tree_in_sample.emplace_back();
        m.trees.push_back(std::move(copy));
    }
}

}  // namespace

bool pair_sequence_settings(const OrnavexModel& m) {
    return m.multiclass_pair_sequence && !pair_sequence_switch_off(m);
}

bool pair_sequence_rounds(const OrnavexModel& m, std::size_t n_classes) {
    return n_classes > 1 && pair_sequence_settings(m);
}

std::pair<std::size_t, std::size_t> most_confused_pair(std::span<const uint32_t> labels,
                                                       std::span<const double> probabilities, std::size_t n_classes,
                                                       std::span<const uint32_t> rows) {
    const std::size_t K = n_classes;
    internal_check(probabilities.size() >= checked_mul_size(labels.size(), K), "probabilities shorter than rows x K");
    std::vector<double> count(K, 1e-12);
    std::vector<double> confusion(checked_mul_size(K, K), 0.0);
    for (const uint32_t i : rows) {
        internal_check(i < labels.size(), "a pair-sequence row beyond the labels");
        const std::size_t y = labels[i];
        if (y >= K) continue;
        count[y] += 1.0;
        for (std::size_t c = 0; c < K; ++c) {
            if (c != y) confusion[y * K + c] += probabilities[i * K + c];
        }
    }
    double best = -std::numeric_limits<double>::infinity();
    std::pair<std::size_t, std::size_t> pair{0, 1};
    for (std::size_t a = 0; a + 1 < K; ++a) {
        for (std::size_t b = a + 1; b < K; ++b) {
            const double score =
                confusion[a * K + b] / std::max(count[a], 1.0) + confusion[b * K + a] / std::max(count[b], 1.0);
            if (score > best) {
                best = score;
                pair = {a, b};
            }
        }
    }
    return pair;
}

void run_pair_sequence_round(OrnavexModel& m, MulticlassFit& fit, std::size_t r, std::size_t n_rounds) {
    // Rows of weight 0 are no evidence of which classes the fit confuses.
    const auto [a, b] = most_confused_pair(fit.labels, fit.probabilities, fit.n_classes, fit.sample_pool);
    compute_pair_gradients(m, fit, a, b);
    const RowList rows = antithetic_row_subsets(m, fit.rng, fit.sample_pool, 1)[0];
    const std::optional<uint64_t> dominant = round_main_effect(m, fit, r);
    const ClassTreeSample s = draw_tree_sample(m, fit, rows, r, 0, dominant);
    std::vector<uint32_t> leaf_cache;
    DecisionTree tree = grow_fitted_class_tree(m, fit, s, r, n_rounds, leaf_cache);
    const std::vector<uint32_t> leaves = training_row_leaves(tree, fit.binned, fit.n_rows, leaf_cache);
    std::optional<DecisionTree> served;
    EbEstimate served_estimate;
    if (fit.served) {
        served = refit_at_served_margins(m, fit, s, r, n_rounds, tree, leaves);
        served_estimate = finish_pair_tree(m, fit, r, n_rounds, *served, fit.served->gradients, fit.served->hessians);
    }
    const EbEstimate estimate = finish_pair_tree(m, fit, r, n_rounds, tree, fit.gradients, fit.hessians);
    const MovedClass pair[] = {{a, 1.0}, {b, -1.0}};
    bound_far_class_leaves(m, fit, {fit.probabilities, s.growth}, leaves, pair,
                           m.learning_rate * m.multiclass_tree_lr_scale, tree);
    if (served) {
        bound_far_class_leaves(m, fit, {fit.served->probabilities, s.growth}, leaves, pair, m.learning_rate, *served);
    }
    apply_pair_tree(m, fit, rows, tree, served ? *served : tree, leaves, a, b);
    append_pair_trees(m, fit, served ? *served : tree, served ? served_estimate : estimate, a, b);
}

}  // namespace ornavex
