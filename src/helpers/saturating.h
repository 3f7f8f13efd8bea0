// Saturating conversions and arithmetic. A plain float-to-integer cast of NaN or of a value
// outside the target range is undefined behaviour, and wrapped sizes silently corrupt
// buffers; these helpers define every case instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "helpers/failure.h"
#include "helpers/format.h"

namespace ornavex {

// Truncates toward zero; NaN gives 0 and values beyond the range give the nearest bound
// (so every negative value gives 0 for an unsigned target).
template <class Int>
    requires std::is_integral_v<Int> && (!std::is_same_v<Int, bool>)
constexpr Int saturating_f64_to(double x) {
    using limits = std::numeric_limits<Int>;
    // Both bounds are exact doubles: the minimum is 0 or -2^(n-1), and past_max = max + 1
    // is a power of two (the maximum itself may not be representable).
    constexpr double past_max = 2.0 * static_cast<double>(limits::max() / 2 + 1);
    constexpr double min = static_cast<double>(limits::min());
    if (x != x) return 0;
    if (x >= past_max) return limits::max();
    if (x <= min) return limits::min();
    return static_cast<Int>(x);
}

constexpr std::uint64_t saturating_f64_to_u64(double x) { return saturating_f64_to<std::uint64_t>(x); }
constexpr std::int64_t saturating_f64_to_i64(double x) { return saturating_f64_to<std::int64_t>(x); }
constexpr std::uint32_t saturating_f64_to_u32(double x) { return saturating_f64_to<std::uint32_t>(x); }
constexpr std::int32_t saturating_f64_to_i32(double x) { return saturating_f64_to<std::int32_t>(x); }
constexpr std::uint16_t saturating_f64_to_u16(double x) { return saturating_f64_to<std::uint16_t>(x); }
constexpr std::uint8_t saturating_f64_to_u8(double x) { return saturating_f64_to<std::uint8_t>(x); }
constexpr std::size_t saturating_f64_to_usize(double x) { return saturating_f64_to<std::size_t>(x); }

constexpr std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

constexpr std::uint64_t sat_mul_u64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// a - b floored at 0.
constexpr std::uint64_t sat_sub_u64(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// value * 2^shift, UINT64_MAX when any set bit would be shifted out (0 stays 0).
constexpr std::uint64_t sat_shl_u64(std::uint64_t value, unsigned shift) {
    if (value == 0) return 0;
    if (shift >= 64 || value > (UINT64_MAX >> shift)) return UINT64_MAX;
    return value << shift;
}

// Element counts of buffers: an overflowing product is a broken invariant, never a size.
inline std::size_t checked_mul_size(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        internal_fail(format_text("size product {} * {} overflows", a, b));
    }
    return product;
}

}  // namespace ornavex
