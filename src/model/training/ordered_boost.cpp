/*
 * Keeps running sums of what the trees that did not sample a row say about it, and feeds them back
 * into boosting in two ways. accumulate_out_of_bag adds a finished tree to the sums; blend_margins
 * later scales them to the size of the ensemble and mixes them into the margins.
 * monitor_out_of_bag reads the same sums to judge the fit and may lower the step that ordered_step
 * hands out. The scaling takes its tree count from the model, so the sums have to keep pace with
 * the model's trees.
 */
#include "model/training/ordered_boost.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "helpers/sort.h"
#include "model/internals/eval_loss.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

constexpr std::size_t kMonitorMinRows = 100;
constexpr std::size_t kMonitorMinTrees = 5;
constexpr std::size_t kMonitorMinCounted = 20;

// The median-like scale of the out-of-bag predictions: the element at position L / 2 of the
// ascending order, halved and squared.
double blend_scale(const OrderedBoost& ob, const OrnavexModel& m, double trees) {
    std::vector<double> spread;
    for (std::size_t i = 0; i < ob.counts.size(); ++i) {
        // One output gives no idea of how far a row's predictions scatter, so such rows stay out
        // of the scale.
        if (ob.counts[i] < 2) continue;
        spread.push_back(std::abs(trees / ob.counts[i] * ob.sums[i] - m.base_score));
    }
    // With no row to measure, a fixed positive scale stands in, because blend_margins divides by
    // it.
    if (spread.empty()) return 0.25;
    const auto mid = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
    std::nth_element(spread.begin(), mid, spread.end(),
                     [](double a, double b) { return key_before(a, b, SortOrder::Ascending); });
    // The floor keeps the result at 2.5e-13 or more when the middle element is 0, so the division
    // in blend_margins stays defined.
    const double v = std::max(*mid, 1e-6) * 0.5;
    return v * v;
}

double row_loss(Task task, double y, double p) {
    if (task == Task::Binary || task == Task::Rank) {
        // The clamp keeps both logarithms finite. At p = 40 the sigmoid rounds to exactly 1, and
        // log(1 - q) would be minus infinity; clamped, a wrong label costs about 34.5.
        const double q = std::clamp(1.0 / (1.0 + std::exp(-p)), 1e-15, 0.999999999999999);
        return -(y * std::log(q) + (1.0 - y) * std::log(1.0 - q));
    }
    if (task == Task::Poisson) return 2.0 * poisson_half_deviance(y, p);
    return (p - y) * (p - y);
}

}  // namespace

std::optional<OrderedBoost> new_ordered_boost(const OrnavexModel& m, std::span<const double> start,
                                              std::span<const uint32_t> pool) {
    // Written as a negated comparison so that a NaN rate also yields no state.
    if (!m.ordered_boost || !(m.subsample_rate < 1.0)) return std::nullopt;
    const std::size_t n = start.size();
    OrderedBoost ob;
    ob.in_pool = row_bitset(pool, n);
    ob.start.assign(start.begin(), start.end());
    ob.sums.assign(n, 0.0);
    ob.squares.assign(n, 0.0);
    ob.counts.assign(n, 0);
    ob.blended.assign(n, m.base_score);
    ob.gradients.assign(n, 0.0);
    ob.hessians.assign(n, 0.0);
    ob.monitored = pool.size() >= kMonitorMinRows;
    return ob;
}

double ordered_step(const std::optional<OrderedBoost>& ob) {
    return ob && ob->monitored && ob->step < 1.0 ? ob->step : 1.0;
}

