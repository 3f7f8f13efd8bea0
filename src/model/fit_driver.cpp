#include "model/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/saturating.h"
#include "model/derived/fold_evidence.h"
#include "model/derived/interaction_columns.h"
#include "model/derived/ordered_ctr.h"
#include "model/category_codes.h"
#include "model/class_labels.h"
#include "model/derived_columns.h"
#include "model/internals/soft_refit.h"
#include "model/setting_conflicts.h"
#include "model/training/boosting_loop.h"
#include "model/training/sampling.h"
#include "model/training_start.h"
#include "model/virtual_feature_setup.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"
#include "tree/binning/new_row_binning.h"
#include "tree/binning/supervised_bins.h"

namespace ornavex {

namespace {

void clear_interaction_state(OrnavexModel& model) {
    clear_interaction_tables(model);
    model.feature_usage_ema = {};
}

void clear_fold_evidence_tables(OrnavexModel& model) {
    model.cfe_tuples = {};
    model.cfe_tables = {};
    model.cfe_prior = {};
    model.cfe_n_out = 0;
}

// Edges of the columns each derived family appended; they bin the same columns of the
// evaluation rows.
struct DerivedEdges {
    std::vector<std::vector<double>> ordered_ctr;
    std::vector<std::vector<double>> fold_evidence;
    std::vector<std::vector<double>> residuals;
};

// Merges fine bins of the numeric columns back down to `budget` bins, chosen by the labels.
void supervise_bins(BinnedData& binned, const OrnavexModel& model, std::span<const double> y, uint64_t n_rows,
                    uint64_t budget) {
    if (model.num_bins < 4 || n_rows == 0) return;
    const CentredTarget target = centred_target(task_of(model), y, n_rows);
    double squares = 0.0;
    for (double t : target.values) squares += t * t;
    const double mean_square = squares / static_cast<double>(n_rows);
    supervise_numeric_bins(binned, budget, SupervisedTarget{target.values, target.width, 1.0, mean_square});
}

// Binning of the training rows with `budget` bins, finer first and merged back down by the
// labels when supervised bins are asked for and have room.
BinnedData bin_training_rows(const OrnavexModel& model, const FitInput& input, std::span<const double> x,
                             uint64_t budget) {
    const uint64_t prebin = model.supervised_bins ? prebin_budget(budget, input.n_rows) : budget;
    BinnedData binned =
        build_binned_data(x, input.n_rows, input.n_cols, prebin, model.cat_features, model.max_cat_bins);
    if (model.supervised_bins && prebin > budget) supervise_bins(binned, model, input.y, input.n_rows, budget);
    return binned;
}

// Whether a step after binning reads the raw training rows: the derived-feature phases, the
// virtual-feature search, or the training start and its rounds.
bool fit_reads_raw_rows(const OrnavexModel& model) {
    return model.auto_interactions || model.auto_cat_interactions || model.ordered_ctr || model.cat_fold_evidence ||
           model.jit_ltso_enabled || training_reads_raw_rows(model);
}

// The split-search strengths travel with the binned matrix, where the search reads them.
void copy_split_strengths(const OrnavexModel& model, BinnedData& binned) {
    binned.split_pessimism = model.split_pessimism;
    binned.cat_prototype_bins = model.cat_prototype_bins;
    binned.cat_audit_strength = model.cat_audit_strength;
    binned.split_contrast_penalty = model.split_contrast_penalty;
    binned.signal_gate = model.signal_gate;
}

// ---- derived-feature phases: each does nothing while its setting is off ----

// A family's columns, appended with the fit's budget; returns their edges.
std::vector<std::vector<double>> append_family(const std::vector<std::vector<double>>& columns, uint64_t budget,
                                               BinnedData& binned) {
    if (columns.empty()) return {};
    append_numeric_columns(binned, columns, budget);
    return last_column_edges(binned, columns.size());
}

// Bins of a categorical feature: its levels plus the extra bin.
uint64_t feature_bin_count(const BinnedData& binned, uint64_t f) {
    return binned.bin_edges[f].size() + (binned.is_categorical[f] ? 1 : 0);
}

// A listed categorical feature binned as numeric, whose lookup column is hashed.
bool has_hashed_lookup(const BinnedData& binned, uint64_t f) {
    return f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f] && !binned.is_categorical[f];
}

// Once fold evidence encodes the categorical columns, their many-level raw codes only invite
// overfitting splits: those features keep just present versus missing.
void demote_raw_categorical_columns(const OrnavexModel& model, uint64_t n_cols, BinnedData& binned) {
    if (!model.cfe_demote_raw || model.cfe_tuples.empty() || n_cols == 0) return;
    for (uint64_t f = 0; f < n_cols && f < model.cat_features.size(); ++f) {
        if (!model.cat_features[f]) continue;
        if (feature_bin_count(binned, f) <= model.cfe_demote_min_card && !has_hashed_lookup(binned, f)) continue;
        uint16_t* bins = binned.bin_indices.data() + f * binned.n_rows;
        std::replace_if(bins, bins + binned.n_rows, [](uint16_t b) { return b != kMissingBin; }, uint16_t{0});
        if (f + 1 < binned.non_missing_offsets.size()) {
            std::fill(binned.non_missing_bin_values.begin() + static_cast<std::ptrdiff_t>(binned.non_missing_offsets[f]),
                      binned.non_missing_bin_values.begin() +
                          static_cast<std::ptrdiff_t>(binned.non_missing_offsets[f + 1]),
                      uint16_t{0});
        }
        if (f < binned.cll_is_categorical.size()) binned.cll_is_categorical[f] = false;
        if (f < binned.cat_other_values.size()) binned.cat_other_values[f].clear();
        binned.bin_edges[f] = {0.0};
    }
    std::vector<uint16_t>().swap(binned.row_major_bins);
}

// ---- evaluation rows ----

// The raw evaluation rows are kept only for the steps that read them later: the evaluation
// margins start from the vertical prior of either task it applies to, as prediction does, and
// the after-round checks and the corrective refit score the ensemble on them.
bool keeps_raw_eval_rows(const OrnavexModel& model, bool has_init_score) {
    const bool single_output = binary_or_regression(task_of(model));
    return model.auto_interactions || model.jit_ltso_enabled || after_rounds_score_eval_rows(model) ||
           model.soft_predict_bandwidth > 0.0 ||
           (model.corrective_block_refit && single_output) || (model.vertical_init && single_output && !has_init_score) ||
           category_offsets_apply(model);
}

// The evaluation rows coded with the training edges: the raw columns, then the derived columns
// in training order, each coded with the edges of its training column.
EvalSet build_eval_set(const OrnavexModel& model, const BinnedData& binned, EvalInput eval, uint64_t n_cols,
                       const DerivedEdges& edges, bool has_init_score) {
    EvalSet set;
    set.bins = bin_columns_with_edges(eval.x, eval.n_rows, n_cols, binned.bin_edges, binned.is_categorical,
                                      binned.cat_other_values);
    code_demoted_features(set.bins, false, eval.x, eval.n_rows, n_cols, binned);
    const bool lookups = model.cat_lookup_smooth > 0.0;
    if (lookups) {
        set.cll_bins = lookup_bins_for_matrix(eval.x, eval.n_rows, n_cols, model.cat_features, binned.is_categorical,
                                              binned.bin_edges, binned.cat_other_values);
    }
    // Their derived columns as prediction builds them: a level a column never held is missing.
    std::optional<std::vector<double>> read_as_missing;
    if (has_derived_columns(model)) {
        read_as_missing = rows_reading_unheld_levels_as_missing(binned, eval.x, eval.n_rows, n_cols);
    }
    const std::span<const double> derived_from = read_as_missing ? std::span<const double>(*read_as_missing) : eval.x;
    add_eval_interaction_columns(model, derived_from, eval.n_rows, n_cols, set.bins, lookups ? &set.cll_bins : nullptr);
    const RawRows raw{derived_from, eval.n_rows, n_cols};
    if (!edges.ordered_ctr.empty()) {
        append_binned_numeric_columns(set.bins, eval.n_rows, apply_ordered_ctr(model, raw), edges.ordered_ctr);
    }
    if (!edges.fold_evidence.empty()) {
        append_binned_numeric_columns(set.bins, eval.n_rows, apply_cfe_tables(model, raw), edges.fold_evidence);
    }
    if (!edges.residuals.empty()) {
        append_binned_numeric_columns(set.bins, eval.n_rows, apply_cfe_resid_tables(model, raw), edges.residuals);
    }
    if (keeps_raw_eval_rows(model, has_init_score)) set.raw_x = std::move(eval.x);
    set.y = std::move(eval.y);
    set.n_rows = eval.n_rows;
    return set;
}

// Prediction routes every tree softly when soft_predict_bandwidth > 0 (a NaN one is off), so the
// evaluation margins take the trees the same way: on the evaluation rows extended with the
// derived columns, with prediction's widths.
void keep_rows_for_soft_routing(const OrnavexModel& model, const BinnedData& binned, EvalSet& eval, uint64_t n_cols) {
    if (!(model.soft_predict_bandwidth > 0.0) || eval.raw_x.size() != checked_mul_size(eval.n_rows, n_cols)) return;
    if (eval.routed_x.empty()) {
        RowMatrix rows = extend_training_rows(model, binned, RowMatrix{eval.raw_x, eval.n_rows, n_cols});
        eval.routed_x = std::move(rows.values);
        eval.routed_width = rows.width;
    }
    eval.soft_bandwidth = model.soft_predict_bandwidth;
    eval.soft_widths = mean_bin_widths(binned.bin_edges, eval.routed_width);
}

// The setting whose columns widen the training matrix past the caller's, first in the order
// training appends them; none when the trees split on the caller's columns alone.
std::optional<std::string_view> widening_setting(const OrnavexModel& model, const BinnedData& binned) {
    if (!model.numeric_interaction_pairs.empty()) return "auto_interactions";
    if (!model.categorical_interaction_pairs.empty()) return "auto_cat_interactions";
    if (!model.ordered_ctr_features.empty() || !model.ordered_ctr_pair_features.empty() ||
        !model.ordered_ctr_triple_features.empty()) {
        return "ordered_ctr";
    }
    if (!model.cfe_tuples.empty() || !model.cfe_resid_tables.empty()) return "cat_fold_evidence";
    if (binned.virtual_first_id != kNoVirtualFeatures) return "jit_ltso_enabled";
    if (adds_running_score_column(model, binned)) return "self_score_splits";
    return std::nullopt;
}

// Decided once the training matrix has all its columns, before anything routes evaluation rows.
// The soft leaf refit routes the caller's rows, so trees that also split on appended columns are
// beyond it: there it is switched off and the caller's bandwidth routes the model, as without it.
// Where it runs it owns the bandwidth, which starts at 0: one fit's choice must not become the
// next fit's setting when that fit makes no choice, and the caller's bandwidth is switched off.
std::optional<std::string> settle_soft_bandwidth(OrnavexModel& model, const BinnedData& binned, uint64_t n_cols) {
    if (model.soft_leaf_bandwidth == 0.0 || !soft_leaf_refit_runs(model)) return std::nullopt;
    if (const std::optional<std::string_view> by = widening_setting(model, binned)) {
        return format_text("soft_leaf_bandwidth is switched off by {}: the soft leaf refit routes rows by the "
                           "caller's columns only, and the trees also split on the columns {} appends",
                           *by, *by);
    }
    internal_check(binned.n_features == n_cols, "the training matrix is wider than its rows without derived columns");
    const double caller_bandwidth = model.soft_predict_bandwidth;
    model.soft_predict_bandwidth = OrnavexModel{}.soft_predict_bandwidth;
    // Prediction routes softly only at a bandwidth above 0.
    if (!(caller_bandwidth > 0.0)) return std::nullopt;
    return std::string("soft_predict_bandwidth is switched off by soft_leaf_bandwidth: the soft leaf refit stores the "
                       "bandwidth it chooses for prediction, 0 (hard routing) where it keeps no refit");
}

// The training's warnings after the one of the soft leaf refit, if any.
std::vector<std::string> after(std::optional<std::string> first, std::vector<std::string> rest) {
    if (first) rest.insert(rest.begin(), std::move(*first));
    return rest;
}

}  // namespace

