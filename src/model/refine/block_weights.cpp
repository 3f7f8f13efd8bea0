#include "model/refine/block_weights.h"

#include <algorithm>
#include <cmath>

#include "helpers/dense_solver.h"
#include "helpers/interrupts.h"

namespace ornavex {

namespace {

constexpr int kMaxNewtonSteps = 12;
constexpr double kMarginClamp = 50.0;
constexpr double kWeightClamp = 5.0;

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

// Copies the accumulated lower triangle into the upper one.
void mirror_lower_triangle(std::vector<double>& a, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < j; ++k) a[k * n + j] = a[j * n + k];
    }
}

// (sum of the diagonal, in increasing j) / n.
double mean_diagonal(const std::vector<double>& a, std::size_t n) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += a[j * n + j];
    return sum / static_cast<double>(n);
}

double sum_in_order(std::span<const double> v) {
    double sum = 0.0;
    for (const double e : v) sum += e;
    return sum;
}

bool usable_scale(double s) { return s > 1e-18 && std::isfinite(s); }

double row_logloss(double label, double margin) {
    const double z = std::clamp(margin, -kMarginClamp, kMarginClamp);
    return label > 0.5 ? std::log(std::exp(-z) + 1.0) : std::log(std::exp(z) + 1.0);
}

// Sum of the admitted rows' log-losses under w, and how many rows it took.
double logloss_sum(const BlockColumns& design, RowFilter filter, std::span<const double> w, std::size_t& admitted) {
    double sum = 0.0;
    admitted = 0;
    for (std::size_t r = 0; r < design.n_rows; ++r) {
        if (!filter.admits(r)) continue;
        sum += design.weight(r) * row_logloss(design.labels[r], block_margin(design, r, w));
        ++admitted;
    }
    return sum;
}

// A row's loss slope and curvature in its margin.
struct RowSlope {
    double residual;
    double curvature;
};

// One Newton step's system: the gradient of the penalised log-likelihood and its (negated)
// Hessian over the admitted rows, each row's slope from slope_of(r), the ridge pulling w toward 1.
template <class SlopeOf>
void newton_system(const BlockColumns& design, RowFilter filter, std::span<const double> w, double ridge,
                   std::vector<double>& h, std::vector<double>& g, SlopeOf&& slope_of) {
    const std::size_t b = design.n_blocks;
    std::fill(h.begin(), h.end(), 0.0);
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t r = 0; r < design.n_rows; ++r) {
        if (!filter.admits(r)) continue;
        const RowSlope s = slope_of(r);
        const std::span<const double> x = design.row(r);
        for (std::size_t j = 0; j < b; ++j) {
            g[j] -= s.residual * x[j];
            for (std::size_t k = 0; k <= j; ++k) h[j * b + k] += x[j] * s.curvature * x[k];
        }
    }
    for (std::size_t j = 0; j < b; ++j) {
        g[j] -= (w[j] - 1.0) * ridge;
        h[j * b + j] += ridge;
    }
    mirror_lower_triangle(h, b);
}

// The log loss's slope of row r under w, its margin clamped.
RowSlope logistic_slope(const BlockColumns& design, std::size_t r, std::span<const double> w) {
    const double z = std::clamp(block_margin(design, r, w), -kMarginClamp, kMarginClamp);
    const double p = 1.0 / (1.0 + std::exp(-z));
    return {design.weight(r) * (p - design.labels[r]), design.weight(r) * std::max(p * (1.0 - p), 1e-8)};
}

// Per block, the weighted sum of squares of its column over the admitted rows, in row order, and
// how many rows were admitted; none when an admitted row holds a non-finite entry.
std::optional<std::vector<double>> column_square_sums(const BlockColumns& design, RowFilter filter,
                                                      std::size_t& admitted) {
    const std::size_t b = design.n_blocks;
    std::vector<double> q(b, 0.0);
    admitted = 0;
    for (std::size_t r = 0; r < design.n_rows; ++r) {
        if (!filter.admits(r)) continue;
        const std::span<const double> x = design.row(r);
        for (std::size_t j = 0; j < b; ++j) {
            if (!std::isfinite(x[j])) return std::nullopt;
            q[j] += design.weight(r) * x[j] * x[j];
        }
        ++admitted;
    }
    return q;
}

}  // namespace

double block_margin(const BlockColumns& design, std::size_t r, std::span<const double> w) {
    const std::span<const double> x = design.row(r);
    double z = design.base[r];
    for (std::size_t j = 0; j < design.n_blocks; ++j) z += w[j] * x[j];
    return z;
}

std::optional<std::vector<double>> fit_block_weights_ridge(const BlockColumns& design, double lambda,
                                                           RowFilter filter) {
    const std::size_t b = design.n_blocks;
    std::vector<double> a(b * b, 0.0);
    std::vector<double> g(b, 0.0);
    std::size_t admitted = 0;
    for (std::size_t r = 0; r < design.n_rows; ++r) {
        if (!filter.admits(r)) continue;
        const double t = design.target[r];
        if (!std::isfinite(t)) return std::nullopt;
        const std::span<const double> x = design.row(r);
        const double weight = design.weight(r);
        for (std::size_t j = 0; j < b; ++j) {
            if (!std::isfinite(x[j])) return std::nullopt;
            g[j] += weight * t * x[j];
            for (std::size_t k = 0; k <= j; ++k) a[j * b + k] += weight * x[k] * x[j];
        }
        ++admitted;
    }
    if (admitted <= b) return std::nullopt;
    mirror_lower_triangle(a, b);
    const double m = mean_diagonal(a, b);
    if (!usable_scale(m)) return std::nullopt;
    // The penalty pulls toward 1, the ensemble as trained: a strong ridge keeps the trees as they are.
    const double ridge = (m * 1e-12) + (lambda * m);
    for (std::size_t j = 0; j < b; ++j) {
        a[j * b + j] += ridge;
        g[j] += ridge;
    }
    // A refused system has no answer: zero weights would wipe out every tree.
    std::vector<double> factor;
    std::vector<double> step;
    std::vector<double> w;
    if (!solve_spd(b, a, g, factor, step, w) || w.size() != b || !all_finite(w)) return std::nullopt;
    return w;
}

