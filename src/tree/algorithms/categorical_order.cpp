#include "tree/algorithms/categorical_order.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "helpers/sort.h"

namespace ornavex {

namespace {

// Orderings by more than the bin index only pay off past this many categories.
constexpr std::size_t kNaturalLimit = 32;

// `stats` sorted by ascending key, ties (and NaN keys, placed last) in bin order.
CategoryOrdering ordered_by(std::span<const CategoryStat> stats, const std::vector<double>& keys) {
    CategoryOrdering out;
    out.reserve(stats.size());
    for (const std::size_t i : argsort_stable(keys, SortOrder::Ascending)) out.push_back(stats[i]);
    return out;
}

template <class KeyFn>
std::vector<double> keys_of(std::span<const CategoryStat> stats, KeyFn key) {
    std::vector<double> keys;
    keys.reserve(stats.size());
    for (const auto& s : stats) keys.push_back(key(s));
    return keys;
}

// Spread of the categories' ratios around the prior beyond what their hessians explain: the
// empirical-Bayes prior variance of the shrunk ordering. A ratio's noise is one nat per unit of
// hessian, so the spread is counted in nats (divided by `gain_unit`) before it is compared.
double between_category_variance(std::span<const CategoryStat> stats, double prior, double gain_unit) {
    double total_hess = 0.0;
    double spread = 0.0;
    double noise = 0.0;
    for (const auto& s : stats) {
        const double hf = std::max(s.hess_sum, 1e-12);
        const double w = std::max(s.hess_sum, 0.0);
        const double dev = s.grad_sum / hf - prior;
        total_hess += s.hess_sum;
        spread += w * dev * dev;
        noise += w / hf;
    }
    return std::max(0.0, (spread / gain_unit - noise) / std::max(total_hess, 1e-12));
}

bool same_bins(const CategoryOrdering& a, const CategoryOrdering& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const CategoryStat& x, const CategoryStat& y) { return x.bin == y.bin; });
}

void add_distinct(std::vector<CategoryOrdering>& list, CategoryOrdering ordering) {
    for (const auto& seen : list) {
        if (same_bins(seen, ordering)) return;
    }
    list.push_back(std::move(ordering));
}

// Allows the first `count` positions of `scores` (position, score) ranked by descending
// score, equal scores by position.
void allow_strongest(const std::vector<double>& scores, const std::vector<std::size_t>& positions, std::size_t count,
                     std::vector<uint8_t>& allowed) {
    // Only which entries lead matters, not their order: a selection finds them.
    std::vector<std::pair<uint64_t, std::size_t>> ranked = ranked_keys(scores, SortOrder::Descending);
    const auto leaders = ranked.begin() + static_cast<std::ptrdiff_t>(std::min(count, ranked.size()));
    std::nth_element(ranked.begin(), leaders, ranked.end());
    for (auto it = ranked.begin(); it != leaders; ++it) allowed[positions[it->second]] = 1;
}

}  // namespace

std::vector<CategoryOrdering> category_orderings(std::span<const CategoryStat> stats, uint64_t cat_prototype_bins,
                                                 double prior, double cat_smooth, double gain_unit) {
    const std::size_t n = stats.size();
    std::vector<CategoryOrdering> list;
    if (n <= kNaturalLimit) list.emplace_back(stats.begin(), stats.end());
    add_distinct(list, ordered_by(stats, keys_of(stats, [&](const CategoryStat& s) {
                                      return (s.grad_sum + prior * cat_smooth) / (s.hess_sum + cat_smooth);
                                  })));
    if (n >= 3) {
        const double tau = between_category_variance(stats, prior, gain_unit);
        if (std::isfinite(tau) && tau > 1e-12) {
            add_distinct(list, ordered_by(stats, keys_of(stats, [&](const CategoryStat& s) {
                                              const double hf = std::max(s.hess_sum, 1e-12);
                                              return prior + (hf * tau / (1.0 + hf * tau)) * (s.grad_sum / hf - prior);
                                          })));
        }
    }
    const uint64_t b = cat_prototype_bins;
    if (b != 0 && n > std::max<uint64_t>(b, kNaturalLimit)) {
        add_distinct(list, ordered_by(stats, keys_of(stats, [](const CategoryStat& s) {
                                          return s.grad_sum / (s.hess_sum + 1e-12);
                                      })));
        const double c = std::max(cat_smooth, 1.0);
        add_distinct(list, ordered_by(stats, keys_of(stats, [&](const CategoryStat& s) {
                                          return (s.grad_sum - prior * s.hess_sum) / std::sqrt(s.hess_sum + c);
                                      })));
    }
    return list;
}

