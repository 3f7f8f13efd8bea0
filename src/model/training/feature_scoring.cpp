/*
 * Scores features by the gain of giving each bin its own value under the current gradients, then
 * turns the scores into a choice. Codes and gradients are summed per bin, the sums become a gain,
 * and the gain may be held down by how well two halves of the rows agree. The dominant feature is
 * picked from those gains, while a cyclic partner is picked from a coarse two-feature grid whose
 * bar to beat is the cyclic feature's own gain. Scores may be computed side by side, but each
 * choice walks them serially, so it does not depend on which thread finished first.
 */
#include "model/training/feature_scoring.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"

namespace ornavex {

namespace {

// Per-bin sums and totals of one set of rows.
struct BinSums {
    // Both lists grow together, just as far as the highest code added, so an index valid for one
    // is valid for the other.
    std::vector<double> g;
    std::vector<double> h;
    double g_total = 0.0;
    double h_total = 0.0;

    void add(uint16_t bin, double gradient, double hessian) {
        if (bin >= g.size()) {
            g.resize(std::size_t{bin} + 1, 0.0);
            h.resize(std::size_t{bin} + 1, 0.0);
        }
        g[bin] += gradient;
        h[bin] += hessian;
        g_total += gradient;
        h_total += hessian;
    }
};

// Codes above this are left out of the score: the per-bin sums stay small whatever the bin count.
constexpr uint16_t kLargestScoredBin = 4096;

bool counts_as_positive(double x) { return std::isfinite(x) && x > 0.0; }

// Gain of the first `n_bins` bins of `s` against its totals.
double split_gain(const BinSums& s, std::size_t n_bins, double lambda) {
    double sum = 0.0;
    // The second bound matters for the halves: n_bins comes from all rows, and a half that never
    // met the highest codes has shorter lists.
    for (std::size_t b = 0; b < n_bins && b < s.g.size(); ++b) {
        // Codes without rows hold zero hessian and would add nothing but a division by lambda. A
        // bin whose whole weight is one floored hessian (1e-12) is left out here too, though it
        // counts in the totals.
        if (s.h[b] > 1e-12) sum += s.g[b] * s.g[b] / (s.h[b] + lambda);
    }
    return sum - s.g_total * s.g_total / (s.h_total + lambda);
}

// A fixed half of the rows per feature, from a hash of feature and row.
std::size_t row_half(uint64_t f, uint64_t r) {
    // Hashing instead of drawing keeps the score repeatable and leaves the training generator
    // untouched. The feature is part of the hash, so a row can fall in different halves for
    // different features.
    const uint64_t o = (f * 0x9e3779b97f4a7c15ULL) ^ (r * 0xd6e8fd9d50d51735ULL);
    return static_cast<std::size_t>(((o >> 33) ^ o) & 1);
}

// Bins of a numeric feature for the coarse grid: its edge count, at least 1; 0 for a
// categorical feature, which never pairs.
std::size_t grid_bins(const BinnedData& b, uint64_t f) {
    if (f < b.is_categorical.size() && b.is_categorical[f]) return 0;
    const std::size_t edges = f < b.bin_edges.size() ? b.bin_edges[f].size() : 0;
    return std::max<std::size_t>(edges, 1);
}

// Coarse bin of a code below `bins`, of K.
std::size_t coarse_bin(uint16_t code, std::size_t bins, std::size_t k) {
    // Code 9 of 20 bins with K = 8 lands in 72 / 20 = 3. With fewer bins than K some coarse bins
    // stay empty: codes 0, 1, 2 of 3 bins go to 0, 2 and 5.
    return std::min(k - 1, static_cast<std::size_t>(code) * k / bins);
}

// Sum of G^2 / (H + lambda) over the cells whose H > 1e-12, and how many there were.
std::pair<double, std::size_t> cell_gain(std::span<const double> g, std::span<const double> h, double lambda) {
    double sum = 0.0;
    std::size_t live = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (h[i] > 1e-12) {
            sum += g[i] * g[i] / (h[i] + lambda);
            ++live;
        }
    }
    return {sum, live};
}

// Joint gain of the K x K grid of features a (j bins) and b (k bins) minus both coarse main
// effects; 0 unless positive.
double interaction_score(const BinnedData& binned, uint64_t a, std::size_t j, uint64_t b, std::size_t k_bins,
                         std::size_t K, std::span<const double> g, std::span<const double> h, double lambda) {
    const uint64_t n = binned.n_rows;
    const uint16_t* ca = binned.bin_indices.data() + a * n;
    const uint16_t* cb = binned.bin_indices.data() + b * n;
    std::vector<double> cell_g(K * K, 0.0);
    std::vector<double> cell_h(K * K, 0.0);
    double gt = 0.0;
    double ht = 0.0;
    for (uint64_t r = 0; r < n; ++r) {
        const uint16_t b1 = ca[r];
        const uint16_t b2 = cb[r];
        // A row unusable in either feature is dropped from the cells and the totals alike, so the
        // joint, row and column gains below all describe the same rows.
        if (b1 == kMissingBin || b2 == kMissingBin || b1 >= j || b2 >= k_bins) continue;
        const std::size_t cell = coarse_bin(b1, j, K) * K + coarse_bin(b2, k_bins, K);
        const double hr = std::max(h[r], 1e-12);
        cell_g[cell] += g[r];
        cell_h[cell] += hr;
        gt += g[r];
        ht += hr;
    }
    const auto [joint, live] = cell_gain(cell_g, cell_h, lambda);
    if (!(ht > 1e-12) || live < 2) return 0.0;
    // The main effects are taken from the grid's own margins, not from the fine codes, so that
    // they have the same resolution as the joint gain they are subtracted from.
    std::vector<double> row_g(K, 0.0), row_h(K, 0.0), col_g(K, 0.0), col_h(K, 0.0);
    for (std::size_t x = 0; x < K; ++x) {
        for (std::size_t y = 0; y < K; ++y) {
            row_g[x] += cell_g[x * K + y];
            row_h[x] += cell_h[x * K + y];
            col_g[y] += cell_g[x * K + y];
            col_h[y] += cell_h[x * K + y];
        }
    }
    const double parent = gt * gt / (ht + lambda);
    const double rows = cell_gain(row_g, row_h, lambda).first;
    const double cols = cell_gain(col_g, col_h, lambda).first;
    // With four cells of hessian 4 and negligible lambda, gradients (4, -4; -4, 4) give joint 16
    // and no main effects, so 16 remains. The additive pattern (-8, 0; 0, 8) gives joint 32 and 16
    // for each main effect, so nothing remains.
    const double l = joint - parent - std::max(rows - parent, 0.0) - std::max(cols - parent, 0.0);
    return counts_as_positive(l) ? l : 0.0;
}

}  // namespace

