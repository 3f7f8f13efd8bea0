#include "model/multiclass/vector_rounds.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/internals/class_tree_post.h"
#include "model/multiclass/class_far_bound.h"
#include "model/multiclass/class_lookups.h"
#include "model/multiclass/class_margins.h"
#include "model/multiclass/class_step.h"
#include "model/multiclass/coupled_leaves.h"
#include "model/multiclass/vector_round_steps.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "model/training/ordered_boost.h"
#include "tree/predict/tree_adders.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

// What every class copy of a round shares.
struct VectorRound {
    std::size_t r = 0;
    std::size_t n_rounds = 0;
    std::size_t n_trees = 1;  // T
    double share = 1.0;       // s = 1 / T when T > 1
    bool probability_round = false;  // a single `prob_avg` round
};

VectorTreeTask draw_vector_task(const OrnavexModel& m, MulticlassFit& fit, const VectorRound& round,
                                const RowList& subset, std::size_t t, std::optional<uint64_t> dominant) {
    ClassTreeSample s = draw_tree_sample(m, fit, subset, round.r, t, dominant);
    const VectorTreeShape shape = vector_tree_shape(m, t, round.n_trees, s.main_effect);
    return vector_tree_task(std::move(s), shape);
}

// Only a single probability-averaging round without negative correlation grows its trees at
// once; the rest grow one after the other. Either way each tree reads only its task and writes
// only its own leaf cache.
std::vector<DecisionTree> grow_round_trees(const OrnavexModel& m, const MulticlassFit& fit, const VectorRound& round,
                                           const std::vector<VectorTreeTask>& tasks,
                                           std::vector<std::vector<uint32_t>>& leaf_caches) {
    leaf_caches.assign(tasks.size(), {});
    const bool parallel = tasks.size() >= 2 && round.probability_round && m.ncl_lambda <= 0.0;
    if (parallel) {
        std::vector<DecisionTree> trees = parallel_map(
            tasks.size(), [&](std::size_t t) { return grow_vector_tree(m, fit, tasks[t], fit.probabilities, leaf_caches[t]); });
        internal_check(trees.size() == tasks.size(), "the parallel growth lost a tree");
        return trees;
    }
    std::vector<DecisionTree> trees;
    trees.reserve(tasks.size());
    for (std::size_t t = 0; t < tasks.size(); ++t) trees.push_back(grow_vector_tree(m, fit, tasks[t], fit.probabilities, leaf_caches[t]));
    return trees;
}

// The leaf of every training row in each structure, which all its class copies share.
std::vector<std::vector<uint32_t>> round_row_leaves(const MulticlassFit& fit, const std::vector<DecisionTree>& trees,
                                                    const std::vector<std::vector<uint32_t>>& leaf_caches) {
    std::vector<std::vector<uint32_t>> leaves;
    leaves.reserve(trees.size());
    for (std::size_t t = 0; t < trees.size(); ++t) {
        leaves.push_back(training_row_leaves(trees[t], fit.binned, fit.n_rows, leaf_caches[t]));
    }
    return leaves;
}

// Every tree but the last moves G by its output, so the later trees' refits see the residual
// the earlier ones leave.
// The served margins' gradients move alike.
void apply_negative_correlation(const OrnavexModel& m, MulticlassFit& fit, const VectorRound& round,
                                const std::vector<DecisionTree>& trees,
                                const std::vector<std::vector<uint32_t>>& leaves) {
    if (!(m.ncl_lambda > 0.0) || fit.n_rows == 0) return;
    const std::size_t n = fit.n_rows;
    const double share = std::min(1.0, round.share * m.ncl_lambda);
    ServedMargins* served = fit.served ? &*fit.served : nullptr;
    for (std::size_t t = 0; t + 1 < trees.size(); ++t) {
        for_each_row(n, [&](std::size_t i) {
            const double v = output_of_leaf_binned(trees[t], leaves[t][i], fit.binned, i) * share;
            for (std::size_t k = 0; k < fit.n_classes; ++k) {
                fit.class_gradients[k * n + i] += fit.class_hessians[k * n + i] * v;
                if (served != nullptr) served->class_gradients[k * n + i] += served->class_hessians[k * n + i] * v;
            }
        });
    }
}

const RowList& leaf_rows(const OrnavexModel& m, const VectorTreeTask& task) {
    return m.honest ? task.estimation_rows : task.rows;
}

std::vector<CoupledLeafSteps> coupled_steps(const OrnavexModel& m, const MulticlassFit& fit,
                                            const std::vector<DecisionTree>& trees,
                                            const std::vector<VectorTreeTask>& tasks) {
    std::vector<CoupledLeafSteps> steps;
    if (!m.multiclass_coupled_leaves || m.prob_avg) return steps;
    const std::vector<double> labels(fit.labels.begin(), fit.labels.end());
    for (std::size_t t = 0; t < trees.size(); ++t) {
        steps.push_back(coupled_leaf_newton(m, trees[t], fit.binned, labels, fit.row_weights, m.label_smooth,
                                            fit.probabilities,
                                            leaf_rows(m, tasks[t]), fit.n_classes));
    }
    return steps;
}

