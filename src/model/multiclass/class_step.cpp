#include "model/multiclass/class_step.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "model/row_kernels.h"
#include "tree/monotone_bounds.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

constexpr std::size_t kStepChunk = 4096;
constexpr int kLineIterations = 5;
constexpr int kStepHalvings = 10;

// One class column moving: row i's class-k margin moves by moves[i].
struct ClassMove {
    std::size_t k = 0;
    std::span<const double> moves;
};

// Above this probability of the class, 1 - p loses the digits the logit needs: such rows sum
// the other classes' exponentials themselves.
constexpr double kCloseToOne = 0.999;

// Row i's class-k logit against the other classes, z_k - log sum_{j != k} exp(z_j), from the
// row's log-sum of all classes.
double column_logit(std::span<const double> margins, std::size_t K, std::size_t k, std::size_t i, double log_sum) {
    const double* z = margins.data() + i * K;
    const double p = std::exp(z[k] - log_sum);
    if (p < kCloseToOne) return z[k] - (log_sum + std::log1p(-p));
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < K; ++j) {
        if (j != k) top = std::fmax(top, z[j]);
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < K; ++j) {
        if (j != k) sum += std::exp(z[j] - top);
    }
    return z[k] - (top + std::log(sum));
}

double log_sum_exp(const double* z, std::size_t K) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < K; ++j) top = std::fmax(top, z[j]);
    double sum = 0.0;
    for (std::size_t j = 0; j < K; ++j) sum += std::exp(z[j] - top);
    return top + std::log(sum);
}

double softplus(double u) { return std::fmax(u, 0.0) + std::log1p(std::exp(-std::fabs(u))); }

double logistic(double u) { return u >= 0.0 ? 1.0 / (1.0 + std::exp(-u)) : std::exp(u) / (1.0 + std::exp(u)); }

// The change of a row's log-sum of exponentials when its class logit x moves by d:
// log(1 + p (e^d - 1)), p the class probability, which keeps its digits for small moves; the
// softplus difference for large ones, which cannot overflow. The row's log loss changes by this
// less target x d.
double row_log_sum_change(double x, double d) {
    return std::fabs(d) < 1.0 ? std::log1p(logistic(x) * std::expm1(d)) : softplus(x + d) - softplus(x);
}

// The change of the weighted loss once every row moves by share x its move; each row's change
// of its log-sum goes to `log_sums` (when not empty).
double step_change(const OrnavexModel& m, const MulticlassFit& fit, std::span<const double> logits,
                   const ClassMove& move, double share, std::span<double> log_sums) {
    const auto parts = parallel_chunks(fit.n_rows, kStepChunk, [&](std::size_t begin, std::size_t end) {
        double change = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            const double d = share * move.moves[i];
            const double row = move.moves[i] == 0.0 ? 0.0 : row_log_sum_change(logits[i], d);
            if (!log_sums.empty()) log_sums[i] = row;
            if (move.moves[i] == 0.0) continue;
            const ClassTarget c = class_target(m, fit, i, move.k);
            change += c.weight * (row - c.target * d);
        }
        return change;
    });
    double total = 0.0;
    for (const double part : parts) total += part;
    return total;
}

// The slope and curvature of the weighted loss in the share, at share a.
std::pair<double, double> step_slopes(const OrnavexModel& m, const MulticlassFit& fit, std::span<const double> logits,
                                      const ClassMove& move, double a) {
    const auto parts = parallel_chunks(fit.n_rows, kStepChunk, [&](std::size_t begin, std::size_t end) {
        std::pair<double, double> s{0.0, 0.0};
        for (std::size_t i = begin; i < end; ++i) {
            const double d = move.moves[i];
            if (d == 0.0) continue;
            const ClassTarget c = class_target(m, fit, i, move.k);
            const double q = logistic(logits[i] + a * d);
            s.first += c.weight * (q - c.target) * d;
            s.second += c.weight * q * (1.0 - q) * d * d;
        }
        return s;
    });
    std::pair<double, double> total{0.0, 0.0};
    for (const auto& part : parts) {
        total.first += part.first;
        total.second += part.second;
    }
    return total;
}

