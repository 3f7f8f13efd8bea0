#include "tree/refit/leaf_experts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/algorithms/cat_lookup_search.h"
#include "tree/algorithms/histograms.h"
#include "tree/monotone_bounds.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// Calls visit(row) for the rows of leaf `node` in list order.
template <class Visit>
void for_each_row_of_leaf(const LeafGroups& groups, std::span<const uint32_t> rows, std::size_t node, Visit visit) {
    for (std::size_t i = groups.offsets[node]; i < groups.offsets[node + 1]; ++i) visit(rows[groups.order[i]]);
}

// The rows of leaf `node` in list order.
std::vector<uint32_t> rows_of_leaf(const LeafGroups& groups, std::span<const uint32_t> rows, std::size_t node) {
    std::vector<uint32_t> out;
    for_each_row_of_leaf(groups, rows, node, [&](uint32_t r) { out.push_back(r); });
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
        tree.ramp_missing_codes[s] = 0.0;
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
        tree.ramp_missing_codes[2 * leaf + t] = m.missing_codes[t];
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

// A column's cell sums over some rows, one set per half.
struct HalfCells {
    std::array<std::vector<double>, 2> grad;
    std::array<std::vector<double>, 2> hess;
};

HalfCells empty_half_cells(std::size_t bins) {
    const std::vector<double> zeros(bins, 0.0);
    return {{zeros, zeros}, {zeros, zeros}};
}

// Adds row r of cell c, its gradient taken at a step of v, into its half's sums.
void add_half_cell(HalfCells& out, uint32_t r, uint16_t c, double gradient, double hessian, double v) {
    const std::size_t half = cross_fit_half(r);
    out.grad[half][c] += gradient + hessian * v;
    out.hess[half][c] += hessian;
}

// The Newton step -g / (lambda + h) of a cell of sums (g, h), keeping the share build_cat_lookup
// keeps of it; 0 for a cell it leaves at its leaf's value.
double smoothed_cell_step(double g, double h, double lambda, double smooth, double min_hess) {
    if (!lookup_cell_filled(h, min_hess)) return 0.0;
    return -(g / (lambda + h)) * kept_share(h, smooth);
}

// What steps fitted to one half gain on the other half's cells, both ways round.
template <class StepOf>
double cross_fitted_gain(const HalfCells& cells, StepOf step_of) {
    double gain = 0.0;
    for (std::size_t c = 0; c < cells.grad[0].size(); ++c) {
        for (std::size_t fitted = 0; fitted < 2; ++fitted) {
            const double d = step_of(fitted, c);
            const std::size_t other = 1 - fitted;
            gain -= d * cells.grad[other][c] + 0.5 * d * d * cells.hess[other][c];
        }
    }
    return gain;
}

// The cells of categorical column f, one per code its bins give.
std::size_t code_cell_count(const BinnedData& binned, uint64_t f) {
    internal_check(f < binned.bin_edges.size(), "a categorical feature has no levels");
    return binned.bin_edges[f].size() + 1;
}

// Per categorical column: its cells over all the tree's leaves, by half, each row's gradient
// taken at its leaf's value.
std::vector<HalfCells> pooled_code_cells(const DecisionTree& tree, const BinnedData& binned,
                                         std::span<const double> gradients, std::span<const double> hessians,
                                         std::span<const uint32_t> rows, const LeafGroups& groups,
                                         std::span<const std::size_t> leaves, std::span<const uint64_t> categorical) {
    const std::size_t batch = interrupt_batch(sat_mul_u64(rows.size(), kScatteredRowReads));
    return interruptible_parallel_map(categorical.size(), batch, [&](std::size_t k) {
        const uint64_t f = categorical[k];
        const std::size_t bins = code_cell_count(binned, f);
        const CheckedColumn code_of = checked_column(binned.bin_indices, binned.n_rows, f);
        HalfCells pooled = empty_half_cells(bins);
        for (const std::size_t node : leaves) {
            for_each_row_of_leaf(groups, rows, node, [&](uint32_t r) {
                const uint16_t c = code_of(r);
                if (c == kMissingBin || c >= bins) return;
                add_half_cell(pooled, r, c, gradients[r], hessians[r], tree.values[node]);
            });
        }
        return pooled;
    });
}

}  // namespace

