// The training bodies behind fit and fit_binned, and the sizing of their per-call pool. Each body
// turns owned copies of the caller's data into a trained model record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/dataset.h"
#include "model/model.h"
#include "model/setting_choices.h"
#include "tree/binned_data.h"
#include "tree/virtual_features/ltso_switches.h"

namespace ornavex {

// Developer switches of a training, read from the environment by the caller on its own thread
// so that no worker reads the environment.
struct TrainingSwitches {
    bool fold_ordered_debug = false;  // ORX_DEBUG_FOB: the fold-ordered multiclass diagnostic lines
};

// Evaluation rows as fit receives them: row-major at the training width, one label per row.
struct EvalInput {
    std::vector<double> x;
    uint64_t n_rows = 0;
    std::vector<double> y;
};

// Everything fit hands to its training body; the labels, weights and evaluation shapes are
// checked against the training shape by the caller.
struct FitInput {
    std::vector<double> x;  // row-major, n_rows x n_cols; empty while borrowed_x stands in for it
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    std::vector<double> y;
    uint64_t n_rounds = 0;
    std::optional<EvalInput> eval;
    std::optional<std::vector<double>> init_score;
    std::optional<std::vector<double>> sample_weight;
    std::optional<std::vector<double>> eval_init_score;
    // Read on the calling thread before the lock is released; the search never reads the
    // environment itself.
    LtsoSwitches ltso_switches{};
    TrainingSwitches switches{};
    // The caller's row-major rows, read in place by binning instead of a copy in x; valid only
    // until bin_fit_rows returns.
    std::span<const double> borrowed_x{};
};

// Everything fit_binned hands to its training body: copies of a dataset's data.
struct BinnedFitInput {
    BinnedData binned;
    std::vector<double> raw_x;  // row-major, n_rows x n_cols
    std::vector<double> y;
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    uint64_t n_rounds = 0;
    std::optional<EvalSet> eval;
    std::optional<std::vector<double>> init_score;
    std::optional<std::vector<double>> eval_init_score;
    std::optional<std::vector<double>> sample_weight;
    TrainingSwitches switches{};
};

// The finer budget binned with before supervised merging brings a column back to `budget`.
uint64_t prebin_budget(uint64_t budget, uint64_t n_rows);

// The centred target supervised bins are chosen by, n_rows x width row-major: the label less the
// mean label, or for "multiclass" each row's one-hot class less the class frequencies.
struct CentredTarget {
    std::vector<double> values;
    uint64_t width = 1;
};
CentredTarget centred_target(Task task, std::span<const double> y, uint64_t n_rows);

// What a training copy takes from the caller besides the model's settings: the width of its
// rows, the soft prediction bandwidth it gave (by the constructor, set_soft_predict_bandwidth
// or the loaded file), which the model may hold no longer once a soft leaf refit has chosen one,
// and the categorical columns of the call (the caller's list for fit, which a dataset's mask an
// earlier fit_binned left is not; the dataset's for fit_binned), with whether they are a
// dataset's mask that the caller's empty list let fit_binned take.
struct CallerInputs {
    uint64_t n_columns = 0;
    double soft_predict_bandwidth = 0.0;
    std::vector<bool> cat_features;
    bool cat_features_from_dataset = false;
};

// A copy of the model holding its settings and no learned state, so that a training gives the
// same model whatever the object held before: it starts from the caller's soft prediction
// bandwidth, not from an earlier fit's choice. Training into such a copy leaves the original
// untouched until the training has succeeded. Its per-column lists are cut to the caller's
// columns (cut_column_lists); give_back_column_lists restores them. Its categorical columns are
// the caller's; one with a monotone direction is read as numeric (cat_features_read), and the
// trained model keeps it so.
OrnavexModel record_for_training(const OrnavexModel& model, const CallerInputs& caller);

// The caller's per-column lists, as given, back in the trained copy of `caller`.
void give_back_column_lists(OrnavexModel& trained, const OrnavexModel& caller);

// A dataset's data as fit_binned trains on it, the model's split strengths written into the copy
// of the binned matrix.
BinnedFitInput binned_fit_input(const DatasetRecord& data, const OrnavexModel& model, uint64_t n_rounds,
                                std::optional<std::vector<double>> init_score,
                                std::optional<std::vector<double>> eval_init_score,
                                std::optional<std::vector<double>> sample_weight);

// The binning of fit (optionally supervised), from x or else from borrowed_x. Rows read in place
// are copied into x afterwards only when a later step reads raw rows; borrowed_x is cleared.
BinnedData bin_fit_rows(const OrnavexModel& model, FitInput& input);

// The rest of fit on the rows' bins: the derived-feature phases, the evaluation rows, then the
// training start. Returns the training's warnings, each to be given once.
std::vector<std::string> train_on_fit_bins(OrnavexModel& model, FitInput input, BinnedData binned);

// The training behind fit_binned: the dataset's bins as they are, every learned table cleared,
// then the training start. Returns the training's warnings, each to be given once.
std::vector<std::string> run_fit_binned(OrnavexModel& model, BinnedFitInput input);

// Saturating rows x columns x max(rounds, 1) x trees per round, times the class count for
// "multiclass": the size estimate the pool is sized by.
uint64_t training_work(const OrnavexModel& model, uint64_t n_rows, uint64_t n_cols, uint64_t n_rounds,
                       std::span<const double> y);

// One thread per 400000 units of work, at least 1 and at most `hardware`.
unsigned training_thread_count(uint64_t work, unsigned hardware);

}  // namespace ornavex