uint64_t prebin_budget(uint64_t budget, uint64_t n_rows) {
    const uint64_t finer = std::min({sat_mul_u64(4, budget), std::max<uint64_t>(32, n_rows / 2), uint64_t{512}});
    return std::max(budget, finer);
}

CentredTarget centred_target(Task task, std::span<const double> y, uint64_t n_rows) {
    internal_check(y.size() >= n_rows, "fewer labels than training rows");
    const double rows = static_cast<double>(std::max<uint64_t>(n_rows, 1));
    if (task != Task::Multiclass) {
        double sum = 0.0;
        for (double v : y) sum += v;
        const double mean = sum / rows;
        CentredTarget target{std::vector<double>(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n_rows)), 1};
        for (double& t : target.values) t -= mean;
        return target;
    }
    internal_check(class_count(y) <= kMaxClassCount, "class count beyond the class limit");
    const uint64_t width = std::max<uint64_t>(class_count(y), 2);
    CentredTarget target{std::vector<double>(checked_mul_size(n_rows, width), 0.0), width};
    std::vector<double> frequency(width, 0.0);
    for (uint64_t i = 0; i < n_rows; ++i) frequency[std::min(class_index(y[i]), width - 1)] += 1.0;
    for (double& f : frequency) f /= rows;
    for (uint64_t i = 0; i < n_rows; ++i) {
        const uint64_t c = std::min(class_index(y[i]), width - 1);
        for (uint64_t k = 0; k < width; ++k) target.values[i * width + k] = (k == c ? 1.0 : 0.0) - frequency[k];
    }
    return target;
}

