// Settings a caller set that another setting the caller set switches off in training: a fit
// warns about each pair, so that no setting is dropped in silence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace ornavex {

// One line per such pair, in a fixed order: "{setting} is switched off by {other}: {why}".
// Only the stored settings decide, with the training column count where the trees of a cyclic
// round follow it (0 when unknown: no pair that depends on it is named); a fold count too large
// for the rows is not among them. The per-column lists count cut to the columns, as the fit reads
// them.
std::vector<std::string> switched_off_warnings(const OrnavexModel& model, std::size_t n_columns);

// The lines a fit given start margins (init_score) adds.
std::vector<std::string> start_margin_switched_off_warnings(const OrnavexModel& model);

// The lines fit_binned adds: settings that change only how fit bins its training matrix, which
// an OrnavexDataset has binned already.
std::vector<std::string> binned_fit_switched_off_warnings(const OrnavexModel& model);

// The setting (or task, as `task "..."`) that switches a setting off, and why.
struct SwitchOff {
    std::string by;
    std::string_view why;
};

// What keeps self_score_splits from adding the running-score column, whatever the data; the
// categorical columns of the data and the hidden ramp terms switch it off as well.
std::optional<SwitchOff> self_score_switch_off(const OrnavexModel& model);

// The trees the growth policy shapes that a limit keeps at their root: max_depth 0, or a
// max_leaves of 1 on best-first trees. `splitting` names the trees that still split, empty when
// none does (every tree is a single leaf), in a fit on `n_columns` columns. None where a
// leaf-split pass splits leaves after growth, the phases of the schedule take every round to a
// depth of their own, or derived columns decide whether cyclic rounds grow mixed trees.
struct SingleLeafTrees {
    std::string_view limit;
    std::string splitting;
};
std::optional<SingleLeafTrees> single_leaf_trees(const OrnavexModel& model, std::size_t n_columns);

// What keeps expert_leaf_admission from admitting expert leaves, whatever the data; the hidden
// ramp terms and probability averaging switch it off as well.
std::optional<SwitchOff> expert_admission_switch_off(const OrnavexModel& model);

// What keeps multiclass rounds from running as a pair sequence, whatever the class count.
std::optional<SwitchOff> pair_sequence_switch_off(const OrnavexModel& model);

// Whether the rounds grow vector-leaf trees: "multiclass" with multi_output_tree.
bool vector_leaf_rounds(const OrnavexModel& model);

// What keeps GOSS from drawing a round's rows, whatever the data. Where cyclic_features or
// ncl_lambda set the round's tree count, that count alone decides.
std::optional<SwitchOff> goss_switch_off(const OrnavexModel& model);

// What keeps split_criterion from transforming the gradients the split search reads.
std::optional<SwitchOff> split_criterion_switch_off(const OrnavexModel& model);

// What keeps every honest tree of a fit from checking its splits on the estimation rows
// (honest_arbitration): no tree is grown depth-wise.
std::optional<SwitchOff> honest_arbitration_switch_off(const OrnavexModel& model);

// What keeps every honest tree of a fit from combining the gains of its two row sets
// (complement_debias_mode): only trees of the "depthwise" policy do.
std::optional<SwitchOff> complement_debias_switch_off(const OrnavexModel& model);

// What keeps every tree of a fit from sampling features per level (colsample_bylevel).
std::optional<SwitchOff> level_sampling_switch_off(const OrnavexModel& model);

// What keeps every tree of a fit from searching categorical-pair splits (jit_catpair_enabled).
std::optional<SwitchOff> cat_pair_switch_off(const OrnavexModel& model);

// What keeps new leaves from Stein shrinkage; fold tracks overwrite the shrunk values as well.
std::optional<SwitchOff> stein_leaves_switch_off(const OrnavexModel& model);

// Whether the soft leaf refit (soft_leaf_bandwidth) may run: "regression" and "binary" without
// monotone constraints. Elsewhere fit warns that it is switched off.
bool soft_leaf_refit_runs(const OrnavexModel& model);

// What keeps trees from drawing random thresholds (extra_trees).
std::optional<SwitchOff> extra_trees_switch_off(const OrnavexModel& model);

// What keeps the Adam factors from reaching any tree: a search that reads the signs of the
// gradients, or the centred labels of "binary" under "auc", in every tree. The fit then computes
// no factors at all.
std::optional<SwitchOff> adam_switch_off(const OrnavexModel& model);

// Whether a fit computes the Adam factors: `adam_beta2` > 0 and not switched off.
bool adam_scaling_on(const OrnavexModel& model);

// What keeps the bagging weights from reaching any tree: under "auc" on "binary" they would only
// weigh the gradients of the leave-one-out track. The fit then draws none.
std::optional<SwitchOff> bagging_switch_off(const OrnavexModel& model);

// Whether a fit draws bagging weights: `bagging_temperature` > 0 and not switched off.
bool bagging_weights_on(const OrnavexModel& model);

// What keeps clipping (grad_clip) from reaching any tree: fold tracks whose values replace the
// leaves' while every split search reads only signs, or the centred labels of "binary" under
// "auc", and nothing else reads the gradients' size. The fit then clips nothing.
std::optional<SwitchOff> grad_clip_switch_off(const OrnavexModel& model);

// What keeps the orthogonalisation (ortho_alpha) from reaching any tree: the same fold tracks
// under "auc" on "binary". The fit then orthogonalises nothing.
std::optional<SwitchOff> ortho_switch_off(const OrnavexModel& model);

}  // namespace ornavex