double feature_gain_score(const BinnedData& binned, uint64_t f, std::span<const double> gradients,
                          std::span<const double> hessians, double pessimism, double lambda) {
    const uint64_t n = binned.n_rows;
    if (f >= binned.n_features || n == 0) return 0.0;
    internal_check(gradients.size() >= n && hessians.size() >= n, "feature score: gradients shorter than the rows");
    internal_check(binned.bin_indices.size() >= checked_mul_size(f + 1, n), "feature score: codes shorter than the features");
    const double lam = std::max(lambda, 1e-12);
    BinSums all;
    std::array<BinSums, 2> halves;
    const uint16_t* codes = binned.bin_indices.data() + f * n;
    for (uint64_t r = 0; r < n; ++r) {
        const uint16_t b = codes[r];
        // Rows skipped here reach neither the bins nor the totals, so a gain compares the same
        // rows on both sides.
        if (b == kMissingBin || b > kLargestScoredBin) continue;
        const double h = std::max(hessians[r], 1e-12);
        all.add(b, gradients[r], h);
        halves[row_half(f, r)].add(b, gradients[r], h);
    }
    // This is the highest code seen plus one, not the number of distinct codes. If all rows hold
    // code 5 it is 6, and the gain of 0 is then turned away below.
    const std::size_t n_bins = all.g.size();
    if (all.h_total <= 1e-12 || n_bins < 2) return 0.0;
    const double gain = split_gain(all, n_bins, lam);
    if (!counts_as_positive(gain)) return 0.0;
    // When the usable rows all hash into one half there is nothing to compare against, and the
    // plain gain stands.
    const bool stabilise = !(pessimism <= 0.0) && n >= 64 && halves[0].h_total > 1e-12 && halves[1].h_total > 1e-12;
    if (!stabilise) return gain;
    std::array<double, 2> half_gain{};
    for (std::size_t s = 0; s < 2; ++s) {
        const double g = split_gain(halves[s], n_bins, lam);
        half_gain[s] = counts_as_positive(g) ? g : 0.0;
    }
    // A real effect shows in both halves with about half the gradient and half the hessian sum,
    // hence about half the gain; doubling the weaker one brings it back to full scale.
    const double v = 2.0 * std::min(half_gain[0], half_gain[1]);
    const double q = std::min(pessimism, 0.5);
    if (v <= 0.0) return (1.0 - q) * gain;
    const double ratio = std::min(1.0, v / (gain + 1e-12));
    // With gain 10, half gains 3 and 6, 20 bins and pessimism 0.1: v = 6, ratio = 0.6, w = 1 - 3.0
    // x 0.1 x 0.4 = 0.88, and the score is 6 x 0.88 = 5.28. Many bins with a large pessimism can
    // push w below zero, which the clamp lifts to 0.35.
    double w = 1.0 - std::max(std::log(static_cast<double>(n_bins)), 1.0) * q * (1.0 - ratio);
    w = std::clamp(w, 0.35, 1.0);
    return std::min(gain, v) * w;
}

