#include "tree/binning/binning.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "helpers/failure.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "helpers/radix_sort.h"
#include "helpers/saturating.h"
#include "tree/binning/bin_codes.h"
#include "tree/binning/binned_columns.h"

namespace ornavex {

namespace {

// Rows per task of the transposing copy: a block's rows stay in cache while every column is
// written from them.
constexpr std::size_t kTransposeRows = 512;

// The sort buffers of one column's binning, kept per thread across the columns it bins so that
// a column costs no allocation beyond its edges.
struct ColumnScratch {
    std::unique_ptr<uint64_t[]> keys;  // sort keys of the present values
    std::unique_ptr<uint64_t[]> spare;
    std::size_t capacity = 0;

    void reserve(std::size_t n) {
        if (capacity >= n) return;
        keys = std::make_unique_for_overwrite<uint64_t[]>(n);
        spare = std::make_unique_for_overwrite<uint64_t[]>(n);
        capacity = n;
    }
};

// A column's binning without its codes, which are written straight into the caller's buffer.
struct ColumnSummary {
    std::vector<double> edges;
    std::vector<double> other_values;  // a categorical column's values coded to the other bin
    bool is_categorical = false;
    bool has_missing = false;
    uint32_t non_missing_count = 0;
};

// Sorts the keys of the column's non-NaN values into scratch.keys; returns how many there are.
// A zero is keyed as +0.0, so that a zero edge or level is +0.0 whichever signs the column's
// zeros had.
std::size_t sort_present_values(ColumnView column, ColumnScratch& scratch) {
    scratch.reserve(column.n_rows);
    uint64_t* keys = scratch.keys.get();
    std::size_t present = 0;
    for (std::size_t r = 0; r < column.n_rows; ++r) {
        const double v = column[r];
        keys[present] = total_order_key(v + 0.0);
        present += std::isnan(v) ? 0 : 1;
    }
    radix_sort_u64(std::span(keys, present), std::span(scratch.spare.get(), present));
    return present;
}

// Quantile upper edges of the sorted values: the value at each position floor(j / g * n),
// j = 1 .. g - 1, then the maximum, each kept only when above the previous edge.
std::vector<double> quantile_edges(std::span<const uint64_t> sorted, uint64_t budget) {
    const std::size_t n = sorted.size();
    if (n == 0) return {0.0};
    const double last = from_total_order_key(sorted[n - 1]);
    if (from_total_order_key(sorted[0]) == last) return {last};
    const uint64_t g = std::min(budget, kMaxNumericEdges);
    if (g < 2) return {last};
    std::vector<double> edges;
    edges.reserve(static_cast<std::size_t>(g));
    for (uint64_t j = 1; j < g; ++j) {
        const double share = static_cast<double>(j) / static_cast<double>(g);
        const std::size_t p = std::min(saturating_f64_to_usize(share * static_cast<double>(n)), n - 1);
        const double v = from_total_order_key(sorted[p]);
        if (edges.empty() || v > edges.back()) edges.push_back(v);
    }
    if (edges.empty() || last > edges.back()) edges.push_back(last);
    return edges;
}

// The nearest float at or above x, as a double: infinity above the largest finite float.
double float_at_or_above(double x) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    if (x > static_cast<double>(kLargest)) return std::numeric_limits<double>::infinity();
    if (x < -static_cast<double>(kLargest)) return -static_cast<double>(kLargest);
    const auto f = static_cast<float>(x);
    return static_cast<double>(static_cast<double>(f) < x ? std::nextafter(f, kLargest) : f);
}

void raise_edges_to_floats(std::vector<double>& edges) {
    for (double& e : edges) e = float_at_or_above(e);
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
}

std::size_t count_distinct(std::span<const uint64_t> sorted) {
    std::size_t distinct = sorted.empty() ? 0 : 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) distinct += sorted[i] != sorted[i - 1] ? 1 : 0;
    return distinct;
}

std::vector<double> distinct_values(std::span<const uint64_t> sorted, std::size_t distinct) {
    std::vector<double> levels;
    levels.reserve(distinct);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i == 0 || sorted[i] != sorted[i - 1]) levels.push_back(from_total_order_key(sorted[i]));
    }
    return levels;
}

struct KeyCount {
    int64_t key;
    uint64_t count;
};

// The `limit` most frequent integer keys (values truncated toward zero), ties to the smaller
// key, as ascending levels. The order is total, so the kept set is unique.
std::vector<double> most_frequent_levels(std::span<const uint64_t> sorted, uint64_t limit) {
    // Truncation is monotone, so equal keys form runs of the sorted values.
    std::vector<KeyCount> counts;
    bool some_value_is_not_its_key = false;
    for (uint64_t k : sorted) {
        const double v = from_total_order_key(k);
        const int64_t key = saturating_f64_to_i64(v);
        some_value_is_not_its_key |= static_cast<double>(key) != v;
        if (counts.empty() || counts.back().key != key) counts.push_back({key, 0});
        ++counts.back().count;
    }
    std::sort(counts.begin(), counts.end(), [](const KeyCount& a, const KeyCount& b) {
        return a.count != b.count ? a.count > b.count : a.key < b.key;
    });
    uint64_t kept = std::min<uint64_t>({limit, counts.size(), kMaxKeptLevels});
    const bool other_bin_used = kept < counts.size() || some_value_is_not_its_key;
    if (other_bin_used && kept == kMaxKeptLevels) kept = kMaxKeptLevels - 1;
    std::vector<double> levels;
    levels.reserve(static_cast<std::size_t>(kept));
    for (std::size_t i = 0; i < kept; ++i) levels.push_back(static_cast<double>(counts[i].key));
    std::sort(levels.begin(), levels.end());
    return levels;
}

