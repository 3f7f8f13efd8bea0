// Integer keys for tuples of key columns: one signed 64-bit key per row of a float64 matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ornavex {

// A read-only float64 matrix in any memory order: element (r, c) lies at
// base + r * row_stride + c * col_stride bytes. Strides may be negative, and elements need not
// be aligned, so every read is a byte copy.
struct StridedMatrixView {
    const std::byte* base = nullptr;
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;

    double at(std::size_t row, std::size_t col) const;
};

// The integer code of a cell: truncation toward zero, NaN as 0, out-of-range values
// (infinities included) saturated to the int64 bounds.
std::int64_t key_cell_code(double value);

// The SplitMix64 output step, golden-ratio increment included.
std::uint64_t splitmix_mix(std::uint64_t z);

// The value checks of a hashing call, in order: cols not empty, hash_bins not negative, every
// column index below `n_cols` (the first bad one in the order given is reported).
void check_key_columns(std::span<const std::uint64_t> cols, std::int64_t hash_bins, std::size_t n_cols);

// One key per row, in row order, after check_key_columns. A single column gives its cell code
// unreduced; several columns give a full non-negative tuple hash when hash_bins is 0, else a
// bucket in [0, hash_bins).
std::vector<std::int64_t> hash_keys(const StridedMatrixView& x, std::span<const std::uint64_t> cols,
                                    std::int64_t hash_bins);

}  // namespace ornavex
