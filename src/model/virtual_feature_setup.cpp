#include "model/virtual_feature_setup.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "helpers/diagnostics.h"
#include "helpers/format.h"
#include "helpers/saturating.h"
#include "model/derived_columns.h"
#include "model/setting_choices.h"
#include "tree/monotone_bounds.h"
#include "tree/virtual_features/ltso_search.h"
#include "tree/virtual_features/registration.h"

namespace ornavex {

namespace {

// Rows below which no holdout is cut, and the least search and holdout rows a cut must leave.
constexpr uint64_t kHoldoutMinRows = 160;
constexpr std::size_t kMinSearchRows = 64;
constexpr std::size_t kMinHoldoutRows = 32;

struct FeatureLists {
    std::vector<uint64_t> numeric;
    std::vector<uint64_t> categorical;
};

// A monotone-constrained column takes part in no virtual feature, which could undo its direction.
FeatureLists raw_feature_lists(const std::vector<bool>& cat_features, std::span<const int8_t> signs, uint64_t n_cols) {
    FeatureLists lists;
    for (uint64_t j = 0; j < n_cols; ++j) {
        if (constrains_feature(signs, j)) continue;
        (j < cat_features.size() && cat_features[j] ? lists.categorical : lists.numeric).push_back(j);
    }
    return lists;
}

std::vector<std::vector<double>> columns_from_row_major(std::span<const double> x, uint64_t n_rows, uint64_t n_cols) {
    internal_check(x.size() == checked_mul_size(n_rows, n_cols), "raw rows do not hold n_rows x n_cols values");
    std::vector<std::vector<double>> columns(n_cols, std::vector<double>(n_rows));
    for (uint64_t r = 0; r < n_rows; ++r) {
        for (uint64_t j = 0; j < n_cols; ++j) columns[j][r] = x[r * n_cols + j];
    }
    return columns;
}

std::vector<double> subtract_scalar(std::span<const double> values, double c) {
    std::vector<double> out(values.begin(), values.end());
    for (double& v : out) v -= c;
    return out;
}

std::vector<double> gather_by_index(std::span<const uint64_t> rows, std::span<const double> values) {
    std::vector<double> out;
    out.reserve(rows.size());
    for (uint64_t r : rows) out.push_back(values[r]);
    return out;
}

std::vector<std::vector<double>> select_rows_of_columns(const std::vector<std::vector<double>>& columns,
                                                        std::span<const uint64_t> rows) {
    std::vector<std::vector<double>> out;
    out.reserve(columns.size());
    for (const std::vector<double>& column : columns) out.push_back(gather_by_index(rows, column));
    return out;
}

double mean_label(std::span<const double> y) {
    double sum = 0.0;
    for (double v : y) sum += v;
    return sum / static_cast<double>(y.size());
}

// The search's own rows and its honest-check rows: the evaluation rows when there are any and they
// have the training width, else a holdout cut from the training rows when it leaves enough on both
// sides (an evaluation set of no rows counts as none, as it does for the rest of the fit).
struct SearchData {
    std::vector<std::vector<double>> columns;
    std::vector<double> target;
    std::optional<std::vector<std::vector<double>>> eval_columns;
    std::vector<double> eval_target;
};

SearchData search_data(const OrnavexModel& model, const FitInput& input, const EvalSet* eval, double base) {
    SearchData data{columns_from_row_major(input.x, input.n_rows, input.n_cols), subtract_scalar(input.y, base),
                    std::nullopt, {}};
    if (eval && eval->n_rows > 0 && eval->raw_x.size() == checked_mul_size(eval->n_rows, input.n_cols)) {
        data.eval_columns = columns_from_row_major(eval->raw_x, eval->n_rows, input.n_cols);
        data.eval_target = subtract_scalar(eval->y, base);
        return data;
    }
    if (input.n_rows < kHoldoutMinRows) return data;
    const HoldoutSplit split = search_holdout_split(input.n_rows, model.seed);
    if (split.search.size() < kMinSearchRows || split.holdout.size() < kMinHoldoutRows) return data;
    data.eval_columns = select_rows_of_columns(data.columns, split.holdout);
    data.eval_target = gather_by_index(split.holdout, data.target);
    data.columns = select_rows_of_columns(data.columns, split.search);
    data.target = gather_by_index(split.search, data.target);
    return data;
}

// Prediction routes the raw rows of a model with virtual features (an unseen category blends
// both children, where its code would follow the missing branch), so the evaluation margins
// take the trees on the same rows: the evaluation rows extended with the derived columns.
void keep_rows_for_raw_routing(const OrnavexModel& model, const BinnedData& binned, EvalSet& eval, uint64_t n_cols) {
    RowMatrix rows = extend_training_rows(model, binned, RowMatrix{eval.raw_x, eval.n_rows, n_cols});
    eval.routed_x = std::move(rows.values);
    eval.routed_width = rows.width;
}

}  // namespace

void add_virtual_features(OrnavexModel& model, BinnedData& binned, const FitInput& input, EvalSet* eval) {
    if (!model.jit_ltso_enabled || input.n_cols < 2) return;
    if (!binary_or_regression(task_of(model))) return;
    const FeatureLists lists = raw_feature_lists(model.cat_features, model.monotone_constraints, input.n_cols);
    if (lists.numeric.empty()) return;
    const LtsoSwitches& switches = input.ltso_switches;
    LtsoConfig config;
    config.max_accept = lists.categorical.empty() ? switches.numeric_max_accept : switches.mixed_max_accept;
    const SearchData data = search_data(model, input, eval, mean_label(input.y));
    std::optional<LtsoRows> eval_rows;
    if (data.eval_columns) eval_rows = LtsoRows{*data.eval_columns, data.eval_target};
    const std::vector<LtsoAccepted> accepted = ltso_search(LtsoRows{data.columns, data.target}, lists.numeric,
                                                           lists.categorical, config, eval_rows, switches);
    if (accepted.empty()) return;
    // Training codes come from the formula over every training row, so that a row reaches the
    // same code at training and at prediction (a winsorised search column would give missing
    // inputs a bin of their own).
    const std::vector<std::vector<double>> all_columns = columns_from_row_major(input.x, input.n_rows, input.n_cols);
    for (const LtsoAccepted& a : accepted) {
        register_virtual_feature(binned, a.def, eval_virtual_column(a.def, all_columns));
    }
    if (eval) {
        bin_virtual_columns(binned, eval->bins, eval->cll_bins.empty() ? nullptr : &eval->cll_bins, eval->raw_x,
                            eval->n_rows, input.n_cols);
        keep_rows_for_raw_routing(model, binned, *eval, input.n_cols);
    }
    if (switches.debug) {
        write_stderr(format_text("[LTSO] registered {} virtual features (raw {} -> n_features {})\n",
                                 accepted.size(), input.n_cols, binned.n_features));
    }
}

void list_virtual_features_as_numeric(OrnavexModel& model) {
    if (!model.binned || model.binned->virtual_first_id == kNoVirtualFeatures) return;
    const uint64_t given = model.cat_features.size();
    if (given >= model.binned->n_features) return;
    model.cat_features.resize(model.binned->n_features, false);
    model.cat_features_appended = model.binned->n_features - given;
}

std::vector<bool> caller_cat_features(const OrnavexModel& model) {
    const std::vector<bool>& listed = model.cat_features;
    const uint64_t appended = model.cat_features_appended;
    if (appended != 0 && appended <= listed.size()) return {listed.begin(), listed.end() - static_cast<std::ptrdiff_t>(appended)};
    if (!model.binned || model.binned->virtual_first_id == kNoVirtualFeatures) return listed;
    const uint64_t first = model.binned->virtual_first_id;
    if (listed.size() != model.binned->n_features || first >= listed.size()) return listed;
    const auto virtual_begin = listed.begin() + static_cast<std::ptrdiff_t>(first);
    if (std::any_of(virtual_begin, listed.end(), [](bool c) { return c; })) return listed;
    return {listed.begin(), virtual_begin};
}

}  // namespace ornavex