OrnavexModel record_for_training(const OrnavexModel& model, const CallerInputs& caller) {
    OrnavexModel record = settings_of(model);
    cut_column_lists(record, caller.n_columns);
    record.soft_predict_bandwidth = caller.soft_predict_bandwidth;
    record.cat_features = cat_features_read(caller.cat_features, record.monotone_constraints);
    record.cat_features_from_dataset = caller.cat_features_from_dataset;
    return record;
}

void give_back_column_lists(OrnavexModel& trained, const OrnavexModel& caller) {
    trained.monotone_constraints = caller.monotone_constraints;
    trained.feature_gain_prior = caller.feature_gain_prior;
}

BinnedFitInput binned_fit_input(const DatasetRecord& data, const OrnavexModel& model, uint64_t n_rounds,
                                std::optional<std::vector<double>> init_score,
                                std::optional<std::vector<double>> eval_init_score,
                                std::optional<std::vector<double>> sample_weight) {
    BinnedFitInput input{data.binned, data.raw_x, data.y, data.n_rows, data.n_features_raw, n_rounds, data.eval,
                         std::move(init_score), std::move(eval_init_score), std::move(sample_weight)};
    copy_split_strengths(model, input.binned);
    return input;
}

BinnedData bin_fit_rows(const OrnavexModel& model, FitInput& input) {
    // The host may stop the fit between its long steps (binning, each column append, rounds).
    stop_if_interrupted();
    const bool in_place = input.x.empty();
    const std::span<const double> x = in_place ? input.borrowed_x : std::span<const double>(input.x);
    BinnedData binned = bin_training_rows(model, input, x, fit_bin_budget(input.n_rows, model.num_bins));
    // Copied only now, so that the copy and binning's own buffers never coexist.
    if (in_place && fit_reads_raw_rows(model)) input.x.assign(x.begin(), x.end());
    input.borrowed_x = {};
    return binned;
}

