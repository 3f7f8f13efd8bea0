#include "tree/algorithms/cat_lookup_search.h"

#include <algorithm>
#include <cmath>

#include "helpers/failure.h"

namespace ornavex {

namespace {

uint32_t narrowed_column(uint64_t feature) {
    return feature == kNoLookupColumn ? kNoFeature : static_cast<uint32_t>(feature);
}

}  // namespace

bool is_lookup_column(const BinnedData& binned, uint64_t feature) {
    return feature < binned.cll_is_categorical.size() && binned.cll_is_categorical[feature];
}

uint16_t feature_major_code(std::span<const uint16_t> codes, uint64_t n_rows, uint64_t feature, uint32_t row) {
    uint64_t position = 0;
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
    std::fill(grad.begin(), grad.end(), 0.0);
    std::fill(hess.begin(), hess.end(), 0.0);
    for (const uint32_t r : rows) {
        internal_check(r < gradients.size() && r < hessians.size(), "a node row lies beyond the gradients");
        const uint16_t c = code_of(r);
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

void sum_codes(std::span<const uint16_t> codes, uint64_t n_rows, std::span<const double> gradients,
               std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
               std::vector<double>& grad, std::vector<double>& hess) {
    // The column's start once; each row is still checked against the matrix.
    uint64_t position = 0;
    internal_check(!__builtin_mul_overflow(feature, n_rows, &position), "a code lies outside its matrix");
    sum_column_codes(gradients, hessians, rows, grad, hess, [&](uint32_t r) {
        internal_check(r < n_rows && position + r < codes.size(), "a code lies outside its matrix");
        return codes[position + r];
    });
}

uint16_t lookup_code(const BinnedData& binned, uint64_t feature, uint32_t row) {
    if (lookup_codes_implicit(binned)) return implicit_lookup_code(binned, feature, row);
    return feature_major_code(binned.cll_hash_bins, binned.n_rows, feature, row);
}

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

CellScore lookup_cell_score(std::span<const double> grad, std::span<const double> hess, double lambda,
                            double min_hess) {
    CellScore out;
    for (std::size_t c = 0; c < grad.size(); ++c) {
        if (!(hess[c] >= min_hess)) continue;
        out.sum += grad[c] * grad[c] / (hess[c] + lambda);
        ++out.used;
    }
    return out;
}

double lookup_table_gain(CellScore cells, double grad_sum, double hess_sum, double lambda, double penalty) {
    const double parent = grad_sum * grad_sum / (hess_sum + lambda);
    return 0.5 * (cells.sum - parent) - std::sqrt(static_cast<double>(cells.used)) * penalty;
}

namespace {

// The sums of lookup_cell_noise_gain over `rows`, each row's cell given by code_of(row), which
// checks that the row's code lies inside its matrix; cells sized like `moments`.
template <class CodeOf>
void sum_cell_moments(std::span<const double> gradients, std::span<const double> hessians,
                      std::span<const uint32_t> rows, CellMoments& moments, CodeOf code_of) {
    std::fill(moments.gg.begin(), moments.gg.end(), 0.0);
    std::fill(moments.gh.begin(), moments.gh.end(), 0.0);
    std::fill(moments.hh.begin(), moments.hh.end(), 0.0);
    moments.node_gg = moments.node_gh = moments.node_hh = 0.0;
    for (const uint32_t r : rows) {
        internal_check(r < gradients.size() && r < hessians.size(), "a node row lies beyond the gradients");
        const double g = gradients[r];
        const double h = hessians[r];
        moments.node_gg += g * g;
        moments.node_gh += g * h;
        moments.node_hh += h * h;
        const uint16_t c = code_of(r);
        if (c == kMissingBin || c >= moments.gg.size()) continue;
        moments.gg[c] += g * g;
        moments.gh[c] += g * h;
        moments.hh[c] += h * h;
    }
}

void size_cell_moments(CellMoments& moments, std::size_t cells) {
    moments.gg.resize(cells);
    moments.gh.resize(cells);
    moments.hh.resize(cells);
}

// The scatter of a group's gradients about h times its Newton ratio G / H, and the hessian that
// scatter is spread over when each row's gradient varies in proportion to its hessian.
struct Scatter {
    double squares = 0.0;
    double hessian = 0.0;
};
Scatter scatter_about_ratio(double g, double h, double gg, double gh, double hh) {
    if (!(h > 0.0)) return {};
    const double ratio = g / h;
    return {std::max(gg - 2.0 * ratio * gh + ratio * ratio * hh, 0.0), std::max(h - hh / h, 0.0)};
}

}  // namespace

double kept_share(double cell_hess, double smooth) { return smooth > 0.0 ? cell_hess / (cell_hess + smooth) : 1.0; }

double noise_weight(double kept, TableGain counted) {
    if (counted == TableGain::InSample) return 0.0;
    return counted == TableGain::LessCellNoise ? kept * (2.0 - kept) : 2.0 * kept;
}

void sum_code_cell_moments(std::span<const uint16_t> codes, uint64_t n_rows, std::span<const double> gradients,
                           std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
                           std::size_t cells, CellMoments& moments) {
    size_cell_moments(moments, cells);
    // The column's start once; each row is still checked against the matrix.
    uint64_t position = 0;
    internal_check(!__builtin_mul_overflow(feature, n_rows, &position), "a code lies outside its matrix");
    sum_cell_moments(gradients, hessians, rows, moments, [&](uint32_t r) {
        internal_check(r < n_rows && position + r < codes.size(), "a code lies outside its matrix");
        return codes[position + r];
    });
}

void sum_lookup_cell_moments(const BinnedData& binned, std::span<const double> gradients,
                             std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
                             std::size_t cells, CellMoments& moments) {
    if (!lookup_codes_implicit(binned)) {
        sum_code_cell_moments(binned.cll_hash_bins, binned.n_rows, gradients, hessians, rows, feature, cells, moments);
        return;
    }
    size_cell_moments(moments, cells);
    sum_cell_moments(gradients, hessians, rows, moments,
                     [&](uint32_t r) { return implicit_lookup_code(binned, feature, r); });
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
        if (!(hess[c] >= min_hess)) continue;
        const Scatter s = scatter_about_ratio(grad[c], hess[c], moments.gg[c], moments.gh[c], moments.hh[c]);
        pooled.squares += s.squares;
        pooled.hessian += s.hessian;
        shares += hess[c] / (hess[c] + lambda) * noise_weight(kept_share(hess[c], smooth), counted);
    }
    if (!(pooled.hessian > 0.0)) {
        pooled = scatter_about_ratio(grad_sum, hess_sum, moments.node_gg, moments.node_gh, moments.node_hh);
    }
    if (!(pooled.hessian > 0.0)) return 0.0;
    const double phi = pooled.squares / pooled.hessian;
    return 0.5 * phi * (shares - noise_weight(1.0, counted) * hess_sum / (hess_sum + lambda));
}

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

std::optional<CatLookupCandidate> find_best_cat_lookup_feature(const BinnedData& binned,
                                                               std::span<const double> gradients,
                                                               std::span<const double> hessians, double grad_sum,
                                                               double hess_sum, double lambda_reg, double gamma,
                                                               double min_child_weight,
                                                               std::span<const uint32_t> rows, TableScoring scoring) {
    std::optional<CatLookupCandidate> best;
    CatLookupCandidate current;
    CellMoments moments;
    const double bar = scoring.bar > 0.0 ? scoring.bar : 0.0;  // a NaN bar counts as 0
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        if (!is_lookup_column(binned, f)) continue;
        internal_check(f < binned.cll_n_bins.size(), "a lookup column has no code count");
        const uint64_t k = binned.cll_n_bins[f];
        if (k == 0) continue;
        current.bin_grad_sums.resize(k);
        current.bin_hess_sums.resize(k);
        sum_lookup_codes(binned, gradients, hessians, rows, f, current.bin_grad_sums, current.bin_hess_sums);
        const CellScore cells = lookup_cell_score(current.bin_grad_sums, current.bin_hess_sums, lambda_reg,
                                                  min_child_weight);
        if (cells.used < 2) continue;
        double gain = lookup_table_gain(cells, grad_sum, hess_sum, lambda_reg, gamma);
        // Smoothing and noise only lower the gain: a column that does not win as counted in
        // sample with raw cells is done.
        const double to_beat = best ? std::max(best->gain, bar) : bar;
        if (!(gain > to_beat)) continue;
        gain -= smoothing_give_back(current.bin_grad_sums, current.bin_hess_sums, grad_sum, hess_sum, lambda_reg,
                                    min_child_weight, scoring.smooth);
        if (scoring.counted != TableGain::InSample && gain > to_beat) {
            sum_lookup_cell_moments(binned, gradients, hessians, rows, f, k, moments);
            gain -= lookup_cell_noise_gain(current.bin_grad_sums, current.bin_hess_sums, moments, grad_sum, hess_sum,
                                           lambda_reg, min_child_weight, scoring.counted, scoring.smooth);
        }
        if (!(gain > to_beat)) continue;
        current.gain = gain;
        current.feature = f;
        current.n_cells = k;
        current.cells_used = cells.used;
        if (best) {
            std::swap(*best, current);
        } else {
            best = std::move(current);
            current = CatLookupCandidate{};
        }
    }
    return best;
}

double column_cell_noise_gain(const BinnedData& binned, std::span<const double> gradients,
                              std::span<const double> hessians, std::span<const uint32_t> rows, uint64_t feature,
                              double grad_sum, double hess_sum, double lambda, double min_hess) {
    if (!is_lookup_column(binned, feature)) return 0.0;
    internal_check(feature < binned.cll_n_bins.size(), "a lookup column has no code count");
    const uint64_t k = binned.cll_n_bins[feature];
    std::vector<double> grad(k), hess(k);
    sum_lookup_codes(binned, gradients, hessians, rows, feature, grad, hess);
    CellMoments moments;
    sum_lookup_cell_moments(binned, gradients, hessians, rows, feature, k, moments);
    return lookup_cell_noise_gain(grad, hess, moments, grad_sum, hess_sum, lambda, min_hess, TableGain::LessCellNoise);
}

CatLookup build_cat_lookup(const CatLookupCandidate& candidate, double parent_value, double smooth,
                           double lambda_reg, double min_hess) {
    const uint64_t n = candidate.n_cells;
    internal_check(candidate.bin_grad_sums.size() >= n && candidate.bin_hess_sums.size() >= n,
                   "a lookup candidate holds fewer sums than cells");
    const double p = parent_value;
    const double s = smooth;
    CatLookup out;
    out.bin_values.assign(n, p);
    for (uint64_t c = 0; c < n; ++c) {
        const double h = candidate.bin_hess_sums[c];
        if (!(h >= min_hess)) continue;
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

std::pair<CatLookup, double> finish_cat_lookup(const CatLookupBuild& settings,
                                               std::pair<double, CatLookupCandidate> scored) {
    const CatLookupCandidate candidate = std::move(scored.second);
    return {build_cat_lookup(candidate, settings.parent_value, settings.smooth, settings.lambda_reg,
                             settings.min_child_weight),
            scored.first};
}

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
    double tau2 = std::max(a_sum / w_sum / gain_unit - b_sum / w_sum, 0.0);
    if (std::isnan(tau2)) tau2 = 0.0;
    if (tau2 <= 1e-12 || std::isinf(tau2)) return std::min(std::max(250.0 * s0, s0), 5000.0);
    const double lo = std::max(0.25 * s0, 1.0);
    const double hi = std::min(std::max(250.0 * s0, lo), 5000.0);
    if (lo >= hi) return lo;
    return std::clamp(1.0 / tau2, lo, hi);
}

}  // namespace ornavex
