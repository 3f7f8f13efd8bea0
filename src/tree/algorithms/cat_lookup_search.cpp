/*
 * Scores lookup tables that give each category code of a column its own leaf value, and picks the
 * best one for a tree node. Row gradients and hessians are summed per code, the sums become a
 * gain, and the gain is lowered by a penalty, by what smoothing costs and, if the scoring asks for
 * it, by an estimate of the noise the cells fit. The search compares the columns one after
 * another, using ready histograms to skip some without a pass over the rows. The winning
 * candidate's sums are then turned into the table's cell values, smoothed toward the parent value
 * by a strength that can be estimated from the cells' spread.
 */
#include "tree/algorithms/cat_lookup_search.h"

#include <algorithm>
#include <cmath>

#include "helpers/failure.h"

namespace ornavex {

namespace {

// The "no column" marker is translated by hand, because a narrowing cast keeps just the low 32
// bits and need not turn the 64-bit marker into the 32-bit one.
uint32_t narrowed_column(uint64_t feature) {
    return feature == kNoLookupColumn ? kNoFeature : static_cast<uint32_t>(feature);
}

}  // namespace

// An index past the flags counts as "not a lookup column" instead of failing a check, so callers
// may ask about any index.
bool is_lookup_column(const BinnedData& binned, uint64_t feature) {
    return feature < binned.cll_is_categorical.size() && binned.cll_is_categorical[feature];
}

// Codes lie column after column: with 100 rows, row 7 of feature 3 is at 3 * 100 + 7 = 307.
uint16_t feature_major_code(std::span<const uint16_t> codes, uint64_t n_rows, uint64_t feature, uint32_t row) {
    uint64_t position = 0;
    // The row test can't be left to the size test: with 100 rows, row 105 of feature 2 would land
    // inside the matrix, but on row 5 of feature 3. The multiplication is checked so that a huge
    // feature index can't wrap round to a valid position.
    const bool inside =
        row < n_rows && !__builtin_mul_overflow(feature, n_rows, &position) && position + row < codes.size();
    internal_check(inside, "a code lies outside its matrix");
    return codes[position + row];
}

namespace {

// Per-code sums over `rows` of a column coded by code_of(row), which checks that the row's code
// lies inside its matrix.
template <class CodeOf>
void sum_column_codes(std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, std::vector<double>& grad, std::vector<double>& hess,
                      CodeOf code_of) {
    // The sums start from zero but keep the vectors' lengths, so whatever a caller left in them
    // from another column is gone.
    std::fill(grad.begin(), grad.end(), 0.0);
    std::fill(hess.begin(), hess.end(), 0.0);
    for (const uint32_t r : rows) {
        internal_check(r < gradients.size() && r < hessians.size(), "a node row lies beyond the gradients");
        const uint16_t c = code_of(r);
        // Rows with a missing or too large code are left out, so the cells may add up to less than
        // the node's totals. The bound is taken from grad alone; hess must be at least as long.
        if (c == kMissingBin || c >= grad.size()) continue;
        grad[c] += gradients[r];
        hess[c] += hessians[r];
    }
}

// The code 0 of a row of an implicit all-zero lookup column, checked like a held one.
uint16_t implicit_lookup_code(const BinnedData& binned, uint64_t feature, uint64_t row) {
    internal_check(row < binned.n_rows && feature < binned.zero_lookup_columns, "a code lies outside its matrix");
    return 0;
}

}  // namespace

// The length of `grad` on entry decides how many codes are summed; it is not resized here.
void sum_codes(std::span<const uint16_t> codes, uint64_t n_rows, std::span<const double> gradients,
               std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
               std::vector<double>& grad, std::vector<double>& hess) {
    sum_column_codes(gradients, hessians, rows, grad, hess, checked_column(codes, n_rows, feature));
}

uint16_t lookup_code(const BinnedData& binned, uint64_t feature, uint32_t row) {
    if (lookup_codes_implicit(binned)) return implicit_lookup_code(binned, feature, row);
    return feature_major_code(binned.cll_hash_bins, binned.n_rows, feature, row);
}

// In an implicit column each row has code 0, so everything lands in cell 0 and the other cells
// stay zero.
void sum_lookup_codes(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, uint64_t feature, std::vector<double>& grad,
                      std::vector<double>& hess) {
    if (!lookup_codes_implicit(binned)) {
        sum_codes(binned.cll_hash_bins, binned.n_rows, gradients, hessians, rows, feature, grad, hess);
        return;
    }
    sum_column_codes(gradients, hessians, rows, grad, hess,
                     [&](uint32_t r) { return implicit_lookup_code(binned, feature, r); });
}

// Sums G * G / (H + lambda) over the cells with enough hessian. For gradients {2, -3}, hessians
// {4, 1}, lambda 1 and min_hess 1 this is 4/5 + 9/2 = 5.3 with two cells used.
CellScore lookup_cell_score(std::span<const double> grad, std::span<const double> hess, double lambda,
                            double min_hess) {
    CellScore out;
    for (std::size_t c = 0; c < grad.size(); ++c) {
        // Written as a negation so that a NaN hessian is skipped too.
        if (!(hess[c] >= min_hess)) continue;
        out.sum += grad[c] * grad[c] / (hess[c] + lambda);
        ++out.used;
    }
    return out;
}

// The penalty grows with the square root of the used cells, so four cells cost two penalties, not
// four. With a cell sum of 5.3 over two cells, grad_sum -1, hess_sum 5, lambda 1 and penalty 0.5,
// the gain is 0.5 * (5.3 - 1/6) - 1.414 * 0.5, about 1.86.
double lookup_table_gain(CellScore cells, double grad_sum, double hess_sum, double lambda, double penalty) {
    const double parent = grad_sum * grad_sum / (hess_sum + lambda);
    return 0.5 * (cells.sum - parent) - std::sqrt(static_cast<double>(cells.used)) * penalty;
}

namespace {

// The scatter of a group's gradients about h times its Newton ratio G / H, and the hessian that
// scatter is spread over when each row's gradient varies in proportion to its hessian.
struct Scatter {
    double squares = 0.0;
    double hessian = 0.0;
};
// Expands the sum of (g_i - ratio * h_i) squared, so no second pass over the rows is needed. Two
// rows with gradients 1 and 3 and hessians 1 give ratio 2, squares 10 - 16 + 8 = 2 and hessian 2 -
// 2/2 = 1. A single row gives 0 for both, as it has nothing to scatter about. Clamping at 0 stops
// rounding from making either negative.
Scatter scatter_about_ratio(double g, double h, double gg, double gh, double hh) {
    if (!(h > 0.0)) return {};
    const double ratio = g / h;
    return {std::max(gg - 2.0 * ratio * gh + ratio * ratio * hh, 0.0), std::max(h - hh / h, 0.0)};
}

}  // namespace

// The part of a cell's own value that survives smoothing: hessian 30 with smooth 10 keeps 0.75,
// the parent value supplying the other 0.25.
double kept_share(double cell_hess, double smooth) { return smooth > 0.0 ? cell_hess / (cell_hess + smooth) : 1.0; }

// kept * (2 - kept) equals 1 - (1 - kept)^2, the counterpart of the squared share in
// smoothing_give_back. For a cell kept by half the weights are 0.75 and 1; for one kept whole they
// are 1 and 2.
double noise_weight(double kept, TableGain counted) {
    if (counted == TableGain::InSample) return 0.0;
    return counted == TableGain::LessCellNoise ? kept * (2.0 - kept) : 2.0 * kept;
}

// Returns 0 for an empty list as well, which can't be told apart from a list holding just row 0.
uint32_t largest_row(std::span<const uint32_t> rows) {
    uint32_t last = 0;
    for (const uint32_t r : rows) last = std::max(last, r);
    return last;
}

namespace {

// An implicit all-zero lookup column, read as sum_cells reads a CheckedColumn.
struct ImplicitColumn {
    const BinnedData& binned;
    uint64_t feature = 0;
    bool holds(uint32_t r) const { return r < binned.n_rows && feature < binned.zero_lookup_columns; }
    uint16_t unchecked(uint32_t) const { return 0; }
};

}  // namespace

void sum_lookup_cells(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, uint64_t feature, std::vector<double>& grad,
                      std::vector<double>& hess, CellMoments& moments) {
    if (!lookup_codes_implicit(binned)) {
        sum_code_cells(binned.cll_hash_bins, binned.n_rows, gradients, hessians, rows, feature, grad, hess, moments);
        return;
    }
    sum_cells(gradients, hessians, rows, grad, hess, moments, ImplicitColumn{binned, feature}, NoCellVisit{});
}

// Takes a fresh pass over the node's rows, including those whose code is missing and so belong to
// no cell. lookup_cell_noise_gain asks for it only when the cells themselves show no scatter.
NodeMoments node_moments(const CellMoments& moments) {
    const NodeRowGradients& node = moments.node;
    NodeMoments out;
    for (const uint32_t r : node.rows) {
        internal_check(r < node.gradients.size() && r < node.hessians.size(), "a node row lies beyond the gradients");
        const double g = node.gradients[r];
        const double h = node.hessians[r];
        out.gg += g * g;
        out.gh += g * h;
        out.hh += h * h;
    }
    return out;
}

double lookup_cell_noise_gain(std::span<const double> grad, std::span<const double> hess, const CellMoments& moments,
                              double grad_sum, double hess_sum, double lambda, double min_hess, TableGain counted,
                              double smooth) {
    internal_check(hess.size() >= grad.size() && moments.gg.size() >= grad.size() &&
                       moments.gh.size() >= grad.size() && moments.hh.size() >= grad.size(),
                   "cell moments shorter than the cells");
    if (counted == TableGain::InSample) return 0.0;
    Scatter pooled;
    double shares = 0.0;
    for (std::size_t c = 0; c < grad.size(); ++c) {
        // The first test drops the cells that lookup_cell_score drops, so noise is counted just
        // for cells that earned gain. The second matters when min_hess is 0 or less: an empty cell
        // would divide 0 by 0 if lambda is 0 too.
        if (!(hess[c] >= min_hess) || !(hess[c] > 0.0)) continue;
        const Scatter s = scatter_about_ratio(grad[c], hess[c], moments.gg[c], moments.gh[c], moments.hh[c]);
        pooled.squares += s.squares;
        pooled.hessian += s.hessian;
        // What the cell's value fits beyond the node's value, which the leaf fits without a table.
        const double own = hess[c] / (hess[c] + lambda) - hess[c] / (hess_sum + lambda);
        // With cell hessian 4, node hessian 9 and lambda 1, the cell adds 4/5 - 4/10 = 0.4 before
        // weighting. The clamp keeps a cell whose hessian exceeds the node's from lowering the
        // noise.
        shares += noise_weight(kept_share(hess[c], smooth), counted) * std::max(own, 0.0);
    }
    // If each counted cell holds a single row, no cell has scatter of its own, so the scatter of
    // the whole node about its ratio stands in. A node of one row has none either, and its noise
    // is then 0.
    if (!(pooled.hessian > 0.0)) {
        const NodeMoments node = node_moments(moments);
        pooled = scatter_about_ratio(grad_sum, hess_sum, node.gg, node.gh, node.hh);
    }
    if (!(pooled.hessian > 0.0)) return 0.0;
    const double phi = pooled.squares / pooled.hessian;
    return 0.5 * phi * shares;
}

// Smoothing moves a cell off its best value, and a quadratic loss charges half the curvature times
// the shift squared. With node gradient sum 0, cell gradient -20, hessian 9, lambda 1 and smooth
// 3, the best value is 2, a quarter of the way is given up, and the cost is 0.5 * 0.0625 * 10 * 4
// = 1.25.
double smoothing_give_back(std::span<const double> grad, std::span<const double> hess, double grad_sum,
                           double hess_sum, double lambda, double min_hess, double smooth) {
    if (!(smooth > 0.0)) return 0.0;
    const double parent = -grad_sum / (hess_sum + lambda);
    double out = 0.0;
    for (std::size_t c = 0; c < grad.size() && c < hess.size(); ++c) {
        if (!(hess[c] >= min_hess)) continue;
        const double left = 1.0 - kept_share(hess[c], smooth);
        const double d = -grad[c] / (hess[c] + lambda) - parent;
        out += 0.5 * left * left * (hess[c] + lambda) * d * d;
    }
    return out;
}

double counted_table_gain(std::span<const double> grad, std::span<const double> hess, const CellMoments& moments,
                          CellScore cells, const TableNode& node, const TableScoring& scoring) {
    const double in_sample = lookup_table_gain(cells, node.grad_sum, node.hess_sum, node.lambda, node.gamma) -
                             smoothing_give_back(grad, hess, node.grad_sum, node.hess_sum, node.lambda,
                                                 node.min_hess, scoring.smooth);
    // This return must come before the noise call: smoothed_table_gain passes empty moments, which
    // would fail the size check there.
    if (scoring.counted == TableGain::InSample) return in_sample;
    return in_sample - lookup_cell_noise_gain(grad, hess, moments, node.grad_sum, node.hess_sum, node.lambda,
                                              node.min_hess, scoring.counted, scoring.smooth);
}

void sum_column_cells(const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, uint64_t feature, LookupColumnCells& out) {
    internal_check(feature < binned.cll_n_bins.size(), "a lookup column has no code count");
    out.feature = feature;
    out.grad.resize(binned.cll_n_bins[feature]);
    sum_lookup_cells(binned, gradients, hessians, rows, feature, out.grad, out.hess, out.moments);
}

namespace {

// The gain a table of these cells can reach before its noise is counted: in sample, as smoothed.
double smoothed_table_gain(std::span<const double> grad, std::span<const double> hess, CellScore cells,
                           double grad_sum, double hess_sum, double lambda, double gamma, double min_hess,
                           double smooth) {
    return counted_table_gain(grad, hess, {}, cells, {grad_sum, hess_sum, lambda, gamma, min_hess},
                              {.counted = TableGain::InSample, .smooth = smooth});
}

// Whether the node's histogram slot of lookup column `feature` shows that no table of it beats
// `to_beat`: the cells' noise only lowers the smoothed in-sample gain it bounds.
bool slot_rules_out(const BinnedData& binned, NodeHistograms histograms, uint64_t feature, double grad_sum,
                    double hess_sum, double lambda, double gamma, double min_hess, double smooth, double to_beat) {
    // False means "not known", and the search then sums the column from the rows.
    if (!histograms.set) return false;
    const auto slot = std::find(histograms.features.begin(), histograms.features.end(), feature);
    if (slot == histograms.features.end()) return false;
    const uint64_t k = binned.cll_n_bins[feature];
    const auto index = static_cast<uint64_t>(slot - histograms.features.begin());
    const std::span<const double> grad = slot_grad(*histograms.set, index);
    const std::span<const double> hess = slot_hess(*histograms.set, index);
    // The slot can stand for the table's cells only when it has one bin per code.
    if (k > grad.size() || slot_bin_count(binned, feature) != k) return false;
    const CellScore cells = lookup_cell_score(grad.first(k), hess.first(k), lambda, min_hess);
    // The search also refuses a table with fewer than two used cells, so summing the rows could
    // not rescue this column.
    if (cells.used < 2) return true;
    // A margin for the rounding of sums taken in another order.
    const double bound = smoothed_table_gain(grad.first(k), hess.first(k), cells, grad_sum, hess_sum, lambda, gamma,
                                             min_hess, smooth);
    return !(bound > to_beat + 1e-9 * std::abs(to_beat));
}

}  // namespace

std::optional<CatLookupCandidate> find_best_cat_lookup_feature(const BinnedData& binned,
                                                               std::span<const double> gradients,
                                                               std::span<const double> hessians, double grad_sum,
                                                               double hess_sum, double lambda_reg, double gamma,
                                                               double min_child_weight,
                                                               std::span<const uint32_t> rows, TableScoring scoring,
                                                               NodeHistograms histograms) {
    const auto ruled_out = [&](uint64_t f, double to_beat) {
        return slot_rules_out(binned, histograms, f, grad_sum, hess_sum, lambda_reg, gamma, min_child_weight,
                              scoring.smooth, to_beat);
    };
    const double bar = scoring.bar > 0.0 ? scoring.bar : 0.0;  // a NaN bar counts as 0
    std::optional<CatLookupCandidate> best;
    // Kept outside the loop so that its vectors' storage is reused from column to column.
    LookupColumnCells column;
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        if (!is_lookup_column(binned, f)) continue;
        internal_check(f < binned.cll_n_bins.size(), "a lookup column has no code count");
        const uint64_t k = binned.cll_n_bins[f];
        if (k == 0) continue;
        // The bar rises with each new best, so later columns are easier to rule out from their
        // histograms.
        const double to_beat = best ? std::max(best->gain, bar) : bar;
        if (ruled_out(f, to_beat)) continue;
        // Sums the caller already has are used only if they belong to this column and have its
        // full number of cells.
        const bool summed = scoring.summed && scoring.summed->feature == f && scoring.summed->grad.size() == k;
        if (!summed) sum_column_cells(binned, gradients, hessians, rows, f, column);
        const LookupColumnCells& cells_of = summed ? *scoring.summed : column;
        const CellScore cells = lookup_cell_score(cells_of.grad, cells_of.hess, lambda_reg, min_child_weight);
        if (cells.used < 2) continue;
        const double gain = counted_table_gain(cells_of.grad, cells_of.hess, cells_of.moments, cells,
                                               {grad_sum, hess_sum, lambda_reg, gamma, min_child_weight}, scoring);
        // A strict comparison: on a tie the lower column index stays, and a NaN gain is refused.
        // With bar 2 and gains 3, 3 and 5, the first column is taken, the second passed over and
        // the third wins.
        if (!(gain > to_beat)) continue;
        best = CatLookupCandidate{.bin_grad_sums = cells_of.grad,
                                  .bin_hess_sums = cells_of.hess,
                                  .gain = gain,
                                  .feature = f,
                                  .n_cells = k,
                                  .cells_used = cells.used};
    }
    return best;
}