// Coupled training margins: a row the tree was grown on gets its leaf's output times
// (c - 1) / c, c the rows behind the leaf's coupled step (nothing when c <= 1); the rest the
// full output.
void add_coupled_output(const DecisionTree& copy, const MulticlassFit& fit, std::span<const uint32_t> leaves,
                        std::span<double> margins, ClassColumn column, const CoupledLeafSteps& coupled,
                        const RowList& rows) {
    const std::vector<uint64_t> in_tree = row_bitset(rows, fit.n_rows);
    for_each_row(fit.n_rows, [&](std::size_t i) {
        const uint32_t leaf = leaves[i];
        double v = output_of_leaf_binned(copy, leaf, fit.binned, i);
        if (bit_set(in_tree, i)) {
            const double c = leaf < coupled.counts.size() ? coupled.counts[leaf] : 0.0;
            v = c > 1.0 ? v * (c - 1.0) / c : 0.0;
        }
        margins[i * column.n_classes + column.k] += column.step * v;
    });
}

// `leaves`: the leaf of every training row in the copy's structure. `stored` is the copy the
// model keeps: the served copy where served margins are kept (it moves them), else `copy`; both
// carry the share of the step the stored copy takes, and so do F's leave-one-out values.
void move_class_margins(const OrnavexModel& m, MulticlassFit& fit, const VectorRound& round,
                        const VectorTreeTask& task, const CoupledLeafSteps* coupled, const DecisionTree& copy,
                        const DecisionTree& stored, std::span<const uint32_t> leaves, std::size_t k, double share) {
    const std::size_t K = fit.n_classes;
    if (fit.served) add_class_leaf_output(stored, fit.binned, leaves, fit.served->margins, {K, k, m.learning_rate});
    if (!fit.stored_margins.empty()) add_class_leaf_output(stored, fit.binned, leaves, fit.stored_margins, {K, k, m.learning_rate});
    if (coupled != nullptr) {
        add_coupled_output(copy, fit, leaves, fit.margins, {K, k, m.learning_rate}, *coupled, task.rows);
    } else if (m.honest) {
        add_class_leaf_output(copy, fit.binned, leaves, fit.margins, {K, k, m.learning_rate});
    } else {
        const LooScaling scaling{m.lambda_reg, round.share * share, fit.count_shrink};
        add_class_tree_output_loo(copy, fit.binned, leaves, fit.margins, {K, k, m.learning_rate * m.multiclass_tree_lr_scale},
                                  fit.gradients, fit.hessians, task.rows, scaling,
                                  served_follow(m, fit, stored, scaling.factor));
    }
    if (fit.eval != nullptr) {
        const EvalSet& e = *fit.eval;
        add_class_tree_to_eval_margins(stored, e, fit.binned, fit.eval_margins, {K, k, m.learning_rate});
    }
}

// Class k's copy of a structure, its leaves fitted at the gradients loaded in g and h, then
// shaped by every post-step at those gradients; `estimate` takes what the empirical-Bayes record
// takes if the copy is stored.
DecisionTree finished_class_copy(const OrnavexModel& m, const MulticlassFit& fit, const VectorRound& round,
                                 const VectorTreeTask& task, const CopyLeafInputs& leaf_inputs,
                                 const DecisionTree& structure, const std::vector<std::optional<CatLookup>>* joint,
                                 EbEstimate& estimate) {
    DecisionTree copy = structure;
    fit_copy_leaves(m, fit, task, leaf_inputs, copy);
    if (joint != nullptr) apply_joint_lookups(copy, *joint);
    estimate = post_process_class_tree(m, fit.binned, copy, round.r, round.n_rounds, round.n_trees, round.share,
                                       fit.count_shrink);
    shrink_class_tree(m, copy, fit.eb_record, {fit.gradients, fit.hessians, round.n_trees > 1 ? round.share : 1.0},
                      estimate);
    clip_tree_to_monotone_bounds(copy, fit.monotone);
    return copy;
}

