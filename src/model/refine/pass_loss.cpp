#include "model/refine/pass_loss.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "model/class_labels.h"
#include "model/internals/objectives.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "model/training_start.h"

namespace ornavex {

namespace {

constexpr std::size_t kLossChunk = 4096;

// A usable sample weight: a negative or non-finite one counts as 0.
double usable_weight(double w) { return std::isfinite(w) && w > 0.0 ? w : 0.0; }

bool is_positive(double y) { return y > 0.5; }

double softplus(double x) { return std::max(x, 0.0) + std::log1p(std::exp(-std::abs(x))); }

double row_weight(const FitLoss& l, std::size_t r, double y) {
    double w = l.sample_weights.empty() ? 1.0 : l.sample_weights[r];
    if (l.kind == PassLoss::Logistic) w *= is_positive(y) ? l.positive_weight : l.negative_weight;
    return w;
}

// The pair score of row r: its margin less its partner's, signed so that a well-ranked pair
// scores high.
double pair_score(const FitLoss& l, std::span<const double> labels, std::span<const double> f, std::size_t r) {
    const double d = f[r] - f[l.partners[r]];
    return is_positive(labels[r]) ? d : -d;
}

// The loss of a row of label y at margin z, for every kind but the pair loss.
double pointwise_loss(const FitLoss& l, double z, double y) {
    switch (l.kind) {
        case PassLoss::Squared: return 0.5 * (z - y) * (z - y);
        case PassLoss::Huber: {
            const double a = std::fabs(z - y);
            return a <= l.huber_delta ? 0.5 * a * a : l.huber_delta * (a - 0.5 * l.huber_delta);
        }
        case PassLoss::Poisson: return std::exp(z) - y * z;
        case PassLoss::PairRank:
        case PassLoss::Logistic: break;
    }
    return softplus(z) - y * z;
}

// The least Poisson loss exp(z) - y z a row of label y can reach, at z = ln y: y - y ln y
// (0 for y = 0). It grows as y ln y with the count level, while what a fit can still gain does not.
double least_poisson_loss(double y) { return y > 0.0 ? y - y * std::log(y) : 0.0; }

double unweighted_loss(const FitLoss& l, std::span<const double> labels, std::span<const double> f, std::size_t r) {
    if (l.kind == PassLoss::PairRank) return softplus(-pair_score(l, labels, f, r));
    return pointwise_loss(l, f[r], labels[r]);
}

// A pair's score before and after its rows' margins move: the score moves by the difference
// of the two rows' steps, `moved`.
struct PairScores {
    double before;
    double after;
};

PairScores moved_pair_scores(bool positive, double own_margin, double partner_margin, double moved) {
    const double d = positive ? own_margin - partner_margin : partner_margin - own_margin;
    return {d, d + (positive ? moved : -moved)};
}

// Rows whose partners' margins and steps are read at a time: a loop of reads alone keeps many
// scattered reads in flight, where the loss arithmetic between them would wait on each.
constexpr std::size_t kPartnerBlock = 256;

// visit(weight, pair scores) for every row of [begin, end), in row order, whose weight is
// not 0 and whose pair score moves by `steps`; every other row's pair loss changes by exactly 0.
template <class Visit>
void for_each_moved_pair(const FitLoss& l, std::span<const double> labels, std::span<const double> f,
                         std::span<const double> steps, std::size_t begin, std::size_t end, Visit&& visit) {
    std::array<double, kPartnerBlock> partner_margins;
    std::array<double, kPartnerBlock> partner_steps;
    for (std::size_t block = begin; block < end; block += kPartnerBlock) {
        const std::size_t rows = std::min(kPartnerBlock, end - block);
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t p = l.partners[block + i];
            partner_margins[i] = f[p];
            partner_steps[i] = steps[p];
        }
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t r = block + i;
            const double w = row_weight(l, r, labels[r]);
            const double moved = steps[r] - partner_steps[i];
            if (w == 0.0 || moved == 0.0) continue;
            visit(w, moved_pair_scores(is_positive(labels[r]), f[r], partner_margins[i], moved));
        }
    }
}