std::vector<std::string> train_on_fit_bins(OrnavexModel& model, FitInput input, BinnedData binned) {
    const uint64_t budget = fit_bin_budget(input.n_rows, model.num_bins);
    copy_split_strengths(model, binned);
    stop_if_interrupted();
    clear_interaction_state(model);
    add_interaction_columns(model, {input.x, input.y, input.n_rows, input.n_cols}, input.n_rounds, budget, binned);
    stop_if_interrupted();
    const RawRows raw{input.x, input.n_rows, input.n_cols};
    DerivedEdges edges;
    edges.ordered_ctr = append_family(fit_ordered_ctr(model, raw, input.y), budget, binned);
    stop_if_interrupted();
    edges.fold_evidence = append_family(fit_cat_fold_evidence(model, raw, input.y), budget, binned);
    stop_if_interrupted();
    demote_raw_categorical_columns(model, input.n_cols, binned);
    stop_if_interrupted();
    edges.residuals = append_family(fit_cfe_residual_tables(model, binned, raw, input.y), budget, binned);
    std::optional<EvalSet> eval;
    if (input.eval) {
        eval = build_eval_set(model, binned, std::move(*input.eval), input.n_cols, edges,
                              input.init_score.has_value());
    }
    stop_if_interrupted();
    add_virtual_features(model, binned, input, eval ? &*eval : nullptr);
    std::optional<std::string> soft_setting_off = settle_soft_bandwidth(model, binned, input.n_cols);
    if (eval) keep_rows_for_soft_routing(model, binned, *eval, input.n_cols);
    stop_if_interrupted();
    reset_trained_state(model, binned.n_features);
    const TrainingRows rows{input.x, input.y, input.n_rows, input.n_cols, input.n_rounds};
    std::vector<std::string> warnings =
        start_training(model, std::move(binned), rows, eval ? &*eval : nullptr,
                       {std::move(input.init_score), std::move(input.sample_weight), std::move(input.eval_init_score),
                        input.switches.fold_ordered_debug, &input.x});
    list_virtual_features_as_numeric(model);
    return after(std::move(soft_setting_off), std::move(warnings));
}