CatLookup build_cat_lookup(const CatLookupCandidate& candidate, double parent_value, double smooth,
                           double lambda_reg, double min_hess) {
    const uint64_t n = candidate.n_cells;
    internal_check(candidate.bin_grad_sums.size() >= n && candidate.bin_hess_sums.size() >= n,
                   "a lookup candidate holds fewer sums than cells");
    const double p = parent_value;
    const double s = smooth;
    CatLookup out;
    // Each cell starts at the parent value with its flag at 1; the loop clears the flag only for
    // cells that get a value of their own.
    out.bin_values.assign(n, p);
    out.leaf_value_cells.assign(n, 1);
    for (uint64_t c = 0; c < n; ++c) {
        const double h = candidate.bin_hess_sums[c];
        if (!lookup_cell_filled(h, min_hess)) continue;
        out.leaf_value_cells[c] = 0;
        // With p 0.5, s 10, g -40, h 30 and lambda_reg 2, the cell's own value is 40/32 = 1.25 and
        // the stored one (5 + 37.5) / 40 = 1.0625, the same blend kept_share describes.
        const double g = candidate.bin_grad_sums[c];
        // Written this way round on purpose: stored tables depend on the rounding.
        out.bin_values[c] = s > 0.0 ? (p * s - (g / (lambda_reg + h)) * h) / (s + h) : -g / (h + lambda_reg);
    }
    out.feature = narrowed_column(candidate.feature);
    out.feature2 = narrowed_column(candidate.feature2);
    out.feature3 = narrowed_column(candidate.feature3);
    out.default_value = p;
    out.is_numeric = false;
    out.n_coarse_bins = 0;
    out.pair_stride = candidate.pair_stride;
    out.triple_stride = candidate.triple_stride;
    out.mixed_hash = candidate.mixed_hash;
    return out;
}

