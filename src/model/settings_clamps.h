// Range treatments applied to settings at construction. NaN handling is part of each rule.
#pragma once

#include <cstdint>

namespace ornavex {

// x > lo ? x : lo, so NaN and -0.0 (for lo = 0) become lo.
constexpr double floor_f64(double v, double lo) { return v > lo ? v : lo; }

// Values outside [lo, hi] move to the bound; NaN is kept.
constexpr double range_f64(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// As range_f64, but NaN becomes lo.
constexpr double range_f64_nan_to_low(double v, double lo, double hi) {
    return v > lo ? (v > hi ? hi : v) : lo;
}

constexpr uint64_t floor_u64(uint64_t v, uint64_t lo) { return v < lo ? lo : v; }
constexpr uint64_t cap_u64(uint64_t v, uint64_t hi) { return v > hi ? hi : v; }
constexpr uint64_t range_u64(uint64_t v, uint64_t lo, uint64_t hi) { return cap_u64(floor_u64(v, lo), hi); }

// Fold counts: 0 means off, a single fold is meaningless and becomes 2, at most 16.
constexpr uint64_t fold_count(uint64_t v) { return v == 1 ? 2 : cap_u64(v, 16); }

}  // namespace ornavex
