/*
 * Picks the rows one tree is fitted on and reweights part of the caller's gradients and hessians
 * to match. Scores are computed per pool position and turned into integer keys, whose radix sort
 * puts the pool's row ids in descending score order. The head of that order is kept as it is, and
 * a random part of the tail is appended after it. Scoring has to finish before the weighting,
 * because both use the same buffers.
 */
#include "model/training/goss_sampling.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <cmath>
#include <vector>

#include "helpers/failure.h"
#include "helpers/radix_sort.h"

namespace ornavex {

namespace {

// The score of each pool row, in pool order.
std::vector<double> goss_scores(const OrnavexModel& m, std::span<const double> g, std::span<const double> h,
                                std::span<const uint32_t> pool) {
    std::vector<double> score(pool.size());
    if (m.goss_mode == "classic") {
        for (std::size_t i = 0; i < pool.size(); ++i) score[i] = std::abs(g[pool[i]]);
    } else {
        // The floor keeps the divisor positive for a row of zero hessian when lambda_reg is 0, so
        // a zero gradient scores 0 and not NaN.
        const double lambda = std::max(m.lambda_reg, 1e-6);
        for (std::size_t i = 0; i < pool.size(); ++i) score[i] = g[pool[i]] * g[pool[i]] / (h[pool[i]] + lambda);
    }
    return score;
}

// A key whose ascending order is the scores' descending one: -0.0 equal to +0.0, and every NaN
// after every number (a NaN cannot tie with every other score in a valid order).
uint64_t descending_key(double score) {
    if (std::isnan(score)) return std::numeric_limits<uint64_t>::max();
    return ~total_order_key(score == 0.0 ? 0.0 : score);
}

// Pool rows by score descending, equal scores in pool order: a least-significant-byte radix
// sort, stable in every pass, skipping the bytes all keys share.
std::vector<uint32_t> order_by_score(const std::vector<double>& score, std::span<const uint32_t> pool) {
    const std::size_t n = score.size();
    std::vector<uint64_t> keys(n);
    std::vector<uint32_t> order(pool.begin(), pool.end());
    for (std::size_t i = 0; i < n; ++i) keys[i] = descending_key(score[i]);
    std::vector<uint64_t> next_keys(n);
    std::vector<uint32_t> next_order(n);
    for (unsigned shift = 0; shift < 64; shift += 8) {
        // The count of byte b goes to slot b + 1, so the running sum leaves in start[b] the first
        // output position for b: with three 0 bytes and two 1 bytes, start[1] is 3 and start[2] is
        // 5.
        std::array<std::size_t, 257> start{};
        for (uint64_t k : keys) ++start[((k >> shift) & 0xFF) + 1];
        // This must precede the running sum, after which the last slot equals n in every pass. An
        // empty pool skips all passes.
        if (std::any_of(start.begin() + 1, start.end(), [n](std::size_t c) { return c == n; })) continue;
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = start[(keys[i] >> shift) & 0xFF]++;
            next_keys[at] = keys[i];
            next_order[at] = order[i];
        }
        keys.swap(next_keys);
        order.swap(next_order);
    }
    return order;
}

}  // namespace

double goss_top_share(const OrnavexModel& m, std::size_t round, std::size_t n_rounds) {
    double a = m.goss_top_rate;
    if (n_rounds > 1 && m.goss_anneal > 0.0) {
        // With a top rate of 0.2, an anneal of 0.5 and 11 rounds, round 0 gives 0.7, round 5 gives
        // 0.45 and round 10 gives 0.2.
        a += m.goss_anneal * (1.0 - static_cast<double>(round) / static_cast<double>(n_rounds - 1));
    }
    return std::min(0.99, std::max(0.01, a));
}

RowList goss_sample(const OrnavexModel& m, Rng& rng, std::size_t round, std::size_t n_rounds,
                    std::span<double> g, std::span<double> h, std::span<const uint32_t> pool) {
    const std::size_t n = pool.size();
    internal_check(std::all_of(pool.begin(), pool.end(), [&](uint32_t r) { return r < g.size() && r < h.size(); }),
                   "GOSS: a pool row beyond the gradients");
    const double a = goss_top_share(m, round, n_rounds);
    const double b = std::min(0.99, std::max(0.0, m.goss_other_rate));
    const std::size_t n_top = std::max<std::size_t>(1, sample_count(a, n));
    const std::size_t n_other = sample_count(b, n);
    std::vector<uint32_t> order = order_by_score(goss_scores(m, g, h, pool), pool);
    RowList sample(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(n, n_top)));
    // Returning here keeps the subspan offset within the order and draws nothing from the
    // generator.
    if (n_other == 0 || n_top >= n) return sample;
    const std::span<uint32_t> rest = std::span(order).subspan(n_top);
    const std::size_t take = std::min(n_other, rest.size());
    rng.partial_shuffle(rest, take);
    // With a = 0.2 and b = 0.1 the weight is 8: of 1000 rows, 100 drawn ones stand for the 800
    // below the top.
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
