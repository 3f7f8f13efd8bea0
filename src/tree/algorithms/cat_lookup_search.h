// Lookup leaves: a leaf that outputs one table entry per lookup code of a column (or a cell of
// several columns) instead of one value. The search for the column whose per-code Newton values
// explain a node's gradients best, the table built from it, and the choice of its smoothing.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// A candidate's unused column slot.
inline constexpr uint64_t kNoLookupColumn = std::numeric_limits<uint64_t>::max();

// A scored lookup structure over one to three lookup columns with the per-cell sums of a
// node's rows. The cell of a row is the code itself for one column; multi-column candidates
// use the cell rule of category_lookup_cell for the strides they carry.
struct CatLookupCandidate {
    std::vector<double> bin_grad_sums;
    std::vector<double> bin_hess_sums;
    double gain = 0.0;
    uint64_t feature = 0;
    uint64_t feature2 = kNoLookupColumn;
    uint64_t feature3 = kNoLookupColumn;
    uint64_t n_cells = 0;
    uint64_t cells_used = 0;  // cells that reached the minimum hessian when the gain was computed
    uint64_t pair_stride = 0;
    uint64_t triple_stride = 0;
    bool mixed_hash = false;  // the hashed cells' rule (category_lookup_cell)
};

// Whether feature f has lookup codes: it is flagged in cll_is_categorical (appended columns are
// not).
bool is_lookup_column(const BinnedData& binned, uint64_t feature);

// Code of (feature, row) in a feature-major matrix of `n_rows` rows; an internal failure when the
// row or the position lies outside it.
uint16_t feature_major_code(std::span<const uint16_t> codes, uint64_t n_rows, uint64_t feature, uint32_t row);

// Lookup code of (feature, row), checked as above.
uint16_t lookup_code(const BinnedData& binned, uint64_t feature, uint32_t row);

// Per-code gradient and hessian sums of column `feature` of a feature-major code matrix over
// `rows` into `grad` and `hess` (zeroed first, one entry per code); missing codes and codes past
// the lists are skipped. A row beyond the gradients, hessians or matrix is an internal failure.
void sum_codes(std::span<const uint16_t> codes, uint64_t n_rows, std::span<const double> gradients,
               std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
               std::vector<double>& grad, std::vector<double>& hess);

// The same over the lookup codes.
void sum_lookup_codes(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, uint64_t feature, std::vector<double>& grad,
                      std::vector<double>& hess);

// S = sum of G_c^2 / (H_c + lambda) over the cells whose hessian sum reaches `min_hess` (a NaN
// sum never does), and m, their count.
struct CellScore {
    double sum = 0.0;
    uint64_t used = 0;
};
CellScore lookup_cell_score(std::span<const double> grad, std::span<const double> hess, double lambda,
                            double min_hess);

// 0.5 * (S - G^2 / (H + lambda)) - sqrt(m) * penalty: the gain of a table with cell score
// `cells` in a node with sums (G, H).
double lookup_table_gain(CellScore cells, double grad_sum, double hess_sum, double lambda, double penalty);

// How a table's gain is counted. A cell's Newton value fits its rows' noise as well as their
// signal: the in-sample gain of a table of m cells holds about 0.5 (m - 1) noise units beyond its
// cells' true gain (what optimal values would gain), and what its fitted values gain on rows they
// were not fitted to falls as far short of that. Unjudged, a table of many small cells wins over
// every split on noise alone. InSample: as the cell sums give it; LessCellNoise: the cells' true
// gain, to weigh against a split's gain on the same rows; OnOtherRows: what the table gains on
// other rows, to decide whether a grown leaf takes one at all.
enum class TableGain { InSample, LessCellNoise, OnOtherRows };

// How many times lookup_cell_noise_gain a gain counted as `counted` gives up.
constexpr double noise_gain_share(TableGain counted) {
    return counted == TableGain::InSample ? 0.0 : (counted == TableGain::LessCellNoise ? 1.0 : 2.0);
}

