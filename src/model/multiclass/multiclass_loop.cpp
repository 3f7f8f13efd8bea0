#include "model/multiclass/multiclass_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "helpers/diagnostics.h"
#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/interrupts.h"
#include "helpers/saturating.h"
#include "model/class_labels.h"
#include "model/internals/leaf_refit.h"
#include "model/internals/softmax.h"
#include "model/multiclass/class_margins.h"
#include "model/multiclass/class_step.h"
#include "model/multiclass/class_tree_rounds.h"
#include "model/multiclass/multiclass_state.h"
#include "model/multiclass/pair_sequence_round.h"
#include "model/multiclass/vector_rounds.h"
#include "model/refine/ensemble_margins.h"
#include "model/refine/refine_multiclass.h"
#include "model/refine/refine_terms.h"
#include "model/row_kernels.h"
#include "model/setting_conflicts.h"
#include "model/training_start.h"
#include "model/training/column_masks.h"
#include "model/training/early_stopping.h"
#include "model/training/finite_margins.h"
#include "model/training/fold_ordered.h"
#include "model/training/loop_setup.h"
#include "model/training/periodic_refit.h"
#include "model/training/sampling.h"
#include "tree/binning/binned_columns.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

// The fold shuffle has a stream of its own, so the round generator draws as it would without
// folds.
constexpr uint64_t kFoldStreamOffset = 77177;

// The class count of the labels; the caller refuses labels beyond the class limit.
std::size_t count_classes(std::span<const double> y) {
    const uint64_t k = class_count(y);
    internal_check(k <= kMaxClassCount, "class count beyond the class limit");
    return static_cast<std::size_t>(k);
}

// Every row starts from its given margins when they hold rows x K values; without them from
// `class_base_scores` when it has K entries; else (or with margins of another length) from 0.
std::vector<double> start_margins(const OrnavexModel& m, std::size_t n_rows, std::size_t n_classes,
                                  std::optional<std::span<const double>> given) {
    const std::size_t values = checked_mul_size(n_rows, n_classes);
    if (given) {
        if (given->size() == values) return {given->begin(), given->end()};
        return std::vector<double>(values, 0.0);
    }
    std::vector<double> margins(values, 0.0);
    if (m.class_base_scores.size() == n_classes) {
        for (std::size_t i = 0; i < n_rows; ++i) {
            std::copy(m.class_base_scores.begin(), m.class_base_scores.end(), margins.begin() + i * n_classes);
        }
    }
    return margins;
}

std::optional<ClassFolds> class_folds(const OrnavexModel& m, const MulticlassFit& fit) {
    const std::size_t n = fit.n_rows;
    // Pair-sequence rounds move F only, so the fold copies would stay at the starting margins.
    if (m.fold_ordered < 2 || sat_mul_u64(4, m.fold_ordered) > n || m.multi_output_tree ||
        pair_sequence_rounds(m, fit.n_classes)) {
        return std::nullopt;
    }
    ClassFolds f;
    f.n_folds = std::max<std::size_t>(2, std::min<std::size_t>(m.fold_ordered, n / 2));
    f.fold_of_row = assign_folds(m.seed + kFoldStreamOffset, n, f.n_folds);
    f.copies.reserve(checked_mul_size(f.n_folds, fit.margins.size()));
    for (std::size_t c = 0; c < f.n_folds; ++c) f.copies.insert(f.copies.end(), fit.margins.begin(), fit.margins.end());
    f.probabilities.resize(f.copies.size());
    f.gradients.resize(checked_mul_size(f.n_folds, n));
    f.hessians.resize(f.gradients.size());
    return f;
}

// Served margins are kept where F moves by leave-one-out values: per-class, pair-sequence and
// vector-leaf trees without honest leaves, fold copies, buckets or coupled steps (a lone
// probability-averaging round sets its leaves afterwards).
bool keeps_served_margins(const OrnavexModel& m, const MulticlassFit& fit, std::size_t n_rounds) {
    if (m.honest || fit.folds || fit.buckets) return false;
    if (!m.multi_output_tree) return true;
    return !(m.multiclass_coupled_leaves && !m.prob_avg) && !(m.prob_avg && n_rounds == 1);
}

std::optional<ServedMargins> served_margins(const OrnavexModel& m, const MulticlassFit& fit, std::size_t n_rounds) {
    if (!keeps_served_margins(m, fit, n_rounds)) return std::nullopt;
    ServedMargins s;
    s.margins = fit.margins;
    s.probabilities.assign(fit.margins.size(), 0.0);
    s.gradients.assign(fit.n_rows, 0.0);
    s.hessians.assign(fit.n_rows, 0.0);
    return s;
}