std::optional<std::vector<double>> fit_block_weights_loss(const BlockColumns& design, const FitLoss& loss,
                                                          double lambda, RowFilter filter) {
    const std::size_t b = design.n_blocks;
    std::size_t admitted = 0;
    const std::optional<std::vector<double>> squares = column_square_sums(design, filter, admitted);
    if (!squares || admitted <= b) return std::nullopt;
    const double m = sum_in_order(*squares) / static_cast<double>(b);
    if (!usable_scale(m)) return std::nullopt;
    const double ridge = (m * 1e-12) + (lambda * m);
    std::vector<double> w(b, 1.0);
    std::vector<double> a(b * b);
    std::vector<double> g(b);
    std::vector<double> margins(design.n_rows), row_g(design.n_rows), row_h(design.n_rows);
    for (int step = 0; step < kMaxNewtonSteps; ++step) {
        stop_if_interrupted();
        for (std::size_t r = 0; r < design.n_rows; ++r) margins[r] = block_margin(design, r, w);
        row_slopes(loss, design.labels, margins, row_g, row_h);
        newton_system(design, filter, w, ridge, a, g, [&](std::size_t r) { return RowSlope{row_g[r], row_h[r]}; });
        const std::vector<double> delta = solve_spd_or_zeros(b, a, g);
        if (delta.size() != b || !all_finite(delta)) return std::nullopt;
        double largest = 0.0;
        for (std::size_t j = 0; j < b; ++j) {
            w[j] += delta[j];
            largest = std::max(largest, std::fabs(delta[j]));
        }
        if (largest < 1e-5) break;
    }
    return w;
}

std::optional<std::vector<double>> fit_block_weights_logistic(const BlockColumns& design, double lambda,
                                                              RowFilter filter) {
    const std::size_t b = design.n_blocks;
    std::size_t admitted = 0;
    const std::optional<std::vector<double>> squares = column_square_sums(design, filter, admitted);
    if (!squares || admitted <= b) return std::nullopt;
    const double s = sum_in_order(*squares) / (static_cast<double>(admitted) * static_cast<double>(b));
    if (!usable_scale(s)) return std::nullopt;
    const double ridge = std::max(s, 1e-12) * lambda;
    std::vector<double> w(b, 1.0);
    std::vector<double> h(b * b);
    std::vector<double> g(b);
    for (int step = 0; step < kMaxNewtonSteps; ++step) {
        stop_if_interrupted();
        newton_system(design, filter, w, ridge, h, g,
                      [&](std::size_t r) { return logistic_slope(design, r, w); });
        const std::vector<double> delta = solve_spd_or_zeros(b, h, g);
        if (delta.size() != b || !all_finite(delta)) return std::nullopt;
        double largest = 0.0;
        for (std::size_t j = 0; j < b; ++j) {
            const double d = std::clamp(delta[j], -1.0, 1.0);
            w[j] = std::clamp(w[j] + d, -kWeightClamp, kWeightClamp);
            largest = std::max(largest, std::fabs(d));
        }
        if (largest < 1e-5) break;
    }
    return w;
}

std::optional<std::vector<double>> fit_block_weights_logistic_all(const BlockColumns& design, double lambda) {
    return fit_block_weights_logistic(design, lambda, any_row());
}

LossSum block_logloss_rows(const BlockColumns& design, RowFilter filter, std::span<const double> w) {
    std::size_t admitted = 0;
    const double sum = logloss_sum(design, filter, w, admitted);
    return {std::isfinite(sum) && admitted > 0, sum};
}

LossSum block_logloss_eval(const BlockColumns& eval, std::span<const double> w) {
    std::size_t admitted = 0;
    const double sum = logloss_sum(eval, any_row(), w, admitted);
    return {std::isfinite(sum), sum};
}

LossSum block_sse_eval(const BlockColumns& eval, std::span<const double> w) {
    double sum = 0.0;
    for (std::size_t r = 0; r < eval.n_rows; ++r) {
        const double e = eval.labels[r] - block_margin(eval, r, w);
        sum += eval.weight(r) * e * e;
    }
    return {std::isfinite(sum), sum};
}

LossSum block_fit_loss(const BlockColumns& design, const FitLoss& loss, RowFilter filter, std::span<const double> w) {
    std::vector<double> margins(design.n_rows), losses(design.n_rows);
    for (std::size_t r = 0; r < design.n_rows; ++r) margins[r] = block_margin(design, r, w);
    row_losses(loss, design.labels, margins, losses);
    double sum = 0.0;
    std::size_t admitted = 0;
    for (std::size_t r = 0; r < design.n_rows; ++r) {
        if (!filter.admits(r)) continue;
        sum += losses[r];
        ++admitted;
    }
    return {std::isfinite(sum) && admitted > 0, sum};
}

}  // namespace ornavex
