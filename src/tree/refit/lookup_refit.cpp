/*
 * Gives leaves category tables on top of their single value, either by re-estimating the tables a
 * tree already has or by searching for new ones. Both entry points check the row ids, route the
 * listed rows to their leaves and group them, so the per-node work reads gradients through
 * positions into `rows`, not through row ids. The refit changes a node's value first and then
 * rebuilds the table around it, while the search leaves the value as it is and passes it to the
 * table builder.
 */
#include "tree/refit/lookup_refit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "helpers/failure.h"
#include "tree/algorithms/cat_lookup_search.h"
#include "tree/predict/code_rows.h"
#include "tree/refit/leaf_outputs.h"

namespace ornavex {

namespace {

// The table cell row `row` feeds, or none when one of its lookup codes is missing or outside
// the lookup matrix, or the cell lies past the table.
std::optional<uint64_t> entry_of_row(const CatLookup& lookup, const BinnedData& binned, uint64_t row) {
    const FeatureMajorRow codes = lookup_codes_of_row(binned, row);
    // Codes of unused features stay 0, so a table on one or two features still passes three codes
    // to the cell computation.
    std::array<uint16_t, 3> c{0, 0, 0};
    const std::array<bool, 3> used{true, lookup_uses_feature2(lookup), lookup_uses_feature3(lookup)};
    const std::array<uint32_t, 3> features{lookup.feature, lookup.feature2, lookup.feature3};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!used[k]) continue;
        const std::optional<uint16_t> code = codes.find(features[k]);
        if (!code || *code == kMissingBin) return std::nullopt;
        c[k] = *code;
    }
    const uint64_t cell = category_lookup_cell(lookup, c);
    if (cell >= lookup.bin_values.size()) return std::nullopt;
    return cell;
}

// Sets the node's value from all its rows, then rebuilds the table at its old size around that
// value. With no rows or H <= 0 the value stays and still serves as the fallback for the cells.
void refit_one_lookup(DecisionTree& tree, std::size_t node, std::span<const std::size_t> positions,
                      const BinnedData& binned, std::span<const double> gradients, std::span<const double> hessians,
                      double lambda, double smooth, double min_hessian, std::span<const uint32_t> rows) {
    CatLookup& lookup = *tree.cat_lookups[node];
    double G = 0.0;
    double H = 0.0;
    for (std::size_t p : positions) {
        G += gradients[rows[p]];
        H += hessians[rows[p]];
    }
    const double n = static_cast<double>(positions.size());
    double& value = tree.values[node];
    // The ridge here is lambda * (1 + 1 / sqrt(n)), not leaf_ridge: with lambda = 1, G = -6, H =
    // 2.5 and n = 4 it is 1.5, giving 6 / 4 = 1.5.
    if (!positions.empty() && H > 0.0) value = -G / (H + lambda + lambda / std::sqrt(std::max(n, 1.0)));
    const double v = value;

    const std::size_t k = lookup.bin_values.size();
    std::vector<double> g_entry(k, 0.0);
    std::vector<double> h_entry(k, 0.0);
    for (std::size_t p : positions) {
        const std::optional<uint64_t> e = entry_of_row(lookup, binned, rows[p]);
        // A row without a cell has already counted in G and H, so it moves the leaf's value but no
        // table entry.
        if (!e) continue;
        g_entry[*e] += gradients[rows[p]];
        h_entry[*e] += hessians[rows[p]];
    }
    std::vector<double> table(k, v);
    // Every cell starts marked as holding the leaf's value, and the mark is cleared only where a
    // cell gets its own estimate; hold_leaf_values relies on these marks when the value moves
    // later.
    lookup.leaf_value_cells.assign(k, 1);
    for (std::size_t e = 0; e < k; ++e) {
        const double hb = h_entry[e];
        if (!lookup_cell_filled(hb, min_hessian)) continue;
        const double gb = g_entry[e];
        // Smoothing averages the cell's own Newton value, weighted by hb, with v, weighted by
        // `smooth`. With hb = 4, gb = -10, lambda = 1, smooth = 6 and v = 0.5 the cell's own value
        // is 2 and the entry is (3 + 8) / 10 = 1.1.
        table[e] = smooth > 0.0 ? (smooth * v - hb * gb / (hb + lambda)) / (hb + smooth) : -gb / (hb + lambda);
        lookup.leaf_value_cells[e] = 0;
    }
    lookup.bin_values = std::move(table);
    lookup.default_value = v;
    lookup.n_coarse_bins = 0;
}

}  // namespace

void refit_lookup_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                         std::span<const double> hessians, double lambda, double smooth, double min_hessian,
                         std::span<const uint32_t> rows) {
    check_rows_inside(rows, gradients, hessians);
    const std::size_t n_nodes = tree.split_features.size();
    const LeafGroups groups = group_by_leaf(leaves_of_rows(tree, binned, rows), n_nodes);
    // The lookup list may be shorter than the node list; nodes past its end have no table to
    // refit.
    for (std::size_t node = 0; node < n_nodes && node < tree.cat_lookups.size(); ++node) {
        const std::optional<CatLookup>& lookup = tree.cat_lookups[node];
        if (!lookup || lookup->is_numeric) continue;
        internal_check(node < tree.values.size(), "tree values shorter than its nodes");
        const std::span<const std::size_t> positions(groups.order.data() + groups.offsets[node],
                                                     groups.offsets[node + 1] - groups.offsets[node]);
        // Nodes that no listed row reaches come here too, with empty positions: their value stays
        // and every cell is reset to it.
        refit_one_lookup(tree, node, positions, binned, gradients, hessians, lambda, smooth, min_hessian, rows);
    }
}

// Searches each leaf with at least two listed rows for a table worth adding. A leaf where none is
// found keeps the lookup entry it had.
void fit_leaf_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> gradients,
                      std::span<const double> hessians, double lambda, double gamma, double min_child_weight,
                      double smooth, std::span<const uint32_t> rows) {
    check_rows_inside(rows, gradients, hessians);
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(tree.values.size() >= n_nodes && tree.cat_lookups.size() >= n_nodes,
                   "tree lists shorter than its nodes");
    const LeafGroups groups = group_by_leaf(leaves_of_rows(tree, binned, rows), n_nodes);
    std::vector<uint32_t> leaf_rows;
    for (std::size_t node = 0; node < n_nodes; ++node) {
        if (!is_leaf_node(tree, node) || groups.offsets[node + 1] - groups.offsets[node] < 2) continue;
        leaf_rows.clear();
        double G = 0.0;
        double H = 0.0;
        for (std::size_t i = groups.offsets[node]; i < groups.offsets[node + 1]; ++i) {
            const uint32_t r = rows[groups.order[i]];
            // The search takes row ids, so positions are translated here, in list order.
            leaf_rows.push_back(r);
            G += gradients[r];
            H += hessians[r];
        }
        const std::optional<CatLookupCandidate> found =
            find_best_cat_lookup_feature(binned, gradients, hessians, G, H, lambda, gamma, min_child_weight, leaf_rows,
                                         {.counted = TableGain::OnOtherRows, .smooth = smooth});
        if (found) tree.cat_lookups[node] = build_cat_lookup(*found, tree.values[node], smooth, lambda, min_child_weight);
    }
}

}  // namespace ornavex
