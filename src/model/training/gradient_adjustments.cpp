#include "model/training/gradient_adjustments.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/target_transforms.h"
#include "model/internals/residual_focus.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "tree/monotone_bounds.h"

namespace ornavex {

namespace {

// A running average of the rounds' gradients and hessians that starts from the first round's
// own, so the first round takes its plain step. Near m = 1 that step keeps its weight for about
// 1 / (1 - m) rounds, so the fit swings about the labels that long before it settles.
void apply_momentum(double m, std::size_t round, GradientHistory& hist, std::span<double> g, std::span<double> h) {
    if (round > 0) {
        for_each_row(g.size(), [&](std::size_t i) {
            g[i] = (1.0 - m) * g[i] + m * hist.prev_gradients[i];
            h[i] = (1.0 - m) * h[i] + m * hist.prev_hessians[i];
        });
    }
    std::copy(g.begin(), g.end(), hist.prev_gradients.begin());
    std::copy(h.begin(), h.end(), hist.prev_hessians.begin());
}

void update_adam_factors(double beta2, double eps, GradientHistory& hist, std::span<const double> g) {
    hist.adam_factors.resize(g.size());
    if (g.empty()) return;
    std::vector<double>& v = hist.second_moment;
    for_each_row(g.size(), [&](std::size_t i) { v[i] = beta2 * v[i] + (1.0 - beta2) * g[i] * g[i]; });
    double total = 0.0;  // in row order: the scale must not depend on the thread count
    for (double x : v) total += x;
    const double mean = total / static_cast<double>(v.size());
    const double s = std::sqrt(std::max(mean, eps * eps));
    for_each_row(g.size(), [&](std::size_t i) { hist.adam_factors[i] = s / (std::sqrt(v[i]) + eps); });
}

// Copies of the round's vectors times each row's Adam factor.
void reweight_by_adam(std::span<const double> factors, std::span<const double> g, std::span<const double> h,
                      SplitTargets& out) {
    internal_check(factors.size() >= g.size() && h.size() >= g.size(), "fewer Adam factors than gradients");
    out.own = true;
    out.gradients.resize(g.size());
    out.hessians.resize(g.size());
    for_each_row(g.size(), [&](std::size_t i) {
        out.gradients[i] = g[i] * factors[i];
        out.hessians[i] = h[i] * factors[i];
    });
}

// The mean less the labels with unit hessians, over the rows that weigh (every row without
// weights); the others search as nothing, as they weigh nothing in the loss.
void centre_labels(std::span<const double> labels, std::span<const double> weights, SplitTargets& out) {
    const auto weighs = [&](std::size_t i) { return weights.empty() || row_weighs(weights[i]); };
    double total = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!weighs(i)) continue;
        total += labels[i];
        ++count;
    }
    const double mean = count == 0 ? 0.0 : total / static_cast<double>(count);
    out.own = true;
    out.gradients.assign(labels.size(), 0.0);
    out.hessians.assign(labels.size(), 0.0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!weighs(i)) continue;
        // Oriented as the loss's gradients (a row above the mean pulls its leaf up), so that the
        // search's monotone checks and bounds read the direction a leaf will move.
        out.gradients[i] = mean - labels[i];
        out.hessians[i] = 1.0;
    }
}

// Each row's own Newton step (its gradient over its hessian) less the rows' step, their gradient
// sum over their hessian sum, which is a node's value before the ridge: a leaf refitted to its
// rows takes the hessian-weighted mean of their steps, so the order of these is the order its
// value follows. A row of no hessian (no weight) takes 0, or an infinite step where its gradient
// still pulls.
std::vector<double> centred_steps(std::span<const double> g, std::span<const double> h) {
    double g_sum = 0.0;  // in row order: the centre must not depend on the thread count
    double h_sum = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        g_sum += g[i];
        h_sum += h[i];
    }
    const double centre = h_sum > 0.0 ? g_sum / h_sum : 0.0;
    std::vector<double> steps(g.size(), 0.0);
    for_each_row(g.size(), [&](std::size_t i) {
        if (h[i] > 0.0) {
            steps[i] = g[i] / h[i] - centre;
        } else if (g[i] != 0.0) {
            steps[i] = std::copysign(std::numeric_limits<double>::infinity(), g[i]);
        }
    });
    return steps;
}

}  // namespace

