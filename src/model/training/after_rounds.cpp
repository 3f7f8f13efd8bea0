#include "model/training/after_rounds.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/saturating.h"
#include "model/internals/eval_loss.h"
#include "model/internals/eval_margins.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/objectives.h"
#include "model/internals/soft_refit.h"
#include "model/refine/ensemble_margins.h"
#include "model/refine/judged_pass.h"
#include "model/refine/leaf_splits.h"
#include "model/refine/refine_ensemble.h"
#include "model/prediction.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "model/training/early_stopping.h"
#include "model/training/gradient_adjustments.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

// With early stopping on an evaluation set, the trees after the best round are dropped and
// the best round's trees take back what a later periodic refit rewrote, and their weights what
// later DART rounds rescaled; the tree weights are cut with them, so that what tree_weights()
// returns is accepted back.
void truncate_to_best_round(OrnavexModel& m, const BoostingFit& fit) {
    const std::size_t b = m.best_round;
    if (!cuts_back_to_best_round(m, fit.eval != nullptr)) return;
    restore_best_round_trees(m, b, fit.best_round_trees);
    if (fit.best_round_weights.size() == b && m.dart_tree_weights.size() >= b) {
        std::copy(fit.best_round_weights.begin(), fit.best_round_weights.end(), m.dart_tree_weights.begin());
    }
    if (m.trees.size() <= b) return;
    m.trees.resize(b);
    if (m.tree_in_sample.size() > b) m.tree_in_sample.resize(b);
    if (m.dart_tree_weights.size() > b) m.dart_tree_weights.resize(b);
}

bool eval_rows_usable(const BoostingFit& fit, std::size_t width) {
    return fit.eval != nullptr && fit.eval->n_rows > 0 && fit.eval->raw_x.size() == sat_mul_u64(fit.eval->n_rows, width);
}

std::optional<std::span<const double>> present(const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    return std::span<const double>(v);
}

// The loss of the ensemble on the raw evaluation rows, from the loop's own evaluation start.
double ensemble_eval_loss(const OrnavexModel& m, const BoostingFit& fit, std::size_t width, double bandwidth,
                          std::span<const double> widths) {
    return eval_ensemble_loss(m, fit.binned, *fit.eval, present(fit.eval_start_margins), width, bandwidth, widths);
}

}  // namespace

double linear_term_margin(const OrnavexModel& m, const EvalSet& eval, double loss_without) {
    if (task_of(m) != Task::Binary || eval_metric_of(m) != EvalMetric::Auc) {
        return std::max(std::fabs(loss_without), 1e-12) * 5e-4;
    }
    const std::size_t n = std::min<std::size_t>(eval.n_rows, eval.y.size());
    const double positives = static_cast<double>(std::count_if(eval.y.begin(), eval.y.begin() + static_cast<std::ptrdiff_t>(n),
                                                               [](double y) { return y > 0.5; }));
    const double negatives = std::max(static_cast<double>(eval.n_rows) - positives, 0.0);
    return 1.0 / std::max(positives * negatives, 1.0);
}

namespace {

// Leaf values and the row statistics prediction blends unseen categories by.
struct LeafState {
    std::vector<double> values;
    std::vector<double> h_sum;
    std::vector<uint32_t> count;
};

std::vector<LeafState> save_leaf_states(const OrnavexModel& m) {
    std::vector<LeafState> saved;
    saved.reserve(m.trees.size());
    for (const DecisionTree& t : m.trees) saved.push_back({t.values, t.node_h_sum, t.node_count});
    return saved;
}

void restore_leaf_states(OrnavexModel& m, const std::vector<LeafState>& saved) {
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        m.trees[t].values = saved[t].values;
        m.trees[t].node_h_sum = saved[t].h_sum;
        m.trees[t].node_count = saved[t].count;
    }
}

std::vector<double> soft_bandwidth_candidates(double setting) {
    if (setting < 0.0) return {0.3, 0.5, 0.8, 1.2};
    return {setting};
}

