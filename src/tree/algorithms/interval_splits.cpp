/*
 * Looks for one band of interior bins in a numeric feature's histogram that should go left while
 * both tails go right. The bins are first turned into residuals against the gradient-to-hessian
 * ratio of the node's present rows, and Kadane scans over them give at most two seed runs. The
 * pairs of ends near those seeds are then screened and scored through the gain chain, with prefix
 * sums making the cost per pair constant. The winner leaves as a bin mask with the sums of its
 * left side.
 */
#include "tree/algorithms/interval_splits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_gain.h"

namespace ornavex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// How far the window around a seed run reaches on each side.
constexpr uint64_t kWindow = 4;

using Interval = std::pair<uint64_t, uint64_t>;  // first and last bin inside

// The interior run with the largest residual sum (Sign = +1) or the smallest (Sign = -1):
// Kadane's scan over bins 1 .. n - 2. Returns the run and its sum.
template <int Sign>
std::pair<Interval, double> extreme_run(const std::vector<double>& residual) {
    const uint64_t n = residual.size();
    double best = Sign > 0 ? -kInf : kInf;
    Interval run_best{0, 0};
    double running = 0.0;
    uint64_t start = 1;
    for (uint64_t i = 1; i + 1 < n; ++i) {
        // A running sum that no longer helps is dropped, since carrying it on could not improve a
        // later run. For residuals 5, -1, 2, 3, -4, 9 and Sign = +1 the end bins are not read; the
        // sum restarts at bin 2, peaks at 5 and returns the run (2, 3).
        const bool restart = i == 1 || (Sign > 0 ? running <= 0.0 : running >= 0.0);
        if (restart) {
            running = residual[i];
            start = i;
        } else {
            running += residual[i];
        }
        if (Sign > 0 ? running > best : running < best) {
            best = running;
            run_best = {start, i};
        }
    }
    return {run_best, best};
}

// Every (l, r) within the window of each seed, in seed order, each pair once.
std::vector<Interval> window_pairs(const std::vector<Interval>& seeds, uint64_t n) {
    std::vector<Interval> pairs;
    std::set<Interval> listed;
    for (const auto& [lo, hi] : seeds) {
        // The ends stay within bins 1 .. n - 2, and the lower bounds are tested before subtracting
        // because the values are unsigned. With n = 10, the seed (2, 3) gives l from 1 to 6 and r
        // from l to 7.
        const uint64_t l_end = std::min(lo + kWindow, n - 2);
        for (uint64_t l = std::max<uint64_t>(lo > kWindow ? lo - kWindow : 0, 1); l <= l_end; ++l) {
            const uint64_t r_end = std::min(hi + kWindow, n - 2);
            for (uint64_t r = std::max({hi > kWindow ? hi - kWindow : 0, uint64_t{1}, l}); r <= r_end; ++r) {
                // The set drops pairs that both seeds' windows reach, while the vector keeps the
                // order of discovery, which decides ties in the scan.
                if (listed.insert({l, r}).second) pairs.push_back({l, r});
            }
        }
    }
    return pairs;
}

}  // namespace

