#include "tree/refit/leaf_experts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "tree/algorithms/cat_lookup_search.h"
#include "tree/algorithms/histograms.h"
#include "tree/monotone_bounds.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// The rows of leaf `node` in list order.
std::vector<uint32_t> rows_of_leaf(const LeafGroups& groups, std::span<const uint32_t> rows, std::size_t node) {
    std::vector<uint32_t> out;
    for (std::size_t i = groups.offsets[node]; i < groups.offsets[node + 1]; ++i) out.push_back(rows[groups.order[i]]);
    return out;
}

// The leaves with at least two rows: the ones that get a model.
std::vector<std::size_t> fitted_leaves(const DecisionTree& tree, const LeafGroups& groups) {
    std::vector<std::size_t> out;
    for (std::size_t node = 0; node + 1 < groups.offsets.size(); ++node) {
        if (is_leaf_node(tree, node) && groups.offsets[node + 1] - groups.offsets[node] >= 2) out.push_back(node);
    }
    return out;
}

// (G, H) added up row by row in list order.
GradHessSum sums_in_order(std::span<const double> gradients, std::span<const double> hessians,
                          std::span<const uint32_t> rows) {
    GradHessSum sums;
    for (const uint32_t r : rows) {
        sums.grad += gradients[r];
        sums.hess += hessians[r];
    }
    return sums;
}

void clear_leaf_model(DecisionTree& tree, std::size_t leaf) {
    tree.cat_lookups[leaf].reset();
    for (std::size_t s = 2 * leaf; s < 2 * leaf + 2; ++s) {
        tree.ramp_features[s] = kNoFeature;
        tree.ramp_slopes[s] = 0.0;
        tree.leaf_pair_features[s] = kNoFeature;
    }
    tree.leaf_pair_slopes[leaf] = 0.0;
}

uint32_t narrowed(uint64_t feature) { return feature == kNoLookupColumn ? kNoFeature : static_cast<uint32_t>(feature); }

void apply_leaf_model(DecisionTree& tree, std::size_t leaf, LeafModel&& model) {
    if (model.kind == LeafModelKind::Lookup) {
        tree.cat_lookups[leaf] = std::move(model.lookup);
        return;
    }
    const RampModel& m = model.ramp;
    tree.values[leaf] = m.value;
    const uint64_t terms = std::min<uint64_t>(m.n_terms, 2);
    for (uint64_t t = 0; t < terms; ++t) {
        tree.ramp_features[2 * leaf + t] = narrowed(m.features[t]);
        tree.ramp_slopes[2 * leaf + t] = m.slopes[t];
    }
    if (model.kind == LeafModelKind::RampPair && m.n_terms >= 2) {
        tree.leaf_pair_features[2 * leaf] = narrowed(m.features[0]);
        tree.leaf_pair_features[2 * leaf + 1] = narrowed(m.features[1]);
        tree.leaf_pair_slopes[leaf] = m.pair_slope;
    }
}

// Which half of the leaf's rows row `r` falls in when a table is checked on rows it was not
// fitted to: its id's bits mixed, so the halves follow neither the data's order nor the thread count.
std::size_t cross_fit_half(uint32_t r) {
    uint64_t z = static_cast<uint64_t>(r) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>((z ^ (z >> 31)) & 1u);
}

// What a table of column f fitted to one half of the leaf's rows, its cells smoothed toward the
// leaf value v as build_cat_lookup smooths them, gains over v on the other half, both ways round.
// The ensemble has already fitted part of the same rows' noise in earlier trees, which no
// estimate from one tree's cells sees: measured on rows the cells did not see, that part counts
// against the table, as it does on new rows.
double cross_fitted_table_gain(const BinnedData& binned, std::span<const double> gradients,
                               std::span<const double> hessians, std::span<const uint32_t> leaf_rows, uint64_t f,
                               std::size_t bins, double v, double lambda, double smooth, double min_hess) {
    std::array<std::vector<double>, 2> grad{std::vector<double>(bins, 0.0), std::vector<double>(bins, 0.0)};
    std::array<std::vector<double>, 2> hess{std::vector<double>(bins, 0.0), std::vector<double>(bins, 0.0)};
    uint64_t start = 0;
    internal_check(!__builtin_mul_overflow(f, binned.n_rows, &start), "a code lies outside its matrix");
    for (const uint32_t r : leaf_rows) {
        internal_check(r < binned.n_rows && start + r < binned.bin_indices.size(), "a code lies outside its matrix");
        const uint16_t c = binned.bin_indices[start + r];
        if (c == kMissingBin || c >= bins) continue;
        const std::size_t half = cross_fit_half(r);
        grad[half][c] += gradients[r];
        hess[half][c] += hessians[r];
    }
    double gain = 0.0;
    for (std::size_t c = 0; c < bins; ++c) {
        for (std::size_t fitted = 0; fitted < 2; ++fitted) {
            const double h = hess[fitted][c];
            if (!lookup_cell_filled(h, min_hess)) continue;
            const double g = grad[fitted][c];
            const double t = smooth > 0.0 ? (v * smooth - (g / (lambda + h)) * h) / (smooth + h) : -g / (h + lambda);
            const std::size_t other = 1 - fitted;
            gain += (v - t) * grad[other][c] + 0.5 * (v * v - t * t) * hess[other][c];
        }
    }
    return gain;
}

}  // namespace

