#include "model/training/feature_scoring.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/saturating.h"

namespace ornavex {

namespace {

// Per-bin sums and totals of one set of rows.
struct BinSums {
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

bool counts_as_positive(double x) { return std::isfinite(x) && x > 0.0; }

// Gain of the first `n_bins` bins of `s` against its totals.
double split_gain(const BinSums& s, std::size_t n_bins, double lambda) {
    double sum = 0.0;
    for (std::size_t b = 0; b < n_bins && b < s.g.size(); ++b) {
        if (s.h[b] > 1e-12) sum += s.g[b] * s.g[b] / (s.h[b] + lambda);
    }
    return sum - s.g_total * s.g_total / (s.h_total + lambda);
}

// A fixed half of the rows per feature, from a hash of feature and row.
std::size_t row_half(uint64_t f, uint64_t r) {
    const uint64_t o = (f * 0x9e3779b97f4a7c15ULL) ^ (r * 0xd6e8fd9d50d51735ULL);
    return static_cast<std::size_t>(((o >> 33) ^ o) & 1);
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
        if (b == kMissingBin) continue;
        const double h = std::max(hessians[r], 1e-12);
        all.add(b, gradients[r], h);
        halves[row_half(f, r)].add(b, gradients[r], h);
    }
    const std::size_t n_bins = all.g.size();
    if (all.h_total <= 1e-12 || n_bins < 2) return 0.0;
    const double gain = split_gain(all, n_bins, lam);
    if (!counts_as_positive(gain)) return 0.0;
    const bool stabilise = !(pessimism <= 0.0) && n >= 64 && halves[0].h_total > 1e-12 && halves[1].h_total > 1e-12;
    if (!stabilise) return gain;
    std::array<double, 2> half_gain{};
    for (std::size_t s = 0; s < 2; ++s) {
        const double g = split_gain(halves[s], n_bins, lam);
        half_gain[s] = counts_as_positive(g) ? g : 0.0;
    }
    const double v = 2.0 * std::min(half_gain[0], half_gain[1]);
    const double q = std::min(pessimism, 0.5);
    if (v <= 0.0) return (1.0 - q) * gain;
    const double ratio = std::min(1.0, v / (gain + 1e-12));
    double w = 1.0 - std::max(std::log(static_cast<double>(n_bins)), 1.0) * q * (1.0 - ratio);
    w = std::clamp(w, 0.35, 1.0);
    return std::min(gain, v) * w;
}

std::optional<uint64_t> pick_dominant_feature(std::vector<FeatureScore> scores, std::optional<uint64_t> excluded,
                                              double threshold) {
    std::erase_if(scores, [&](const FeatureScore& s) { return !counts_as_positive(s.second) || s.first == excluded; });
    if (scores.empty()) return std::nullopt;
    std::sort(scores.begin(), scores.end(), [](const FeatureScore& a, const FeatureScore& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    double total = 0.0;
    for (const FeatureScore& s : scores) total += s.second;
    if (total <= 1e-12 || !std::isfinite(total)) return std::nullopt;
    const double n = static_cast<double>(scores.size());
    const double top = scores[0].second;
    const double runner_up = scores.size() == 1 ? 1e-12 : scores[1].second + 1e-12;
    const double required = top / total >= std::min(0.22, std::max(0.045, 2.0 / n)) ? 1.03 : 1.75;
    if (top > std::max(threshold, 0.0) + 1e-12 && top / runner_up >= required) return scores[0].first;
    return std::nullopt;
}

std::optional<uint64_t> choose_dominant_feature(const BinnedData& binned, std::span<const double> gradients,
                                                std::span<const double> hessians, std::optional<uint64_t> excluded,
                                                double threshold, double pessimism, double lambda) {
    std::vector<FeatureScore> scores;
    scores.reserve(binned.n_features);
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        scores.emplace_back(f, feature_gain_score(binned, f, gradients, hessians, pessimism, lambda));
    }
    return pick_dominant_feature(std::move(scores), excluded, threshold);
}

}  // namespace ornavex