// The summed weighted change of the pair losses of rows [begin, end), in row order.
double pair_step_change(const FitLoss& l, std::span<const double> labels, std::span<const double> f,
                        std::span<const double> steps, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for_each_moved_pair(l, labels, f, steps, begin, end, [&](double w, PairScores s) {
        sum += w * (softplus(-s.after) - softplus(-s.before));
    });
    return sum;
}

// Sums that bound a step's pair-loss change from both sides without evaluating the loss. With
// d a pair's score, t its move and phi(x) = softplus(-x) its loss: phi is convex, phi'' =
// sigma(x) sigma(-x) <= 1/4 and |phi'''| <= min(phi'', 1 / (6 sqrt 3)), and log phi'' changes
// by at most |t| over the move, so that phi'' and |phi'''| between d and d + t are at most
// phi''(d) e^|t|. By Taylor's theorem the change phi(d + t) - phi(d) lies above phi'(d) t and
// below phi'(d) t + t^2 / 2 max phi'', and within |t|^3 / 6 max |phi'''| of phi'(d) t +
// phi''(d) t^2 / 2.
struct PairChangeBracket {
    double first = 0.0;   // sum of w phi'(d) t
    double second = 0.0;  // sum of w phi''(d) t^2 / 2
    double curve = 0.0;   // sum of w t^2 / 2 max phi''
    double third = 0.0;   // sum of w |t|^3 / 6 max |phi'''|
    double size = 0.0;    // sum of w (|d| + |d + t| + 2), which bounds the losses' rounding
    double travel = 0.0;  // sum of w |t|, which bounds each loss change
};

// 1/6 rounded up.
constexpr double kSixth = 0.16666666666666669;

// The largest |phi'''| anywhere, 1 / (6 sqrt 3), rounded up.
constexpr double kMostThirdDerivative = 0.0963;

// At least e^x for 0 <= x <= 8: e^y <= 1 + y + (e - 2) y^2 for y = x / 8 in [0, 1].
double exp_bound(double x) {
    const double y = x / 8.0;
    const double q = 1.0 + y + 0.7183 * y * y;
    const double q2 = q * q;
    const double q4 = q2 * q2;
    return q4 * q4;
}

PairChangeBracket pair_change_bracket(const FitLoss& l, std::span<const double> labels, std::span<const double> f,
                                      std::span<const double> steps, std::size_t begin, std::size_t end) {
    PairChangeBracket b;
    for_each_moved_pair(l, labels, f, steps, begin, end, [&](double w, PairScores s) {
        const double d = s.before;
        const double t = s.after - d;
        const double e = std::exp(-std::fabs(d));
        const double inverse = 1.0 / (1.0 + e);
        const double slope = d >= 0.0 ? e * inverse : inverse;  // -phi'(d)
        const double bend = e * inverse * inverse;               // phi''(d)
        const double reach = std::fabs(t);
        const double most_bend = reach <= 8.0 ? bend * exp_bound(reach) : 0.25;
        b.first -= w * (slope * t);
        b.second += w * (0.5 * t * t * bend);
        b.curve += w * (0.5 * t * t * std::min(0.25, most_bend));
        b.third += w * (t * t * reach * kSixth * std::min(kMostThirdDerivative, most_bend));
        b.size += w * (std::fabs(d) + std::fabs(s.after) + 2.0);
        b.travel += w * reach;
    });
    return b;
}

PairChangeBracket& operator+=(PairChangeBracket& b, const PairChangeBracket& part) {
    b.first += part.first;
    b.second += part.second;
    b.curve += part.curve;
    b.third += part.third;
    b.size += part.size;
    b.travel += part.travel;
    return b;
}

LossChange& operator+=(LossChange& c, const LossChange& part) {
    c.used_before += part.used_before;
    c.used_after += part.used_after;
    c.all_before += part.all_before;
    c.all_after += part.all_after;
    return c;
}