// Refits the leaves for soft routing at the candidate bandwidth whose refit, routed softly, beats
// the trees routed hard on the evaluation rows, which alone judge it when there are some (without
// them, at the one given when its refit beats hard routing on the training rows), and stores it
// for prediction. Returns the fit's warning when it ran and kept no refit.
std::optional<std::string> select_soft_bandwidth(OrnavexModel& m, const BoostingFit& fit, RawTrainingRows raw) {
    // Soft routing drops its smallest shares, which may undo a monotone constraint.
    if (m.soft_leaf_bandwidth == 0.0 || !soft_leaf_refit_runs(m) || raw.width == 0 || fit.n_rows == 0 ||
        m.trees.empty() || raw.width != fit.binned.n_features) {
        return std::nullopt;
    }
    const bool automatic = m.soft_leaf_bandwidth < 0.0;
    const bool scored = eval_rows_usable(fit, raw.width);
    if (automatic && !scored) return std::nullopt;
    const std::vector<double> widths = mean_bin_widths(fit.binned.bin_edges, raw.width);
    const auto refit = [&](double bandwidth) {
        return refit_leaves_soft(m, fit.binned, fit.y, fit.n_rows, raw.values, bandwidth, raw.width, fit.weights,
                                 present(fit.start_margins), widths, fit.round_shares);
    };
    const std::vector<LeafState> saved = save_leaf_states(m);
    // The winner's refitted leaves are kept, so no candidate is refitted twice.
    std::vector<LeafState> winner = saved;
    double best = scored ? ensemble_eval_loss(m, fit, raw.width, 0.0, widths) : std::numeric_limits<double>::infinity();
    double chosen = 0.0;
    for (const double candidate : soft_bandwidth_candidates(m.soft_leaf_bandwidth)) {
        restore_leaf_states(m, saved);
        const bool lowers_training_loss = refit(candidate);
        if (!scored && !lowers_training_loss) continue;
        const double loss = scored ? ensemble_eval_loss(m, fit, raw.width, candidate, widths)
                                   : -std::numeric_limits<double>::infinity();
        if (loss < best) {
            best = loss;
            chosen = candidate;
            winner = save_leaf_states(m);
        }
    }
    restore_leaf_states(m, winner);
    m.soft_predict_bandwidth = chosen > 0.0 ? chosen : 0.0;
    if (chosen > 0.0) return std::nullopt;
    return soft_refit_refused_warning(m.soft_leaf_bandwidth, scored);
}

// One Newton step per category key of a column, against the rows' current scores.
struct KeySums {
    double g = 0.0;
    double h = 0.0;
};

// Per training row with a finite value in column f: its key.
std::optional<int64_t> category_key(RawTrainingRows raw, std::size_t row, std::size_t f) {
    const double x = raw.values[row * raw.width + f];
    if (!std::isfinite(x)) return std::nullopt;
    return saturating_f64_to_i64(x);
}

void category_offset_pass(OrnavexModel& m, const BoostingFit& fit, RawTrainingRows raw, std::size_t f,
                          std::span<const double> row_weights, std::span<double> scores) {
    std::unordered_map<int64_t, KeySums> sums;
    for (std::size_t i = 0; i < fit.n_rows; ++i) {
        const std::optional<int64_t> key = category_key(raw, i, f);
        if (!key) continue;
        const double z = std::max(scores[i], -35.0);
        const double p = z > 35.0 ? 0.9999999999999993 : 1.0 / (1.0 + std::exp(-z));
        const double g = (p - fit.y[i]) * row_weights[i];
        const double h = std::max(p * (1.0 - p), 1e-12) * row_weights[i];
        KeySums& k = sums[*key];
        k.g += g;
        k.h += h;
    }
    std::unordered_map<int64_t, double> steps;
    for (const auto& [key, k] : sums) {
        if (!(k.h > 0.0)) continue;
        const double step = std::clamp(-k.g / (k.h + m.cat_offset_smooth), -2.0, 2.0);
        if (!(std::fabs(step) > 1e-12)) continue;
        steps.emplace(key, step);
        m.cat_offset_maps[f][key] += step;
    }
    for (std::size_t i = 0; i < fit.n_rows; ++i) {
        const std::optional<int64_t> key = category_key(raw, i, f);
        if (!key) continue;
        const auto hit = steps.find(*key);
        if (hit != steps.end()) scores[i] += hit->second;
    }
}

std::vector<std::size_t> categorical_columns(const OrnavexModel& m, std::size_t width) {
    std::vector<std::size_t> columns;
    for (std::size_t f = 0; f < std::min(width, m.cat_features.size()); ++f) {
        if (m.cat_features[f]) columns.push_back(f);
    }
    return columns;
}