std::vector<uint8_t> category_cut_candidates(std::span<const CategoryStat> ordering, uint64_t cat_prototype_bins) {
    const std::size_t a = ordering.size();
    if (a <= 1) return {};
    const std::size_t cuts = a - 1;
    const uint64_t b = cat_prototype_bins;
    if (a <= kNaturalLimit || b >= a) return std::vector<uint8_t>(cuts, 1);
    double total_hess = 0.0;
    double total_grad = 0.0;
    for (const auto& s : ordering) {
        total_hess += s.hess_sum;
        total_grad += s.grad_sum;
    }
    if (!(total_hess > 1e-12) || !std::isfinite(total_hess)) return std::vector<uint8_t>(cuts, 1);

    const std::size_t k = b == 0 ? std::min<std::size_t>(a, 64) : b == 1 ? 2 : static_cast<std::size_t>(b);
    std::vector<uint8_t> allowed(cuts, 0);

    // Hessian quantiles: each level j * E / k marks the first position that reaches it.
    double running = 0.0;
    std::size_t level = 1;
    for (std::size_t p = 0; p < cuts; ++p) {
        running += ordering[p].hess_sum;
        while (level < k && running >= static_cast<double>(level) * total_hess / static_cast<double>(k)) {
            allowed[p] = 1;
            ++level;
        }
    }
    // The first and last cuts are always tried, so some cut always is.
    allowed.front() = 1;
    allowed.back() = 1;

    // Boundaries where neighbouring categories' ratios differ most, weighted by their mass.
    std::vector<double> scores;
    std::vector<std::size_t> positions;
    for (std::size_t p = 0; p < cuts; ++p) {
        const double h0 = ordering[p].hess_sum;
        const double h1 = ordering[p + 1].hess_sum;
        const double contrast = std::fabs(ordering[p + 1].grad_sum / (h1 + 1e-12) - ordering[p].grad_sum / (h0 + 1e-12));
        const double score = contrast * std::sqrt(std::max(0.0, h0 * h1 / (h0 + h1 + 1e-12)));
        if (!std::isfinite(score)) continue;
        scores.push_back(score);
        positions.push_back(p);
    }
    allow_strongest(scores, positions, std::min<std::size_t>({std::max<std::size_t>(k / 3, 2), cuts, 8}), allowed);

    // Prefixes with the largest unpenalised gain.
    scores.clear();
    positions.clear();
    double left_grad = 0.0;
    double left_hess = 0.0;
    for (std::size_t p = 0; p < cuts; ++p) {
        left_grad += ordering[p].grad_sum;
        left_hess += ordering[p].hess_sum;
        if (!(left_hess > 1e-12) || !(total_hess - left_hess > 1e-12)) continue;
        const double right_grad = total_grad - left_grad;
        const double score = right_grad * right_grad / (total_hess - left_hess + 1e-12) +
                             left_grad * left_grad / (left_hess + 1e-12) -
                             total_grad * total_grad / (1e-12 + total_hess);
        if (!std::isfinite(score)) continue;
        scores.push_back(score);
        positions.push_back(p);
    }
    allow_strongest(scores, positions, std::min<std::size_t>({k >= 12 ? k / 4 : 2, cuts, 6}), allowed);
    return allowed;
}

}  // namespace ornavex