// The chunk sums of a parallel_chunks pass added in chunk order.
template <class Sums>
Sums combine_in_order(const std::vector<Sums>& parts) {
    Sums total{};
    for (const Sums& part : parts) total += part;
    return total;
}

// The sign of a "rank" step's pair-loss change as step_loss_change's sum gives it: +1, -1, or 0
// when the bracket cannot tell. The slack covers, many times over, the rounding of that sum
// (each loss within a few units in the last place of |score| + 1, each sum of at most `terms`
// terms, each term at most |t| in size) and of the bracket's own sums.
int bracketed_change_sign(const PairChangeBracket& b, std::size_t terms) {
    const double sums[] = {b.first, b.second, b.curve, b.third, b.size, b.travel};
    for (const double sum : sums) {
        if (!std::isfinite(sum)) return 0;
    }
    const double eps = std::numeric_limits<double>::epsilon();
    const double spread = b.travel + b.second + b.curve + b.third;
    const double slack = eps * (128.0 * b.size + 4.0 * (static_cast<double>(terms) + 16.0) * spread);
    const double upper = std::min(b.first + b.curve, b.first + b.second + b.third) + slack;
    const double lower = std::max(b.first, b.first + b.second - b.third) - slack;
    if (upper < 0.0) return -1;
    if (lower > 0.0) return 1;
    return 0;
}

// The summed weighted change of the pointwise losses of rows [begin, end), in row order.
double pointwise_step_change(const FitLoss& l, std::span<const double> labels, std::span<const double> f,
                             std::span<const double> steps, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for (std::size_t r = begin; r < end; ++r) {
        const double w = row_weight(l, r, labels[r]);
        if (w == 0.0 || steps[r] == 0.0) continue;
        sum += w * (pointwise_loss(l, f[r] + steps[r], labels[r]) - pointwise_loss(l, f[r], labels[r]));
    }
    return sum;
}

struct Slope {
    double g;
    double h;
};

Slope unweighted_slope(const FitLoss& l, std::span<const double> labels, std::span<const double> f, std::size_t r) {
    const double z = f[r];
    const double y = labels[r];
    switch (l.kind) {
        case PassLoss::Squared: return {z - y, 1.0};
        case PassLoss::Huber: {
            const double d = z - y;
            const double a = std::fabs(d);
            if (a <= l.huber_delta) return {d, 1.0};
            return {d > 0.0 ? l.huber_delta : -l.huber_delta, l.huber_delta / a};
        }
        case PassLoss::Poisson: {
            const double mu = std::min(std::exp(z), l.poisson_mean_cap);
            return {mu - y, std::max(mu, 1e-16)};
        }
        case PassLoss::PairRank: {
            const double s = logistic(f[r] - f[l.partners[r]]);
            return {is_positive(y) ? s - 1.0 : s, std::max(s * (1.0 - s), 1e-16)};
        }
        case PassLoss::Logistic: break;
    }
    const double p = logistic(z);
    return {p - y, std::max(p * (1.0 - p), 1e-16)};
}

struct StepSums {
    double s1 = 0.0;
    double s2 = 0.0;
};

// Chunk sums combined pairwise, left before right.
StepSums combine_pairwise(std::vector<StepSums> parts) {
    if (parts.empty()) return {};
    while (parts.size() > 1) {
        std::vector<StepSums> next{};
        for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
            next.push_back({parts[i].s1 + parts[i + 1].s1, parts[i].s2 + parts[i + 1].s2});
        }
        if (parts.size() % 2 == 1) next.push_back(parts.back());
        parts = std::move(next);
    }
    return parts[0];
}

// Fixed row chunks: kRowChunk rows from kParallelRowThreshold rows on, else one chunk in row order.
std::size_t step_chunk_rows(std::size_t n) {
    return n < kParallelRowThreshold ? std::max<std::size_t>(n, 1) : kRowChunk;
}

