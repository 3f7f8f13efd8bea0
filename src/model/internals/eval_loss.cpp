#include "model/internals/eval_loss.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "helpers/sort.h"
#include "model/internals/objectives.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"

namespace ornavex {

namespace {

bool is_positive(double y) { return y > 0.5; }

// Sum of term(i) over rows 0..n-1 in ascending order. The terms may be computed on the pool;
// the sum is always taken left to right, so it never depends on the thread count.
template <class Term>
double ordered_row_sum(std::size_t n, Term term) {
    std::vector<double> terms(n);
    for_each_row(n, [&](std::size_t i) { terms[i] = term(i); });
    double sum = 0.0;
    for (double t : terms) sum += t;
    return sum;
}

double log_loss(std::span<const double> y, std::span<const double> f, std::size_t n) {
    const double sum = ordered_row_sum(n, [&](std::size_t i) {
        const double p = std::clamp(1.0 / (1.0 + std::exp(-f[i])), 1e-15, 1.0 - 1e-15);
        return -(y[i] * std::log(p) + (1.0 - y[i]) * std::log(1.0 - p));
    });
    return sum / static_cast<double>(n);
}

// ln(1 + e^-z) without overflow.
double softplus_of_negative(double z) { return z > 0.0 ? std::log1p(std::exp(-z)) : -z + std::log1p(std::exp(z)); }

// The pair loss "rank" training descends: each row against the partner its gradient pairs it
// with (rank_partner_position among the other class's rows in ascending order), at the score
// difference the gradients saturate at. The log loss when one class is absent, as there.
double rank_pair_loss(std::span<const double> y, std::span<const double> f, std::size_t n) {
    std::vector<std::size_t> positives;
    std::vector<std::size_t> negatives;
    for (std::size_t i = 0; i < n; ++i) (is_positive(y[i]) ? positives : negatives).push_back(i);
    if (positives.empty() || negatives.empty()) return log_loss(y, f, n);
    const double sum = ordered_row_sum(n, [&](std::size_t i) {
        const bool positive = is_positive(y[i]);
        const std::vector<std::size_t>& partners = positive ? negatives : positives;
        const double partner = f[partners[rank_partner_position(i, partners.size())]];
        const double difference = std::fmin(std::fmax(f[i] - partner, -50.0), 50.0);
        return softplus_of_negative(positive ? difference : -difference);
    });
    return sum / static_cast<double>(n);
}

// Scores within 1e-12 of a group's first score share its mean rank. Equal scores always tie
// (also two equal infinities), and NaN scores, which sort last, form one group of their own.
bool joins_group(double score, double first) {
    if (std::isnan(first)) return std::isnan(score);
    return score == first || std::fabs(score - first) <= 1e-12;
}

// 1 - AUC from the rank sum of the positives; the log loss when one class is absent.
double one_minus_auc(std::span<const double> y, std::span<const double> f, std::size_t n) {
    const std::size_t positives = static_cast<std::size_t>(
        std::count_if(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n), is_positive));
    if (positives == 0 || positives == n) return log_loss(y, f, n);
    const std::vector<std::size_t> order = argsort_stable(f.first(n), SortOrder::Ascending);
    double rank_sum = 0.0;
    for (std::size_t k = 0; k < n;) {
        const double first = f[order[k]];
        std::size_t l = k + 1;
        while (l < n && joins_group(f[order[l]], first)) ++l;
        const double mean_rank = static_cast<double>(k + 1 + l) / 2.0;
        for (std::size_t m = k; m < l; ++m) {
            if (is_positive(y[order[m]])) rank_sum += mean_rank;
        }
        k = l;
    }
    const double n_pos = static_cast<double>(positives);
    const double n_neg = static_cast<double>(n - positives);
    const double auc = (rank_sum - n_pos * (n_pos + 1.0) / 2.0) / (n_neg * n_pos);
    return 1.0 - std::clamp(auc, 0.0, 1.0);
}

double poisson_deviance(std::span<const double> y, std::span<const double> f, std::size_t n) {
    const double sum = ordered_row_sum(n, [&](std::size_t i) { return poisson_half_deviance(y[i], f[i]); });
    return 2.0 * sum / static_cast<double>(n);
}

double mean_squared_error(std::span<const double> y, std::span<const double> f, std::size_t n) {
    const double sum = ordered_row_sum(n, [&](std::size_t i) {
        const double d = f[i] - y[i];
        return d * d;
    });
    return sum / static_cast<double>(n);
}

}  // namespace

std::string_view progress_loss_key(const OrnavexModel& model) {
    const bool pair_loss = task_of(model) == Task::Rank && eval_metric_of(model) != EvalMetric::Auc;
    return pair_loss ? "valid-pairloss" : "valid-loss";
}

double poisson_half_deviance(double y, double margin) {
    const double mu = std::fmax(std::exp(margin), 1e-15);
    return y > 0.0 ? y * std::log(y / mu) - (y - mu) : mu;
}

double eval_loss(const OrnavexModel& model, std::span<const double> labels,
                 std::span<const double> margins, std::size_t n) {
    internal_check(labels.size() >= n && margins.size() >= n,
                   "eval_loss: labels or margins shorter than the row count");
    switch (task_of(model)) {
        case Task::Binary:
            return eval_metric_of(model) == EvalMetric::Auc ? one_minus_auc(labels, margins, n)
                                                            : log_loss(labels, margins, n);
        case Task::Rank:
            // The level of rank scores means nothing: judge what they order.
            return eval_metric_of(model) == EvalMetric::Auc ? one_minus_auc(labels, margins, n)
                                                            : rank_pair_loss(labels, margins, n);
        case Task::Poisson:
            return poisson_deviance(labels, margins, n);
        default:
            return mean_squared_error(labels, margins, n);
    }
}

}  // namespace ornavex
