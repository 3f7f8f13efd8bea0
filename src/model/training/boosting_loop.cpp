#include "model/training/boosting_loop.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "helpers/diagnostics.h"
#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/interrupts.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "model/training/after_rounds.h"
#include "model/training/boosting_state.h"
#include "model/training/column_masks.h"
#include "model/training/feature_schedule.h"
#include "model/training/round_build.h"
#include "model/training/early_stopping.h"
#include "model/internals/eval_loss.h"
#include "model/training/fold_ordered.h"
#include "model/training/gradient_adjustments.h"
#include "model/training/loop_setup.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "model/training/periodic_refit.h"
#include "model/training/round_schedules.h"
#include "model/training/sampling.h"
#include "model/training/tree_finishing.h"
#include "model/training/tree_growth.h"
#include "model/training/tree_preparation.h"
#include "model/training/finite_margins.h"
#include "model/refine/refine_terms.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"
#include "tree/grow/tree_build_params.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

// The fold shuffle has a stream of its own, so the loop's stream draws as it would without folds.
constexpr uint64_t kFoldStreamOffset = 77178;

}  // namespace

bool adds_running_score_column(const OrnavexModel& m, const BinnedData& binned) {
    return m.self_score_splits && !binned_has_categorical(binned) && !m.ramp && !self_score_switch_off(m);
}

std::vector<double> start_eval_margins(const OrnavexModel& m, const EvalSet& eval, std::size_t raw_width,
                                       std::optional<std::span<const double>> eval_init) {
    const std::size_t n = eval.n_rows;
    if (eval_init && eval_init->size() == n) return {eval_init->begin(), eval_init->end()};
    if (!m.vertical_prior.effects.empty() && eval.raw_x.size() == sat_mul_u64(n, raw_width)) {
        std::vector<double> margins(n);
        for (std::size_t r = 0; r < n; ++r) {
            margins[r] = vertical_prior_value(m.vertical_prior, std::span(eval.raw_x).subspan(r * raw_width, raw_width));
        }
        return margins;
    }
    return std::vector<double>(n, m.base_score);
}

