/*
 * Fits with a stack of pools: each value enters as a pool of one, absorbs the pools before it
 * while their means are larger, and the finished means are spread back over their indices.
 */
#include "helpers/isotonic_fit.h"

#include <cstddef>

#include "helpers/failure.h"

namespace ornavex {

namespace {

// Consecutive inputs [first, first + count) pooled into one mean.
struct Pool {
    std::size_t first = 0;
    std::size_t count = 0;
    double mean = 0.0;
};

// Sums afresh from the inputs instead of combining two pool means, so the rounding depends only on
// the range pooled, not on the order of merges.
double pool_mean(std::span<const double> values, std::span<const double> weights, std::size_t first,
                 std::size_t count) {
    double weighted = 0.0;
    double total = 0.0;
    double plain = 0.0;
    for (std::size_t i = first; i < first + count; ++i) {
        weighted += weights[i] * values[i];
        total += weights[i];
        plain += values[i];
    }
    return total > 0.0 ? weighted / total : plain / static_cast<double>(count);
}

}  // namespace

std::vector<double> nondecreasing_fit(std::span<const double> values, std::span<const double> weights) {
    internal_check(weights.size() == values.size(), "isotonic weights and values differ in length");
    std::vector<Pool> pools;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Pool next{i, 1, values[i]};
        // With unit weights, 1, 3, 2 gives 1, 2.5, 2.5: the 2 absorbs the 3, and then 1 > 2.5
        // fails. Equal means stay separate pools.
        while (!pools.empty() && pools.back().mean > next.mean) {
            next.count += pools.back().count;
            next.first = pools.back().first;
            pools.pop_back();
            next.mean = pool_mean(values, weights, next.first, next.count);
        }
        pools.push_back(next);
    }
    std::vector<double> out(values.size());
    for (const Pool& p : pools) {
        for (std::size_t i = p.first; i < p.first + p.count; ++i) out[i] = p.mean;
    }
    return out;
}

}  // namespace ornavex
