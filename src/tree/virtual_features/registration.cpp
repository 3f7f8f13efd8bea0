/*
 * Adds derived columns to an already binned data set and codes new rows the same way. Registration
 * turns a training column into quantile edges and codes, then extends each per-feature array of
 * the binned data by one entry, so these arrays must stay in step. Coding later rows evaluates the
 * stored definitions in registration order and reuses the stored edges, so training and later
 * codes agree on the bin limits.
 */
#include "tree/virtual_features/registration.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/binning/bin_codes.h"
#include "tree/binning/binned_columns.h"

namespace ornavex {

namespace {

constexpr int kQuantileEdges = 31;
constexpr std::size_t kRowGrain = 4096;

std::vector<double> sorted_finite_values(std::span<const double> column) {
    std::vector<double> finite;
    finite.reserve(column.size());
    for (double v : column) {
        if (std::isfinite(v)) finite.push_back(v);
    }
    // Only finite values get here; a NaN would break the ordering std::sort relies on.
    std::sort(finite.begin(), finite.end());
    return finite;
}

// Edge k is the value at position floor((k + 1) / 32 * (n - 1)); repeats collapse into one.
std::vector<double> quantile_edges(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    std::vector<double> edges;
    edges.reserve(kQuantileEdges);
    for (int k = 0; k < kQuantileEdges; ++k) {
        const double at = static_cast<double>(k + 1) * 0.03125 * static_cast<double>(n - 1);
        const double q = sorted[std::min(saturating_f64_to_usize(at), n - 1)];
        if (edges.empty() || edges.back() != q) edges.push_back(q);
    }
    return edges;
}

uint16_t virtual_code(std::span<const double> edges, double x) {
    if (!std::isfinite(x)) return kMissingBin;
    return edges.empty() ? uint16_t{0} : numeric_bin_code(edges, x);
}

}  // namespace

VirtualColumnBins bin_virtual_train_column(std::span<const double> column) {
    const std::vector<double> sorted = sorted_finite_values(column);
    if (sorted.size() < 2) return {{0.0}, std::vector<uint16_t>(column.size(), 0)};
    VirtualColumnBins bins{quantile_edges(sorted), std::vector<uint16_t>(column.size())};
    for (std::size_t r = 0; r < column.size(); ++r) bins.codes[r] = virtual_code(bins.edges, column[r]);
    return bins;
}

void register_virtual_feature(BinnedData& binned, const VirtualFeatureDef& def, std::span<const double> column) {
    VirtualColumnBins bins = bin_virtual_train_column(column);
    // Both checks come before the first change to binned, so a bad length does not leave it half
    // extended.
    if (bins.codes.size() != binned.n_rows) internal_fail("virtual feature train_bins must have length n_rows");
    internal_check(binned.bin_indices.size() == checked_mul_size(binned.n_features, binned.n_rows),
                   "bin_indices does not hold exactly n_features columns");
    // The first virtual feature takes the current feature count as its id, so this must run before
    // n_features grows.
    if (binned.virtual_first_id == kNoVirtualFeatures) binned.virtual_first_id = binned.n_features;
    const std::size_t missing = static_cast<std::size_t>(std::count(bins.codes.begin(), bins.codes.end(), kMissingBin));
    const bool has_missing = missing > 0;
    // The row-major copy has no room for the new column, so it is dropped; swapping with a
    // temporary releases its memory, which clear() would not.
    std::vector<uint16_t>().swap(binned.row_major_bins);
    binned.bin_indices.insert(binned.bin_indices.end(), bins.codes.begin(), bins.codes.end());
    binned.bin_edges.push_back(std::move(bins.edges));
    binned.is_categorical.push_back(false);
    binned.feature_has_missing.push_back(has_missing);
    binned.feature_non_missing_count.push_back(static_cast<uint32_t>(binned.n_rows - missing));
    append_non_missing_index(binned, bins.codes, has_missing);
    binned.cll_is_categorical.push_back(false);
    binned.cll_n_bins.push_back(std::max<uint64_t>(binned.bin_edges.back().size(), 1));
    // When lookup codes are implicit, a counter stands in for the column of zeros; otherwise the
    // zeros are written out, one per row.
    if (lookup_codes_implicit(binned)) {
        ++binned.zero_lookup_columns;
    } else {
        binned.cll_hash_bins.insert(binned.cll_hash_bins.end(), binned.n_rows, uint16_t{0});
    }
    binned.virtual_defs.push_back(def);
    ++binned.n_features;
}

void bin_virtual_columns(const BinnedData& binned, std::vector<uint16_t>& bins, std::vector<uint16_t>* lookup_bins,
                         std::span<const double> rows, uint64_t n_rows, uint64_t width) {
    if (binned.virtual_defs.empty()) return;
    internal_check(checked_mul_size(n_rows, width) <= rows.size(), "virtual feature rows beyond the raw matrix");
    for (std::size_t k = 0; k < binned.virtual_defs.size(); ++k) {
        // Definitions are stored in registration order, so the k-th one belongs to feature
        // virtual_first_id + k.
        const uint64_t f = sat_add_u64(binned.virtual_first_id, k);
        internal_check(f < binned.bin_edges.size(), "virtual feature without bin edges");
        const std::span<const double> edges = binned.bin_edges[f];
        const VirtualFeatureDef& def = binned.virtual_defs[k];
        const std::size_t start = bins.size();
        // Grown before the parallel loop so that no worker reallocates the vector; each row then
        // writes its own slot.
        bins.resize(start + n_rows);
        parallel_for(n_rows, kRowGrain, [&](std::size_t r) {
            bins[start + r] = virtual_code(edges, eval_virtual_feature(def, rows.subspan(r * width, width)));
        });
        if (lookup_bins) lookup_bins->insert(lookup_bins->end(), n_rows, uint16_t{0});
    }
}

}  // namespace ornavex
