#include "model/internals/objectives.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "helpers/target_transforms.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "tree/algorithms/histograms.h"

namespace ornavex {

namespace {

constexpr double kHessianFloor = 1e-16;

void check_weights(std::span<const double> labels, SampleWeights weights) {
    internal_check(!weights || weights->size() >= labels.size(), "sample weights shorter than the labels");
}

// Floors a hessian; a NaN hessian becomes the floor.
double floor_hessian(double h) { return std::fmax(h, kHessianFloor); }

// The pairwise terms saturate outside [-50, 50]; a NaN argument is taken as -50.
double clamped_logistic(double x) {
    const double raised = std::fmax(x, -50.0);
    return raised > 50.0 ? 1.0 : logistic(raised);
}

bool is_positive(double y) { return y > 0.5; }

// Whether row i takes part in what other rows' gradients read: with weights, only a row of
// positive weight, since the loss does not see the others.
bool row_takes_part(SampleWeights weights, std::size_t i) { return !weights || row_weighs((*weights)[i]); }

struct ClassRows {
    std::vector<std::size_t> positives;  // ascending
    std::vector<std::size_t> negatives;  // ascending
};

// The rows that take part, by class.
ClassRows split_by_class(std::span<const double> labels, SampleWeights weights) {
    ClassRows rows;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (row_takes_part(weights, i)) (is_positive(labels[i]) ? rows.positives : rows.negatives).push_back(i);
    }
    return rows;
}

void squared_error(std::span<const double> y, std::span<const double> f, std::span<double> g,
                   std::span<double> h) {
    for_each_row(y.size(), [&](std::size_t i) {
        g[i] = f[i] - y[i];
        h[i] = 1.0;
    });
}

// ---- "rank" -------------------------------------------------------------------------

void rank_gradients(std::span<const double> y, SampleWeights weights, std::span<const double> f,
                    std::span<double> g, std::span<double> h) {
    const std::vector<uint32_t> partners = rank_partners(y, weights);
    if (partners.empty()) {
        for_each_row(y.size(), [&](std::size_t i) {
            const double p = logistic(f[i]);
            g[i] = p - y[i];
            h[i] = floor_hessian(p * (1.0 - p));
        });
        return;
    }
    for_each_row(y.size(), [&](std::size_t i) {
        const double s = logistic(f[i] - f[partners[i]]);
        g[i] = is_positive(y[i]) ? s - 1.0 : s;
        h[i] = floor_hessian(s * (1.0 - s));
    });
}

// ---- "binary" -----------------------------------------------------------------------

struct BinaryWeighting {
    double w_neg = 1.0;
    double w_pos = 1.0;
    double focus_gamma = 0.0;