std::span<const double> blend_margins(OrderedBoost& ob, const OrnavexModel& m, std::span<const double> margins,
                                      std::size_t round, std::size_t n_rounds) {
    // Set before the early return, so the flag is right for rounds that keep the plain margins
    // too.
    ob.blended_round = m.trees.size() >= 2;
    if (!ob.blended_round) return margins;
    const double trees = static_cast<double>(m.trees.size());
    // A cosine ramp from 0 toward 1: in 100 rounds, round 0 gives 0, round 50 gives 0.5 and round
    // 99 about 0.9998.
    const double omega =
        (1.0 - std::cos(std::numbers::pi * static_cast<double>(round) / static_cast<double>(n_rounds))) / 2.0;
    const double tau = blend_scale(ob, m, trees);
    for_each_row(margins.size(), [&](std::size_t i) {
        const uint32_t c_i = ob.counts[i];
        // Rows with no out-of-bag tree, those outside the pool among them, keep their margin; the
        // divisions by c below need a count above 0.
        if (c_i == 0) {
            ob.blended[i] = margins[i];
            return;
        }
        const double c = static_cast<double>(c_i);
        const double p = ob.start[i] + trees / c * ob.sums[i];
        const double mean = ob.sums[i] / c;
        // Rounding can push the mean square just below the squared mean; a variance is held at 0
        // or more.
        const double spread = std::max(ob.squares[i] / c - mean * mean, 0.0);
        // Both factors of the divisor are at least 1, so beta stays within 0 and 1 and the result
        // lies between the margin and p. With omega 0.5, c = 3 and spread equal to tau, beta is
        // 0.5 / (2 x 2) = 0.125.
        const double beta = omega / ((1.0 + std::exp(-(c - 3.0) / 2.0)) * (1.0 + spread / tau));
        ob.blended[i] = (1.0 - beta) * margins[i] + beta * p;
    });
    return ob.blended;
}

void accumulate_out_of_bag(OrderedBoost& ob, const DecisionTree& tree, const BinnedData& binned, double step,
                           std::span<const uint64_t> in_bag) {
    // An empty bitset marks no row as left out, and bit_set would read past its end.
    if (in_bag.empty()) return;
    for_each_row(ob.counts.size(), [&](std::size_t i) {
        if (bit_set(in_bag, i) || !bit_set(ob.in_pool, i)) return;
        const double o = step * leaf_output_binned(tree, binned, i);
        ob.sums[i] += o;
        ob.squares[i] += o * o;
        ++ob.counts[i];
    });
}

void monitor_out_of_bag(OrderedBoost& ob, const OrnavexModel& m, std::span<const double> y) {
    if (!ob.monitored || m.trees.size() < kMonitorMinTrees) return;
    const Task task = task_of(m);
    const double trees = static_cast<double>(m.trees.size());
    double sum = 0.0;  // in row order
    std::size_t counted = 0;
    for (std::size_t i = 0; i < ob.counts.size(); ++i) {
        if (ob.counts[i] < 2) continue;
        sum += row_loss(task, y[i], ob.start[i] + trees / ob.counts[i] * ob.sums[i]);
        ++counted;
    }
    if (counted < kMonitorMinCounted) return;
    const double mean = sum / static_cast<double>(counted);
    // The best loss starts at infinity, so the first finite mean is taken. After that a gain must
    // exceed 0.1 %: from 0.5000, a mean of 0.4996 still counts as a stall because the bar is
    // 0.4995.
    if (0.999 * ob.best > mean) {
        ob.best = mean;
        ob.stalls = 0;
        return;
    }
    ++ob.stalls;
    if (ob.stalls >= 3 && ob.step > 0.25) {
        // Successive cuts give 0.7, 0.49, 0.343 and then 0.25, where the floor replaces 0.2401.
        // Nothing here raises the step again.
        ob.step = std::max(0.7 * ob.step, 0.25);
        ob.stalls = 0;
    }
}

std::vector<uint64_t> row_bitset(std::span<const uint32_t> rows, std::size_t n_rows) {
    // Rounded up to whole words: 64 rows take one, 65 take two. A row listed twice sets the same
    // bit again, but each row must be below n_rows.
    std::vector<uint64_t> bits((n_rows + 63) / 64, 0);
    for (uint32_t row : rows) bits[row / 64] |= uint64_t{1} << (row % 64);
    return bits;
}

std::vector<uint32_t> rows_outside_bag(std::span<const uint32_t> pool, std::span<const uint64_t> bits) {
    std::vector<uint32_t> out;
    for (const uint32_t row : pool) {
        if (!bit_set(bits, row)) out.push_back(row);
    }
    return out;
}

}  // namespace ornavex
