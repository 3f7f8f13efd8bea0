/*
 * Checks conversions and arithmetic that clamp to the nearest bound where plain C++ would wrap or
 * be undefined. The tables concentrate on the last value that fits and the first that does not.
 * Size multiplication is the exception: it reports overflow as an InternalFailure, since a clamped
 * size would be wrong without notice.
 */
#include "helpers/saturating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace ornavex {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Powers of two are exact as doubles, whereas UINT64_MAX and INT64_MAX are not and would round up
// to these values.
constexpr double two_pow_63 = 9223372036854775808.0;
constexpr double two_pow_64 = 18446744073709551616.0;

// Usable in constant expressions, so a build that relied on a UB cast would not compile.
static_assert(saturating_f64_to_u64(-1.0) == 0);
static_assert(saturating_f64_to_i64(-inf) == INT64_MIN);
static_assert(sat_shl_u64(1, 64) == UINT64_MAX);

TEST(SaturatingConversion, ToU64) {
    struct Case {
        double x;
        std::uint64_t expected;
    };
    // Fractions are cut toward zero, and NaN and everything negative give 0. Doubles just below
    // 2^64 are 2048 apart, so the largest that fits is 2^64 - 2048.
    const std::vector<Case> cases = {
        {nan, 0},
        {-nan, 0},
        {-inf, 0},
        {-1e300, 0},
        {-0.9, 0},
        {-0.0, 0},
        {2.9, 2},
        {two_pow_63, 1ull << 63},
        {std::nextafter(two_pow_64, 0.0), 0xFFFFFFFFFFFFF800ull},
        {two_pow_64, UINT64_MAX},
        {inf, UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(saturating_f64_to_u64(c.x), c.expected) << c.x;
}

TEST(SaturatingConversion, ToI64) {
    struct Case {
        double x;
        std::int64_t expected;
    };
    // The lower bound -2^63 is itself a double and converts exactly. The largest double below 2^63
    // is 2^63 - 1024.
    const std::vector<Case> cases = {
        {nan, 0},
        {-2.9, -2},
        {2.9, 2},
        {-two_pow_63, INT64_MIN},
        {std::nextafter(-two_pow_63, -inf), INT64_MIN},
        {-inf, INT64_MIN},
        {std::nextafter(two_pow_63, 0.0), 0x7FFFFFFFFFFFFC00ll},
        {two_pow_63, INT64_MAX},
        {inf, INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(saturating_f64_to_i64(c.x), c.expected) << c.x;
}

TEST(SaturatingConversion, NarrowUnsignedTargets) {
    struct Case {
        double x;
        std::uint32_t u32;
        std::uint16_t u16;
    };
    // 4294967295.5 exceeds UINT32_MAX but is cut to exactly that value.
    const std::vector<Case> cases = {
        {nan, 0, 0},
        {-3.5, 0, 0},
        {65535.99, 65535, 65535},
        {65536.0, 65536, 65535},
        {4294967295.5, UINT32_MAX, 65535},
        {4294967296.0, UINT32_MAX, 65535},
        {1e300, UINT32_MAX, 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_f64_to_u32(c.x), c.u32) << c.x;
        EXPECT_EQ(saturating_f64_to_u16(c.x), c.u16) << c.x;
    }
    EXPECT_EQ(saturating_f64_to_usize(1e30), SIZE_MAX);
    EXPECT_EQ(saturating_f64_to_usize(12.7), 12u);
}

TEST(SaturatingArithmetic, AddSubMulClampAtTheBounds) {
    // This sum reaches the maximum exactly; the next one passes it by 1.
    EXPECT_EQ(sat_add_u64(UINT64_MAX - 2, 2), UINT64_MAX);
    EXPECT_EQ(sat_add_u64(UINT64_MAX - 2, 3), UINT64_MAX);
    EXPECT_EQ(sat_add_u64(UINT64_MAX, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(sat_sub_u64(5, 3), 2u);
    EXPECT_EQ(sat_sub_u64(3, 5), 0u);
    EXPECT_EQ(sat_mul_u64(1ull << 32, (1ull << 32) - 1), 0xFFFFFFFF00000000ull);
    EXPECT_EQ(sat_mul_u64(1ull << 32, 1ull << 32), UINT64_MAX);
    EXPECT_EQ(sat_mul_u64(0, UINT64_MAX), 0u);
}

TEST(SaturatingArithmetic, ShiftLeftCapsWhenBitsWouldBeLost) {
    struct Case {
        std::uint64_t value;
        unsigned shift;
        std::uint64_t expected;
    };
    // 3 has two bits, so a shift of 62 just fits and 63 would lose the upper one. Zero has no bits
    // to lose and stays 0 even for shifts of 64 or more, which the plain operator leaves
    // undefined.
    const std::vector<Case> cases = {
        {1, 0, 1},
        {1, 63, 1ull << 63},
        {1, 64, UINT64_MAX},
        {1, 1000, UINT64_MAX},
        {3, 62, 3ull << 62},
        {3, 63, UINT64_MAX},
        {0, 200, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sat_shl_u64(c.value, c.shift), c.expected) << c.value << " << " << c.shift;
    }
}

TEST(CheckedMulSize, OverflowIsInternalFailure) {
    EXPECT_EQ(checked_mul_size(1ull << 31, 1ull << 32), 1ull << 63);
    EXPECT_EQ(checked_mul_size(0, SIZE_MAX), 0u);
    // The product is 2^64, which would wrap to 0.
    EXPECT_THROW(checked_mul_size(1ull << 32, 1ull << 32), InternalFailure);
    EXPECT_THROW(checked_mul_size(SIZE_MAX, 2), InternalFailure);
}

}  // namespace
}  // namespace ornavex