void fit_oblivious_lookup_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                                 std::span<const double> hessians, double lambda, double gamma,
                                 double min_child_weight, double cat_lookup_smooth, std::span<const uint32_t> rows,
                                 std::span<const uint32_t> leaf_cache) {
    std::vector<uint64_t> categorical;
    for (uint64_t f = 0; f < binned.n_features && f < binned.is_categorical.size(); ++f) {
        if (binned.is_categorical[f]) categorical.push_back(f);
    }
    if (categorical.empty()) return;
    check_rows_inside(rows, gradients, hessians);
    stop_if_interrupted();
    const std::size_t n_nodes = tree.split_features.size();
    const LeafGroups groups = group_by_leaf(leaves_of_rows(tree, binned, rows, leaf_cache), n_nodes);
    const std::vector<std::size_t> leaves = fitted_leaves(tree, groups);
    internal_check(tree.values.size() >= n_nodes && tree.cat_lookups.size() >= n_nodes, "tree lists shorter than its nodes");
    const std::vector<HalfCells> pooled =
        pooled_code_cells(tree, binned, gradients, hessians, rows, groups, leaves, categorical);
    // Leaves are fitted in parallel, each from its own rows, and written back in node order; the
    // host may stop the fit between batches of leaves.
    const auto reads = [&](std::size_t i) {
        const uint64_t leaf_rows = groups.offsets[leaves[i] + 1] - groups.offsets[leaves[i]];
        return sat_mul_u64(sat_mul_u64(leaf_rows, categorical.size()), kScatteredRowReads);
    };
    using Table = std::optional<CatLookup>;
    std::vector<Table> tables = interruptible_parallel_map_by_reads(leaves.size(), reads, [&](std::size_t i) {
        const std::size_t node = leaves[i];
        const double v = tree.values[node];
        const std::vector<uint32_t> leaf_rows = rows_of_leaf(groups, rows, node);
        const GradHessSum sums = sums_in_order(gradients, hessians, leaf_rows);
        std::vector<double> grad, hess;
        CellMoments moments;
        std::optional<CatLookupCandidate> best;
        for (std::size_t k = 0; k < categorical.size(); ++k) {
            const uint64_t f = categorical[k];
            const std::size_t bins = code_cell_count(binned, f);
            grad.resize(bins);
            // The halves share the cells' pass: they are wanted whenever the analytic gain is.
            HalfCells halves = empty_half_cells(bins);
            sum_code_cells(binned.bin_indices, binned.n_rows, gradients, hessians, leaf_rows, f, grad, hess, moments,
                           [&](uint32_t r, uint16_t c) { add_half_cell(halves, r, c, gradients[r], hessians[r], v); });
            const CellScore cells = lookup_cell_score(grad, hess, lambda, min_child_weight);
            if (cells.used < 2) continue;
            const double gain =
                counted_table_gain(grad, hess, moments, cells, {sums.grad, sums.hess, lambda, gamma, min_child_weight},
                                   {.counted = TableGain::OnOtherRows, .smooth = cat_lookup_smooth});
            if (!(gain > 0.0)) continue;
            // A table on top of a grown leaf speeds the learning of its code's effect, while the
            // noise its cells keep stays in the served values: no later tree sees it, as the
            // training rows agree with it. What the other leaves' rows say of the code, the
            // following trees' splits learn from them as well. So it must gain on the half of
            // the leaf's rows it was not fitted to more than the code's step from the other
            // leaves' rows of the same half gains there, and more than that noise.
            // A stored cell shrinks its Newton value from the raw sums toward v: beyond v, the step
            // of sums taken at v plus lambda times v.
            const double own = cross_fitted_gain(halves, [&](std::size_t half, std::size_t c) {
                return smoothed_cell_step(halves.grad[half][c] + lambda * v, halves.hess[half][c], lambda,
                                          cat_lookup_smooth, min_child_weight);
            });
            const double shared = cross_fitted_gain(halves, [&](std::size_t half, std::size_t c) {
                return smoothed_cell_step(pooled[k].grad[half][c] - halves.grad[half][c],
                                          pooled[k].hess[half][c] - halves.hess[half][c], lambda, cat_lookup_smooth,
                                          min_child_weight);
            });
            const double net = own - std::max(shared, 0.0) -
                               lookup_cell_noise_gain(grad, hess, moments, sums.grad, sums.hess, lambda,
                                                      min_child_weight, TableGain::LessCellNoise, cat_lookup_smooth);
            if (!(net > (best ? best->gain : 0.0))) continue;
            best = CatLookupCandidate{.bin_grad_sums = grad, .bin_hess_sums = hess, .gain = net, .feature = f,
                                      .n_cells = bins};
        }
        if (!best) return std::optional<CatLookup>{};
        return std::optional<CatLookup>{build_cat_lookup(*best, v, cat_lookup_smooth, lambda, min_child_weight)};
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
    tree.ramp_missing_codes.resize(2 * n_nodes, 0.0);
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