void print_fold_ordered_setup(const OrnavexModel& m, const MulticlassFit& fit) {
    const std::size_t fob_f = fit.folds ? fit.folds->n_folds : 0;
    write_stderr(format_text("[fob-debug] fold_ordered={} multi_output={} ordered_multi={} n_rows={} -> use_fob={} "
                             "fob_f={}\n",
                             m.fold_ordered, m.multi_output_tree, fit.buckets.has_value(), fit.n_rows,
                             fit.folds.has_value(), fob_f));
}

MulticlassFit set_up_fit(OrnavexModel& m, BinnedData& binned, std::size_t n_classes, const TrainingData& d,
                         const EvalSet* eval, std::size_t n_rounds, bool fold_ordered_debug) {
    const std::size_t n = binned.n_rows;
    MulticlassFit fit{.binned = binned, .n_rows = n, .n_classes = n_classes, .n_features = binned.n_features,
                      .eval = eval, .rng = Rng(m.seed), .fold_ordered_debug = fold_ordered_debug};
    m.n_classes = n_classes;
    // Many rows and classes make each of the set-up's arrays a pass over hundreds of megabytes: the
    // host may stop the fit between them.
    fit.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) fit.labels[i] = static_cast<uint32_t>(class_index(d.y[i]));
    if (d.weights) {
        internal_check(d.weights->size() >= n, "fewer sample weights than training rows");
        fit.row_weights.resize(n);
        for (std::size_t i = 0; i < n; ++i) fit.row_weights[i] = usable_sample_weight((*d.weights)[i]);
    }
    stop_if_interrupted();
    fit.margins = start_margins(m, n, n_classes, d.init_margins);
    stop_if_interrupted();
    fit.probabilities.assign(fit.margins.size(), 0.0);
    fit.gradients.assign(n, 0.0);
    fit.hessians.assign(n, 0.0);
    if (m.multi_output_tree) {
        fit.class_gradients.assign(fit.margins.size(), 0.0);
        fit.class_hessians.assign(fit.margins.size(), 0.0);
    }
    stop_if_interrupted();
    fit.sample_pool = weighted_rows(d.weights, n);
    if (ordered_vector_boosting(m, n)) fit.buckets = ordered_buckets(m, n_classes, fit.sample_pool, fit.margins);
    const uint64_t buckets = fit.buckets ? fit.buckets->n_buckets : 1;
    m.multiclass_trees_per_class = sat_mul_u64(buckets, std::max<uint64_t>(1, m.n_trees_per_round));
    m.multiclass_tree_lr_scale = 1.0 / static_cast<double>(buckets);
    m.trees.reserve(m.trees.size() + std::min(sat_mul_u64(n_classes, n_rounds), uint64_t{kMaxTreeReservation}));
    m.dart_tree_weights.clear();
    if (eval != nullptr) fit.eval_margins = start_margins(m, eval->n_rows, n_classes, d.eval_init_margins);
    fit.monotone = padded_monotone_signs(m, fit.n_features);
    fit.trees_per_round = m.multiclass_trees_per_class;
    fit.trees_per_round_factor = m.n_trees_per_round > 1 ? 1.0 / static_cast<double>(m.n_trees_per_round) : 1.0;
    fit.count_shrink = count_shrink_constant(m);
    fit.cat_tuples = cat_tuple_settings(m, binned);
    stop_if_interrupted();
    fit.folds = class_folds(m, fit);
    if (fit.folds) fit.round_margins.resize(fit.margins.size());
    stop_if_interrupted();
    fit.served = served_margins(m, fit, n_rounds);
    stop_if_interrupted();
    if (keeps_stored_margins(m, fit)) fit.stored_margins = fit.margins;
    if ((fit.folds || !fit.stored_margins.empty()) && m.refine_every > 0) fit.start_margins = fit.margins;
    if (fit.fold_ordered_debug) print_fold_ordered_setup(m, fit);
    stop_if_interrupted();
    ensure_row_major_bins(binned);
    return fit;
}

// Each row's margins from its own fold copy under fold-ordered boosting; F otherwise.
std::span<const double> round_margins(MulticlassFit& fit) {
    if (!fit.folds) return fit.margins;
    const std::size_t K = fit.n_classes;
    const std::vector<double>& copies = fit.folds->copies;
    for_each_row(fit.n_rows, [&](std::size_t i) {
        const std::size_t copy = fit.folds->fold_of_row[i];
        const auto own = copies.begin() + static_cast<std::ptrdiff_t>((copy * fit.n_rows + i) * K);
        std::copy(own, own + static_cast<std::ptrdiff_t>(K), fit.round_margins.begin() + i * K);
    });
    return fit.round_margins;
}