SplitCandidate find_interval_split(const BinnedData& binned, uint64_t feature, std::span<const double> grad_hist,
                                   std::span<const double> hess_hist, double miss_grad, double miss_hess,
                                   const SplitParams& params) {
    const SplitCandidate none;
    const uint64_t n = slot_bin_count(binned, feature);
    const bool categorical = feature < binned.is_categorical.size() && binned.is_categorical[feature];
    // The size test also keeps n - 2 from wrapping in window_pairs.
    if (categorical || n < 4) return none;
    internal_check(grad_hist.size() >= n && hess_hist.size() >= n, "an interval scan got a short histogram");

    const double lambda = params.lambda_reg;
    const double alpha = params.l1_reg;
    // The node sums in params include the missing rows; they are taken out here and added back to
    // one side per variant below.
    const GradHessSum present{params.grad_sum - miss_grad, params.hess_sum - miss_hess};
    const double ratio = present.hess > 1e-12 ? present.grad / present.hess : 0.0;
    std::vector<double> residual(n);
    // A residual is the gradient a bin holds beyond its share by hessian. At a ratio of 0.2, a bin
    // with gradient 3 and hessian 5 has residual 2.
    for (uint64_t i = 0; i < n; ++i) residual[i] = grad_hist[i] - ratio * hess_hist[i];

    std::vector<Interval> seeds;
    const auto [high_run, high_sum] = extreme_run<1>(residual);
    if (std::isfinite(high_sum) && high_sum > 0.0) seeds.push_back(high_run);
    const auto [low_run, low_sum] = extreme_run<-1>(residual);
    if (std::isfinite(low_sum) && low_sum < 0.0 && (seeds.empty() || seeds.front() != low_run)) seeds.push_back(low_run);
    if (seeds.empty()) return none;
    const auto pairs = window_pairs(seeds, n);
    if (pairs.empty()) return none;

    std::vector<GradHessSum> prefix(n + 1);
    // prefix[i] sums the bins below i, so bins l .. r come to prefix[r + 1] - prefix[l].
    for (uint64_t i = 0; i < n; ++i) prefix[i + 1] = {prefix[i].grad + grad_hist[i], prefix[i].hess + hess_hist[i]};

    // Tails are measured against the present rows and children against the whole node. With a
    // present hessian of 100, a node hessian of 120 and a small minimum weight, a tail needs 6 and
    // a child 12.
    const double segment_min = std::max(params.min_child_weight, 0.06 * std::max(present.hess, 0.0));
    const double child_min = std::max(params.min_child_weight, 0.1 * std::max(params.hess_sum, 0.0));
    const uint64_t candidates = sat_mul_u64(std::max<uint64_t>(pairs.size(), 2), n);
    const GainChain chain = gain_chain_for(binned, feature, params, miss_hess, candidates);

    const auto value = [&](GradHessSum s) { return soft_threshold(s.grad, alpha) / (s.hess + lambda); };
    const auto term = [&](GradHessSum s) {
        const double g = soft_threshold(s.grad, alpha);
        return g * g / (s.hess + lambda);
    };
    const GradHessSum missing{miss_grad, miss_hess};
    SplitCandidate best = none;
    Interval best_interval{0, 0};
    for (const auto& [l, r] : pairs) {
        const GradHessSum inside{prefix[r + 1].grad - prefix[l].grad, prefix[r + 1].hess - prefix[l].hess};
        const GradHessSum before = prefix[l];
        const GradHessSum after{prefix[n].grad - prefix[r + 1].grad, prefix[n].hess - prefix[r + 1].hess};
        const GradHessSum outside{present.grad - inside.grad, present.hess - inside.hess};
        // Screens: a real band, two substantial tails leaning the same way and agreeing with
        // each other, and an outside that a further split would not improve much.
        if (inside.hess <= 1e-12) continue;
        if (before.hess < segment_min || after.hess < segment_min) continue;
        if ((before.grad - ratio * before.hess) * (after.grad - ratio * after.hess) <= 0.0) continue;
        if (outside.hess <= 1e-12) continue;
        const double contrast = std::fabs(value(outside) - value(inside));
        if (contrast <= 1e-12) continue;
        if (std::fabs(value(after) - value(before)) > 0.7 * contrast + 1e-12) continue;
        const double two = term(inside) + term(outside);
        const double three = term(inside) + term(before) + term(after);
        const double root = term(present);
        // Cutting the outside into its two tails may add at most a fifth of what the interval
        // itself gains: with root 4 and two 10, three may reach about 11.2.
        if (std::max(three - two, 0.0) > 0.2 * std::max(two - root, 0.0) + 1e-12) continue;

        for (const uint64_t variant : {0, 1}) {
            const bool with_inside = variant == 1;
            const GradHessSum left = with_inside ? GradHessSum{inside.grad + missing.grad, inside.hess + missing.hess} : inside;
            const GradHessSum right = with_inside ? outside : GradHessSum{outside.grad + missing.grad, outside.hess + missing.hess};
            if (left.hess < child_min || right.hess < child_min) continue;
            // The last argument is distinct for each pair and variant because r < n: with n = 10,
            // the pair (2, 5) gives 50 and 51.
            const double gain = chain_gain(chain, left, right, 2 * (l * n + r) + variant);
            if (std::isfinite(gain) && gain > best.gain) {
                best.gain = gain;
                best.missing_goes_left = with_inside;
                best.left_grad_sum = left.grad;
                best.left_hess_sum = left.hess;
                best_interval = {l, r};
            }
        }
    }
    if (!std::isfinite(best.gain)) return none;
    best.feature = feature;
    best.is_cat_split = true;
    const auto [l, r] = best_interval;
    // The mask ends at the word that holds r, so higher bins have no bit set. The interval 62 ..
    // 65 takes two words, with bits 62 and 63 in the first and 0 and 1 in the second.
    best.cat_left_mask.assign(r / 64 + 1, 0);
    for (uint64_t b = l; b <= r; ++b) best.cat_left_mask[b / 64] |= uint64_t{1} << (b % 64);
    return best;
}

}  // namespace ornavex
