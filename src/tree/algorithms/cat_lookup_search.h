// Lookup leaves: a leaf that outputs one table entry per lookup code of a column (or a cell of
// several columns) instead of one value. The search for the column whose per-code Newton values
// explain a node's gradients best, the table built from it, and the choice of its smoothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "tree/algorithms/histograms.h"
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

// A node's rows with their gradients and hessians.
struct NodeRowGradients {
    std::span<const double> gradients, hessians;
    std::span<const uint32_t> rows;
};

// Per-cell sums of a column over a node's rows beyond G_c and H_c: of g^2, g h and h^2. The same
// over all the node's rows (missing codes included) are wanted only where no cell measures the
// scatter, so `node` keeps the rows for node_moments to sum them then. It borrows the grower's
// row list: read the moments before the node is partitioned, which reorders the list (the same
// rows summed in another order give other bits).
struct CellMoments {
    std::vector<double> gg, gh, hh;
    NodeRowGradients node;
};

// The sums of g^2, g h and h^2 over all rows of the moments' node, in row order.
struct NodeMoments {
    double gg = 0.0, gh = 0.0, hh = 0.0;
};
NodeMoments node_moments(const CellMoments& moments);

// A lookup column's cells over a node's rows: G_c, H_c and their moments.
struct LookupColumnCells {
    uint64_t feature = kNoLookupColumn;
    std::vector<double> grad, hess;
    CellMoments moments;
};

// Lookup column `feature`'s cells over `rows` into `out`, one per lookup code.
void sum_column_cells(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, uint64_t feature, LookupColumnCells& out);

// How find_best_cat_lookup_feature scores a table: the gain counted as `counted`, of the cells
// as build_cat_lookup smooths them by `smooth` (0: Newton cells), and the gain a column must
// beat, `bar` (below 0 or NaN it counts as 0). `summed`, when given, holds one column's cells
// over the same rows, read in place of its rows.
struct TableScoring {
    TableGain counted = TableGain::InSample;
    double smooth = 0.0;
    double bar = 0.0;
    const LookupColumnCells* summed = nullptr;
};

// The node's histograms where the grower holds them: slot k sums the node's rows by the codes of
// features[k]. A lookup column's codes are its bin codes, so its slot bounds its table's gain
// before the rows are read.
struct NodeHistograms {
    const HistogramSet* set = nullptr;
    std::span<const uint64_t> features;
};

// The node's best single lookup column: the first, in feature order, with at least two cells
// reaching `min_child_weight` and a gain above the bar that no later column beats strictly: the
// gain 0.5 * (S - P) - sqrt(m) * gamma, less smoothing_give_back and lookup_cell_noise_gain as
// `scoring` counts it. Nothing when none qualifies. A column whose slot in `histograms` shows it
// cannot beat the bar is not read from the rows.
std::optional<CatLookupCandidate> find_best_cat_lookup_feature(const BinnedData& binned,
                                                               std::span<const double> gradients,
                                                               std::span<const double> hessians, double grad_sum,
                                                               double hess_sum, double lambda_reg, double gamma,
                                                               double min_child_weight,
                                                               std::span<const uint32_t> rows,
                                                               TableScoring scoring = {},
                                                               NodeHistograms histograms = {});

// The codes of column `feature` of a feature-major code matrix of `n_rows` rows by row, each row
// checked against the matrix; the column's start is found once. `holds(r)` tells whether rows up
// to r lie inside it, and `unchecked(r)` reads a row known to.
struct CheckedColumn {
    std::span<const uint16_t> codes;
    uint64_t n_rows = 0;
    uint64_t start = 0;
    uint16_t operator()(uint32_t r) const {
        internal_check(holds(r), "a code lies outside its matrix");
        return codes[start + r];
    }
    bool holds(uint32_t r) const { return r < n_rows && start + r < codes.size(); }
    uint16_t unchecked(uint32_t r) const { return codes[start + r]; }
};

inline CheckedColumn checked_column(std::span<const uint16_t> codes, uint64_t n_rows, uint64_t feature) {
    uint64_t start = 0;
    internal_check(!__builtin_mul_overflow(feature, n_rows, &start), "a code lies outside its matrix");
    return {codes, n_rows, start};
}

struct NoCellVisit {
    void operator()(uint32_t, uint16_t) const {}
};

// The largest of `rows`, 0 for none: checking it checks them all.
uint32_t largest_row(std::span<const uint32_t> rows);

