#include "model/multiclass/class_step.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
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

// Every row's class-k logit against the other classes: z_k - log sum_{j != k} exp(z_j).
std::vector<double> column_logits(std::span<const double> margins, std::size_t n, std::size_t K, std::size_t k) {
    internal_check(K >= 2 && k < K && margins.size() >= n * K, "class margins shorter than rows x classes");
    std::vector<double> logits(n);
    for_each_row(n, [&](std::size_t i) {
        const double* z = margins.data() + i * K;
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < K; ++j) {
            if (j != k) top = std::fmax(top, z[j]);
        }
        double sum = 0.0;
        for (std::size_t j = 0; j < K; ++j) {
            if (j != k) sum += std::exp(z[j] - top);
        }
        logits[i] = z[k] - (top + std::log(sum));
    });
    return logits;
}

double softplus(double u) { return std::fmax(u, 0.0) + std::log1p(std::exp(-std::fabs(u))); }

double logistic(double u) { return u >= 0.0 ? 1.0 / (1.0 + std::exp(-u)) : std::exp(u) / (1.0 + std::exp(u)); }

// The change of a row's log loss when its class logit x moves by d: log(1 + p (e^d - 1)) - t d,
// p the class probability, which keeps its digits for small moves; the softplus difference for
// large ones, which cannot overflow.
double row_loss_change(double x, double d, double target) {
    const double change = std::fabs(d) < 1.0 ? std::log1p(logistic(x) * std::expm1(d)) : softplus(x + d) - softplus(x);
    return change - target * d;
}

struct StepSums {
    double change = 0.0;     // of the weighted loss
    double slope = 0.0;      // its derivative in the share
    double curvature = 0.0;  // its second derivative
};

StepSums step_sums(const OrnavexModel& m, const MulticlassFit& fit, std::span<const double> logits,
                   const ClassMove& move, double share) {
    const auto parts = parallel_chunks(fit.n_rows, kStepChunk, [&](std::size_t begin, std::size_t end) {
        StepSums s;
        for (std::size_t i = begin; i < end; ++i) {
            if (move.moves[i] == 0.0) continue;
            const double d = share * move.moves[i];
            const ClassTarget c = class_target(m, fit, i, move.k);
            const double q = logistic(logits[i] + d);
            s.change += c.weight * row_loss_change(logits[i], d, c.target);
            s.slope += c.weight * (q - c.target) * move.moves[i];
            s.curvature += c.weight * q * (1.0 - q) * move.moves[i] * move.moves[i];
        }
        return s;
    });
    StepSums total;
    for (const StepSums& part : parts) {
        total.change += part.change;
        total.slope += part.slope;
        total.curvature += part.curvature;
    }
    return total;
}

double line_minimum(const OrnavexModel& m, const MulticlassFit& fit, std::span<const double> logits,
                    const ClassMove& move) {
    double a = 1.0;
    for (int iteration = 0; iteration < kLineIterations; ++iteration) {
        const StepSums s = step_sums(m, fit, logits, move, a);
        if (!(s.curvature >= 1e-30)) break;
        const double next = a - s.slope / s.curvature;
        if (!std::isfinite(next)) break;
        a = std::clamp(next, 0.0, 1.0);
    }
    return a;
}

bool values_from_row_sample(const OrnavexModel& m, const MulticlassFit& fit) {
    return m.subsample_rate < 1.0 || m.use_bootstrap || m.honest || fit.folds.has_value() || fit.buckets.has_value();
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

double class_tree_share(const OrnavexModel& m, const MulticlassFit& fit, const DecisionTree& stored,
                        std::span<const uint32_t> leaves, std::size_t k, double step) {
    const bool line = any_monotone_sign(fit.monotone) && values_from_row_sample(m, fit);
    const bool served_loss_falls = !m.honest && !fit.buckets && !m.prob_avg;
    if (!line && !served_loss_falls) return 1.0;
    internal_check(leaves.size() == fit.n_rows, "a leaf list of another length than the rows");
    std::vector<double> moves(fit.n_rows);
    for_each_row(fit.n_rows, [&](std::size_t i) { moves[i] = step * output_of_leaf_binned(stored, leaves[i], fit.binned, i); });
    const ClassMove move{k, moves};
    const std::vector<double> logits = column_logits(served_training_margins(fit), fit.n_rows, fit.n_classes, k);
    double a = line ? line_minimum(m, fit, logits, move) : 1.0;
    for (int halving = 0; halving <= kStepHalvings; ++halving) {
        if (step_sums(m, fit, logits, move, a).change <= 0.0) return a;
        a *= 0.5;
    }
    return 0.0;
}

}  // namespace ornavex