// "binary" fits: one additive logit offset per category value of each categorical raw column,
// by damped Newton passes on top of the finished ensemble and the fit's starting margins.
void fit_category_offsets(OrnavexModel& m, const BoostingFit& fit, RawTrainingRows raw) {
    m.cat_offset_maps.clear();
    const std::vector<std::size_t> columns = categorical_columns(m, raw.width);
    if (task_of(m) != Task::Binary || !(m.cat_offset_smooth > 0.0) || raw.width == 0 || fit.n_rows == 0 ||
        m.cat_offset_passes == 0 || columns.empty()) {
        return;
    }
    internal_check(raw.values.size() >= sat_mul_u64(fit.n_rows, raw.width), "raw rows shorter than the training rows");
    internal_check(!fit.weights || fit.weights->size() >= fit.n_rows, "sample weights shorter than the rows");
    std::vector<double> scores = ensemble_margins(m, fit.binned, fit.start_margins);
    // Rows weigh as in the fit's loss: sample weight times class weight.
    const std::vector<double> row_weights = fit_row_weights(fit_loss(m, fit.y, fit.weights, scores), fit.y);
    m.cat_offset_maps.assign(raw.width, {});
    const uint64_t passes = std::min<uint64_t>(m.cat_offset_passes, 4);
    for (uint64_t pass = 0; pass < passes; ++pass) {
        for (const std::size_t f : columns) {
            stop_if_interrupted();
            category_offset_pass(m, fit, raw, f, row_weights, scores);
        }
    }
}

// The loss on the evaluation rows of the model as served: every tree added by the evaluation
// adder the rounds judge with, then the category offsets; none without usable rows.
std::optional<double> served_eval_loss(const OrnavexModel& m, const BoostingFit& fit, RawTrainingRows raw) {
    if (fit.eval == nullptr || fit.eval->n_rows == 0 || fit.eval_start_margins.size() != fit.eval->n_rows) {
        return std::nullopt;
    }
    const EvalSet& e = *fit.eval;
    std::vector<double> margins = fit.eval_start_margins;
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        stop_if_interrupted();
        add_tree_to_eval_margins(m.trees[t], e, fit.binned, margins, pass_tree_scale(m, t), has_score_split(m.trees[t]));
    }
    if (!m.cat_offset_maps.empty()) {
        if (e.raw_x.size() != sat_mul_u64(e.n_rows, raw.width)) return std::nullopt;
        for (std::size_t r = 0; r < e.n_rows; ++r) {
            const std::span<const double> row = std::span<const double>(e.raw_x).subspan(r * raw.width, raw.width);
            for (std::size_t f = 0; f < m.cat_offset_maps.size() && f < raw.width; ++f) {
                if (m.cat_offset_maps[f].empty() || !std::isfinite(row[f])) continue;
                const auto hit = m.cat_offset_maps[f].find(saturating_f64_to_i64(row[f]));
                if (hit != m.cat_offset_maps[f].end()) margins[r] = margins[r] + hit->second;
            }
        }
    }
    return eval_loss(m, e.y, margins, e.n_rows);
}

EvalLossOf served_loss_of(const BoostingFit& fit, RawTrainingRows raw) {
    return [&fit, raw](const OrnavexModel& model) { return served_eval_loss(model, fit, raw); };
}

// The gain unit of the gradients at the margins the fit started from, on every training row: for
// "regression" a tenth of the labels' spread around the start score, the first round's unit. The
// refinement fits every tree to what all the others leave, and the residual the ensemble leaves on
// its own training rows falls below the noise as the rounds go on: in its unit hardly a split
// would be weak.
double start_gain_unit(const OrnavexModel& m, const BoostingFit& fit) {
    std::vector<double> g(fit.n_rows), h(fit.n_rows);
    compute_gradients(m, fit.y, fit.weights, fit.start_margins, g, h);
    if (fit.weights) apply_sample_weights(g, h, *fit.weights);
    return gain_unit(m, g, h, fit.all_rows);
}

