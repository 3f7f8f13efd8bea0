// Radix sorting of 64-bit keys, and the order-preserving map from doubles to such keys. Keys
// that compare equal are identical, so the sorted result is unique and no choice of algorithm
// or thread count can change it.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace ornavex {

// Key of a double under the IEEE total order: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
constexpr uint64_t total_order_key(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    constexpr uint64_t sign = uint64_t{1} << 63;
    return (bits & sign) != 0 ? ~bits : bits | sign;
}

constexpr double from_total_order_key(uint64_t key) {
    constexpr uint64_t sign = uint64_t{1} << 63;
    return std::bit_cast<double>((key & sign) != 0 ? key & ~sign : ~key);
}

// Sorts `keys` ascending; `scratch` must hold at least as many keys and is overwritten.
void radix_sort_u64(std::span<uint64_t> keys, std::span<uint64_t> scratch);

}  // namespace ornavex