// The node's best single lookup column: the first, in feature order, with at least two cells
// reaching `min_child_weight` and a positive gain 0.5 * (S - P) - sqrt(m) * gamma (less
// noise_gain_share(counted) x lookup_cell_noise_gain) that no later column beats strictly.
// Nothing when none qualifies.
std::optional<CatLookupCandidate> find_best_cat_lookup_feature(const BinnedData& binned,
                                                               std::span<const double> gradients,
                                                               std::span<const double> hessians, double grad_sum,
                                                               double hess_sum, double lambda_reg, double gamma,
                                                               double min_child_weight,
                                                               std::span<const uint32_t> rows,
                                                               TableGain counted = TableGain::InSample);

// Per-cell sums of a column over a node's rows beyond G_c and H_c: of g^2, g h and h^2, and the
// same over all the node's rows (missing codes included).
struct CellMoments {
    std::vector<double> gg, gh, hh;
    double node_gg = 0.0, node_gh = 0.0, node_hh = 0.0;
};

// Those sums over `rows` for a table of `cells` cells: over lookup column `feature`, or over
// column `feature` of a feature-major code matrix of `n_rows` rows; checked as sum_codes is.
void sum_lookup_cell_moments(const BinnedData& binned, std::span<const double> gradients,
                             std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
                             std::size_t cells, CellMoments& moments);
void sum_code_cell_moments(std::span<const uint16_t> codes, uint64_t n_rows, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
                           std::size_t cells, CellMoments& moments);

// The gain a table draws from the noise of its cell sums: 0.5 * phi * (sum over the cells whose
// hessian reaches `min_hess` of H_c / (H_c + lambda) - H / (H + lambda)), with phi the rows'
// gradient scatter per unit of hessian about their cells' Newton ratios G_c / H_c, pooled over
// those cells (about the node's ratio G / H where no such cell holds two rows); 0 when there is
// no scatter to measure. The gain's own units: squared gradient per hessian.
double lookup_cell_noise_gain(std::span<const double> grad, std::span<const double> hess, const CellMoments& moments,
                              double grad_sum, double hess_sum, double lambda, double min_hess);

// Whether a cell's rows fill it: their hessian sum is above 0 (rows of weight 0 count for
// nothing) and reaches `min_hess`. A cell they do not fill holds its leaf's value.
inline bool lookup_cell_filled(double hess_sum, double min_hess) { return hess_sum > 0.0 && hess_sum >= min_hess; }

// The candidate's table: every cell starts at `parent_value`; a cell its rows fill
// (lookup_cell_filled) gets its Newton value -G_c / (H_c + lambda), shrunk toward the parent
// value as if `smooth` were the parent's own hessian weight when smooth > 0. The default is the
// parent value; the other cells are marked as holding it (leaf_value_cells).
CatLookup build_cat_lookup(const CatLookupCandidate& candidate, double parent_value, double smooth,
                           double lambda_reg, double min_hess);

// The values build_cat_lookup reads besides the candidate.
struct CatLookupBuild {
    const double& parent_value;
    const double& smooth;
    const double& lambda_reg;
    const double& min_child_weight;
};

// The table of a scored candidate with its score unchanged; the candidate's lists are released.
std::pair<CatLookup, double> finish_cat_lookup(const CatLookupBuild& settings,
                                               std::pair<double, CatLookupCandidate> scored);

// The smoothing a table should get: max(smooth, 0) unless `adaptive`; with it, the inverse of
// the between-cell variance of the cells' Newton ratios around the parent's, clamped to
// [max(0.25 s0, 1), min(250 s0, 5000)]. `scale` sets how many hessians make a cell count fully.
// A ratio's noise is one nat per unit of hessian: the ratios' spread is counted in nats, divided
// by `gain_unit` (what one nat is worth in squared gradient per hessian).
double estimate_cat_lookup_smooth(std::span<const double> bin_grad_sums, std::span<const double> bin_hess_sums,
                                  bool adaptive, double grad_sum, double hess_sum, double lambda_reg, double scale,
                                  double smooth, double gain_unit);

}  // namespace ornavex
