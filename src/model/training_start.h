// The common last stretch of both training bodies: base scores, starting margins, the boosting
// loop of the task, the corrective refit, and the hand-over of the new binned matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/dataset.h"
#include "model/model.h"
#include "tree/binned_data.h"

namespace ornavex {

// What a training body hands to the training start. The spans stay valid for the whole call.
struct TrainingRows {
    std::span<const double> raw_x;  // row-major, n_cols wide
    std::span<const double> y;      // one label per row
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    uint64_t n_rounds = 0;
};

struct TrainingOptions {
    std::optional<std::vector<double>> init_score;
    std::optional<std::vector<double>> sample_weight;
    std::optional<std::vector<double>> eval_init_score;
    bool fold_ordered_debug = false;  // print the fold-ordered multiclass diagnostic lines
    // The vector behind the rows' raw_x, when the training may free it: it is emptied once the
    // start margins are fitted unless a step after the rounds reads the raw rows.
    std::vector<double>* raw_owner = nullptr;
};

// A sample weight as the base score counts it: max(w, 0) when finite, else 0.
double usable_sample_weight(double w);

// Empties the trained state that every training rebuilds; `n_features` counts every column of
// the new binned matrix.
void reset_trained_state(OrnavexModel& model, uint64_t n_features);

// (Weighted) label mean: weights are taken as max(w, 0) when finite and 0 otherwise; without
// weights, or when none is positive, the plain mean over n_rows.
double label_mean(std::span<const double> y, uint64_t n_rows, const std::optional<std::vector<double>>& weights);

// Sets `base_score` or `class_base_scores` from the labels by task; "rank" and unknown task
// texts keep both as they are.
void set_base_scores(OrnavexModel& model, std::span<const double> y, uint64_t n_rows,
                     const std::optional<std::vector<double>>& weights);

// Whether the starting margins or any step from the boosting loop on reads the raw training rows.
bool training_reads_raw_rows(const OrnavexModel& model);

// Base scores, starting margins, the boosting loop of the task and the corrective refit; the new
// binned matrix is moved into the model last, so the model counts as trained only once the
// whole training has succeeded. Expects the trained state to be reset already. Returns the
// warnings the training found, each to be given once by the caller.
std::vector<std::string> start_training(OrnavexModel& model, BinnedData binned, const TrainingRows& rows,
                                        const EvalSet* eval, TrainingOptions options);

}  // namespace ornavex