    // Class weight times the focal factor (2q)^gamma, q the probability of the wrong class.
    double row_weight(double y, double p) const {
        const bool positive = is_positive(y);
        double w = positive ? w_pos : w_neg;
        if (focus_gamma > 0.0) {
            const double q = positive ? 1.0 - p : p;
            w *= std::pow(2.0 * std::clamp(q, 0.0, 1.0), focus_gamma);
        }
        return w;
    }
};

BinaryWeighting binary_weighting(const OrnavexModel& model) {
    BinaryWeighting weighting;
    const BinaryClassWeights classes = binary_class_weights(model);
    weighting.w_neg = classes.negative;
    weighting.w_pos = classes.positive;
    weighting.focus_gamma = model.binary_focus_gamma;
    return weighting;
}

// Per-row pairwise ranking gradient and hessian against the rows of the other class.
struct PairTerms {
    std::vector<double> gradient;
    std::vector<double> hessian;
};

constexpr uint64_t kMaxExactPairs = 2'000'000;
constexpr std::size_t kScoreBins = 256;

PairTerms exact_pair_terms(std::span<const double> f, const ClassRows& rows, double t) {
    PairTerms terms{std::vector<double>(f.size(), 0.0), std::vector<double>(f.size(), 0.0)};
    for (std::size_t i : rows.positives) {
        for (std::size_t j : rows.negatives) {
            const double s = clamped_logistic((f[i] - f[j]) / t);
            const double h = floor_hessian(s * (1.0 - s));
            terms.gradient[i] += s - 1.0;
            terms.hessian[i] += h;
            terms.gradient[j] += 1.0 - s;
            terms.hessian[j] += h;
        }
    }
    const double n_pos = static_cast<double>(rows.positives.size());
    const double n_neg = static_cast<double>(rows.negatives.size());
    for (std::size_t i : rows.positives) {
        terms.gradient[i] = terms.gradient[i] / (t * n_neg);
        terms.hessian[i] = floor_hessian(terms.hessian[i] / (t * t * n_neg));
    }
    for (std::size_t j : rows.negatives) {
        terms.gradient[j] = terms.gradient[j] / (t * n_pos);
        terms.hessian[j] = floor_hessian(terms.hessian[j] / (t * t * n_pos));
    }
    return terms;
}

// The score range the bins of the binned pair path cover: eight standard deviations around
// the mean of the finite margins, within their extremes.
struct ScoreWindow {
    double lo;
    double hi;
    double scale;  // bins per unit of score
};

ScoreWindow score_window(std::span<const double> f, SampleWeights weights) {
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    double sum_sq = 0.0;
    std::size_t finite = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const double v = f[i];
        if (!std::isfinite(v) || !row_takes_part(weights, i)) continue;
        lowest = std::fmin(lowest, v);
        highest = std::fmax(highest, v);
        sum += v;
        sum_sq += v * v;
        ++finite;
    }
    double lo = -1.0;
    double hi = 1.0;
    if (finite > 0) {
        const double count = static_cast<double>(finite);
        const double mean = sum / count;
        const double sd = std::sqrt(std::fmax(sum_sq / count - mean * mean, 0.0));
        lo = lowest;
        hi = highest;
        if (std::isfinite(sd) && sd > 1e-12) {
            lo = std::fmax(lowest, mean - 8.0 * sd);
            hi = std::fmin(highest, mean + 8.0 * sd);
        }
        if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo + 1e-12) {
            lo = mean - 1.0;
            hi = mean + 1.0;
        }
    }
    return ScoreWindow{lo, hi, 255.0 / std::fmax(hi - lo, 1e-12)};
}

// Non-finite margins go to the middle bin.
std::size_t score_bin(double v, const ScoreWindow& window) {
    if (!std::isfinite(v)) return kScoreBins / 2;
    const double clamped = std::fmin(std::fmax(v, window.lo), window.hi);
    const double position = std::round((clamped - window.lo) * window.scale);
    return std::min<std::size_t>(saturating_f64_to_usize(position), kScoreBins - 1);
}

// Large classes: rows are grouped into 256 score bins and every row is paired with the
// bin counts of the other class, so the cost grows with the rows rather than n_pos x n_neg.
PairTerms binned_pair_terms(std::span<const double> f, const ClassRows& rows, SampleWeights weights, double t) {
    const ScoreWindow window = score_window(f, weights);
    std::vector<std::size_t> bins(f.size());
    std::array<double, kScoreBins> pos_count{};
    std::array<double, kScoreBins> neg_count{};
    for (std::size_t i = 0; i < f.size(); ++i) bins[i] = score_bin(f[i], window);
    for (std::size_t i : rows.positives) pos_count[bins[i]] += 1.0;
    for (std::size_t j : rows.negatives) neg_count[bins[j]] += 1.0;

    const double width = 1.0 / window.scale;
    std::array<double, kScoreBins> s_neg{}, q_neg{}, s_pos{}, q_pos{};
    for (std::size_t b = 0; b < kScoreBins; ++b) {
        const double centre_b = static_cast<double>(b) * width + window.lo;
        for (std::size_t c = 0; c < kScoreBins; ++c) {
            const double centre_c = static_cast<double>(c) * width + window.lo;
            const double s = clamped_logistic((centre_b - centre_c) / t);
            const double h = floor_hessian(s * (1.0 - s));
            if (neg_count[c] > 0.0) {
                s_neg[b] += neg_count[c] * s;
                q_neg[b] += neg_count[c] * h;
            }
            if (pos_count[c] > 0.0) {
                s_pos[b] += pos_count[c] * s;
                q_pos[b] += pos_count[c] * h;
            }
        }
    }

    const double n_pos = static_cast<double>(rows.positives.size());
    const double n_neg = static_cast<double>(rows.negatives.size());
    PairTerms terms{std::vector<double>(f.size()), std::vector<double>(f.size())};
    for (std::size_t i : rows.positives) {
        terms.gradient[i] = (s_neg[bins[i]] / n_neg - 1.0) / t;
        terms.hessian[i] = floor_hessian(q_neg[bins[i]] / (t * t * n_neg));
    }
    for (std::size_t j : rows.negatives) {
        terms.gradient[j] = s_pos[bins[j]] / (t * n_pos);
        terms.hessian[j] = floor_hessian(q_pos[bins[j]] / (t * t * n_pos));
    }
    return terms;
}

