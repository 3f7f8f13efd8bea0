/*
 * Turns raw values of a row-major matrix into 16-bit bin codes by searching the edges and levels a
 * fit has stored. The matrix functions check the shape, then pass strided pointers to code_values,
 * which picks the numeric or categorical rule and writes a contiguous run of codes. Parallel tasks
 * split the work by feature or by block of rows and write disjoint cells of the output, so they
 * need no locking. Recoding demoted features is a separate pass over finished codes, so it has to
 * follow the coding or its zeros would be overwritten.
 */
#include "tree/binning/new_row_binning.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/binning/bin_codes.h"

namespace ornavex {

namespace {

// Rows per task of the row-major coding; a block's codes of one feature are found together.
constexpr std::size_t kRowBlock = 256;

// The flag list may be shorter than the feature count; a feature past its end counts as numeric.
bool flagged(const std::vector<ByteBool>& flags, std::size_t f) { return f < flags.size() && flags[f]; }

std::size_t checked_cells(std::span<const double> x, uint64_t n_rows, uint64_t n_features) {
    const std::size_t cells = checked_mul_size(n_rows, n_features);
    // The coding loops read through raw pointers without bounds tests, so this check has to come
    // before them. A longer x is accepted and its tail ignored.
    internal_check(x.size() >= cells, "matrix holds fewer values than its shape");
    return cells;
}

void check_edges_cover(const std::vector<std::vector<double>>& bin_edges, uint64_t n_features) {
    internal_check(n_features <= bin_edges.size(), "feature index beyond the stored bin edges");
}

std::span<const double> other_values_of(const std::vector<std::vector<double>>& other_values, std::size_t f) {
    // A feature without an entry gets an empty span, which sends code_values to the branch where
    // an unmatched level is missing. The span borrows from other_values, which must outlive it.
    return f < other_values.size() ? std::span<const double>(other_values[f]) : std::span<const double>();
}

// Codes n values of one feature, read at values[0], values[stride], ..., into codes[0 .. n - 1].
// The rule is chosen once, so that the per-value loop has no branch on it.
void code_values(std::span<const double> edges, bool categorical, std::span<const double> other,
                 const double* values, std::size_t stride, std::size_t n, uint16_t* codes) {
    // Handled first because the numeric branch computes edges.size() - 1, which would wrap around
    // for an empty list.
    if (edges.empty()) {
        std::fill(codes, codes + n, kMissingBin);
    } else if (categorical && !other.empty()) {
        code_by_lower_bound(edges, values, stride, n, codes, [edges, other](double v, std::size_t i) {
            if (std::isnan(v)) return kMissingBin;
            // A value above every level arrives with i equal to edges.size(), so the range test
            // must precede the read. With levels 2, 5, 9 and other value 3, the value 5 gets code
            // 1, 3 gets code 3 (the other bin), and 4 is missing.
            if (i < edges.size() && edges[i] == v) return static_cast<uint16_t>(i);
            return is_other_bin_value(other, v) ? static_cast<uint16_t>(edges.size()) : kMissingBin;
        });
    } else if (categorical) {
        code_by_lower_bound(edges, values, stride, n, codes, [edges](double v, std::size_t i) {
            return std::isnan(v) || i == edges.size() || edges[i] != v ? kMissingBin : static_cast<uint16_t>(i);
        });
    } else {
        // Clamping to the last bin keeps large values present: with edges 1, 2, 5, the value 2
        // gets code 1 and 7 is found at position 3 but gets code 2.
        const std::size_t last = edges.size() - 1;
        code_by_lower_bound(edges, values, stride, n, codes, [last](double v, std::size_t i) {
            return std::isnan(v) ? kMissingBin : static_cast<uint16_t>(i < last ? i : last);
        });
    }
}

}  // namespace

uint16_t code_with_stored_edges(std::span<const double> edges, bool categorical, double v,
                                std::span<const double> other) {
    if (edges.empty() || std::isnan(v)) return kMissingBin;
    if (!categorical) return numeric_bin_code(edges, v);
    const std::size_t level = level_position(edges, v);
    if (level < edges.size()) return static_cast<uint16_t>(level);
    return is_other_bin_value(other, v) ? static_cast<uint16_t>(edges.size()) : kMissingBin;
}

bool is_demoted_feature(const BinnedData& binned, uint64_t feature) {
    // Virtual columns sit at the end of the lookup flags, so ten flags with three virtual
    // definitions leave features 0 to 6 as candidates. The saturating subtraction gives 0 rather
    // than wrapping, and the bound also keeps the flag read below in range.
    const uint64_t build_time = sat_sub_u64(binned.cll_is_categorical.size(), binned.virtual_defs.size());
    return feature < build_time && flagged(binned.is_categorical, feature) && !binned.cll_is_categorical[feature];
}

void code_demoted_features(std::vector<uint16_t>& codes, bool row_major, std::span<const double> x, uint64_t n_rows,
                           uint64_t n_features, const BinnedData& binned) {
    internal_check(codes.size() >= checked_cells(x, n_rows, n_features), "fewer codes than rows times features");
    for (uint64_t f = 0; f < n_features; ++f) {
        if (!is_demoted_feature(binned, f)) continue;
        for (uint64_t r = 0; r < n_rows; ++r) {
            // Only the layout of codes varies; x is read row-major either way. With 4 rows and 3
            // features, row 2 of feature 1 is at 7 row-major and at 6 feature-major.
            const std::size_t at = row_major ? r * n_features + f : f * n_rows + r;
            codes[at] = std::isnan(x[r * n_features + f]) ? kMissingBin : uint16_t{0};
        }
    }
}

std::vector<uint16_t> bin_columns_with_edges(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                                             const std::vector<std::vector<double>>& bin_edges,
                                             const std::vector<ByteBool>& is_categorical,
                                             const std::vector<std::vector<double>>& other_values) {
    std::vector<uint16_t> codes(checked_cells(x, n_rows, n_features));
    check_edges_cover(bin_edges, n_features);
    if (n_rows == 0) return codes;  // x may then have no storage to point into
    parallel_for(n_features, 1, [&](std::size_t f) {
        code_values(bin_edges[f], flagged(is_categorical, f), other_values_of(other_values, f), x.data() + f,
                    n_features, n_rows, codes.data() + f * n_rows);
    });
    return codes;
}

std::vector<uint16_t> bin_rows_with_edges(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                                          const std::vector<std::vector<double>>& bin_edges,
                                          const std::vector<ByteBool>& is_categorical,
                                          const std::vector<std::vector<double>>& other_values) {
    std::vector<uint64_t> every(n_features);
    std::iota(every.begin(), every.end(), uint64_t{0});
    return bin_row_features_with_edges(x, n_rows, n_features, every, bin_edges, is_categorical, other_values);
}

std::vector<uint16_t> bin_row_features_with_edges(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                                                  std::span<const uint64_t> features,
                                                  const std::vector<std::vector<double>>& bin_edges,
                                                  const std::vector<ByteBool>& is_categorical,
                                                  const std::vector<std::vector<double>>& other_values) {
    internal_check(n_features > 0, "row-major binning needs at least one feature");
    std::vector<uint16_t> codes(checked_cells(x, n_rows, n_features));
    check_edges_cover(bin_edges, n_features);
    // An index past the row width would address a cell of a later row, so the list is checked
    // before any task starts.
    for (const uint64_t f : features) internal_check(f < n_features, "a coded feature is beyond the rows");
    // Rounds up so the last partial block is coded: 600 rows make blocks of 256, 256 and 88. Zero
    // rows make no blocks, so x is not touched.
    const std::size_t blocks = (n_rows + kRowBlock - 1) / kRowBlock;
    parallel_for(blocks, 1, [&](std::size_t k) {
        const std::size_t begin = k * kRowBlock;
        const std::size_t count = std::min<std::size_t>(kRowBlock, n_rows - begin);
        // code_values writes contiguous codes while the output is strided by n_features, so each
        // task fills its own buffer and then scatters it.
        uint16_t block[kRowBlock];
        for (const uint64_t f : features) {
            code_values(bin_edges[f], flagged(is_categorical, f), other_values_of(other_values, f),
                        x.data() + begin * n_features + f, n_features, count, block);
            for (std::size_t i = 0; i < count; ++i) codes[(begin + i) * n_features + f] = block[i];
        }
    });
    return codes;
}

std::vector<uint16_t> lookup_bins_for_matrix(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                                             const std::vector<bool>& categorical,
                                             const std::vector<ByteBool>& is_categorical,
                                             const std::vector<std::vector<double>>& bin_edges,
                                             const std::vector<std::vector<double>>& other_values) {
    std::vector<uint16_t> codes(checked_cells(x, n_rows, n_features), 0);
    for (std::size_t f = 0; f < n_features && n_rows > 0; ++f) {
        const std::span<uint16_t> column = std::span(codes).subspan(f * n_rows, n_rows);
        // The fit's own flag is tested before the caller's list, so a feature in both gets level
        // positions and is not hashed.
        if (flagged(is_categorical, f)) {
            internal_check(f < bin_edges.size(), "feature index beyond the stored bin edges");
            code_values(bin_edges[f], true, other_values_of(other_values, f), x.data() + f, n_features, n_rows,
                        column.data());
        } else if (f < categorical.size() && categorical[f]) {
            for (std::size_t r = 0; r < n_rows; ++r) {
                const double v = x[r * n_features + f];
                column[r] = std::isnan(v) ? kMissingBin : lookup_hash_code(v);
            }
        }
    }
    return codes;
}

}  // namespace ornavex