StepSums sum_used_rows(std::size_t n, std::span<const uint8_t> used, const auto& term) {
    return combine_pairwise(parallel_chunks(n, step_chunk_rows(n), [&](std::size_t begin, std::size_t end) {
        StepSums s;
        for (std::size_t r = begin; r < end; ++r) {
            if (!used.empty() && !used[r]) continue;
            const StepSums t = term(r);
            s.s1 += t.s1;
            s.s2 += t.s2;
        }
        return s;
    }));
}

}  // namespace

FitLoss fit_loss(const OrnavexModel& m, std::span<const double> labels, std::optional<std::span<const double>> weights,
                 std::span<const double> margins) {
    FitLoss l;
    const Task task = task_of(m);
    if (weights) {
        internal_check(weights->size() >= labels.size(), "sample weights shorter than the rows");
        l.sample_weights.resize(labels.size());
        for (std::size_t r = 0; r < labels.size(); ++r) l.sample_weights[r] = usable_weight((*weights)[r]);
    }
    if (task == Task::Binary) {
        l.kind = PassLoss::Logistic;
        const BinaryClassWeights classes = binary_class_weights(m);
        l.negative_weight = classes.negative;
        l.positive_weight = classes.positive;
    } else if (task == Task::Rank) {
        l.partners = rank_partners(labels, weights);
        l.kind = l.partners.empty() ? PassLoss::Logistic : PassLoss::PairRank;
    } else if (task == Task::Poisson) {
        l.kind = PassLoss::Poisson;
        l.poisson_mean_cap = poisson_mean_cap(labels, weights);
    } else if (task == Task::Regression && m.huber_delta != 0.0) {
        const double delta = m.huber_delta > 0.0 ? m.huber_delta : estimated_huber_delta(labels, weights, margins);
        if (delta > 0.0) {
            l.kind = PassLoss::Huber;
            l.huber_delta = delta;
        }
    }
    return l;
}

std::vector<double> fit_row_weights(const FitLoss& l, std::span<const double> labels) {
    std::vector<double> w(labels.size());
    for (std::size_t r = 0; r < labels.size(); ++r) w[r] = row_weight(l, r, labels[r]);
    return w;
}

namespace {

// Each row's weighted loss, less the part floor(label) its label alone fixes.
template <class Floor>
void row_losses_above(const FitLoss& l, std::span<const double> labels, std::span<const double> margins,
                      std::span<double> losses, Floor floor) {
    internal_check(labels.size() >= margins.size() && losses.size() >= margins.size(), "loss rows do not match");
    for_each_row(margins.size(), [&](std::size_t r) {
        const double w = row_weight(l, r, labels[r]);
        losses[r] = w == 0.0 ? 0.0 : w * (unweighted_loss(l, labels, margins, r) - floor(labels[r]));
    });
}

}  // namespace

void row_losses(const FitLoss& l, std::span<const double> labels, std::span<const double> margins,
                std::span<double> losses) {
    // Less 0, which changes no value.
    row_losses_above(l, labels, margins, losses, [](double) { return 0.0; });
}

void row_slopes(const FitLoss& l, std::span<const double> labels, std::span<const double> margins, std::span<double> g,
                std::span<double> h) {
    internal_check(labels.size() >= margins.size() && g.size() >= margins.size() && h.size() >= margins.size(),
                   "gradient rows do not match");
    for_each_row(margins.size(), [&](std::size_t r) {
        const double w = row_weight(l, r, labels[r]);
        const Slope s = unweighted_slope(l, labels, margins, r);
        g[r] = w * s.g;
        h[r] = w * s.h;
    });
}

double total_loss(const FitLoss& l, std::span<const double> labels, std::span<const double> margins) {
    std::vector<double> losses(margins.size());
    row_losses(l, labels, margins, losses);
    return sum_loss_change(losses, losses, {}).all_before;
}

double reducible_loss(const FitLoss& l, std::span<const double> labels, std::span<const double> margins) {
    if (l.kind != PassLoss::Poisson) return total_loss(l, labels, margins);
    std::vector<double> losses(margins.size());
    row_losses_above(l, labels, margins, losses, least_poisson_loss);
    return sum_loss_change(losses, losses, {}).all_before;
}

