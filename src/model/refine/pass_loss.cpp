#include "model/refine/pass_loss.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"

namespace ornavex {

namespace {

constexpr std::size_t kLossChunk = 4096;

}  // namespace

PassLoss pass_loss(const OrnavexModel& m) {
    const Task task = task_of(m);
    if (task == Task::Binary || task == Task::Rank) return PassLoss::Logistic;
    if (task == Task::Poisson) return PassLoss::Poisson;
    return PassLoss::Squared;
}

LinkPoint link_point(PassLoss loss, double z) {
    if (loss == PassLoss::Squared) return {z, 1.0};
    if (loss == PassLoss::Poisson) {
        const double mu = std::min(std::exp(z), 1e15);
        return {mu, std::max(mu, 1e-16)};
    }
    const double p = 1.0 / (1.0 + std::exp(-z));
    return {p, std::max(p * (1.0 - p), 1e-16)};
}

double row_loss(PassLoss loss, double z, double y) {
    if (loss == PassLoss::Squared) return 0.5 * (z - y) * (z - y);
    if (loss == PassLoss::Poisson) return std::exp(z) - y * z;
    return std::max(z, 0.0) + std::log1p(std::exp(-std::abs(z))) - y * z;
}

ClassRowRest class_row_rest(std::span<const double> row, std::size_t c, std::size_t label) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (k != c) top = std::fmax(top, row[k]);
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (k != c) sum += std::exp(row[k] - top);
    }
    const double log_sum = sum > 0.0 ? top + std::log(sum) : -std::numeric_limits<double>::infinity();
    const bool label_is_c = label == c;
    return {log_sum, !label_is_c && label < row.size() ? row[label] : 0.0, label_is_c};
}

namespace {

// log(exp(log_sum_others) + exp(own)).
double log_sum_with(const ClassRowRest& rest, double own) {
    const double a = rest.log_sum_others;
    if (std::isinf(a) && a < 0.0) return own;
    return std::fmax(a, own) + std::log1p(std::exp(-std::fabs(a - own)));
}

}  // namespace

double class_row_loss(const ClassRowRest& rest, double own) {
    return log_sum_with(rest, own) - (rest.label_is_c ? own : rest.label_margin);
}

double class_probability(const ClassRowRest& rest, double own) { return std::exp(own - log_sum_with(rest, own)); }

double class_row_loss(std::span<const double> row, std::size_t c, double own, std::size_t label) {
    return class_row_loss(class_row_rest(row, c, label), own);
}

bool change_improves(const LossChange& c) {
    return c.used_after < c.used_before && c.all_after <= c.all_before;
}

LossChange sum_loss_change(std::span<const double> before, std::span<const double> after,
                           std::span<const uint8_t> used) {
    const std::size_t n = before.size();
    internal_check(after.size() == n && (used.empty() || used.size() == n), "loss rows do not match");
    const std::vector<LossChange> parts = parallel_chunks(n, kLossChunk, [&](std::size_t begin, std::size_t end) {
        LossChange c;
        for (std::size_t r = begin; r < end; ++r) {
            c.all_before += before[r];
            c.all_after += after[r];
            if (!used.empty() && !used[r]) continue;
            c.used_before += before[r];
            c.used_after += after[r];
        }
        return c;
    });
    LossChange total;
    for (const LossChange& c : parts) {
        total.used_before += c.used_before;
        total.used_after += c.used_after;
        total.all_before += c.all_before;
        total.all_after += c.all_after;
    }
    return total;
}

bool margins_lower_loss(PassLoss loss, std::span<const double> labels, std::optional<std::span<const double>> weights,
                        std::span<const double> before, std::span<const double> after) {
    const std::size_t n = before.size();
    internal_check(after.size() == n && labels.size() >= n && (!weights || weights->size() >= n),
                   "loss rows do not match");
    std::vector<double> loss_before(n), loss_after(n);
    for_each_row(n, [&](std::size_t r) {
        const double w = weights ? (*weights)[r] : 1.0;
        const double weight = std::isfinite(w) && w > 0.0 ? w : 0.0;
        loss_before[r] = weight * row_loss(loss, before[r], labels[r]);
        loss_after[r] = weight * row_loss(loss, after[r], labels[r]);
    });
    return change_improves(sum_loss_change(loss_before, loss_after, {}));
}

}  // namespace ornavex