// Leaves of a single probability-averaging round: smoothed class frequencies of the rows
// through each node, the class prior where no row arrives. The copies are the last K x T trees.
void set_probability_leaves(OrnavexModel& m, const MulticlassFit& fit, const std::vector<VectorTreeTask>& tasks) {
    const std::size_t K = fit.n_classes;
    const std::size_t T = tasks.size();
    std::vector<double> prior(K, 0.5);
    for (const uint32_t y : fit.labels) prior[y] += 1.0;
    double total = 0.0;
    for (const double c : prior) total += c;
    total = std::max(total, 1e-12);
    for (double& p : prior) p /= total;
    const double a = std::max(m.label_smooth, 0.0) * static_cast<double>(K);
    const std::size_t stored = m.trees.size();
    std::vector<uint32_t> path;
    for (std::size_t t = 0; t < T; ++t) {
        const RowList& rows = m.honest && !tasks[t].estimation_rows.empty() ? tasks[t].estimation_rows : tasks[t].rows;
        const DecisionTree& structure = m.trees[stored - K * T + t];
        const std::size_t n_nodes = structure.values.size();
        std::vector<double> reached(n_nodes, 0.0);
        std::vector<double> by_class(checked_mul_size(n_nodes, K), 0.0);
        for (const uint32_t i : rows) {
            path_to_leaf_binned(structure, fit.binned, i, path);
            for (const uint32_t u : path) {
                reached[u] += 1.0;
                by_class[u * K + fit.labels[i]] += 1.0;
            }
        }
        for (std::size_t k = 0; k < K; ++k) {
            // L - (K - k) T + t: the class-k copy, counted back from the end without wrapping.
            DecisionTree& copy = m.trees[stored - (K - k) * T + t];
            for (std::size_t u = 0; u < n_nodes; ++u) {
                copy.values[u] = reached[u] > 0.0 ? (prior[k] * a + by_class[u * K + k]) / (reached[u] + a) : prior[k];
            }
        }
    }
}

// The lookup layouts of every tree, when leaf experts with lookup smoothing run over 3+ classes.
std::vector<LookupTemplateList> round_lookup_templates(const OrnavexModel& m, const MulticlassFit& fit,
                                                       const std::vector<DecisionTree>& trees,
                                                       const std::vector<VectorTreeTask>& tasks) {
    std::vector<LookupTemplateList> layouts;
    if (!m.adaptive_leaf_experts || !(m.cat_lookup_smooth > 0.0) || fit.n_classes <= 2) return layouts;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        layouts.push_back(leaf_lookup_templates(m, trees[t], fit.binned, fit.class_gradients, fit.class_hessians,
                                          fit.n_classes, leaf_rows(m, tasks[t])));
    }
    return layouts;
}

// Per tree, the class-major joint tables, when enabled and both the layouts and the coupled
// steps are there for every tree.
std::vector<std::vector<std::vector<std::optional<CatLookup>>>> round_joint_tables(
    const OrnavexModel& m, const MulticlassFit& fit, const std::vector<DecisionTree>& trees,
    const std::vector<VectorTreeTask>& tasks, const std::vector<LookupTemplateList>& layouts,
    const std::vector<CoupledLeafSteps>& coupled) {
    std::vector<std::vector<std::vector<std::optional<CatLookup>>>> tables;
    const bool ready = layouts.size() == trees.size() && coupled.size() == trees.size() && !trees.empty();
    if (!m.multiclass_joint_cll || !ready || fit.n_classes < 3) return tables;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        tables.push_back(joint_lookup_tables(m, trees[t], fit.binned, layouts[t], coupled[t], fit.labels,
                                             fit.row_weights, fit.probabilities, fit.n_classes, leaf_rows(m, tasks[t])));
    }
    return tables;
}

// A class copy's leaves keep the move range of the rows they were fitted on, at the margins
// each moves (class_far_bound.h).
void bound_far_copies(const OrnavexModel& m, const MulticlassFit& fit, const VectorTreeTask& task,
                      std::span<const uint32_t> leaves, std::size_t k, DecisionTree& copy,
                      std::optional<DecisionTree>& served) {
    const RowList& fitted = m.honest && !task.estimation_rows.empty() ? task.estimation_rows : task.rows;
    const MovedClass own[] = {{k, 1.0}};
    bound_far_class_leaves(m, fit, {fit.probabilities, fitted}, leaves, own,
                           m.learning_rate * m.multiclass_tree_lr_scale, copy);
    if (served) {
        bound_far_class_leaves(m, fit, {fit.served->probabilities, fitted}, leaves, own, m.learning_rate, *served);
    }
}

}  // namespace

bool ordered_vector_boosting(const OrnavexModel& m, std::size_t n_rows) {
    return m.ordered_boost && m.multi_output_tree && !m.prob_avg && !m.honest && n_rows >= 2;
}