namespace {

std::optional<FoldTracks> fold_tracks(const OrnavexModel& m, const std::vector<double>& margins) {
    const std::size_t n = margins.size();
    const bool tracking = m.ordered_boost && m.subsample_rate < 1.0;
    if (m.fold_ordered < 2 || tracking || m.ncl_lambda > 0.0 || m.dart_rate > 0.0 ||
        n < sat_mul_u64(4, m.fold_ordered)) {
        return std::nullopt;
    }
    FoldTracks f;
    f.n_folds = std::max<std::size_t>(2, std::min<std::size_t>(n / 2, m.fold_ordered));
    f.fold_of_row = assign_folds(m.seed + kFoldStreamOffset, n, f.n_folds);
    f.tracks.reserve(checked_mul_size(f.n_folds, n));
    for (std::size_t k = 0; k < f.n_folds; ++k) f.tracks.insert(f.tracks.end(), margins.begin(), margins.end());
    f.round_margins.resize(n);
    f.gradients.resize(f.tracks.size());
    f.hessians.resize(f.tracks.size());
    return f;
}

BoostingFit set_up_fit(OrnavexModel& m, BinnedData& binned, const TrainingData& d, std::size_t n_rounds) {
    const EvalSet* eval = d.eval != nullptr && d.eval->n_rows > 0 ? d.eval : nullptr;
    BoostingFit fit{.binned = binned, .y = d.y, .n_rows = d.n_rows, .eval = eval, .weights = d.weights,
                    .rng = Rng(m.seed)};
    fit.bin_budget = fit_bin_budget(d.n_rows, m.num_bins);
    if (d.init_margins) {
        internal_check(d.init_margins->size() == d.n_rows, "start margins do not match the training rows");
        fit.margins.assign(d.init_margins->begin(), d.init_margins->end());
    } else {
        fit.margins.assign(d.n_rows, m.base_score);
    }
    if (after_rounds_need_start_margins(m)) fit.start_margins = fit.margins;
    fit.gradients.assign(d.n_rows, 0.0);
    fit.hessians.assign(d.n_rows, 0.0);
    m.trees.reserve(m.trees.size() + std::min(n_rounds, kMaxTreeReservation));
    m.dart_tree_weights.clear();
    fit.all_rows.resize(d.n_rows);
    std::iota(fit.all_rows.begin(), fit.all_rows.end(), uint32_t{0});
    fit.sample_pool = weighted_rows(d.weights, d.n_rows);
    if (adds_running_score_column(m, binned)) {
        fit.self_score_column = store_quantile_column(binned, std::nullopt, fit.margins, fit.bin_budget);
    }
    fit.n_features = binned.n_features;
    if (eval != nullptr) fit.eval_margins = start_eval_margins(m, *eval, d.raw.width, d.eval_init_margins);
    if (eval != nullptr && (after_rounds_score_eval_rows(m) || after_round_passes_judged(m))) {
        fit.eval_start_margins = fit.eval_margins;
    }
    fit.monotone = padded_monotone_signs(m, fit.n_features);
    fit.history = new_gradient_history(m, d.n_rows);
    fit.trees_per_round = trees_per_round(m, fit.n_features);
    fit.phases = parse_phase_schedule(m.phase_schedule, m.max_depth);
    if (m.dart_rate > 0.0) fit.dart.budget_bytes = kDartRecordBudget;
    fit.dart.keep_copies = m.refine_every > 0;
    fit.ordered = new_ordered_boost(m, fit.margins, fit.sample_pool);
    fit.count_shrink = count_shrink_constant(m);
    fit.cat_tuples = cat_tuple_settings(m, binned);
    ensure_row_major_bins(binned);
    fit.folds = fold_tracks(m, fit.margins);
    if (task_of(m) == Task::Rank && !(m.dart_rate > 0.0)) {
        FitLoss pairs = fit_loss(m, d.y, d.weights, fit.margins);
        if (pairs.kind == PassLoss::PairRank) fit.pair_loss = std::move(pairs);
    }
    // Fold tracks already keep each row's label out of the margins its gradients are taken at.
    if (task_of(m) == Task::Binary && !m.honest && !expert_leaves_enabled(m, binned.is_categorical) && !fit.folds) {
        fit.loo = start_leave_one_out_track(fit.margins);
    }
    return fit;
}

// The margins the structure of a round's trees answers to: the leave-one-out track in that
// margin mode, else the served margins.
std::span<const double> structure_margins(const BoostingFit& fit) {
    return fit.loo ? std::span<const double>(fit.loo->margins) : std::span<const double>(fit.margins);
}

// The margins a round's gradients are taken at: ordered boosting's blend once there are two
// trees, else each row's own fold track when fold-ordered.
void compute_round_gradients(const OrnavexModel& m, BoostingFit& fit, std::size_t r, std::size_t n_rounds) {
    std::span<const double> margins = structure_margins(fit);
    if (fit.ordered) {
        margins = blend_margins(*fit.ordered, m, margins, r, n_rounds);
    } else if (fit.folds) {
        FoldTracks& f = *fit.folds;
        for (std::size_t i = 0; i < fit.n_rows; ++i) f.round_margins[i] = f.tracks[f.fold_of_row[i] * fit.n_rows + i];
        margins = f.round_margins;
    }
    compute_gradients(m, fit.y, fit.weights, margins, fit.gradients, fit.hessians);
}

// The round's gradients, adjusted in their fixed order; DART drops trees from the margins and
// takes the gradients afresh there, which discards the adjustments made before it. Those are the
// reduced margins themselves: blending them toward the out-of-bag predictions, which still hold
// the dropped trees, would hand part of the dropped trees back and leave the new tree short of
// what its weight assumes.
DartDrop round_gradients(const OrnavexModel& m, BoostingFit& fit, std::size_t r, std::size_t n_rounds) {
    compute_round_gradients(m, fit, r, n_rounds);
    adjust_round_gradients(m, fit.history, r, fit.weights, fit.gradients, fit.hessians);
    if (m.ortho_alpha > 0.0 && r > 0 && !ortho_switch_off(m)) {
        orthogonalise_gradients(m, fit.ortho_window, fit.binned, fit.hessians, fit.gradients);
    }
    clip_round_gradients(m, fit.gradients);
    DartDrop drop;
    if (m.dart_rate > 0.0 && !m.trees.empty()) {
        const bool linearised = dart_gradients_linearised(m);
        const std::vector<double> full = linearised ? fit.margins : std::vector<double>{};
        drop = drop_dart_trees(m, fit.rng, fit.dart, fit.binned, fit.margins);
        if (!drop.dropped.empty()) {
            if (linearised) {
                linearised_dart_gradients(m, fit.y, fit.weights, full, fit.margins, fit.gradients, fit.hessians);
            } else {
                compute_gradients(m, fit.y, fit.weights, fit.margins, fit.gradients, fit.hessians);
            }
            if (fit.weights) apply_sample_weights(fit.gradients, fit.hessians, *fit.weights);
            forget_adam_factors(fit.history);
            if (fit.ordered) fit.ordered->blended_round = false;
        }
    }
    if (fit.loo) compute_value_gradients(m, fit.y, fit.margins, fit.weights, *fit.loo);
    return drop;
}

// Moves `gradients` and `hessians` toward fresh ones at `margins`, by a.
void blend_toward_fresh_at(const OrnavexModel& m, const BoostingFit& fit, double a, std::span<const double> margins,
                           std::span<double> gradients, std::span<double> hessians) {
    std::vector<double> g(fit.n_rows);
    std::vector<double> h(fit.n_rows);
    compute_gradients(m, fit.y, fit.weights, margins, g, h);
    if (fit.weights) apply_sample_weights(g, h, *fit.weights);
    for_each_row(fit.n_rows, [&](std::size_t i) {
        gradients[i] = (1.0 - a) * gradients[i] + a * g[i];
        hessians[i] = (1.0 - a) * hessians[i] + a * h[i];
    });
}

// Under negative-correlation learning the gradients move toward fresh ones at the margins that
// now hold the new tree, so the next tree of the round fits what the ones before left over; the
// value gradients of the leave-one-out mode move likewise at the served margins.
void blend_toward_fresh_gradients(const OrnavexModel& m, BoostingFit& fit) {
    const double a = std::min(1.0, std::max(0.0, m.ncl_lambda));
    blend_toward_fresh_at(m, fit, a, structure_margins(fit), fit.gradients, fit.hessians);
    if (fit.loo) blend_toward_fresh_at(m, fit, a, fit.margins, fit.loo->value_gradients, fit.loo->value_hessians);
}

// The trees of the round one after another, each prepared from the buffers as the trees before
// it left them; the feature schedule may end the round early.
void grow_sequential_round(OrnavexModel& m, BoostingFit& fit, RoundValues& v) {
    if (v.n_trees >= 2) v.subsets = antithetic_row_subsets(m, fit.rng, fit.sample_pool, v.n_trees);
    FeatureRoundState features =
        start_feature_round(m, GainInputs{fit.binned, fit.gradients, fit.hessians, v.lambda}, v.features);
    for (std::size_t t = 0; t < v.n_trees; ++t) {
        std::optional<TreeSample> sample = prepare_tree(m, fit, v, features, t);
        if (!sample) break;
        DecisionTree tree = grow_round_tree(m, fit, v, *sample);
        finish_tree(m, fit, v, *sample, std::move(tree));
        if (v.negative_correlation && t + 1 < v.n_trees) blend_toward_fresh_gradients(m, fit);
    }
}

// The trees of the round at once from the round's split vectors, then finished in tree order.
void grow_parallel_round(OrnavexModel& m, BoostingFit& fit, RoundValues& v, const SplitTargets& split) {
    std::vector<RowList> subsets = antithetic_row_subsets(m, fit.rng, fit.sample_pool, v.n_trees);
    std::vector<uint64_t> seeds(v.n_trees);
    for (uint64_t& seed : seeds) seed = fit.rng.next_u64();
    v.cyclic_order = cyclic_feature_order(m, GainInputs{fit.binned, fit.gradients, fit.hessians, v.lambda},
                                          fit.n_features, v.negative_correlation);
    const RoundBuildInputs in{.growth = {.binned = fit.binned,
                                         .split_gradients = split_gradients(split, fit.gradients),
                                         .split_hessians = split_hessians(split, fit.hessians),
                                         .gradients = value_gradients(fit),
                                         .hessians = value_hessians(fit),
                                         .monotone = fit.monotone,
                                         .cat_tuples = fit.cat_tuples,
                                         .n_trees = v.n_trees,
                                         .values_at_other_margins = fit.loo.has_value(),
                                         .routes = route_weighing(m, fit.weights)},
                              .round_settings = tree_settings(m, v),
                              .n_features = fit.n_features,
                              .round = v.round,
                              .main_effect = v.features.main_effect,
                              .cyclic_order = v.cyclic_order,
                              .n_rows = fit.n_rows,
                              .pool = fit.sample_pool,
                              .flags = v.flags,
                              .keep_in_bag = fit.ordered.has_value()};
    std::vector<RoundTreeResult> results = par_build_round_trees(m, in, std::move(subsets), seeds);
    for (RoundTreeResult& r : results) {
        fit.leaf_cache = std::move(r.leaf_cache);
        finish_tree(m, fit, v, r.sample, std::move(r.tree));
        r = RoundTreeResult{};  // its row lists are done with
    }
}

void run_round(OrnavexModel& m, BoostingFit& fit, const SavedSchedules& saved, std::size_t r, std::size_t n_rounds) {
    if (fit.self_score_column) store_quantile_column(fit.binned, fit.self_score_column, fit.margins, fit.bin_budget);
    apply_round_schedules(m, saved, r, n_rounds);
    fit.sibling.reset();
    if (sibling_block_armed(m, fit.trees_per_round)) {
        fit.sibling = SiblingBlock{.first_tree = m.trees.size(), .margins = fit.margins, .eval_margins = fit.eval_margins, .in_bag = {}};
    }
    if (m.diversity_penalty > 0.0) update_feature_usage_ema(m, fit.n_features - (fit.self_score_column ? 1 : 0));
    RoundValues v{.round = r,
                  .n_rounds = n_rounds,
                  .depth = phase_depth(fit.phases, r, n_rounds, m.max_depth),
                  .lambda = round_lambda(m, r, n_rounds)};
    const DartDrop drop = round_gradients(m, fit, r, n_rounds);
    // A DART tree stands in for the mass of the trees its round dropped and rescales; shrunk by
    // the out-of-bag step as well, it would hand back only part of that mass every round and the
    // ensemble would fade.
    v.step_multiplier = m.dart_rate > 0.0 ? 1.0 : ordered_step(fit.ordered);
    v.tree_weight = dart_new_tree_weight(drop, m.learning_rate);
    v.flags = focus_round_gradients(m, fit.history, fit.gradients, fit.hessians, fit.monotone);
    // Round-level split vectors serve the tree count, the main-effect choice and the parallel
    // build; a round of one plain tree takes its own in its preparation.
    const bool round_level = fit.trees_per_round >= 2 || m.main_effect_interval > 0;
    const SplitTargets split =
        round_level ? split_targets(m, v.flags, fit.history, fit.y, fit.weights, fit.gradients, fit.hessians)
                    : SplitTargets{};
    const GainInputs split_gains{fit.binned, split_gradients(split, fit.gradients), split_hessians(split, fit.hessians),
                                 v.lambda};
    v.n_trees = negative_correlation_tree_count(m, split_gains, fit.trees_per_round);
    v.negative_correlation = v.n_trees >= 2 && m.ncl_lambda > 0.0;
    v.features = {.n_features = fit.n_features,
                  .round = r,
                  .n_trees = v.n_trees,
                  .negative_correlation = v.negative_correlation,
                  .main_effect = main_effect_feature(m, split_gains, r, fit.self_score_column)};
    v.goss = v.n_trees <= 1 && m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 && !goss_switch_off(m);
    if (v.n_trees >= 2 && !bagging_weights_on(m) && !v.negative_correlation) {
        grow_parallel_round(m, fit, v, split);
    } else {
        grow_sequential_round(m, fit, v);
    }
    restore_dart_trees(m, drop, fit.dart, fit.binned, fit.margins, fit.eval, fit.eval_margins);
    if (fit.sibling) {
        correct_sibling_block(m, *fit.sibling, fit.y, fit.binned, fit.margins, fit.eval, fit.eval_margins,
                              fit.ordered ? &*fit.ordered : nullptr);
    }
}

// The periodic leaf refit rewrites stored trees: the evaluation margins follow it, so the round's
// evaluation judges the refitted model, and the best round's trees are kept first.
void refit_if_due(OrnavexModel& m, BoostingFit& fit, const EarlyStopping& es, std::size_t r) {
    // The refit knows no monotone bounds.
    if (!periodic_refit_due(m, r) || any_monotone_sign(fit.monotone)) return;
    const bool truncates = cuts_back_to_best_round(m, fit.eval != nullptr);
    keep_best_round_trees(m, es, truncates, fit.best_round_trees);
    refit_ensemble_leaves(m, fit.binned, fit.y, fit.weights, fit.count_shrink, fit.sample_pool, fit.margins,
                          fit.gradients, fit.hessians,
                          {.dart = &fit.dart, .eval = fit.eval, .eval_margins = fit.eval_margins});
}

// Records the round's evaluation loss, prints the progress lines and tells whether to stop.
// A new best round drops the trees kept for the one before; under DART it keeps its weights.
bool evaluate_round(OrnavexModel& m, BoostingFit& fit, EarlyStopping& es, std::size_t r) {
    const EvalSet& e = *fit.eval;
    const double loss = eval_loss(m, e.y, fit.eval_margins, e.n_rows);
    const bool stop = record_round_loss(m, es, loss, r, m.trees.size(), std::string(progress_loss_key(m)));
    if (es.stalled == 0) {
        fit.best_round_trees.reset();
        if (m.dart_rate > 0.0) fit.best_round_weights = m.dart_tree_weights;
    }
    return stop;
}

// The progress line of a fit whose round r grew a tree that orders no pair anew (refused, or one
// value for every row), which every later round would grow again. It gives the tree count the
// model keeps: early stopping still cuts the trees back to its best round.
void report_nothing_left_to_learn(const OrnavexModel& m, const BoostingFit& fit, const EarlyStopping& es,
                                  std::size_t r) {
    if (m.verbose == 0) return;
    const std::size_t kept = cuts_back_to_best_round(m, fit.eval != nullptr) ? es.best_trees : m.trees.size();
    write_stderr(format_text("nothing left to learn at round {}: its tree changes the order of no pair and every "
                             "later round would grow it again, trees={}\n",
                             r + 1, kept));
}

}  // namespace