void training_softmax(const OrnavexModel& m, std::span<const double> margins, std::span<double> probabilities,
                      std::size_t n_rows, std::size_t n_classes) {
    if (std::fabs(m.jensen_train_temp - 1.0) >= 1e-9) {
        tempered_softmax_rows(margins, probabilities, n_rows, n_classes, m.jensen_train_temp);
    } else {
        softmax_rows(margins, probabilities, n_rows, n_classes);
    }
}

// The round's probabilities, and those of every fold or bucket copy, which the copies' own
// leaf values are taken at. Ordered rounds grow each bucket's trees at its own copy and need no
// round probabilities.
void compute_probabilities(const OrnavexModel& m, MulticlassFit& fit) {
    if (!fit.buckets) training_softmax(m, round_margins(fit), fit.probabilities, fit.n_rows, fit.n_classes);
    if (fit.folds) {
        ClassFolds& f = *fit.folds;
        training_softmax(m, f.copies, f.probabilities, f.n_folds * fit.n_rows, fit.n_classes);
    }
    if (fit.buckets) {
        OrderedBuckets& b = *fit.buckets;
        training_softmax(m, b.copies, b.probabilities, b.n_buckets * fit.n_rows, fit.n_classes);
    }
    if (fit.served) training_softmax(m, fit.served->margins, fit.served->probabilities, fit.n_rows, fit.n_classes);
}

// Mean over the evaluation rows of -log softmax(E)[y]: no clipping, weights or smoothing.
double validation_log_loss(const MulticlassFit& fit) {
    const EvalSet& e = *fit.eval;
    const std::size_t K = fit.n_classes;
    internal_check(e.y.size() >= e.n_rows, "fewer evaluation labels than evaluation rows");
    std::vector<double> row_loss(e.n_rows);
    for_each_row(e.n_rows, [&](std::size_t i) {
        const std::span<const double> z = std::span<const double>(fit.eval_margins).subspan(i * K, K);
        const uint64_t y = class_index(e.y[i]);
        internal_check(y < K, "evaluation label beyond the classes");
        double m = -std::numeric_limits<double>::infinity();
        for (double v : z) m = std::fmax(m, v);
        double s = 0.0;
        for (double v : z) s += std::exp(v - m);
        row_loss[i] = std::log(s) - (z[y] - m);
    });
    double sum = 0.0;
    for (double l : row_loss) sum += l;
    return sum / static_cast<double>(e.n_rows);
}

// Under fold copies the refit works at the stored trees' margins, rebuilt from the start, and F
// and every copy take each change it makes, so that later rounds build on the refitted model.
std::vector<std::span<double>> fold_refit_followers(MulticlassFit& fit) {
    const std::size_t size = fit.margins.size();
    std::vector<std::span<double>> followers{fit.margins};
    for (std::size_t c = 0; c < fit.folds->n_folds; ++c) {
        followers.push_back(std::span<double>(fit.folds->copies).subspan(c * size, size));
    }
    return followers;
}

// The periodic refit rewrites stored trees: the best round's trees are kept first. It refits at,
// and moves, the margins of the stored trees: the served ones where they are kept apart.
void refit_if_due(OrnavexModel& m, MulticlassFit& fit, const EarlyStopping& es, std::size_t r) {
    // The refit knows no monotone bounds.
    if (m.refine_every == 0 || (r + 1) % m.refine_every != 0 || any_monotone_sign(fit.monotone)) return;
    const bool truncates = cuts_back_to_best_round(m, fit.eval != nullptr);
    keep_best_round_trees(m, es, truncates, fit.best_round_trees);
    if (fit.served) {
        refit_class_ensemble_leaves(m, fit, fit.served->margins);
    } else if (fit.folds) {
        std::vector<double> stored = class_ensemble_margins(m, fit.binned, fit.start_margins, fit.n_classes);
        refit_class_ensemble_leaves(m, fit, stored, fold_refit_followers(fit));
    } else {
        refit_class_ensemble_leaves(m, fit, fit.margins);
    }
    if (!fit.stored_margins.empty()) {
        fit.stored_margins = class_ensemble_margins(m, fit.binned, fit.start_margins, fit.n_classes);
    }
}