// The score passes through unchanged but changes places: it comes in first in the pair and goes
// out second.
std::pair<CatLookup, double> finish_cat_lookup(const CatLookupBuild& settings,
                                               std::pair<double, CatLookupCandidate> scored) {
    const CatLookupCandidate candidate = std::move(scored.second);
    return {build_cat_lookup(candidate, settings.parent_value, settings.smooth, settings.lambda_reg,
                             settings.min_child_weight),
            scored.first};
}

// Treats the cells' values as spread about the node's ratio with variance tau2 and returns 1 /
// tau2 within limits: the more the cells truly differ, the weaker the smoothing. Without
// `adaptive`, or with nothing to estimate from, the given strength comes back, a negative or NaN
// one as 0.
double estimate_cat_lookup_smooth(std::span<const double> bin_grad_sums, std::span<const double> bin_hess_sums,
                                  bool adaptive, double grad_sum, double hess_sum, double lambda_reg, double scale,
                                  double smooth, double gain_unit) {
    const double s0 = smooth > 0.0 ? smooth : 0.0;
    if (bin_grad_sums.size() != bin_hess_sums.size() || s0 <= 0.0 || !adaptive || bin_grad_sums.empty()) return s0;
    const double sc = std::max(scale, 1e-12);
    const double lambda = std::max(lambda_reg, 0.0);
    const double q = grad_sum / std::max(hess_sum + lambda, 1e-12);
    double w_sum = 0.0;
    double a_sum = 0.0;
    double b_sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t c = 0; c < bin_hess_sums.size(); ++c) {
        const double h = bin_hess_sums[c];
        if (!(h > 0.0)) continue;
        // Weighs a cell by its hessian, less so when that is small against the scale: at h equal
        // to sc the factor is about 0.63, and far below it the weight falls as h squared.
        const double w = h * (1.0 - std::exp(-h / sc));
        if (!(w > 0.0)) continue;
        const double d = std::max(h + lambda, 1e-12);
        const double e = q - bin_grad_sums[c] / d;
        w_sum += w;
        a_sum += w * e * e;
        b_sum += w / d;
        ++counted;
    }
    if (counted < 2 || !(w_sum > 0.0)) return s0;
    // Takes the spread expected from noise alone, the weighted mean of 1 / d, off the observed
    // one. If the observed spread is 0.5 after dividing by gain_unit and the noise 0.1, tau2 is
    // 0.4 and the strength 2.5, before the limits.
    double tau2 = std::max(a_sum / w_sum / gain_unit - b_sum / w_sum, 0.0);
    // std::max hands back a NaN first argument, so it has to be caught separately.
    if (std::isnan(tau2)) tau2 = 0.0;
    // Cells that differ no more than noise get the strongest smoothing: 250 times the given
    // strength, at most 5000, so 10 gives 2500 and 30 gives 5000.
    if (tau2 <= 1e-12 || std::isinf(tau2)) return std::min(std::max(250.0 * s0, s0), 5000.0);
    const double lo = std::max(0.25 * s0, 1.0);
    const double hi = std::min(std::max(250.0 * s0, lo), 5000.0);
    // std::clamp is undefined when the lower limit is above the upper. The limits meet for a tiny
    // strength (0.002 makes both 1) and cross for one above 20000, where a quarter of it passes
    // 5000.
    if (lo >= hi) return lo;
    return std::clamp(1.0 / tau2, lo, hi);
}

}  // namespace ornavex