// The share in [0, 1] that minimises the loss along the move. The loss is convex in the share,
// so each slope's sign tells which side of it the minimum lies; a Newton step that leaves that
// bracket is replaced by its midpoint. Unguarded, a far-off column's Newton steps swung between
// 0 and 1 and could end at 0 on every round.
double line_minimum(const OrnavexModel& m, const MulticlassFit& fit, std::span<const double> logits,
                    const ClassMove& move) {
    double below = 0.0;
    double above = 1.0;
    double a = 1.0;
    for (int iteration = 0; iteration < kLineIterations; ++iteration) {
        stop_if_interrupted();
        const auto [slope, curvature] = step_slopes(m, fit, logits, move, a);
        if (!std::isfinite(slope) || slope == 0.0) break;
        (slope < 0.0 ? below : above) = a;
        if (below == above) break;
        const double newton = curvature >= 1e-30 ? a - slope / curvature : below;
        a = newton > below && newton < above ? newton : 0.5 * (below + above);
    }
    return a;
}

bool values_from_row_sample(const OrnavexModel& m, const MulticlassFit& fit) {
    return m.subsample_rate < 1.0 || m.use_bootstrap || m.honest || fit.folds.has_value() || fit.buckets.has_value();
}

bool steps_checked(const OrnavexModel& m, const MulticlassFit& fit) {
    const bool line = any_monotone_sign(fit.monotone) && values_from_row_sample(m, fit);
    return line || (!fit.buckets && !m.prob_avg);
}

}  // namespace

std::span<const double> served_training_margins(const MulticlassFit& fit) {
    if (fit.served) return fit.served->margins;
    if (!fit.stored_margins.empty()) return fit.stored_margins;
    return fit.margins;
}

bool keeps_stored_margins(const OrnavexModel& m, const MulticlassFit& fit) {
    if (fit.served || fit.buckets || m.honest || m.prob_avg) return false;
    return fit.folds.has_value() || (m.multi_output_tree && m.multiclass_coupled_leaves);
}

void refresh_served_log_sums(const OrnavexModel& m, MulticlassFit& fit) {
    if (!steps_checked(m, fit)) return;
    const std::span<const double> margins = served_training_margins(fit);
    const std::size_t K = fit.n_classes;
    internal_check(margins.size() >= fit.n_rows * K, "class margins shorter than rows x classes");
    fit.served_log_sums.resize(fit.n_rows);
    for_each_row_interruptibly(fit.n_rows, K, [&](std::size_t i) {
        fit.served_log_sums[i] = log_sum_exp(margins.data() + i * K, K);
    });
}

double class_tree_share(const OrnavexModel& m, MulticlassFit& fit, const DecisionTree& stored,
                        std::span<const uint32_t> leaves, std::size_t k, double step) {
    if (!steps_checked(m, fit)) return 1.0;
    const std::size_t n = fit.n_rows;
    internal_check(leaves.size() == n && fit.served_log_sums.size() == n && k < fit.n_classes,
                   "a class step without a leaf and a log-sum per row");
    std::vector<double> moves(n), logits(n), log_sum_changes(n);
    const std::span<const double> margins = served_training_margins(fit);
    for_each_row(n, [&](std::size_t i) {
        moves[i] = step * output_of_leaf_binned(stored, leaves[i], fit.binned, i);
        logits[i] = column_logit(margins, fit.n_classes, k, i, fit.served_log_sums[i]);
    });
    const ClassMove move{k, moves};
    const bool line = any_monotone_sign(fit.monotone) && values_from_row_sample(m, fit);
    double a = line ? line_minimum(m, fit, logits, move) : 1.0;
    for (int halving = 0; halving <= kStepHalvings && a > 0.0; ++halving) {
        // Each try reads every row: eleven of them on a million rows take over half a second.
        stop_if_interrupted();
        if (step_change(m, fit, logits, move, a, log_sum_changes) <= 0.0) {
            for_each_row(n, [&](std::size_t i) { fit.served_log_sums[i] += log_sum_changes[i]; });
            return a;
        }
        a *= 0.5;
    }
    return 0.0;
}

}  // namespace ornavex