// A column's per-cell sums over `rows` in one pass: G_c and H_c into grad and hess, and the sums
// lookup_cell_noise_gain reads into moments, each row's cell given by column.unchecked(row) once
// column.holds(row) vouched for the largest row (a CheckedColumn's interface); cells sized like
// grad. visit(row, cell) sees each row that falls in a cell, in list order, so a caller's own
// sums by cell share the pass. The rows are checked once, not per row: this pass runs for most
// nodes of a lookup fit.
template <class Column, class Visit>
void sum_cells(std::span<const double> gradients, std::span<const double> hessians, std::span<const uint32_t> rows,
               std::vector<double>& grad, std::vector<double>& hess, CellMoments& moments, const Column& column,
               Visit visit) {
    const std::size_t cells = grad.size();
    hess.assign(cells, 0.0);
    std::fill(grad.begin(), grad.end(), 0.0);
    moments.gg.assign(cells, 0.0);
    moments.gh.assign(cells, 0.0);
    moments.hh.assign(cells, 0.0);
    moments.node = {gradients, hessians, rows};
    if (rows.empty()) return;
    const uint32_t last = largest_row(rows);
    internal_check(last < gradients.size() && last < hessians.size(), "a node row lies beyond the gradients");
    internal_check(column.holds(last), "a code lies outside its matrix");
    // The lists' starts held apart from the lists, so no store of a sum makes them be read again.
    double* const g_sums = grad.data();
    double* const h_sums = hess.data();
    double* const gg_sums = moments.gg.data();
    double* const gh_sums = moments.gh.data();
    double* const hh_sums = moments.hh.data();
    for (const uint32_t r : rows) {
        const uint16_t c = column.unchecked(r);
        if (c == kMissingBin || c >= cells) continue;
        const double g = gradients[r];
        const double h = hessians[r];
        g_sums[c] += g;
        h_sums[c] += h;
        gg_sums[c] += g * g;
        gh_sums[c] += g * h;
        hh_sums[c] += h * h;
        visit(r, c);
    }
}

// A column's per-cell sums over `rows` in one pass, for as many cells as `grad` holds: G_c and
// H_c into grad and hess (sized like grad) and the moments; over column `feature` of a
// feature-major code matrix of `n_rows` rows, or over lookup column `feature`; checked as
// sum_codes is.
template <class Visit = NoCellVisit>
void sum_code_cells(std::span<const uint16_t> codes, uint64_t n_rows, std::span<const double> gradients,
                    std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
                    std::vector<double>& grad, std::vector<double>& hess, CellMoments& moments, Visit visit = {}) {
    sum_cells(gradients, hessians, rows, grad, hess, moments, checked_column(codes, n_rows, feature), visit);
}
void sum_lookup_cells(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, uint64_t feature, std::vector<double>& grad,
                      std::vector<double>& hess, CellMoments& moments);

// What a table's gain counted as `counted` gives up to the noise of its cell sums: 0.5 * phi *
// (sum over the cells whose hessian reaches `min_hess` of w_c x (H_c / (H_c + lambda) - H_c / (H
// + lambda))), w_c = noise_weight(kept_share(H_c, smooth), counted): each cell's share of the
// noise its value fits beyond the node's own value. phi is the rows' gradient scatter per unit
// of hessian about their cells' Newton ratios G_c / H_c, pooled over those cells (about the
// node's ratio G / H where no such cell holds two rows); 0 in sample or when there is no scatter
// to measure. The gain's own units: squared gradient per hessian.
double lookup_cell_noise_gain(std::span<const double> grad, std::span<const double> hess, const CellMoments& moments,
                              double grad_sum, double hess_sum, double lambda, double min_hess, TableGain counted,
                              double smooth = 0.0);

// The share of a cell's Newton step its smoothed value keeps: H_c / (H_c + smooth), 1 without
// smoothing.
double kept_share(double cell_hess, double smooth);

// How many noise units (half the scatter phi) a cell keeping `kept` of its Newton step gives up
// when its gain is counted as `counted`: in sample a smoothed cell draws kept (2 - kept) of them
// from noise, and on other rows its value loses 2 kept of them against its in-sample gain.
double noise_weight(double kept, TableGain counted);

// What smoothing gives back of a table's gain: a cell keeping k of its Newton step away from the
// node's Newton value gains 1 - (1 - k)^2 of what its Newton value gains; 0 without smoothing.
double smoothing_give_back(std::span<const double> grad, std::span<const double> hess, double grad_sum,
                           double hess_sum, double lambda, double min_hess, double smooth);

// A node's sums and the settings a table's gain reads.
struct TableNode {
    double grad_sum = 0.0;
    double hess_sum = 0.0;
    double lambda = 0.0;
    double gamma = 0.0;
    double min_hess = 0.0;
};

// The gain of a table with these cells (and their score) as `scoring` counts it: 0.5 * (S - P) -
// sqrt(m) * gamma, less smoothing_give_back and lookup_cell_noise_gain (the moments are read only
// when the noise is counted). `scoring.bar` is not read.
double counted_table_gain(std::span<const double> grad, std::span<const double> hess, const CellMoments& moments,
                          CellScore cells, const TableNode& node, const TableScoring& scoring);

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