std::vector<std::string> run_fit_binned(OrnavexModel& model, BinnedFitInput input) {
    stop_if_interrupted();
    reset_trained_state(model, input.binned.n_features);
    model.dart_tree_weights = {};
    model.best_round = 0;
    model.n_classes = 0;
    model.multiclass_trees_per_class = 1;
    model.multiclass_tree_lr_scale = 1.0;
    model.cat_offset_maps = {};
    clear_interaction_state(model);
    clear_ordered_ctr_tables(model);
    clear_fold_evidence_tables(model);
    model.cfe_resid_tables = {};
    model.cfe_resid_prior = 0.0;
    std::optional<std::string> soft_setting_off = settle_soft_bandwidth(model, input.binned, input.n_cols);
    if (input.eval) keep_rows_for_soft_routing(model, input.binned, *input.eval, input.n_cols);
    const TrainingRows rows{input.raw_x, input.y, input.n_rows, input.n_cols, input.n_rounds};
    return after(std::move(soft_setting_off),
                 start_training(model, std::move(input.binned), rows, input.eval ? &*input.eval : nullptr,
                                {std::move(input.init_score), std::move(input.sample_weight),
                                 std::move(input.eval_init_score), input.switches.fold_ordered_debug, &input.raw_x}));
}

uint64_t training_work(const OrnavexModel& model, uint64_t n_rows, uint64_t n_cols, uint64_t n_rounds,
                       std::span<const double> y) {
    uint64_t work = sat_mul_u64(sat_mul_u64(n_rows, n_cols), std::max<uint64_t>(n_rounds, 1));
    work = sat_mul_u64(work, trees_per_round(model, n_cols));
    if (task_of(model) == Task::Multiclass) work = sat_mul_u64(work, class_count(y));
    return work;
}

unsigned training_thread_count(uint64_t work, unsigned hardware) {
    const uint64_t wanted = work / 400000;
    return static_cast<unsigned>(std::clamp<uint64_t>(wanted, 1, std::max(hardware, 1u)));
}

}  // namespace ornavex