std::vector<double> categorical_levels(std::span<const uint64_t> sorted, uint64_t max_cat_bins) {
    const uint64_t limit = max_cat_bins == 0 ? kMaxKeptLevels : max_cat_bins;
    const std::size_t distinct = count_distinct(sorted);
    if (distinct <= limit && distinct < kMaxKeptLevels) return distinct_values(sorted, distinct);
    return most_frequent_levels(sorted, limit);
}

void write_numeric_codes(ColumnView column, std::span<const double> edges, std::span<uint16_t> codes) {
    const std::size_t last = edges.size() - 1;
    code_by_lower_bound(edges, column.base, column.stride, column.n_rows, codes.data(),
                        [last](double v, std::size_t i) {
                            return std::isnan(v) ? kMissingBin : static_cast<uint16_t>(i < last ? i : last);
                        });
}

// The distinct present values equal to no level: those the codes place in the other bin.
std::vector<double> other_bin_values(std::span<const uint64_t> sorted, std::span<const double> levels) {
    std::vector<double> values;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0 && sorted[i] == sorted[i - 1]) continue;
        const double v = from_total_order_key(sorted[i]);
        if (level_position(levels, v) == levels.size()) values.push_back(v);
    }
    return values;
}

// A value equal to no level takes the "other" code, the number of levels.
void write_level_codes(ColumnView column, std::span<const double> levels, std::span<uint16_t> codes) {
    code_by_lower_bound(levels, column.base, column.stride, column.n_rows, codes.data(),
                        [levels](double v, std::size_t i) {
                            const std::size_t level = i < levels.size() && levels[i] == v ? i : levels.size();
                            return std::isnan(v) ? kMissingBin : static_cast<uint16_t>(level);
                        });
}

ColumnSummary bin_column_into(ColumnView column, const ColumnRule& rule, std::span<uint16_t> codes,
                              ColumnScratch& scratch) {
    internal_check(codes.size() == column.n_rows, "column codes buffer does not match the row count");
    const std::size_t present = sort_present_values(column, scratch);
    const std::span<const uint64_t> sorted(scratch.keys.get(), present);
    ColumnSummary summary;
    summary.is_categorical = rule.categorical;
    if (rule.categorical) {
        summary.edges = categorical_levels(sorted, rule.max_cat_bins);
        summary.other_values = other_bin_values(sorted, summary.edges);
        write_level_codes(column, summary.edges, codes);
    } else {
        summary.edges = quantile_edges(sorted, rule.budget);
        if (rule.float_edges) raise_edges_to_floats(summary.edges);
        write_numeric_codes(column, summary.edges, codes);
    }
    summary.has_missing = present < column.n_rows;
    summary.non_missing_count = static_cast<uint32_t>(present);
    return summary;
}

// Feature-major copy of features first .. first + count - 1 of the row-major matrix into
// `columns`, filled by row blocks in parallel. A feature's task then reads one contiguous
// column, where reading it from the rows would fetch a whole cache line for every value.
void copy_feature_block(std::span<const double> x, std::size_t n_rows, std::size_t n_features, std::size_t first,
                        std::size_t count, double* columns) {
    const std::size_t blocks = (n_rows + kTransposeRows - 1) / kTransposeRows;
    parallel_for(blocks, 1, [&](std::size_t k) {
        const std::size_t begin = k * kTransposeRows;
        const std::size_t end = std::min(n_rows, begin + kTransposeRows);
        for (std::size_t i = 0; i < count; ++i) {
            double* column = columns + i * n_rows;
            for (std::size_t r = begin; r < end; ++r) column[r] = x[r * n_features + first + i];
        }
    });
}

// Features per block of the binning: enough for every thread of the pool to bin two at once,
// spread evenly over the blocks. Only one block's columns are copied at a time.
std::size_t feature_block_size(std::size_t n_features) {
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t widest = std::max<std::size_t>(16, 2 * threads);
    const std::size_t n_blocks = std::max<std::size_t>(1, (n_features + widest - 1) / widest);
    return std::max<std::size_t>(1, (n_features + n_blocks - 1) / n_blocks);
}

ColumnRule rule_of_feature(uint64_t f, uint64_t budget, const std::vector<bool>& categorical, uint64_t max_cat_bins) {
    return ColumnRule{f < categorical.size() && categorical[f], budget, max_cat_bins};
}

