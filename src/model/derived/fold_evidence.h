// Categorical fold evidence: categorical columns, and small tuples of them, encoded as the
// smoothed deviation of their group's target from the overall mean. Training rows get
// out-of-fold values, so no row sees its own target; new rows get the values of the stored
// tables over all training rows. A training row's value is its group's mean outside its fold,
// weighed by the group's whole row count, so the fold values of a group centre on the value
// new rows get. The residual columns encode, per tuple, what a small probe ensemble left
// unexplained.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/derived/ordered_ctr.h"
#include "model/model.h"

namespace ornavex {

// Marks a row with a non-finite value in its tuple; regular keys stay below it.
inline constexpr uint64_t kMissingTupleKey = 0x8000000000000000ULL;

// Fails unless every column of the tuple lies within the rows.
void check_tuple_columns(const RawRows& rows, std::span<const uint64_t> tuple);

// The key of row r for the tuple's columns, in tuple order (the order changes the keys);
// kMissingTupleKey when one of them is not finite. The columns must have passed
// check_tuple_columns.
uint64_t tuple_key(const RawRows& rows, std::span<const uint64_t> tuple, std::size_t r);

// One key per row for the tuple's columns (tuple_key).
std::vector<uint64_t> hash_tuple_keys(const RawRows& rows, std::span<const uint64_t> tuple);

// How strongly the keys separate the targets (n_out per row) from the prior; 0 for fewer
// than two groups.
double score_tuple_keys(std::span<const uint64_t> keys, std::span<const double> targets, uint64_t n_out,
                        std::span<const double> prior, double smooth);

// Fold count of the fold statistics: from `folds`, at least 2, at most 16 and n_rows / 8.
uint64_t cfe_fold_count(uint64_t folds, uint64_t n_rows);
// The shuffled rows at position i get fold i mod `folds`.
std::vector<uint8_t> cfe_fold_ids(uint64_t n_rows, uint64_t folds, uint64_t seed);

// What the evidence formulas read besides the group statistics.
struct CfeContext {
    std::span<const double> prior;
    double smooth = 20.0;
    bool regression_like = true;
};

// Evidence of one row from a group of n rows with target sums S: A and B (n_out each, prior
// weights s and 16 s) and the count value C.
struct CfeEvidence {
    std::vector<double> a;
    std::vector<double> b;
    double c = 0.0;
};
CfeEvidence cfe_evidence(double n, std::span<const double> sums, const CfeContext& ctx, uint64_t arity);

struct CfeLayout {
    bool dual_prior = false;
    bool counter = false;
    bool aggmax = true;
};

struct CfeTupleColumns {
    std::vector<double> a;  // n_rows x n_out, row-major
    std::vector<double> b;  // n_rows x n_out, row-major; empty unless the layout reads it
    std::vector<double> c;  // n_rows; empty unless the layout reads it
    KeyedStatsMap table;    // filled by the fit only
    uint64_t arity = 0;
    uint64_t n_out = 1;
};

// Per tuple: the out-of-fold evidence of the training rows and the stored table. The host may
// stop it between batches of tuples and of rows.
std::vector<CfeTupleColumns> build_cfe_fold_columns(const RawRows& rows, std::span<const double> targets,
                                                    uint64_t n_out, const CfeContext& ctx,
                                                    const CfeLayout& layout, std::span<const uint8_t> fold_ids,
                                                    uint64_t folds, std::span<const std::vector<uint64_t>> tuples);

// The final columns: per-tuple columns, then the pooled and per-arity-class columns (single
// output), or per class its pooled and maximum column (several outputs).
std::vector<std::vector<double>> assemble_cfe_columns(const std::vector<CfeTupleColumns>& entries, uint64_t n_rows,
                                                      uint64_t n_out, const CfeContext& ctx, const CfeLayout& layout);

// Empties the fold-evidence tables, then, when `cat_fold_evidence` applies, chooses the tuples,
// stores their tables and returns the training columns.
std::vector<std::vector<double>> fit_cat_fold_evidence(OrnavexModel& model, const RawRows& rows,
                                                       std::span<const double> y);

// The same columns for any raw rows, from the stored tables; the host may stop it between
// batches of rows.
std::vector<std::vector<double>> apply_cfe_tables(const OrnavexModel& model, const RawRows& rows);

// Clears the residual tables; then, when `cfe_residual_rounds` applies, fits out-of-fold probe
// ensembles on `binned`, stores per tuple the residual sums of its keys and returns the training
// columns: one per tuple, then the pooled column.
std::vector<std::vector<double>> fit_cfe_residual_tables(OrnavexModel& model, const BinnedData& binned,
                                                         const RawRows& rows, std::span<const double> y);

// The residual columns for any raw rows: one per stored residual table, then the pooled column;
// the host may stop it between batches of rows.
std::vector<std::vector<double>> apply_cfe_resid_tables(const OrnavexModel& model, const RawRows& rows);

// The number of columns the stored fold-evidence and residual tables add to every row.
uint64_t cfe_column_count(const OrnavexModel& model);

}  // namespace ornavex