std::vector<std::string> run_single_output_boosting(OrnavexModel& model, BinnedData& binned,
                                                    const TrainingData& data, std::size_t n_rounds) {
    internal_check(data.n_rows == binned.n_rows && data.y.size() == data.n_rows,
                   "training rows do not match the binned data");
    check_refine_term_count(model, binned);
    BoostingFit fit = set_up_fit(model, binned, data, n_rounds);
    const SavedSchedules saved = save_schedules(model);
    EarlyStopping es{.patience = model.early_stopping_rounds};
    for (std::size_t r = 0; r < n_rounds; ++r) {
        stop_if_interrupted();
        OrthoWindow window;
        window.first = model.trees.size();
        if (fit.self_score_column && model.ortho_alpha > 0.0) window.start_margins = fit.margins;
        fit.round_fitted_rows.clear();
        run_round(model, fit, saved, r, n_rounds);
        if (fit.nothing_left_to_learn) {
            report_nothing_left_to_learn(model, fit, es, r);
            break;
        }
        refit_if_due(model, fit, es, r);
        stop_if_margins_not_finite(fit.margins, r, task_of(model) == Task::Poisson);
        if (fit.eval != nullptr && evaluate_round(model, fit, es, r)) break;
        if (fit.ordered) monitor_out_of_bag(*fit.ordered, model, fit.y);
        window.last = model.trees.size();
        window.fitted_rows = std::move(fit.round_fitted_rows);
        fit.ortho_window = std::move(window);
    }
    restore_schedules(model, saved);
    model.best_round = es.best_trees;
    return run_after_round_passes(model, fit, data.raw);
}

}  // namespace ornavex