std::optional<uint64_t> pick_dominant_feature(std::vector<FeatureScore> scores, std::optional<uint64_t> excluded,
                                              double threshold) {
    // NaN scores must go before the sort, whose comparison would not be a valid ordering with
    // them. An empty `excluded` equals no feature, so nothing is left out.
    std::erase_if(scores, [&](const FeatureScore& s) { return !counts_as_positive(s.second) || s.first == excluded; });
    if (scores.empty()) return std::nullopt;
    std::sort(scores.begin(), scores.end(), [](const FeatureScore& a, const FeatureScore& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    double total = 0.0;
    for (const FeatureScore& s : scores) total += s.second;
    // Finite scores can still add up to infinity, which would make the top share meaningless.
    if (total <= 1e-12 || !std::isfinite(total)) return std::nullopt;
    const double n = static_cast<double>(scores.size());
    const double top = scores[0].second;
    const double runner_up = scores.size() == 1 ? 1e-12 : scores[1].second + 1e-12;
    // The share needed is 0.22 for 5 scores, 0.2 for 10 and 0.045 for 100. Among 10 scores adding
    // up to 100, a top of 30 over a runner-up of 28 passes at 1.03, while 15 over 14 falls short
    // of 1.75.
    const double required = top / total >= std::min(0.22, std::max(0.045, 2.0 / n)) ? 1.03 : 1.75;
    if (top > std::max(threshold, 0.0) + 1e-12 && top / runner_up >= required) return scores[0].first;
    return std::nullopt;
}

std::optional<uint64_t> choose_dominant_feature(const BinnedData& binned, std::span<const double> gradients,
                                                std::span<const double> hessians, std::optional<uint64_t> excluded,
                                                double threshold, double pessimism, double lambda) {
    // Each score is one pass of its own over the rows; they run side by side.
    const std::vector<double> gains = parallel_map(binned.n_features, [&](std::size_t f) {
        return feature_gain_score(binned, f, gradients, hessians, pessimism, lambda);
    });
    std::vector<FeatureScore> scores;
    scores.reserve(gains.size());
    for (uint64_t f = 0; f < gains.size(); ++f) scores.emplace_back(f, gains[f]);
    return pick_dominant_feature(std::move(scores), excluded, threshold);
}

std::optional<uint64_t> choose_cyclic_partner(const OrnavexModel& m, const BinnedData& binned, uint64_t c,
                                              std::span<const double> g, std::span<const double> h, double lambda) {
    const uint64_t n_features = binned.n_features;
    if (n_features < 2 || c >= n_features) return std::nullopt;
    const double base = feature_gain_score(binned, c, g, h, m.split_pessimism, lambda);
    // The bar is never below 0, and the comparison further down is strict, so the 0 given to c
    // itself and to features that cannot pair never wins.
    double best = std::max(m.cyclic_partner_min_pressure_ratio, 0.0) * base;
    if (binned.n_rows == 0) return std::nullopt;
    internal_check(g.size() >= binned.n_rows && h.size() >= binned.n_rows, "cyclic partner: gradients shorter than the rows");
    // The upper limit keeps each candidate's grid to at most 32 x 32 = 1024 cells.
    const std::size_t K = std::clamp<uint64_t>(m.cyclic_partner_bins, 2, 32);
    const double lam = std::max(lambda, 1e-12);
    const std::size_t j = grid_bins(binned, c);
    if (j < 2) return std::nullopt;
    // One pass over the rows per candidate, side by side; the choice runs in index order.
    const std::vector<double> scores = parallel_map(n_features, [&](std::size_t i) {
        const std::size_t k = grid_bins(binned, i);
        return i == c || k < 2 ? 0.0 : interaction_score(binned, c, j, i, k, K, g, h, lam);
    });
    std::optional<uint64_t> partner;
    for (uint64_t i = 0; i < n_features; ++i) {
        const double t = scores[i];
        if (t > best) {
            best = t;
            partner = i;
        }
    }
    return partner;
}

}  // namespace ornavex
