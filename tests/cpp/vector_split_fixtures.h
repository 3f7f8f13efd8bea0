// Per-class round data for the vector-leaf split and grower tests, and a reference gain of any
// partition of a node's rows written straight from the per-class sums of its two sides.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "helpers/rng.h"
#include "tree/algorithms/vector_split_gain.h"
#include "tree/algorithms/vector_split_scoring.h"
#include "tree/binned_data.h"

namespace ornavex::vector_test {

// Class-major gradients and hessians and row-major softmax probabilities of random margins.
struct ClassArrays {
    std::vector<double> grad;
    std::vector<double> hess;
    std::vector<double> probs;
    uint64_t k = 0;
    uint64_t n_rows = 0;

    VectorRoundData data(bool with_probs = true) const {
        return VectorRoundData{grad, hess, with_probs ? std::span<const double>(probs) : std::span<const double>(),
                               k, n_rows};
    }
};

// Softmax gradients p - [y = k] and hessians p (1 - p) of random labels and margins (for K = 1
// the margin and a random hessian), plus
// `signal` times a class-dependent pull of feature 0's codes when a matrix is given.
inline ClassArrays random_class_arrays(uint64_t n_rows, uint64_t k, uint64_t seed, const BinnedData* b = nullptr,
                                       double signal = 0.0) {
    Rng rng(seed);
    ClassArrays a;
    a.k = k;
    a.n_rows = n_rows;
    a.grad.assign(k * n_rows, 0.0);
    a.hess.assign(k * n_rows, 0.0);
    a.probs.assign(n_rows * k, 0.0);
    for (uint64_t r = 0; r < n_rows; ++r) {
        std::vector<double> margin(k);
        const uint16_t code = b != nullptr ? b->bin_indices[r] : kMissingBin;
        double total = 0.0;
        for (uint64_t c = 0; c < k; ++c) {
            const double pull = code == kMissingBin ? 0.0 : signal * std::sin(static_cast<double>(code + 3 * c));
            margin[c] = 2.0 * rng.next_f64() - 1.0 + pull;
            total += std::exp(margin[c]);
        }
        const uint64_t label = rng.gen_range_u64(0, k);
        if (k == 1) {
            // One class has no softmax curvature: squared-error gradients stand in.
            a.grad[r] = margin[0];
            a.hess[r] = 0.5 + 0.5 * rng.next_f64();
            a.probs[r] = 1.0;
            continue;
        }
        for (uint64_t c = 0; c < k; ++c) {
            const double p = std::exp(margin[c]) / total;
            a.probs[r * k + c] = p;
            a.grad[c * n_rows + r] = p - (c == label ? 1.0 : 0.0);
            a.hess[c * n_rows + r] = std::max(p * (1.0 - p), 1e-16);
        }
    }
    return a;
}

// Per-class sums of one side.
struct SideSums {
    std::vector<double> g, h, p, pp;
    double h_total() const {
        double s = 0.0;
        for (double x : h) s += x;
        return s;
    }
};

inline SideSums side_sums(const ClassArrays& a, const std::vector<uint32_t>& rows,
                          const std::function<bool(uint32_t)>& keep) {
    const uint64_t k = a.k;
    SideSums s{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), std::vector<double>(k, 0.0),
               std::vector<double>(k * k, 0.0)};
    for (uint32_t r : rows) {
        if (!keep(r)) continue;
        for (uint64_t c = 0; c < k; ++c) {
            s.g[c] += a.grad[c * a.n_rows + r];
            s.h[c] += a.hess[c * a.n_rows + r];
            s.p[c] += a.probs[r * k + c];
            for (uint64_t d = 0; d < k; ++d) s.pp[c * k + d] += a.probs[r * k + c] * a.probs[r * k + d];
        }
    }
    return s;
}

// The settings a reference gain applies.
struct ReferenceTerms {
    double lambda = 1.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    double pessimism = 0.0;  // the shrink strength, already times the log count
    double missing_cost = 0.0;
    double min_child_weight = 0.0;
    bool coupled = false;
};

inline double newton_score(const SideSums& s, double lambda) {
    const std::size_t k = s.g.size();
    std::vector<double> m(k * k), rhs(k);
    return vector_newton_score(s.g, s.p, s.pp, lambda, m, rhs);
}

inline double raw_side_score(const SideSums& s, const ReferenceTerms& t) {
    if (t.coupled) return newton_score(s, t.lambda);
    double raw = 0.0;
    for (std::size_t c = 0; c < s.g.size(); ++c) raw += s.g[c] * s.g[c] / (s.h[c] + t.lambda);
    return raw;
}

// Gain of a partition of the node's rows, -inf when a side is too light.
inline double reference_gain(const SideSums& node, const SideSums& left, const SideSums& right,
                             const ReferenceTerms& t) {
    const double hl = left.h_total();
    const double hr = right.h_total();
    if (!(hl >= t.min_child_weight && hr >= t.min_child_weight)) return -INFINITY;
    double gain = 0.5 * (raw_side_score(left, t) + raw_side_score(right, t) - raw_side_score(node, t)) - t.gamma;
    if (t.gain_penalty > 0.0) {
        double v = 0.0;
        for (std::size_t c = 0; c < node.g.size(); ++c) {
            v += 1.0 / (left.h[c] + t.lambda) + 1.0 / (right.h[c] + t.lambda) - 1.0 / (node.h[c] + t.lambda);
        }
        gain -= 0.5 * t.gain_penalty * v;
    }
    if (t.pessimism > 0.0 && gain > 0.0) {
        const double m = std::max(std::min(hl, hr), 0.0);
        const double q = std::max(0.0, 0.5 * (1.0 / (hl + t.lambda) + 1.0 / (hr + t.lambda) - 1.0 / (hl + hr + t.lambda)));
        gain = gain * m / (m + t.pessimism) - t.pessimism * q;
    }
    return gain - t.missing_cost;
}

inline double reference_missing_cost(const SideSums& node, const SideSums& missing) {
    const double ht = node.h_total();
    const double hm = missing.h_total();
    return hm > 1e-12 && ht - hm > 1e-12 ? 0.5 * std::log(1.0 + ht) : 0.0;
}

}  // namespace ornavex::vector_test
