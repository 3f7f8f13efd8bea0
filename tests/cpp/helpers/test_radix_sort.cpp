/*
 * Checks radix_sort_u64 against std::sort on keys built to vary which digits differ, then checks
 * the mapping between doubles and unsigned keys. The two belong together: doubles can be ordered
 * by sorting their keys as integers, provided the mapping keeps their order and can be undone
 * exactly.
 */
#include "helpers/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "helpers/rng.h"

namespace ornavex {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(RadixSort, MatchesComparisonSortAcrossSizesAndDigitPatterns) {
    Rng rng(7);
    // The sizes include empty input and both sides of 256.
    for (std::size_t n : {0u, 1u, 255u, 256u, 1000u, 50000u}) {
        // Full-width keys; keys that agree on their high bits, in one run (only the low bits
        // differ), in short runs and in longer ones; heavy duplicates.
        for (int pattern = 0; pattern < 5; ++pattern) {
            std::vector<uint64_t> keys(n);
            for (uint64_t& k : keys) {
                const uint64_t r = rng.next_u64();
                switch (pattern) {
                    case 0: k = r; break;
                    case 1: k = 0xABCD000000000000ULL | (r & 0xFFFFF); break;
                    // At 50000 keys the 4096 possible high parts leave about 12 keys in a run; the
                    // 64 of the next pattern leave about 780.
                    case 2: k = ((r % 4096) << 40) | (r >> 40); break;
                    case 3: k = ((r % 64) << 50) | (r >> 20); break;
                    default: k = r % 7; break;
                }
            }
            std::vector<uint64_t> expected = keys;
            std::sort(expected.begin(), expected.end());
            std::vector<uint64_t> scratch(n);
            radix_sort_u64(keys, scratch);
            EXPECT_EQ(keys, expected) << "n " << n << " pattern " << pattern;
        }
    }
}

TEST(RadixSort, TotalOrderKeysOrderDoublesAndRoundTrip) {
    const std::vector<double> ascending = {-inf, -1e300, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, 1e300, inf};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        const uint64_t key = total_order_key(ascending[i]);
        // Bits are compared because == cannot tell -0.0 from 0.0, which have different keys here.
        EXPECT_EQ(std::bit_cast<uint64_t>(from_total_order_key(key)), std::bit_cast<uint64_t>(ascending[i]));
        if (i > 0) {
            EXPECT_LT(total_order_key(ascending[i - 1]), key) << i;
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The sign of a NaN decides its end of the order.
    EXPECT_GT(total_order_key(nan), total_order_key(inf));
    EXPECT_LT(total_order_key(-nan), total_order_key(-inf));
}

}  // namespace
}  // namespace ornavex