void plain_binary_gradients(const BinaryWeighting& weighting, std::span<const double> y,
                            std::span<const double> f, std::span<double> g, std::span<double> h) {
    for_each_row(y.size(), [&](std::size_t i) {
        const double p = logistic(f[i]);
        const double w = weighting.row_weight(y[i], p);
        g[i] = (p - y[i]) * w;
        h[i] = floor_hessian(p * (1.0 - p)) * w;
    });
}

void binary_gradients(const OrnavexModel& model, std::span<const double> y, SampleWeights weights,
                      std::span<const double> f, std::span<double> g, std::span<double> h) {
    const BinaryWeighting weighting = binary_weighting(model);
    const double alpha = model.rank_mix_alpha;
    // The rank mix needs both classes; without it (or with one class) the plain path runs.
    const ClassRows rows = alpha > 0.0 ? split_by_class(y, weights) : ClassRows{};
    if (rows.positives.empty() || rows.negatives.empty()) {
        plain_binary_gradients(weighting, y, f, g, h);
        return;
    }
    // The pairwise sums run in a fixed row order on this thread, so they never depend on
    // the pool.
    const double t = std::fmax(model.rank_pair_temperature, 0.05);
    const uint64_t pairs = sat_mul_u64(rows.positives.size(), rows.negatives.size());
    const PairTerms pair =
        pairs <= kMaxExactPairs ? exact_pair_terms(f, rows, t) : binned_pair_terms(f, rows, weights, t);
    for_each_row(y.size(), [&](std::size_t i) {
        const double p = clamped_logistic(f[i]);
        const double w = weighting.row_weight(y[i], p);
        g[i] = (pair.gradient[i] * alpha + (p - y[i]) * (1.0 - alpha)) * w;
        h[i] = w * floor_hessian(pair.hessian[i] * alpha + floor_hessian(p * (1.0 - p)) * (1.0 - alpha));
    });
}

// ---- "poisson" ----------------------------------------------------------------------

void poisson_gradients(std::span<const double> y, SampleWeights weights, std::span<const double> f,
                       std::span<double> g, std::span<double> h) {
    const double cap = poisson_mean_cap(y, weights);
    for_each_row(y.size(), [&](std::size_t i) {
        const double mu = std::fmin(std::exp(f[i]), cap);
        g[i] = mu - y[i];
        h[i] = floor_hessian(mu);
    });
}

// ---- "regression" -------------------------------------------------------------------

constexpr std::size_t kHuberSampleLimit = 16384;

// The share of the residual variance taken as the noise variance that converts nats into squared
// label units. The residual variance also holds the signal the fit has yet to learn; at full
// weight the cost outweighs the small root gain of a split that only opens an interaction, and
// the fit stops growing trees.
constexpr double kNoiseShareOfResidual = 0.1;

// Median of ascending values: the middle one, or the mean of the two middle ones.
double sorted_median(const std::vector<double>& sorted) {
    const std::size_t m = sorted.size();
    return m % 2 == 1 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2.0;
}

// 1.345 robust standard deviations (1.4826 x MAD) of at most 16384 evenly strided finite
// residuals, recomputed every call so the threshold follows the fit; 0 (squared error)
// when fewer than four are finite or they do not spread.
double auto_huber_delta(std::span<const double> y, SampleWeights weights, std::span<const double> f) {
    const std::size_t n = y.size();
    const std::size_t stride = n / kHuberSampleLimit + (n % kHuberSampleLimit != 0 ? 1 : 0);
    std::vector<double> residuals;
    for (std::size_t i = 0; i < n; i += stride) {
        if (!row_takes_part(weights, i)) continue;
        const double r = f[i] - y[i];
        if (std::isfinite(r)) residuals.push_back(r);
    }
    if (residuals.size() < 4) return 0.0;
    std::sort(residuals.begin(), residuals.end());
    const double median = sorted_median(residuals);
    for (double& r : residuals) r = std::fabs(r - median);
    std::sort(residuals.begin(), residuals.end());
    const double sigma = 1.4826 * sorted_median(residuals);
    return std::isfinite(sigma) && sigma > 1e-12 ? 1.345 * sigma : 0.0;
}