std::vector<double> class_row_weights(const OrnavexModel& m, std::span<const double> labels, std::size_t n_rows,
                                      std::size_t n_classes, std::optional<std::span<const double>> weights) {
    internal_check(labels.size() >= n_rows && (!weights || weights->size() >= n_rows), "row weights do not match");
    std::vector<double> w(n_rows, 1.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (weights) w[r] = usable_weight((*weights)[r]);
        const std::size_t c = class_index(labels[r]);
        if (m.class_weights.size() == n_classes && c < n_classes) w[r] *= m.class_weights[c];
    }
    return w;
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
    return combine_in_order(parts);
}

LossChange margins_loss_change(const FitLoss& l, std::span<const double> labels, std::span<const double> before,
                               std::span<const double> after, std::span<const uint8_t> used) {
    std::vector<double> loss_before(before.size()), loss_after(after.size());
    row_losses(l, labels, before, loss_before);
    row_losses(l, labels, after, loss_after);
    return sum_loss_change(loss_before, loss_after, used);
}

double step_loss_change(const FitLoss& l, std::span<const double> labels, std::span<const double> margins,
                        std::span<const double> steps) {
    const std::size_t n = margins.size();
    internal_check(labels.size() >= n && steps.size() == n, "loss rows do not match");
    const std::vector<double> parts = parallel_chunks(n, kLossChunk, [&](std::size_t begin, std::size_t end) {
        if (l.kind == PassLoss::PairRank) return pair_step_change(l, labels, margins, steps, begin, end);
        return pointwise_step_change(l, labels, margins, steps, begin, end);
    });
    return combine_in_order(parts);
}

int bounded_step_sign(const FitLoss& l, std::span<const double> labels, std::span<const double> margins,
                      std::span<const double> steps) {
    const std::size_t n = margins.size();
    internal_check(labels.size() >= n && steps.size() == n, "loss rows do not match");
    if (l.kind != PassLoss::PairRank) return 0;
    const std::vector<PairChangeBracket> parts = parallel_chunks(n, kLossChunk, [&](std::size_t begin, std::size_t end) {
        return pair_change_bracket(l, labels, margins, steps, begin, end);
    });
    return bracketed_change_sign(combine_in_order(parts), kLossChunk + parts.size());
}

bool step_keeps_loss(const FitLoss& l, std::span<const double> labels, std::span<const double> margins,
                     std::span<const double> steps) {
    const int sign = bounded_step_sign(l, labels, margins, steps);
    if (sign != 0) return sign < 0;
    return step_loss_change(l, labels, margins, steps) <= 0.0;
}

bool margins_lower_loss(const FitLoss& l, std::span<const double> labels, std::span<const double> before,
                        std::span<const double> after) {
    return change_improves(margins_loss_change(l, labels, before, after, {}));
}

double loss_step_along(const FitLoss& l, std::span<const double> labels, std::span<const uint8_t> used,
                       std::span<const double> base, std::span<const double> d) {
    const std::size_t n = base.size();
    internal_check(d.size() == n && labels.size() >= n && (used.empty() || used.size() == n), "step rows do not match");
    std::vector<double> at(n), g(n), h(n);
    const auto sums_at = [&](double a) {
        for_each_row(n, [&](std::size_t r) { at[r] = base[r] + a * d[r]; });
        row_slopes(l, labels, at, g, h);
        return sum_used_rows(n, used, [&](std::size_t r) { return StepSums{g[r] * d[r], h[r] * d[r] * d[r]}; });
    };
    const bool quadratic = l.kind == PassLoss::Squared;
    double a = quadratic ? 0.0 : 1.0;
    for (int iteration = 0; iteration < (quadratic ? 1 : 5); ++iteration) {
        const StepSums sums = sums_at(a);
        if (!(std::abs(sums.s2) >= 1e-30)) break;
        const double next = a - sums.s1 / sums.s2;
        if (!std::isfinite(next)) break;
        a = std::min(1.0, std::max(0.0, next));
    }
    return a;
}

}  // namespace ornavex