VectorTreeShape vector_tree_shape(const OrnavexModel& m, std::size_t t, std::size_t n_trees, bool main_effect) {
    const bool oblivious_policy = growth_policy_of(m) == GrowthPolicy::Oblivious;
    const bool extra = m.extra_trees && !extra_trees_switch_off(m);
    if (main_effect) {
        return {false, std::max<uint64_t>(1, std::min(m.max_depth, m.main_effect_depth)), m.lambda_reg, false, false};
    }
    if (m.hetero_trees && n_trees > 2 && t % 3 == 1) {
        return {!oblivious_policy, std::max<uint64_t>(2, std::max<uint64_t>(m.max_depth, 1) - 1), 2.0 * m.lambda_reg,
                false, false};
    }
    if (m.hetero_trees && n_trees > 2 && t % 3 == 2) {
        return {false, sat_add_u64(m.max_depth, 1), 0.5 * m.lambda_reg, extra, false};
    }
    return {oblivious_policy, m.max_depth, m.lambda_reg, extra, growth_policy_of(m) == GrowthPolicy::Adaptive};
}

VectorTreeTask vector_tree_task(ClassTreeSample sample, const VectorTreeShape& shape) {
    VectorTreeTask task;
    task.rows = std::move(sample.rows);
    task.feature_mask = std::move(sample.mask);
    task.structure_rows = std::move(sample.growth);
    task.estimation_rows = std::move(sample.estimation);
    task.inbag_bits = std::move(sample.in_bag);
    task.seed = sample.seed;
    task.oblivious = shape.oblivious;
    task.max_depth = shape.max_depth;
    task.lambda = shape.lambda;
    task.extra_trees_mode = shape.extra_trees;
    task.adaptive = shape.adaptive;
    return task;
}

void run_vector_round(OrnavexModel& m, MulticlassFit& fit, std::size_t r, std::size_t n_rounds) {
    VectorRound round{.r = r, .n_rounds = n_rounds, .n_trees = std::max<std::size_t>(1, m.n_trees_per_round)};
    round.share = round.n_trees > 1 ? 1.0 / static_cast<double>(round.n_trees) : 1.0;
    round.probability_round = n_rounds == 1 && m.prob_avg;
    compute_class_major_gradients(m, fit, round.probability_round);
    const std::vector<RowList> subsets = antithetic_row_subsets(m, fit.rng, fit.sample_pool, round.n_trees);
    const std::optional<uint64_t> dominant = vector_main_effect_feature(m, fit, r);
    std::vector<VectorTreeTask> tasks;
    tasks.reserve(round.n_trees);
    for (std::size_t t = 0; t < round.n_trees; ++t) {
        tasks.push_back(draw_vector_task(m, fit, round, subsets[t], t, dominant));
    }
    std::vector<std::vector<uint32_t>> leaf_caches;
    const std::vector<DecisionTree> trees = grow_round_trees(m, fit, round, tasks, leaf_caches);
    const std::vector<std::vector<uint32_t>> leaves = round_row_leaves(fit, trees, leaf_caches);
    leaf_caches.clear();
    apply_negative_correlation(m, fit, round, trees, leaves);
    const std::vector<CoupledLeafSteps> coupled = coupled_steps(m, fit, trees, tasks);
    const std::vector<LookupTemplateList> layouts = round_lookup_templates(m, fit, trees, tasks);
    const auto joint = round_joint_tables(m, fit, trees, tasks, layouts, coupled);
    for (std::size_t k = 0; k < fit.n_classes; ++k) {
        // Each class copy reads every row: many classes on many rows take seconds.
        stop_if_interrupted();
        for (std::size_t t = 0; t < trees.size(); ++t) {
            const CopyLeafInputs leaf_inputs{.k = k,
                                             .coupled = coupled.empty() ? nullptr : &coupled[t],
                                             .layouts = layouts.empty() ? nullptr : &layouts[t]};
            std::optional<DecisionTree> served;
            EbEstimate served_estimate;
            if (fit.served) {
                load_served_class_slice(fit, k);
                served = finished_class_copy(m, fit, round, tasks[t], leaf_inputs, trees[t], nullptr, served_estimate);
            }
            load_class_slice(fit, k);
            EbEstimate estimate;
            DecisionTree copy = finished_class_copy(m, fit, round, tasks[t], leaf_inputs, trees[t],
                                                    joint.empty() ? nullptr : &joint[t][k], estimate);
            bound_far_copies(m, fit, tasks[t], leaves[t], k, copy, served);
            const double share = class_tree_share(m, fit, served ? *served : copy, leaves[t], k, m.learning_rate);
            if (share != 1.0) {
                scale_tree_outputs(copy, share);
                if (served) scale_tree_outputs(*served, share);
            }
            move_class_margins(m, fit, round, tasks[t], leaf_inputs.coupled, copy, served ? *served : copy, leaves[t], k,
                               share);
            const EbEstimate& stored = served ? served_estimate : estimate;
            record_eb_values(fit.eb_record, stored.values, stored.factor);
            store_class_copy(m, std::move(served ? *served : copy), tasks[t].inbag_bits);
        }
    }
    if (round.probability_round) set_probability_leaves(m, fit, tasks);
}

}  // namespace ornavex