void regression_gradients(const OrnavexModel& model, std::span<const double> y, SampleWeights weights,
                          std::span<const double> f, std::span<double> g, std::span<double> h) {
    double delta = model.huber_delta;
    if (delta < 0.0) delta = auto_huber_delta(y, weights, f);
    if (!(delta > 0.0)) {
        squared_error(y, f, g, h);
        return;
    }
    for_each_row(y.size(), [&](std::size_t i) {
        const double r = f[i] - y[i];
        const double size = std::fabs(r);
        if (size <= delta) {
            g[i] = r;
            h[i] = 1.0;
            return;
        }
        // A NaN residual keeps a NaN gradient and hessian.
        const double sign = r > 0.0 ? 1.0 : r < 0.0 ? -1.0 : r;
        g[i] = sign * delta;
        h[i] = delta / size;
    });
}

}  // namespace

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

double poisson_mean_cap(std::span<const double> labels, SampleWeights weights) {
    constexpr std::size_t kScanChunk = 1 << 16;
    const std::vector<double> highest = parallel_chunks(labels.size(), kScanChunk, [&](std::size_t b, std::size_t e) {
        double most = 0.0;
        for (std::size_t i = b; i < e; ++i) {
            if (row_takes_part(weights, i)) most = std::fmax(most, labels[i]);
        }
        return most;
    });
    const double largest_label =
        std::accumulate(highest.begin(), highest.end(), 0.0, [](double a, double v) { return std::fmax(a, v); });
    return std::fmax(kPoissonMeanCap, kPoissonCapOverLabels * largest_label);
}

std::size_t rank_partner_position(std::size_t i, std::size_t n_other) {
    // A multiplicative hash spreads the partners without a random stream.
    return static_cast<std::size_t>((static_cast<uint64_t>(i) * 2654435761ull) % n_other);
}

std::vector<uint32_t> rank_partners(std::span<const double> labels, SampleWeights weights) {
    const ClassRows rows = split_by_class(labels, weights);
    if (rows.positives.empty() || rows.negatives.empty()) return {};
    std::vector<uint32_t> partners(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::vector<std::size_t>& other = is_positive(labels[i]) ? rows.negatives : rows.positives;
        partners[i] = static_cast<uint32_t>(other[rank_partner_position(i, other.size())]);
    }
    return partners;
}

double gain_unit(const OrnavexModel& model, std::span<const double> gradients, std::span<const double> hessians,
                 std::span<const uint32_t> rows) {
    if (task_of(model) != Task::Regression) return 1.0;
    const double unit = kNoiseShareOfResidual * squared_gradient_per_hessian(gradients, hessians, rows);
    return std::isfinite(unit) && unit > 0.0 ? unit : 1.0;
}

double estimated_huber_delta(std::span<const double> labels, SampleWeights weights, std::span<const double> margins) {
    internal_check(margins.size() >= labels.size(), "estimated_huber_delta: fewer margins than labels");
    check_weights(labels, weights);
    return auto_huber_delta(labels, weights, margins.first(labels.size()));
}

void compute_gradients(const OrnavexModel& model, std::span<const double> labels, SampleWeights weights,
                       std::span<const double> margins, std::span<double> gradients,
                       std::span<double> hessians) {
    const std::size_t n = labels.size();
    internal_check(margins.size() >= n && gradients.size() >= n && hessians.size() >= n,
                   "compute_gradients: margins or outputs shorter than the labels");
    check_weights(labels, weights);
    if (n == 0) return;
    const std::span<const double> f = margins.first(n);
    const std::span<double> g = gradients.first(n);
    const std::span<double> h = hessians.first(n);
    switch (task_of(model)) {
        case Task::Rank:
            return rank_gradients(labels, weights, f, g, h);
        case Task::Binary:
            return binary_gradients(model, labels, weights, f, g, h);
        case Task::Poisson:
            return poisson_gradients(labels, weights, f, g, h);
        case Task::Regression:
            return regression_gradients(model, labels, weights, f, g, h);
        default:
            return squared_error(labels, f, g, h);
    }
}

double usable_class_weight(double c) { return std::isfinite(c) ? std::max(c, 0.0) : 0.0; }

BinaryClassWeights binary_class_weights(const OrnavexModel& model) {
    if (model.class_weights.size() < 2) return {};
    return {usable_class_weight(model.class_weights[0]), usable_class_weight(model.class_weights[1])};
}

}  // namespace ornavex
