/*
 * Turns chosen columns of a float64 matrix into one int64 key per row. A call validates its
 * columns once and then reads cells without bounds checks. One column gives its integer cell codes
 * directly; with more, the row's codes are gathered into a reused buffer and folded into either a
 * 63-bit hash or a bucket number. Both folds depend on column position, and nothing is kept
 * between calls.
 */
#include "pcf/key_hashing.h"

#include <cstring>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/saturating.h"

namespace ornavex {

namespace {

constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnv_prime = 0x100000001b3ull;
constexpr std::uint64_t sign_bit_mask = 0x7fffffffffffffffull;
constexpr std::uint64_t bucket_multiplier_base = 1000003;
constexpr std::uint64_t bucket_multiplier_step = 2654435761;

void gather_row_codes(const StridedMatrixView& x, std::size_t row, std::span<const std::uint64_t> cols,
                      std::span<std::uint64_t> codes) {
    for (std::size_t j = 0; j < cols.size(); ++j)
        codes[j] = static_cast<std::uint64_t>(key_cell_code(x.at(row, cols[j])));
}

// Each position gets its own salt, so the same codes in another column order hash apart.
std::int64_t full_tuple_key(std::span<const std::uint64_t> codes) {
    std::uint64_t h = fnv_offset_basis;
    for (std::size_t j = 0; j < codes.size(); ++j) {
        std::uint64_t e = splitmix_mix(codes[j] ^ ((j + 1) * golden_gamma));
        h = splitmix_mix((h ^ e) * fnv_prime);
    }
    // Clearing the top bit keeps the key non-negative; two hashes that differ only in that bit
    // share a key.
    return static_cast<std::int64_t>(h & sign_bit_mask);
}

// XORs each code times a multiplier of its position, in wrapping unsigned arithmetic. With codes
// {1, 0} and 10 bins, a is 1000003 + 2654435761 = 2655435764 and the bucket is 4.
std::int64_t bucketed_tuple_key(std::span<const std::uint64_t> codes, std::int64_t hash_bins) {
    std::uint64_t a = 0;
    for (std::size_t j = 0; j < codes.size(); ++j)
        a ^= codes[j] * (bucket_multiplier_base + (j + 1) * bucket_multiplier_step);
    // hash_bins > 0, so the remainder is defined for every value of a, the minimum included.
    std::int64_t remainder = static_cast<std::int64_t>(a) % hash_bins;
    // A C++ remainder takes the sign of the dividend: codes {-1, 0} with 10 bins leave -4, which
    // becomes bucket 6.
    return remainder < 0 ? remainder + hash_bins : remainder;
}

}  // namespace

double StridedMatrixView::at(std::size_t row, std::size_t col) const {
    // Both indices become signed before the multiplication, so a negative stride moves backwards
    // instead of wrapping.
    const std::byte* cell =
        base + static_cast<std::ptrdiff_t>(row) * row_stride + static_cast<std::ptrdiff_t>(col) * col_stride;
    double value;
    std::memcpy(&value, cell, sizeof value);
    return value;
}

std::int64_t key_cell_code(double value) { return saturating_f64_to_i64(value); }

std::uint64_t splitmix_mix(std::uint64_t z) {
    z += golden_gamma;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void check_key_columns(std::span<const std::uint64_t> cols, std::int64_t hash_bins, std::size_t n_cols) {
    if (cols.empty()) throw_value_error("cols must not be empty");
    if (hash_bins < 0) throw_value_error("hash_bins must be non-negative; use 0 for full tuple keys");
    for (std::uint64_t col : cols)
        if (col >= n_cols) throw_value_error(format_text("column {} outside n_features={}", col, n_cols));
}

std::vector<std::int64_t> hash_keys(const StridedMatrixView& x, std::span<const std::uint64_t> cols,
                                    std::int64_t hash_bins) {
    check_key_columns(cols, hash_bins, x.n_cols);
    std::vector<std::int64_t> keys(x.n_rows);
    // hash_bins has no effect here, so keys may be negative or exceed it: 7.9 gives key 7 even
    // with 4 bins, and -2.5 gives -2.
    if (cols.size() == 1) {
        for (std::size_t r = 0; r < x.n_rows; ++r) keys[r] = key_cell_code(x.at(r, cols[0]));
        return keys;
    }
    std::vector<std::uint64_t> codes(cols.size());
    for (std::size_t r = 0; r < x.n_rows; ++r) {
        gather_row_codes(x, r, cols, codes);
        keys[r] = hash_bins == 0 ? full_tuple_key(codes) : bucketed_tuple_key(codes, hash_bins);
    }
    return keys;
}

}  // namespace ornavex
