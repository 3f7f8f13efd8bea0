// The values of the two interaction column kinds, shared by the fit that appends them and by
// every extension of new rows, so that both compute them bit for bit alike.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "helpers/saturating.h"

namespace ornavex {

// x_a * x_b, NaN when either is NaN (an infinite factor follows IEEE arithmetic).
inline double interaction_product(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    return a * b;
}

// The 8-bit code of two category values: both truncated to saturated signed integers, then
// ((a * 67) XOR (b * 97)) mod 256 in wrapping arithmetic. Not symmetric: the first operand is
// the value of the pair's smaller feature id. NaN when either is NaN.
inline double categorical_interaction_code(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    const auto ia = static_cast<uint64_t>(saturating_f64_to_i64(a));
    const auto ib = static_cast<uint64_t>(saturating_f64_to_i64(b));
    return static_cast<double>(((ia * 67) ^ (ib * 97)) & 0xFF);
}

}  // namespace ornavex
