#include "model/training/after_rounds.h"

#include <algorithm>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "model/internals/leaf_refit.h"
#include "model/refine/leaf_splits.h"
#include "model/refine/refine_ensemble.h"
#include "model/setting_choices.h"

namespace ornavex {

namespace {

// With early stopping on an evaluation set, the trees after the best round are dropped;
// `dart_tree_weights` keeps its length.
void truncate_to_best_round(OrnavexModel& m, const BoostingFit& fit) {
    const std::size_t b = m.best_round;
    if (fit.eval == nullptr || m.early_stopping_rounds == 0 || m.trees.size() <= b || m.keep_all_trees) return;
    m.trees.resize(b);
    if (m.tree_in_sample.size() > b) m.tree_in_sample.resize(b);
}

bool eval_rows_usable(const BoostingFit& fit, std::size_t width) {
    return fit.eval != nullptr && fit.eval->n_rows > 0 && fit.eval->raw_x.size() == sat_mul_u64(fit.eval->n_rows, width);
}

bool any_ramp_slopes(const OrnavexModel& m) {
    return std::any_of(m.trees.begin(), m.trees.end(), [](const DecisionTree& t) { return !t.ramp_slopes.empty(); });
}

void check_linear_terms(const OrnavexModel& m, const BoostingFit& fit, RawRows raw) {
    if (!m.leaf_linear || raw.width == 0 || m.trees.empty() || raw.width != fit.binned.n_features ||
        !any_ramp_slopes(m) || !eval_rows_usable(fit, raw.width)) {
        return;
    }
    internal_fail("the linear-term check is not built yet");
}

void select_soft_bandwidth(const OrnavexModel& m, const BoostingFit& fit, RawRows raw) {
    const bool task_ok = binary_or_regression(task_of(m));
    if (m.soft_leaf_bandwidth == 0.0 || raw.width == 0 || fit.n_rows == 0 || m.trees.empty() ||
        raw.width != fit.binned.n_features || !task_ok) {
        return;
    }
    internal_fail("the soft-leaf bandwidth selection is not built yet");
}

void fit_category_offsets(OrnavexModel& m, const BoostingFit& fit, RawRows raw) {
    m.cat_offset_maps.clear();
    const std::size_t limit = std::min(raw.width, m.cat_features.size());
    const bool any_categorical = std::any_of(m.cat_features.begin(), m.cat_features.begin() + limit,
                                             [](bool c) { return c; });
    if (task_of(m) != Task::Binary || !(m.cat_offset_smooth > 0.0) || raw.width == 0 || fit.n_rows == 0 ||
        m.cat_offset_passes == 0 || !any_categorical) {
        return;
    }
    internal_fail("the category offset fitting is not built yet");
}

// The leaf-split passes, then the final refinement and the weak-split collapse.
void refine_after_rounds(OrnavexModel& m, const BoostingFit& fit) {
    if (m.n_leaf_splits > 0) run_leaf_split_passes(m, fit.binned, fit.y, fit.start_margins);
    if (m.n_refine == 0) return;
    refine_ensemble(m, fit.binned, fit.y, fit.start_margins, m.n_refine);
    collapse_weak_splits_in_ensemble(m);
}

}  // namespace

void run_after_round_passes(OrnavexModel& m, const BoostingFit& fit, RawRows raw) {
    truncate_to_best_round(m, fit);
    refine_after_rounds(m, fit);
    check_linear_terms(m, fit, raw);
    select_soft_bandwidth(m, fit, raw);
    fit_category_offsets(m, fit, raw);
}

}  // namespace ornavex
