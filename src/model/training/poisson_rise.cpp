#include "model/training/poisson_rise.h"

#include <algorithm>
#include <cmath>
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
    std::span<const uint32_t> leaf;  // per training row
    std::vector<double> output;      // per training row: the tree's output
};

// The tree's output for every training row of `leaves`, as it stands.
std::vector<double> row_outputs(const BoostingFit& fit, const DecisionTree& tree, std::span<const uint32_t> leaves) {
    const std::size_t n = fit.n_rows;
    std::vector<double> output(n, 0.0);
    if (tree_is_plain(tree)) {
        for (std::size_t r = 0; r < n; ++r) output[r] = leaves[r] < tree.values.size() ? tree.values[leaves[r]] : 0.0;
    } else {
        add_tree_output(tree, fit.binned, output, 1.0);
    }
    return output;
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

// The hessians and outputs of the leaf's listed rows, in list order.
struct LeafRows {
    std::vector<double> hessians;
    std::vector<double> outputs;
};

LeafRows leaf_rows_of(const LeafGradients& lg, const RowTerms& t, uint32_t leaf) {
    LeafRows out;
    for (const uint32_t r : lg.rows) {
        if (t.leaf[r] != leaf) continue;
        out.hessians.push_back(lg.hessians[r]);
        out.outputs.push_back(t.output[r]);
    }
    return out;
}

// The largest factor in [0, 1] on the leaf's outputs whose raised mean stays within `limit`; the
// mean is convex in the factor and within the limit at 0. The leaf's rows are gathered once: every
// halving reads them all.
double largest_rise_factor(const LeafGradients& lg, const RowTerms& t, uint32_t leaf, double step, double limit) {
    const LeafRows rows = leaf_rows_of(lg, t, leaf);
    const auto mean_at = [&](double factor) {
        double sum = 0.0;
        for (std::size_t i = 0; i < rows.hessians.size(); ++i) {
            sum += rows.hessians[i] * std::exp(factor * step * rows.outputs[i]);
        }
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

// Brings back every leaf whose outputs raise its rows of `lg` past their labels.
void bound_rises_on(const LeafGradients& lg, const RowTerms& t, double step, DecisionTree& tree) {
    const LeafMeans s = leaf_means(lg, t, step, tree.values.size());
    for (std::size_t node = 0; node < tree.values.size(); ++node) {
        const double labels = s.labels[node];
        const double before = s.before[node];
        // Only a leaf whose labels lie above its means takes a Newton step up that can overshoot
        // them; another rises only by a pull toward its earlier values, which ends at them.
        if (!(labels > before && s.after[node] > labels)) continue;
        if (!node_has_own_terms(tree, node)) {
            tree.values[node] = std::min(tree.values[node], std::log(labels / before) / step);
        } else {
            scale_node_outputs(tree, node, largest_rise_factor(lg, t, static_cast<uint32_t>(node), step, labels));
        }
    }
}

}  // namespace

bool rises_bounded(const OrnavexModel& model) { return task_of(model) == Task::Poisson; }

void bound_poisson_rises(const OrnavexModel& model, const BoostingFit& fit, std::span<const LeafGradients> sets,
                         double step, DecisionTree& tree) {
    if (!rises_bounded(model) || !(step > 0.0) || tree.values.empty()) return;
    // The bounds change outputs only, so every set reads the rows' leaves of one walk.
    std::vector<uint32_t> leaves;
    for (const LeafGradients& lg : sets) {
        if (lg.rows.empty()) continue;
        if (leaves.empty()) leaves = training_row_leaves(tree, fit.binned, fit.n_rows, fit.leaf_cache);
        const RowTerms t{leaves, row_outputs(fit, tree, leaves)};
        bound_rises_on(lg, t, step, tree);
    }
}

}  // namespace ornavex
