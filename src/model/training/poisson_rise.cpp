#include "model/training/poisson_rise.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "helpers/pools.h"
#include "model/setting_choices.h"
#include "tree/predict/tree_adders.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// Halvings of the search for a leaf's largest factor: far below any output's rounding.
constexpr int kFactorHalvings = 50;

// Rows summed on one thread before the partial sums are combined in chunk order.
constexpr std::size_t kSumChunk = 1 << 14;

// Per node, over its rows: sum(h - g), sum(h) and sum(h * exp(step * output)), h standing for
// the rows' weighted means and h - g for their weighted labels.
struct LeafMeans {
    std::vector<double> labels;
    std::vector<double> before;
    std::vector<double> after;
};

struct RowTerms {
    std::vector<uint32_t> leaf;   // per training row
    std::vector<double> output;   // per training row: the tree's output
};

RowTerms row_terms(const BoostingFit& fit, const DecisionTree& tree) {
    const std::size_t n = fit.n_rows;
    RowTerms t{training_row_leaves(tree, fit.binned, n, fit.leaf_cache), std::vector<double>(n, 0.0)};
    if (tree_is_plain(tree)) {
        for (std::size_t r = 0; r < n; ++r) t.output[r] = t.leaf[r] < tree.values.size() ? tree.values[t.leaf[r]] : 0.0;
    } else {
        add_tree_output(tree, fit.binned, t.output, 1.0);
    }
    return t;
}

LeafMeans zero_means(std::size_t n_nodes) {
    return {std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0), std::vector<double>(n_nodes, 0.0)};
}

// Summed in fixed chunks of the listed rows combined in order, so no sum depends on the thread
// count.
LeafMeans leaf_means(const LeafGradients& lg, const RowTerms& t, double step, std::size_t n_nodes) {
    const std::vector<LeafMeans> parts = parallel_chunks(lg.rows.size(), kSumChunk, [&](std::size_t b, std::size_t e) {
        LeafMeans s = zero_means(n_nodes);
        for (const uint32_t r : lg.rows.subspan(b, e - b)) {
            const uint32_t leaf = t.leaf[r];
            if (leaf >= n_nodes) continue;
            s.labels[leaf] += lg.hessians[r] - lg.gradients[r];
            s.before[leaf] += lg.hessians[r];
            s.after[leaf] += lg.hessians[r] * std::exp(step * t.output[r]);
        }
        return s;
    });
    LeafMeans total = zero_means(n_nodes);
    for (const LeafMeans& part : parts) {
        for (std::size_t node = 0; node < n_nodes; ++node) {
            total.labels[node] += part.labels[node];
            total.before[node] += part.before[node];
            total.after[node] += part.after[node];
        }
    }
    return total;
}

// The listed rows of every node, in list order (only leaves receive any), so that each leaf's
// search reads its own rows rather than all of them fifty times.
std::vector<std::vector<uint32_t>> listed_rows_by_leaf(std::span<const uint32_t> rows, const RowTerms& t,
                                                       std::size_t n_nodes) {
    std::vector<std::vector<uint32_t>> by_leaf(n_nodes);
    for (const uint32_t r : rows) {
        if (t.leaf[r] < n_nodes) by_leaf[t.leaf[r]].push_back(r);
    }
    return by_leaf;
}

// The largest factor in [0, 1] on the leaf's outputs whose raised mean stays within `limit`; the
// mean is convex in the factor and within the limit at 0.
double largest_rise_factor(const LeafGradients& lg, const RowTerms& t, std::span<const uint32_t> leaf_rows,
                           double step, double limit) {
    const auto mean_at = [&](double factor) {
        double sum = 0.0;
        for (const uint32_t r : leaf_rows) sum += lg.hessians[r] * std::exp(factor * step * t.output[r]);
        return sum;
    };
    double low = 0.0;
    double high = 1.0;
    for (int k = 0; k < kFactorHalvings; ++k) {
        const double mid = 0.5 * (low + high);
        if (mean_at(mid) <= limit) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return low;
}

}  // namespace

void bound_poisson_rises(const OrnavexModel& model, const BoostingFit& fit, const LeafGradients& lg, double step,
                         DecisionTree& tree) {
    if (task_of(model) != Task::Poisson || !(step > 0.0) || lg.rows.empty() || tree.values.empty()) return;
    const RowTerms t = row_terms(fit, tree);
    const LeafMeans s = leaf_means(lg, t, step, tree.values.size());
    std::optional<std::vector<std::vector<uint32_t>>> by_leaf;
    for (std::size_t node = 0; node < tree.values.size(); ++node) {
        const double labels = s.labels[node];
        const double before = s.before[node];
        // Only a leaf whose labels lie above its means takes a Newton step up that can overshoot
        // them; another rises only by a pull toward its earlier values, which ends at them.
        if (!(labels > before && s.after[node] > labels)) continue;
        if (!node_has_own_terms(tree, node)) {
            tree.values[node] = std::min(tree.values[node], std::log(labels / before) / step);
        } else {
            if (!by_leaf) by_leaf = listed_rows_by_leaf(lg.rows, t, tree.values.size());
            scale_node_outputs(tree, node, largest_rise_factor(lg, t, (*by_leaf)[node], step, labels));
        }
    }
}

}  // namespace ornavex