void fit_oblivious_lookup_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, double lambda, double gamma,
                                 double min_child_weight, double cat_lookup_smooth, std::span<const uint32_t> rows) {
    std::vector<uint64_t> categorical;
    for (uint64_t f = 0; f < binned.n_features && f < binned.is_categorical.size(); ++f) {
        if (binned.is_categorical[f]) categorical.push_back(f);
    }
    if (categorical.empty()) return;
    check_rows_inside(rows, gradients, hessians);
    const std::size_t n_nodes = tree.split_features.size();
    const LeafGroups groups = group_by_leaf(leaves_of_rows(tree, binned, rows), n_nodes);
    const std::vector<std::size_t> leaves = fitted_leaves(tree, groups);
    internal_check(tree.values.size() >= n_nodes && tree.cat_lookups.size() >= n_nodes, "tree lists shorter than its nodes");
    // Leaves are fitted in parallel, each from its own rows, and written back in node order.
    std::vector<std::optional<CatLookup>> tables = parallel_map(leaves.size(), [&](std::size_t i) {
        const std::size_t node = leaves[i];
        const std::vector<uint32_t> leaf_rows = rows_of_leaf(groups, rows, node);
        const GradHessSum sums = sums_in_order(gradients, hessians, leaf_rows);
        std::vector<double> grad, hess;
        CellMoments moments;
        std::optional<CatLookupCandidate> best;
        for (const uint64_t f : categorical) {
            internal_check(f < binned.bin_edges.size(), "a categorical feature has no levels");
            const std::size_t bins = binned.bin_edges[f].size() + 1;
            grad.resize(bins);
            sum_code_cells(binned.bin_indices, binned.n_rows, gradients, hessians, leaf_rows, f, grad, hess, moments);
            const CellScore cells = lookup_cell_score(grad, hess, lambda, min_child_weight);
            if (cells.used < 2) continue;
            const double gain =
                counted_table_gain(grad, hess, moments, cells, {sums.grad, sums.hess, lambda, gamma, min_child_weight},
                                   {.counted = TableGain::OnOtherRows, .smooth = cat_lookup_smooth});
            if (!(gain > 0.0)) continue;
            // A table on top of a grown leaf speeds the learning of its code's effect, which later
            // trees' splits would learn as well, while the noise its cells keep stays in the served
            // values: no later tree sees it, as the training rows agree with it. So it must gain
            // on rows it was not fitted to more than that noise.
            const double net = cross_fitted_table_gain(binned, gradients, hessians, leaf_rows, f, bins,
                                                       tree.values[node], lambda, cat_lookup_smooth, min_child_weight) -
                               lookup_cell_noise_gain(grad, hess, moments, sums.grad, sums.hess, lambda,
                                                      min_child_weight, TableGain::LessCellNoise, cat_lookup_smooth);
            if (!(net > (best ? best->gain : 0.0))) continue;
            best = CatLookupCandidate{.bin_grad_sums = grad, .bin_hess_sums = hess, .gain = net, .feature = f,
                                      .n_cells = bins};
        }
        if (!best) return std::optional<CatLookup>{};
        return std::optional<CatLookup>{
            build_cat_lookup(*best, tree.values[node], cat_lookup_smooth, lambda, min_child_weight)};
    });
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        if (tables[i]) tree.cat_lookups[leaves[i]] = std::move(*tables[i]);
    }
}

void fit_adaptive_leaf_experts(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                               std::span<const double> hessians, double lambda, double gamma,
                               double min_child_weight, double cat_lookup_smooth, std::span<const uint32_t> rows,
                               bool adaptive_cat_lookup_smooth, double gain_unit,
                               std::span<const int8_t> monotone_signs, const std::optional<CatTupleConfig>& tuples,
                               std::span<const std::optional<LookupTemplate>> node_templates) {
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(tree.values.size() >= n_nodes && tree.cat_lookups.size() >= n_nodes,
                   "tree lists shorter than its nodes");
    tree.ramp_k = 2;
    tree.ramp_features.resize(2 * n_nodes, kNoFeature);
    tree.ramp_slopes.resize(2 * n_nodes, 0.0);
    tree.leaf_pair_features.resize(2 * n_nodes, kNoFeature);
    tree.leaf_pair_slopes.resize(n_nodes, 0.0);
    check_rows_inside(rows, gradients, hessians);
    const LeafGroups groups = group_by_leaf(leaves_of_rows(tree, binned, rows), n_nodes);
    const std::vector<std::size_t> leaves = fitted_leaves(tree, groups);
    const bool ramp_models = !any_monotone_sign(monotone_signs);
    // Each leaf's fit reads only its rows and its own value, so the leaves are fitted in
    // parallel and written back in node order.
    std::vector<LeafFit> fits = parallel_map(leaves.size(), [&](std::size_t i) {
        const std::size_t node = leaves[i];
        const std::vector<uint32_t> leaf_rows = rows_of_leaf(groups, rows, node);
        const GradHessSum sums = sums_in_order(gradients, hessians, leaf_rows);
        const LeafFitInputs in{.binned = binned,
                               .gradients = gradients,
                               .hessians = hessians,
                               .grad_sum = sums.grad,
                               .hess_sum = sums.hess,
                               .parent_value = tree.values[node],
                               .lambda_reg = lambda,
                               .gamma = gamma,
                               .min_child_weight = min_child_weight,
                               .cat_lookup_smooth = cat_lookup_smooth,
                               .rows = leaf_rows,
                               .adaptive_cat_lookup_smooth = adaptive_cat_lookup_smooth,
                               .gain_unit = gain_unit,
                               .ramp_models = ramp_models,
                               .monotone_signs = monotone_signs};
        const std::optional<LookupTemplate> none;
        return fit_leaf_lookup(in, node < node_templates.size() ? node_templates[node] : none, tuples);
    });
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        clear_leaf_model(tree, leaves[i]);
        if (fits[i]) apply_leaf_model(tree, leaves[i], std::move(fits[i]->first));
    }
}

}  // namespace ornavex
