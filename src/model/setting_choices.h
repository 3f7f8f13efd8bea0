// The one meaning of each enumerated text setting. The texts are stored as constructed (the
// model file and task_name() keep them); every reader asks here instead of comparing texts.
// Texts are compared byte for byte, `eval_metric` after ASCII lower-casing; a text that names
// no known value is `Other`, and each reader gives `Other` its own default branch.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "tree/grow/tree_build_params.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

enum class Task { Regression, Binary, Poisson, Rank, Multiclass, Other };

// "newton" searches on the gradients themselves; the others transform the split targets.
enum class SplitCriterion { Newton, Auc, Rank, Sign, Other };

// "auc", "1-auc" or "roc_auc" select 1 - AUC for "binary" and "rank"; "auto" is the default.
enum class EvalMetric { Auto, Auc, Other };

// "split", "structure", "split_only" or "structure_only" confine the focus to the split search.
enum class ResidualFocusMode { Full, SplitOnly, Other };

// How the focus scales hessians: "equal" like the gradients; "raw", "none" or "gradient_only"
// not at all; "true" or "curvature" by the focused loss's curvature.
enum class FocusHessianMode { Equal, Unscaled, Curvature, Other };

Task task_from_text(std::string_view text);
GrowthPolicy growth_policy_from_text(std::string_view text);
// The text of a named policy, empty for `Other`.
std::string_view growth_policy_text(GrowthPolicy policy);
SplitCriterion split_criterion_from_text(std::string_view text);
EvalMetric eval_metric_from_text(std::string_view text);
ResidualFocusMode residual_focus_mode_from_text(std::string_view text);
FocusHessianMode focus_hessian_mode_from_text(std::string_view text);

// A text setting as training reads it: whether its text names a choice, what training does when
// it names none, and the texts it accepts. Every enumerated setting but `task`, which a fit
// refuses when unknown.
struct ChoiceSetting {
    std::string_view name;
    std::string_view text;
    bool known;
    std::string_view fallback;
    std::vector<std::string_view> accepted;
};
std::vector<ChoiceSetting> choice_settings(const OrnavexModel& model);

inline Task task_of(const OrnavexModel& model) { return task_from_text(model.task); }

// How a fit's trees pin the routes no row of weight took: by sample weight under "poisson",
// whose curvature follows the fitted mean (see RouteWeight), else by hessian.
inline RouteWeighing route_weighing(const OrnavexModel& model, std::optional<std::span<const double>> weights) {
    if (task_of(model) != Task::Poisson) return {};
    return {RouteWeight::SampleWeight, weights.value_or(std::span<const double>{})};
}
// The two tasks many optional passes are restricted to.
inline bool binary_or_regression(Task task) { return task == Task::Binary || task == Task::Regression; }
// Whether a single-output fit scores its whole ensemble on the raw evaluation rows once its
// rounds are over (the linear-term check, the soft-leaf bandwidth choice); a NaN bandwidth
// counts as set.
inline bool after_rounds_score_eval_rows(const OrnavexModel& model) {
    return model.leaf_linear || model.soft_leaf_bandwidth != 0.0;
}
// Whether a "binary" fit fits category offsets once its rounds are over.
inline bool category_offsets_apply(const OrnavexModel& model) {
    return task_of(model) == Task::Binary && model.cat_offset_smooth > 0.0 && model.cat_offset_passes > 0;
}
// Whether a fit records each tree's sample (`tree_in_sample`) for the refinement passes: with
// `n_refine`, unless monotone constraints skip the passes.
inline bool records_tree_samples(const OrnavexModel& model) {
    return model.n_refine != 0 && !any_monotone_sign(model.monotone_constraints);
}
inline GrowthPolicy growth_policy_of(const OrnavexModel& model) { return growth_policy_from_text(model.grow_policy); }
inline SplitCriterion split_criterion_of(const OrnavexModel& model) {
    return split_criterion_from_text(model.split_criterion);
}
inline EvalMetric eval_metric_of(const OrnavexModel& model) { return eval_metric_from_text(model.eval_metric); }
inline ResidualFocusMode residual_focus_mode_of(const OrnavexModel& model) {
    return residual_focus_mode_from_text(model.residual_focus_mode);
}
inline FocusHessianMode focus_hessian_mode_of(const OrnavexModel& model) {
    return focus_hessian_mode_from_text(model.residual_focus_hessian_mode);
}

}  // namespace ornavex
