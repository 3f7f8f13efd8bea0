#include "model/training/goss_sampling.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "helpers/sort.h"

namespace ornavex {

namespace {

std::vector<double> goss_scores(const OrnavexModel& m, std::span<const double> g, std::span<const double> h,
                                std::size_t n) {
    std::vector<double> score(n);
    if (m.goss_mode == "classic") {
        for (std::size_t i = 0; i < n; ++i) score[i] = std::abs(g[i]);
    } else {
        const double lambda = std::max(m.lambda_reg, 1e-6);
        for (std::size_t i = 0; i < n; ++i) score[i] = g[i] * g[i] / (h[i] + lambda);
    }
    return score;
}

// By score descending, equal scores in increasing row order: the stable order, made a total
// one by the row so that an unstable sort over (score, row) pairs gives it. A NaN score cannot
// tie with every other score in a valid order; it goes after all of them.
std::vector<uint32_t> order_by_score(const std::vector<double>& score) {
    std::vector<std::pair<double, uint32_t>> keyed(score.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) keyed[i] = {score[i], static_cast<uint32_t>(i)};
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (key_before(a.first, b.first, SortOrder::Descending)) return true;
        if (key_before(b.first, a.first, SortOrder::Descending)) return false;
        return a.second < b.second;
    });
    std::vector<uint32_t> order(keyed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = keyed[i].second;
    return order;
}

}  // namespace

double goss_top_share(const OrnavexModel& m, std::size_t round, std::size_t n_rounds) {
    double a = m.goss_top_rate;
    if (n_rounds > 1 && m.goss_anneal > 0.0) {
        a += m.goss_anneal * (1.0 - static_cast<double>(round) / static_cast<double>(n_rounds - 1));
    }
    return std::min(0.99, std::max(0.01, a));
}

RowList goss_sample(const OrnavexModel& m, Rng& rng, std::size_t round, std::size_t n_rounds,
                    std::span<double> g, std::span<double> h) {
    const std::size_t n = std::min(g.size(), h.size());
    const double a = goss_top_share(m, round, n_rounds);
    const double b = std::min(0.99, std::max(0.0, m.goss_other_rate));
    const std::size_t n_top = std::max<std::size_t>(1, sample_count(a, n));
    const std::size_t n_other = sample_count(b, n);
    std::vector<uint32_t> order = order_by_score(goss_scores(m, g, h, n));
    RowList sample(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(n, n_top)));
    if (n_other == 0 || n_top >= n) return sample;
    const std::span<uint32_t> rest = std::span(order).subspan(n_top);
    const std::size_t take = std::min(n_other, rest.size());
    rng.partial_shuffle(rest, take);
    const double weight = b == 0.0 ? 1.0 : (1.0 - a) / b;
    for (std::size_t i = 0; i < take; ++i) {
        const uint32_t row = rest[i];
        sample.push_back(row);
        if (weight != 0.0 && weight != 1.0) {
            g[row] *= weight;
            h[row] *= weight;
        }
    }
    return sample;
}

}  // namespace ornavex