void apply_sample_weights(std::span<double> gradients, std::span<double> hessians, std::span<const double> weights) {
    internal_check(weights.size() >= gradients.size() && hessians.size() >= gradients.size(),
                   "sample weights shorter than the gradients");
    for_each_row(gradients.size(), [&](std::size_t i) {
        const double w = std::isfinite(weights[i]) ? std::max(weights[i], 0.0) : 0.0;
        gradients[i] *= w;
        hessians[i] *= w;
    });
}

GradientHistory new_gradient_history(const OrnavexModel& m, std::size_t n_rows) {
    GradientHistory hist;
    if (m.grad_momentum > 0.0) {
        hist.prev_gradients.assign(n_rows, 0.0);
        hist.prev_hessians.assign(n_rows, 0.0);
    }
    if (adam_scaling_on(m)) hist.second_moment.assign(n_rows, 0.0);
    return hist;
}

void adjust_round_gradients(const OrnavexModel& m, GradientHistory& hist, std::size_t round,
                            std::optional<std::span<const double>> weights, std::span<double> g,
                            std::span<double> h) {
    if (weights) apply_sample_weights(g, h, *weights);
    if (m.grad_momentum > 0.0) apply_momentum(m.grad_momentum, round, hist, g, h);
    if (adam_scaling_on(m)) update_adam_factors(m.adam_beta2, m.adam_eps, hist, g);
}

void forget_adam_factors(GradientHistory& hist) { hist.adam_factors.clear(); }

void clip_round_gradients(const OrnavexModel& m, std::span<double> g) {
    if (!(m.grad_clip > 0.0) || grad_clip_switch_off(m)) return;
    const double c = m.grad_clip;
    for_each_row(g.size(), [&](std::size_t i) {
        if (!std::isnan(g[i])) g[i] = std::min(std::max(g[i], -c), c);
    });
}

SplitFlags focus_round_gradients(const OrnavexModel& m, const GradientHistory& hist, std::span<double> g,
                                 std::span<double> h, std::span<const int8_t> monotone) {
    SplitFlags flags;
    flags.adam_reweight = !hist.adam_factors.empty();
    flags.focus_active = residual_focus_mode_of(m) == ResidualFocusMode::SplitOnly && m.residual_focus_alpha > 0.0 &&
                         binary_or_regression(task_of(m));
    if (!flags.focus_active) apply_residual_focus(m, g, h);
    flags.criterion_transform = split_criterion_of(m) != SplitCriterion::Newton && !split_criterion_switch_off(m);
    // Far from the labels the gradients' ranks are those of the labels and their signs all alike or
    // the classes, whatever the margins: every tree would search one partition, and under a sign the
    // steps it piles up along a constrained feature no later tree may take back. The rows' own
    // steps about the mean order them by how far each still is from its labels, as the refitted
    // leaves are ordered, so the search's monotone checks and bounds read the leaves' order too.
    flags.centred_steps = flags.criterion_transform && any_monotone_sign(monotone);
    return flags;
}

SplitTargets split_targets(const OrnavexModel& m, SplitFlags flags, const GradientHistory& hist,
                           std::span<const double> labels, std::optional<std::span<const double>> weights,
                           std::span<const double> g, std::span<const double> h) {
    SplitTargets out;
    if (flags.adam_reweight) reweight_by_adam(hist.adam_factors, g, h, out);
    if (flags.focus_active) {
        if (!out.own) {
            out.own = true;
            out.gradients.assign(g.begin(), g.end());
            out.hessians.assign(h.begin(), h.end());
        }
        apply_residual_focus(m, out.gradients, out.hessians);
    }
    if (!flags.criterion_transform) return out;
    const SplitCriterion criterion = split_criterion_of(m);
    const std::span<const double> w = weights ? *weights : std::span<const double>{};
    if (criterion == SplitCriterion::Auc && task_of(m) == Task::Binary) {
        centre_labels(labels, w, out);
        return out;
    }
    if (criterion != SplitCriterion::Rank && criterion != SplitCriterion::Sign) return out;
    const TargetTransform transform =
        criterion == SplitCriterion::Rank ? TargetTransform::CentredRanks : TargetTransform::Signs;
    const std::span<const double> searched = split_gradients(out, g);
    const std::vector<double> steps =
        flags.centred_steps ? centred_steps(searched, split_hessians(out, h)) : std::vector<double>{};
    auto transformed = transform_targets(flags.centred_steps ? std::span<const double>(steps) : searched, transform, w);
    if (transformed) {
        out.own = true;
        out.gradients = std::move(transformed->targets);
        out.hessians = std::move(transformed->weights);
    }
    return out;
}

}  // namespace ornavex
