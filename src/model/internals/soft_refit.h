// Leaf values for soft routing: the per-feature width unit of the bandwidth, the ensemble's
// evaluation loss under hard or soft routing on raw evaluation rows, and the refit of every
// leaf of a finished single-output ensemble for a given bandwidth. The single-output loop's
// after-round checks use them; prediction takes its widths from the same rule.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/dataset.h"
#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// One width per feature f < `width`: (last edge - first edge) / (edge count) when feature f
// has at least 2 edges spanning more than 0, else 1.0 (also past the end of `edges`).
std::vector<double> mean_bin_widths(const std::vector<std::vector<double>>& edges, std::size_t width);

// The evaluation loss (eval_loss) of the whole ensemble on the evaluation set's raw rows:
// each row starts from its entry of `eval_start_scores` when that holds one per row, else from
// `base_score`; every tree adds learning_rate x its DART weight x its output, soft at
// `bandwidth` > 0 (predict_soft_raw with `feature_widths`), else the full hard output.
// +infinity when the set has no rows or its raw matrix is not n_rows x `raw_width`.
double eval_ensemble_loss(const OrnavexModel& model, const BinnedData& binned, const EvalSet& eval,
                          std::optional<std::span<const double>> eval_start_scores, std::size_t raw_width,
                          double bandwidth, std::span<const double> feature_widths);

// Corrects every leaf of every tree for soft routing at `bandwidth` > 0, max(1,
// `soft_leaf_passes`) passes over the trees in order, the passes stopping after one that keeps
// no correction. Each tree takes one tree's step at the ensemble's soft margins: the gradients
// of the fit's own loss (fit_loss, with its sample and class weights) are taken there, each
// row's soft shares accumulate G, H and weight per leaf in row order, and every leaf with H > 0
// and no lookup adds the plain refit's ridge and L1 Newton value, times the tree's share of its
// round (`round_shares`, see round_share_of), to its value, the leaf's whole output kept within
// `max_delta_step` and the tree within `newton_decrement_cap` by the leaves' soft hessian mass;
// the change is added at the tree's share of the margins
// (learning rate x tree weight; a tree whose share is not finite and above 0 is skipped) times
// a line-search step in [0, 1], and kept, with `node_h_sum` H and `node_count` the rounded
// weight of its refitted leaves, only when it lowers the fit's training loss. Scores start from
// `start_scores` when given, else `base_score`. Returns whether the refitted ensemble, routed
// softly, has a lower training loss than the ensemble it started from, routed hard (the rows
// binned): switching to soft routing costs training loss of its own, which the corrections
// must win back. Inputs shorter than the rows used are an internal failure. Every tree's soft
// outputs are kept for the whole call while trees x rows stays within `stored_outputs` values;
// above it a tree's outputs are recomputed whenever needed, which gives the same values with
// memory linear in the rows.
inline constexpr std::size_t kSoftOutputBudget = std::size_t{1} << 27;  // 1 GiB of f64
bool refit_leaves_soft(OrnavexModel& model, const BinnedData& binned, std::span<const double> labels,
                       std::size_t n_rows, std::span<const double> raw_rows, double bandwidth, std::size_t raw_width,
                       std::optional<std::span<const double>> sample_weights,
                       std::optional<std::span<const double>> start_scores, std::span<const double> feature_widths,
                       std::span<const double> round_shares = {}, std::size_t stored_outputs = kSoftOutputBudget);

// The fit's warning when no candidate's soft refit is kept and prediction stays hard: it names
// `soft_leaf_bandwidth` (its value `setting`; a negative one is the automatic candidates) and the
// loss that refused the refit, the evaluation loss when evaluation rows judged it
// (`judged_on_eval`), else the training loss.
std::string soft_refit_refused_warning(double setting, bool judged_on_eval);

}  // namespace ornavex
