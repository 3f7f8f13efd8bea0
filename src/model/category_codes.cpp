#include "model/category_codes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "tree/binning/bin_codes.h"
#include "tree/binning/new_row_binning.h"
#include "tree/predict/raw_values.h"

namespace ornavex {

namespace {

// A present value that is a category code: a whole number from 0 to below 2^63.
bool is_category_code(double v) { return v >= 0.0 && v < 0x1p63 && std::trunc(v) == v; }

constexpr std::size_t kRowBlock = 16384;

struct ColumnCount {
    uint64_t column;
    uint64_t values;
};

std::string values_text(uint64_t n) { return n == 1 ? "1 value" : format_text("{} values", n); }

// "column 3 holds 120 values" or "columns 1 (120 values), 2 (1 value) and 3 (4 values) hold values".
std::string columns_text(const std::vector<ColumnCount>& counts) {
    if (counts.size() == 1) return format_text("column {} holds {}", counts[0].column, values_text(counts[0].values));
    std::string out = "columns ";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) out += i + 1 == counts.size() ? " and " : ", ";
        out += format_text("{} ({})", counts[i].column, values_text(counts[i].values));
    }
    return out + " hold values";
}

// The columns below `width` that code new rows by their levels.
std::vector<uint64_t> columns_with_levels(const BinnedData& binned, uint64_t width) {
    std::vector<uint64_t> columns;
    for (uint64_t f = 0; f < width; ++f) {
        if (is_categorical_feature(binned, f) && !is_demoted_feature(binned, f)) columns.push_back(f);
    }
    return columns;
}

// A present value that matches no level of column f nor its other-bin values: a new row's code
// for it is missing.
bool is_unheld_level(const BinnedData& binned, uint64_t f, double v) {
    if (std::isnan(v)) return false;
    const std::span<const double> other = f < binned.cat_other_values.size()
                                              ? std::span<const double>(binned.cat_other_values[f])
                                              : std::span<const double>();
    return code_with_stored_edges(feature_edges(binned, f), true, v, other) == kMissingBin;
}

}  // namespace

std::optional<std::string> category_code_warning(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                                                 const std::vector<bool>& categorical) {
    std::vector<uint64_t> columns;
    for (uint64_t f = 0; f < n_cols && f < categorical.size(); ++f) {
        if (categorical[f]) columns.push_back(f);
    }
    if (columns.empty()) return std::nullopt;
    internal_check(x.size() >= checked_mul_size(n_rows, n_cols), "matrix shorter than its rows and columns");
    // Blocks of rows, each read as the matrix is laid out; whole counts add up alike in any order.
    const auto block_counts = parallel_chunks(n_rows, kRowBlock, [&](std::size_t begin, std::size_t end) {
        std::vector<uint64_t> counts(columns.size(), 0);
        for (std::size_t r = begin; r < end; ++r) {
            const double* row = x.data() + r * n_cols;
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const double v = row[columns[i]];
                counts[i] += !std::isnan(v) && !is_category_code(v) ? 1 : 0;
            }
        }
        return counts;
    });
    std::vector<uint64_t> counts(columns.size(), 0);
    for (const std::vector<uint64_t>& block : block_counts) {
        for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += block[i];
    }
    std::vector<ColumnCount> flagged;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (counts[i] > 0) flagged.push_back({columns[i], counts[i]});
    }
    if (flagged.empty()) return std::nullopt;
    return format_text(
        "cat_features: {} outside the category codes 0, 1, 2, ... (negative, fractional or at least 2^63). Each "
        "is binned as a category of its own, not as missing: NaN alone marks a missing value, so replace the -1 of "
        "pandas' cat.codes by NaN. Category offsets and derived category columns key categories by whole numbers: "
        "there a fractional value shares a key with a whole code near it and an infinite one may count as missing.",
        columns_text(flagged));
}

std::optional<std::vector<double>> rows_reading_unheld_levels_as_missing(const BinnedData& binned,
                                                                         std::span<const double> x, uint64_t n_rows,
                                                                         uint64_t width) {
    const std::vector<uint64_t> columns = columns_with_levels(binned, width);
    if (columns.empty()) return std::nullopt;
    internal_check(x.size() >= checked_mul_size(n_rows, width), "matrix shorter than its rows and columns");
    // Most rows to predict hold training levels alone: a first pass finds whether any row needs
    // the copy, each block marking its own flag (a byte: a bit of a shared word is no flag of its own).
    const std::vector<uint8_t> block_flags = parallel_chunks(n_rows, kRowBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            for (uint64_t f : columns) {
                if (is_unheld_level(binned, f, x[r * width + f])) return uint8_t{1};
            }
        }
        return uint8_t{0};
    });
    if (std::none_of(block_flags.begin(), block_flags.end(), [](uint8_t b) { return b != 0; })) return std::nullopt;
    std::vector<double> out(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n_rows * width));
    parallel_for(n_rows, kRowBlock, [&](std::size_t r) {
        for (uint64_t f : columns) {
            double& v = out[r * width + f];
            if (is_unheld_level(binned, f, v)) v = std::numeric_limits<double>::quiet_NaN();
        }
    });
    return out;
}

}  // namespace ornavex