// Bins every feature of `x` into b's codes (and a categorical feature's lookup codes) and its
// summary. The columns are copied and binned a block of features at a time, so that the copy
// holds one block and never the whole matrix; the copy and the sort buffers are freed on return,
// before the caller builds the index beside the codes. `zeroing` sizes the code matrices.
void bin_feature_blocks(std::span<const double> x, BinnedData& b, uint64_t budget, const std::vector<bool>& categorical,
                        uint64_t max_cat_bins, std::vector<ColumnSummary>& summaries, tbb::task_group& zeroing) {
    const std::size_t n_rows = b.n_rows;
    const std::size_t n_features = b.n_features;
    const std::size_t block = feature_block_size(n_features);
    const auto columns = std::make_unique_for_overwrite<double[]>(checked_mul_size(n_rows, block));
    tbb::enumerable_thread_specific<ColumnScratch> scratch;
    for (std::size_t first = 0; first < n_features; first += block) {
        const std::size_t count = std::min(block, n_features - first);
        copy_feature_block(x, n_rows, n_features, first, count, columns.get());
        zeroing.wait();
        // A wide matrix of many rows takes seconds, and one column of a million rows, sorted, a
        // tenth of one: the host may stop the binning between batches of columns.
        const std::size_t batch = interrupt_batch(sat_mul_u64(n_rows, kColumnSortReads));
        interruptible_parallel_for(count, batch, 1, [&](std::size_t i) {
            const std::size_t f = first + i;
            const std::span<uint16_t> codes = std::span(b.bin_indices).subspan(f * n_rows, n_rows);
            const ColumnView column{columns.get() + i * n_rows, n_rows, 1};
            summaries[f] = bin_column_into(column, rule_of_feature(f, budget, categorical, max_cat_bins), codes,
                                           scratch.local());
            if (summaries[f].is_categorical) {
                std::copy(codes.begin(), codes.end(), b.cll_hash_bins.begin() + f * n_rows);
            }
        });
    }
}

}  // namespace

FeatureBins bin_column(ColumnView column, const ColumnRule& rule) {
    FeatureBins bins;
    bins.codes.resize(column.n_rows);
    ColumnScratch scratch;
    ColumnSummary summary = bin_column_into(column, rule, bins.codes, scratch);
    bins.edges = std::move(summary.edges);
    bins.is_categorical = summary.is_categorical;
    bins.has_missing = summary.has_missing;
    bins.non_missing_count = summary.non_missing_count;
    return bins;
}

BinnedData build_binned_data(std::span<const double> x, uint64_t n_rows, uint64_t n_features, uint64_t budget,
                             const std::vector<bool>& categorical, uint64_t max_cat_bins) {
    const std::size_t cells = checked_mul_size(n_rows, n_features);
    internal_check(x.size() >= cells, "matrix holds fewer values than its shape");
    BinnedData b;
    b.n_rows = n_rows;
    b.n_features = n_features;
    b.n_raw_features = n_features;
    // Zeroing the two code matrices is sequential and costs a page fault per page, so it runs
    // beside the copy rather than before it. Lookup codes: a categorical column's are its bin
    // codes, every other column's stay 0 (a listed column is always binned by levels here, so
    // none is hashed); without a categorical column all of them are 0 and held implicitly.
    bool any_categorical = false;
    for (std::size_t f = 0; f < n_features; ++f) any_categorical |= rule_of_feature(f, 0, categorical, 0).categorical;
    tbb::task_group zeroing;
    zeroing.run([&] { b.bin_indices.resize(cells); });
    if (any_categorical) {
        zeroing.run([&] { b.cll_hash_bins.resize(cells); });
    } else {
        b.zero_lookup_columns = n_features;
    }
    std::vector<ColumnSummary> summaries(n_features);
    bin_feature_blocks(x, b, budget, categorical, max_cat_bins, summaries, zeroing);
    zeroing.wait();    b.bin_edges.reserve(n_features);
    b.cll_n_bins.assign(n_features, 0);
    for (std::size_t f = 0; f < n_features; ++f) {
        ColumnSummary& s = summaries[f];
        if (s.is_categorical) b.cll_n_bins[f] = s.edges.size() + 1;
        b.bin_edges.push_back(std::move(s.edges));
        b.is_categorical.push_back(s.is_categorical);
        b.feature_has_missing.push_back(s.has_missing);
        b.feature_non_missing_count.push_back(s.non_missing_count);
    }
    const bool any_other_values = std::any_of(summaries.begin(), summaries.end(),
                                              [](const ColumnSummary& s) { return !s.other_values.empty(); });
    if (any_other_values) {
        b.cat_other_values.resize(n_features);
        for (std::size_t f = 0; f < n_features; ++f) b.cat_other_values[f] = std::move(summaries[f].other_values);
    }
    b.cll_is_categorical = b.is_categorical;
    rebuild_non_missing_index(b);
    return b;
}

uint64_t fit_bin_budget(uint64_t n_rows, uint64_t num_bins) {
    return std::min({std::max<uint64_t>(32, n_rows / 4), num_bins, kMaxNumericEdges});
}

}  // namespace ornavex