// With early stopping on an evaluation set the trees after the best round are dropped and
// the best round's trees take back what a later periodic refit rewrote; the tree weights are cut
// with them, so that what tree_weights() returns is accepted back.
void trim_to_best_round(OrnavexModel& m, const MulticlassFit& fit) {
    const std::size_t b = m.best_round;
    if (!cuts_back_to_best_round(m, fit.eval != nullptr)) return;
    restore_best_round_trees(m, b, fit.best_round_trees);
    if (m.trees.size() <= b) return;
    m.trees.resize(b);
    if (m.tree_in_sample.size() > b) m.tree_in_sample.resize(b);
    if (m.dart_tree_weights.size() > b) m.dart_tree_weights.resize(b);
}

// The evaluation log loss of the model as it stands: every tree added to the evaluation start as
// the rounds add it.
double current_validation_loss(const OrnavexModel& m, MulticlassFit& fit, std::span<const double> eval_start) {
    const EvalSet& e = *fit.eval;
    const std::size_t K = fit.n_classes;
    fit.eval_margins.assign(eval_start.begin(), eval_start.end());
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        stop_if_interrupted();
        add_class_tree_output_bins(m.trees[t], e.bins, e.n_rows, e.cll_bins, fit.eval_margins,
                                   {K, tree_class(m, t, K), pass_tree_scale(m, t)});
    }
    return validation_log_loss(fit);
}

}  // namespace

void run_multiclass_boosting(OrnavexModel& model, BinnedData& binned, const TrainingData& data, std::size_t n_rounds,
                             bool fold_ordered_debug) {
    internal_check(data.n_rows == binned.n_rows && data.y.size() == data.n_rows,
                   "training rows do not match the binned data");
    const std::size_t n_classes = count_classes(data.y);
    // An evaluation set without rows has no loss to give: it counts as none.
    const EvalSet* eval = data.eval != nullptr && data.eval->n_rows > 0 ? data.eval : nullptr;
    check_refine_term_count(model, binned);
    MulticlassFit fit = set_up_fit(model, binned, n_classes, data, eval, n_rounds, fold_ordered_debug);
    // Their new values and splits know no monotone bounds.
    const bool after_round_passes =
        (model.n_leaf_splits > 0 || model.n_refine > 0) && !any_monotone_sign(fit.monotone);
    const std::vector<double> start = after_round_passes ? fit.margins : std::vector<double>{};
    const std::vector<double> eval_start = after_round_passes ? fit.eval_margins : std::vector<double>{};
    const bool pair_rounds = pair_sequence_rounds(model, n_classes);
    EarlyStopping es{.patience = model.early_stopping_rounds};
    const uint64_t trees_per_round = sat_mul_u64(fit.trees_per_round, n_classes);
    for (std::size_t r = 0; r < n_rounds; ++r) {
        stop_if_interrupted();
        if (model.diversity_penalty > 0.0) update_feature_usage_ema(model, fit.n_features);
        compute_probabilities(model, fit);
        if (!pair_rounds) refresh_served_log_sums(model, fit);
        if (pair_rounds) {
            run_pair_sequence_round(model, fit, r, n_rounds);
        } else if (!vector_leaf_rounds(model)) {
            run_class_tree_round(model, fit, r, n_rounds);
        } else if (fit.buckets) {
            run_ordered_vector_round(model, fit, r, n_rounds);
        } else {
            run_vector_round(model, fit, r, n_rounds);
        }
        refit_if_due(model, fit, es, r);
        // The served margins are what prediction gives: F may stay finite while they are not.
        stop_if_margins_not_finite(fit.margins, r);
        if (fit.served) stop_if_margins_not_finite(fit.served->margins, r);
        if (fit.eval != nullptr) {
            const double loss = validation_log_loss(fit);
            const bool stop = record_round_loss(model, es, loss, r, sat_mul_u64(trees_per_round, r + 1), "valid-logloss");
            if (es.stalled == 0) fit.best_round_trees.reset();
            if (stop) break;
        }
    }
    model.best_round = es.best_trees;
    trim_to_best_round(model, fit);
    if (!after_round_passes) return;
    const EvalLossOf eval_loss = [&](const OrnavexModel& m) -> std::optional<double> {
        if (fit.eval == nullptr) return std::nullopt;
        return current_validation_loss(m, fit, eval_start);
    };
    run_multiclass_after_round_passes(model, binned, data.y, data.weights, start, n_classes, eval_loss);
}

}  // namespace ornavex