// The leaf-split passes, then the final refinement and the weak-split collapse, each judged on
// the evaluation rows; the passes fit the linear terms as `linear` says.
void refine_after_rounds(OrnavexModel& m, const BoostingFit& fit, RawTrainingRows raw, LinearTerms linear) {
    // Their new values and splits know no monotone bounds.
    if (any_monotone_sign(fit.monotone)) return;
    const EvalLossOf served_loss = served_loss_of(fit, raw);
    if (m.n_leaf_splits > 0) {
        judged_pass(m, served_loss, [&] {
            run_leaf_split_passes(m, fit.binned, fit.y, fit.weights, fit.start_margins, fit.round_shares, linear);
        });
    }
    if (m.n_refine == 0) return;
    const std::vector<DecisionTree> before = m.trees;
    judged_pass(m, served_loss, [&] {
        refine_ensemble(m, fit.binned, fit.y, fit.weights, fit.start_margins, m.n_refine, fit.round_shares,
                        kRefineLeafCacheBytes, linear);
    });
    const FitLoss loss = ensemble_fit_loss(m, fit.binned, fit.y, fit.weights, fit.start_margins);
    const double unit = start_gain_unit(m, fit);
    judged_pass(m, served_loss, [&] {
        collapse_weak_splits_within(
            m, before,
            [&](const OrnavexModel& model) {
                return ensemble_training_loss(model, loss, fit.binned, fit.y, fit.start_margins);
            },
            unit);
    });
}

bool fits_linear_terms(const OrnavexModel& m, const BinnedData& binned) {
    if (!m.leaf_linear) return false;
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        if (f >= binned.is_categorical.size() || !binned.is_categorical[f]) return true;
    }
    return false;
}

// The leaf-split and refinement passes. With linear terms and evaluation rows they run twice
// from the same trees, once fitting the terms and once as the fit without leaf_linear runs them,
// and the terms are kept only when they lower the evaluation loss by more than a small margin.
// Each run keeps the leaf values fitted together with its own terms: the slopes alone cannot be
// dropped, since the values fitted alongside them lean on them. Slopes the rounds fitted are no
// pass's and stay in both runs.
void refine_judging_linear_terms(OrnavexModel& m, const BoostingFit& fit, RawTrainingRows raw) {
    const bool judged = fits_linear_terms(m, fit.binned) && eval_rows_usable(fit, raw.width) &&
                        (m.n_refine > 0 || m.n_leaf_splits > 0) && !any_monotone_sign(fit.monotone);
    if (!judged) {
        refine_after_rounds(m, fit, raw, LinearTerms::AsSet);
        return;
    }
    std::vector<DecisionTree> without_terms = m.trees;
    refine_after_rounds(m, fit, raw, LinearTerms::Left);
    const std::optional<double> loss_without = served_eval_loss(m, fit, raw);
    std::swap(m.trees, without_terms);
    stop_if_interrupted();
    refine_after_rounds(m, fit, raw, LinearTerms::AsSet);
    const std::optional<double> loss_with = served_eval_loss(m, fit, raw);
    const bool terms_pay = loss_with && std::isfinite(*loss_with) &&
                           (!loss_without || !std::isfinite(*loss_without) ||
                            *loss_without > *loss_with + linear_term_margin(m, *fit.eval, *loss_without));
    if (!terms_pay) m.trees = std::move(without_terms);
}

}  // namespace

bool after_rounds_need_start_margins(const OrnavexModel& m) {
    return m.n_refine > 0 || m.n_leaf_splits > 0 || m.soft_leaf_bandwidth != 0.0 || category_offsets_apply(m);
}

bool after_round_passes_judged(const OrnavexModel& m) { return m.n_refine > 0 || m.n_leaf_splits > 0 || category_offsets_apply(m); }

bool after_rounds_read_raw_rows(const OrnavexModel& m) {
    return m.soft_leaf_bandwidth != 0.0 || (task_of(m) == Task::Binary && m.cat_offset_smooth > 0.0);
}

std::vector<std::string> run_after_round_passes(OrnavexModel& m, const BoostingFit& fit, RawTrainingRows raw) {
    std::vector<std::string> warnings;
    truncate_to_best_round(m, fit);
    refine_judging_linear_terms(m, fit, raw);
    stop_if_interrupted();
    if (std::optional<std::string> refused = select_soft_bandwidth(m, fit, raw)) {
        warnings.push_back(std::move(*refused));
    }
    stop_if_interrupted();
    judged_pass(m, served_loss_of(fit, raw), [&] { fit_category_offsets(m, fit, raw); });
    return warnings;
}

}  // namespace ornavex
