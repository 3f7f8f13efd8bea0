// What the single-output loop does once its rounds are over: the cut back to the best round,
// the whole-ensemble passes, the evaluation-set choices of linear terms and soft routing, and
// the category offsets of "binary" fits.
#pragma once

#include <string>
#include <vector>

#include "model/training/boosting_state.h"
#include "model/model.h"
#include "model/training/training_data.h"

namespace ornavex {

// How much worse the passes run without leaf linear terms must do on the evaluation rows
// before the run with them is kept: 1 / max(P x N, 1) (one pair's worth of AUC) for a "binary" model
// scored by AUC, P and N its positive and negative evaluation labels; else
// max(|loss without|, 1e-12) x 5e-4.
double linear_term_margin(const OrnavexModel& model, const EvalSet& eval, double loss_without);

// Whether the passes read the fit's starting training margins (`start_margins`).
bool after_rounds_need_start_margins(const OrnavexModel& model);

// Whether passes run that, with an evaluation set, are kept only when they do not raise the
// evaluation loss: `n_refine`, `n_leaf_splits`, the category offsets.
bool after_round_passes_judged(const OrnavexModel& model);

// Whether the passes read the raw training rows: the soft routing refit and the category
// offsets do; the judge of linear terms reads only their width.
bool after_rounds_read_raw_rows(const OrnavexModel& model);

// Runs the passes in order. Returns the fit's warnings about them (a soft leaf refit that is not
// kept), each to be given once.
std::vector<std::string> run_after_round_passes(OrnavexModel& model, const BoostingFit& fit, RawTrainingRows raw);

}  // namespace ornavex
