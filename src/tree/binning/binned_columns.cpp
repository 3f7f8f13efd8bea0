/*
 * Keeps the parts of a BinnedData in step while columns are added or replaced: feature-major
 * codes, per-feature lists and the non-missing index. New values are first binned into a
 * FeatureBins, which is then appended as a whole or copied over an existing column. The functions
 * that change codes first free the row-major copy, because ensure_row_major_bins judges that copy
 * by its length alone and would keep a stale one after a replacement. The two functions at the end
 * work on a bare code vector instead, coding other rows against edges or levels found earlier.
 */
#include "tree/binning/binned_columns.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/binning/bin_codes.h"
#include "tree/binning/binning.h"

namespace ornavex {

namespace {

// Row blocks of the transposing fill: a block's row-major codes stay in cache while every
// feature column is read into it.
constexpr std::size_t kTransposeRows = 512;

// Feature f's codes start at f * n_rows, so a column of another length would shift the codes of
// the columns after it.
void check_column_length(std::size_t length, uint64_t n_rows) {
    if (length != n_rows) {
        internal_fail(format_text("assertion failed: column length ({}) == n_rows ({})", length, n_rows));
    }
}

FeatureBins bin_numeric_values(std::span<const double> values, uint64_t n_rows, uint64_t budget, bool float_edges) {
    check_column_length(values.size(), n_rows);
    return bin_column(ColumnView{values.data(), values.size(), 1},
                      ColumnRule{.budget = budget, .float_edges = float_edges});
}

// The order matters: codes, flags and count go in first because the index update may read them
// back from the record, and n_features rises last because that update expects it not to count the
// new column yet.
void append_column(BinnedData& b, const FeatureBins& bins) {
    internal_check(b.bin_indices.size() == checked_mul_size(b.n_features, b.n_rows),
                   "bin_indices does not hold exactly n_features columns");
    b.bin_indices.insert(b.bin_indices.end(), bins.codes.begin(), bins.codes.end());
    b.bin_edges.push_back(bins.edges);
    b.is_categorical.push_back(bins.is_categorical);
    b.feature_has_missing.push_back(bins.has_missing);
    b.feature_non_missing_count.push_back(bins.non_missing_count);
    append_non_missing_index(b, bins.codes, bins.has_missing);
    ++b.n_features;
    ++b.n_raw_features;
}

void check_holds_column(const BinnedData& b, std::size_t f) {
    internal_check(b.bin_indices.size() >= checked_mul_size(f + 1, b.n_rows),
                   "bin_indices holds fewer columns than the record counts");
}

// The length check comes first because subspan past the end of the codes is undefined. It asks for
// at least f + 1 columns rather than n_features, which lags by one during an append.
std::span<const uint16_t> column_codes(const BinnedData& b, std::size_t f) {
    check_holds_column(b, f);
    return std::span(b.bin_indices).subspan(f * b.n_rows, b.n_rows);
}

std::size_t count_present(std::span<const uint16_t> codes) {
    std::size_t present = 0;
    for (uint16_t code : codes) present += code != kMissingBin ? 1 : 0;
    return present;
}

// Both outputs need room for count_present(codes) entries, and the two functions must use the same
// test for missing. Rows come out ascending: codes 5, missing, 2 give rows 0, 2 and values 5, 2.
void write_present_rows(std::span<const uint16_t> codes, uint32_t* rows, uint16_t* values) {
    std::size_t k = 0;
    for (std::size_t r = 0; r < codes.size(); ++r) {
        if (codes[r] == kMissingBin) continue;
        rows[k] = static_cast<uint32_t>(r);
        values[k] = codes[r];
        ++k;
    }
}

// The old length is taken before the resize and the data pointers after it, since growing may move
// the storage.
void append_present_rows(BinnedData& b, std::span<const uint16_t> codes) {
    const std::size_t start = b.non_missing_row_indices.size();
    const std::size_t present = count_present(codes);
    b.non_missing_row_indices.resize(start + present);
    b.non_missing_bin_values.resize(start + present);
    write_present_rows(codes, b.non_missing_row_indices.data() + start, b.non_missing_bin_values.data() + start);
}

// The index over columns 0 .. n_columns - 1: counts first, then every flagged column's rows
// written into its own range in parallel.
void rebuild_index_over(BinnedData& b, std::size_t n_columns) {
    // A column beyond the flags counts as having no missing values. Such unflagged columns get an
    // empty range instead of a list of all their rows.
    const auto indexed = [&](std::size_t f) {
        return f < b.feature_has_missing.size() && b.feature_has_missing[f] && b.n_rows > 0;
    };
    const std::vector<std::size_t> present =
        parallel_map(n_columns, [&](std::size_t f) { return indexed(f) ? count_present(column_codes(b, f)) : 0; });
    // Offsets are running totals with one entry more than there are columns: counts 0, 2, 3 give
    // 0, 0, 2, 5, so column 2 owns entries 2 to 4.
    b.non_missing_offsets.assign(1, 0);
    b.non_missing_offsets.reserve(n_columns + 1);
    for (std::size_t count : present) b.non_missing_offsets.push_back(b.non_missing_offsets.back() + count);
    b.non_missing_row_indices.assign(b.non_missing_offsets.back(), 0);
    b.non_missing_bin_values.assign(b.non_missing_offsets.back(), 0);
    // Tasks need no lock: the ranges are disjoint, and both arrays already have their final size.
    parallel_for(n_columns, 1, [&](std::size_t f) {
        if (!indexed(f)) return;
        const std::size_t start = b.non_missing_offsets[f];
        write_present_rows(column_codes(b, f), b.non_missing_row_indices.data() + start,
                           b.non_missing_bin_values.data() + start);
    });
}

// A categorical column of codes: its distinct present values as levels (the single level 0.0
// when none is present), each value coded by its level's position.
FeatureBins categorical_code_bins(std::span<const double> values) {
    FeatureBins bins;
    bins.is_categorical = true;
    for (double v : values) {
        if (!std::isnan(v)) bins.edges.push_back(v);
    }
    // NaN would break the ordering that std::sort relies on. For values 3, NaN, 1, 3 the levels
    // become 1, 3 and the codes 1, missing, 0, 1, with a non-missing count of 3.
    std::sort(bins.edges.begin(), bins.edges.end());  // NaN left out above
    bins.edges.erase(std::unique(bins.edges.begin(), bins.edges.end()), bins.edges.end());
    if (bins.edges.empty()) bins.edges.push_back(0.0);
    // Keeps level positions below 0xFFFF, so that no level shares its code with a missing value.
    internal_check(bins.edges.size() < kMissingBin, "a categorical column holds more levels than codes");
    bins.codes.resize(values.size());
    for (std::size_t r = 0; r < values.size(); ++r) {
        if (std::isnan(values[r])) {
            bins.codes[r] = kMissingBin;
            bins.has_missing = true;
        } else {
            // The lower bound is an exact match here, because the levels were built from these
            // same values.
            bins.codes[r] = static_cast<uint16_t>(lower_bound_position(bins.edges, values[r]));
            ++bins.non_missing_count;
        }
    }
    return bins;
}

template <class CodeOf>
void append_coded_columns(std::vector<uint16_t>& codes, uint64_t n_rows,
                          const std::vector<std::vector<double>>& columns,
                          const std::vector<std::vector<double>>& lists, CodeOf code_of) {
    // Columns and lists are paired by position; entries of the longer one without a partner are
    // ignored.
    const std::size_t n_columns = std::min(columns.size(), lists.size());
    codes.reserve(codes.size() + checked_mul_size(n_columns, n_rows));
    for (std::size_t i = 0; i < n_columns; ++i) {
        stop_if_interrupted();
        check_column_length(columns[i].size(), n_rows);
        const std::span<const double> list = lists[i];
        for (double v : columns[i]) {
            // NaN is tested first because the searches require a value that is not NaN. The empty
            // list needs its own case: numeric_bin_code would wrap around at edges.size() - 1, and
            // the level search would report the value as unknown.
            codes.push_back(std::isnan(v) ? kMissingBin : list.empty() ? uint16_t{0} : code_of(list, v));
        }
    }
}

}  // namespace

void append_numeric_columns(BinnedData& b, const std::vector<std::vector<double>>& columns, uint64_t budget) {
    drop_row_major_copy(b);
    // Binning runs in parallel and finishes before the first append, so a stop or a column of the
    // wrong length leaves the existing columns and index as they were. The appends then follow
    // sequentially in input order, which fixes the new feature numbers.
    const std::vector<FeatureBins> binned =
        interruptible_parallel_map(columns.size(), interrupt_batch(sat_mul_u64(b.n_rows, kColumnSortReads)),
                                   [&](std::size_t i) { return bin_numeric_values(columns[i], b.n_rows, budget, false); });
    for (const FeatureBins& bins : binned) append_column(b, bins);
}

void append_categorical_columns(BinnedData& b, const std::vector<std::vector<double>>& columns) {
    drop_row_major_copy(b);
    for (const std::vector<double>& values : columns) {
        check_column_length(values.size(), b.n_rows);
        append_column(b, categorical_code_bins(values));
    }
}

std::vector<std::vector<double>> last_column_edges(const BinnedData& b, std::size_t count) {
    // Without this bound the start iterator below would lie before the beginning of the list.
    internal_check(count <= b.bin_edges.size(), "fewer columns than asked for");
    return {b.bin_edges.end() - static_cast<std::ptrdiff_t>(count), b.bin_edges.end()};
}

uint64_t store_quantile_column(BinnedData& b, std::optional<uint64_t> col, std::span<const double> values,
                               uint64_t budget) {
    drop_row_major_copy(b);
    const FeatureBins bins = bin_numeric_values(values, b.n_rows, budget, true);
    // The index of a new column is the feature count before the append.
    if (!col) {
        const uint64_t appended = b.n_features;
        append_column(b, bins);
        return appended;
    }
    const uint64_t c = *col;
    if (c >= b.n_features) internal_fail("assertion failed: col < self.n_features");
    internal_check(c < b.bin_edges.size() && c < b.is_categorical.size() && c < b.feature_has_missing.size() &&
                       c < b.feature_non_missing_count.size(),
                   "per-feature lists are shorter than n_features");
    check_holds_column(b, c);
    // Read before the flag is overwritten below; the index decision needs both the old and the new
    // state.
    const bool had_missing = b.feature_has_missing[c];
    std::copy(bins.codes.begin(), bins.codes.end(), b.bin_indices.begin() + c * b.n_rows);
    b.bin_edges[c] = bins.edges;
    b.is_categorical[c] = false;
    b.feature_has_missing[c] = bins.has_missing;
    b.feature_non_missing_count[c] = bins.non_missing_count;
    // A changed number of indexed rows moves the ranges of the later columns, so the index is
    // rebuilt whole. If neither the old nor the new column has missing values, its range is empty
    // before and after, and the index still holds.
    if (had_missing || bins.has_missing) rebuild_non_missing_index(b);
    return c;
}

void append_non_missing_index(BinnedData& b, std::span<const uint16_t> codes, bool has_missing) {
    // With no offsets yet there is nothing to extend, so the index is built over all columns,
    // including the new one. That number comes from the code matrix because n_features does not
    // count the new column yet; with zero rows the division is impossible, and n_features + 1
    // stands in.
    if (b.non_missing_offsets.empty()) {
        const std::size_t columns = b.n_rows > 0 ? b.bin_indices.size() / b.n_rows : b.n_features + 1;
        rebuild_index_over(b, columns);
        return;
    }
    if (has_missing) append_present_rows(b, codes);
    // Pushed for a column without missing values too, where it repeats the last offset and marks
    // an empty range. Offsets 0, 3 and a new column with two present rows give 0, 3, 5.
    b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
}

void rebuild_non_missing_index(BinnedData& b) { rebuild_index_over(b, b.n_features); }

// Swapping with an empty vector releases the memory, where clear() would keep the capacity.
void drop_row_major_copy(BinnedData& b) { std::vector<uint16_t>().swap(b.row_major_bins); }

void ensure_row_major_bins(BinnedData& b) {
    const std::size_t n_rows = b.n_rows;
    const std::size_t n_features = b.n_features;
    const std::size_t cells = checked_mul_size(n_rows, n_features);
    if (b.row_major_bins.size() == cells) return;
    internal_check(b.bin_indices.size() >= cells, "bin_indices holds fewer codes than the record counts");
    std::vector<uint16_t> rows(cells);
    const std::size_t blocks = (n_rows + kTransposeRows - 1) / kTransposeRows;
    // Blocks cover disjoint rows, so tasks write to separate cells. With 1000 rows there are two
    // blocks, rows 0 to 511 and 512 to 999, the last cut short by the min.
    parallel_for(blocks, 1, [&](std::size_t k) {
        const std::size_t begin = k * kTransposeRows;
        const std::size_t end = std::min(n_rows, begin + kTransposeRows);
        for (std::size_t f = 0; f < n_features; ++f) {
            const uint16_t* column = b.bin_indices.data() + f * n_rows;
            for (std::size_t r = begin; r < end; ++r) rows[r * n_features + f] = column[r];
        }
    });
    // Installed only once filled, so the record does not hold a partly written copy of the right
    // length.
    b.row_major_bins = std::move(rows);
}

void append_binned_numeric_columns(std::vector<uint16_t>& codes, uint64_t n_rows,
                                   const std::vector<std::vector<double>>& columns,
                                   const std::vector<std::vector<double>>& edges) {
    append_coded_columns(codes, n_rows, columns, edges, numeric_bin_code);
}

void append_binned_categorical_columns(std::vector<uint16_t>& codes, uint64_t n_rows,
                                       const std::vector<std::vector<double>>& columns,
                                       const std::vector<std::vector<double>>& levels) {
    append_coded_columns(codes, n_rows, columns, levels, [](std::span<const double> list, double v) {
        // level_position returns the list's size for a value equal to no level. With levels 1, 3
        // the value 3 is coded 1, while 2 becomes missing rather than taking the code of its
        // neighbour.
        const std::size_t level = level_position(list, v);
        return level < list.size() ? static_cast<uint16_t>(level) : kMissingBin;
    });
}

}  // namespace ornavex
