// The numeric routines of the corrective block refit: one weight per block of consecutive trees,
// fitted or scored on a row-major design of block columns. All are pure functions; a fit without
// a result and a loss that is not ok are ordinary outcomes the caller gives up on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/refine/pass_loss.h"

namespace ornavex {

// Block columns of some rows: X[r][j] is the summed scaled output of block j's trees on row r.
struct BlockColumns {
    std::size_t n_blocks = 1;
    std::size_t n_rows = 0;
    std::vector<double> x;       // n_rows x n_blocks, row-major
    std::vector<double> base;    // each row's starting score
    std::vector<double> labels;  // positive when above 0.5 in the logistic losses
    std::vector<double> target;  // label - base, for the ridge fit; empty for evaluation rows
    std::vector<double> row_weights;  // each row's weight in every fit and loss; empty: 1

    double weight(std::size_t r) const { return row_weights.empty() ? 1.0 : row_weights[r]; }

    std::span<const double> row(std::size_t r) const { return std::span(x).subspan(r * n_blocks, n_blocks); }
};

// Which rows a fit or loss reads, by their audit fold.
struct RowFilter {
    enum class Kind : uint8_t { AnyRow, NotInFold, InFold };
    Kind kind = Kind::AnyRow;
    std::span<const uint32_t> folds;  // one per row, unused by AnyRow
    uint32_t fold = 0;

    bool admits(std::size_t r) const {
        switch (kind) {
            case Kind::AnyRow: return true;
            case Kind::NotInFold: return folds[r] != fold;
            case Kind::InFold: return folds[r] == fold;
        }
        return false;
    }
};

inline RowFilter any_row() { return {}; }
inline RowFilter row_not_in_fold(std::span<const uint32_t> folds, uint32_t k) {
    return {RowFilter::Kind::NotInFold, folds, k};
}
inline RowFilter row_in_fold(std::span<const uint32_t> folds, uint32_t k) {
    return {RowFilter::Kind::InFold, folds, k};
}

struct LossSum {
    bool ok = false;
    double sum = 0.0;
};

// base_r + sum_j w_j X[r][j], added in increasing j.
double block_margin(const BlockColumns& design, std::size_t r, std::span<const double> w);

// Ridge least squares of the targets on the admitted rows' block columns, shrunk toward 1. None
// for a non-finite target or column, no more admitted rows than blocks, a vanishing or
// non-finite mean diagonal, or a system the solver refuses or answers with non-finite values.
std::optional<std::vector<double>> fit_block_weights_ridge(const BlockColumns& design, double lambda,
                                                           RowFilter filter);

// Newton steps from the unit weights on the fit's loss of the admitted rows (its row weights,
// its Huber threshold) plus the ridge penalty of fit_block_weights_ridge, at most 12, until no
// weight moves by 1e-5. For a Huber loss each step minimises the loss's quadratic upper bound
// at the current margins, so no step raises the penalised loss. None for a non-finite column,
// no more admitted rows than blocks, a vanishing or non-finite mean diagonal, or a non-finite
// step (a non-finite label gives one); a step the solver refuses ends the steps.
std::optional<std::vector<double>> fit_block_weights_loss(const BlockColumns& design, const FitLoss& loss,
                                                          double lambda, RowFilter filter);

// Penalised logistic Newton fit (at most 12 steps, each weight moved at most 1 per step and kept
// in [-5, 5]) pulled toward 1. None for a non-finite column, no more admitted rows than blocks,
// a vanishing or non-finite mean square, or a non-finite Newton step. A step the solver refuses
// is taken as zero, which ends the iterations at the current weights.
std::optional<std::vector<double>> fit_block_weights_logistic(const BlockColumns& design, double lambda,
                                                              RowFilter filter);
std::optional<std::vector<double>> fit_block_weights_logistic_all(const BlockColumns& design, double lambda);

// Summed log-loss of the admitted rows with margins clamped to [-50, 50]; ok when finite and at
// least one row was admitted.
LossSum block_logloss_rows(const BlockColumns& design, RowFilter filter, std::span<const double> w);

// Summed log-loss of every evaluation row; ok when finite (an empty set gives 0).
LossSum block_logloss_eval(const BlockColumns& eval, std::span<const double> w);

// Summed squared error (label - margin)² of every row of a design, evaluation or training rows,
// margins unclamped; ok when finite.
LossSum block_sse_eval(const BlockColumns& eval, std::span<const double> w);

// Summed fit's loss (its row weights included) of the admitted rows at their margins under w;
// ok when finite and at least one row was admitted.
LossSum block_fit_loss(const BlockColumns& design, const FitLoss& loss, RowFilter filter, std::span<const double> w);

}  // namespace ornavex
