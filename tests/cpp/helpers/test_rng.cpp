/*
 * Pins the random generator down from the bottom up. The block function is compared with published
 * vectors, the stream is rebuilt from those blocks, and the ranges and shuffles are then rebuilt
 * from the stream. Many tests run two generators from one seed: one calls the method under test
 * while the other repeats its draws by hand. A final next_u32 on both shows that they consumed the
 * same number of words, which matters because every later value depends on the position in the
 * stream.
 */
#include "helpers/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <numeric>
#include <vector>

#include "helpers/failure.h"

namespace ornavex {
namespace {

// The twelve words not listed are zero. Tests that need a key or a counter copy this state and
// fill in words 4 to 13.
constexpr ChachaState zero_key_input = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Published keystreams are byte sequences, so each word is written lowest byte first: 0x04030201
// becomes 01 02 03 04. Shifting gives the same bytes on any host.
std::vector<std::uint8_t> little_endian_bytes(const ChachaState& block, std::size_t words) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < words; ++i) {
        for (unsigned k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(block[i] >> (8 * k)));
    }
    return bytes;
}

// The input words are four constants, eight key words, the block counter and three nonce words.
// Key bytes 00 01 02 03 are read as the little-endian word 0x03020100.
TEST(ChachaBlock, MatchesRfc8439BlockFunctionVector) {
    // Key 00 01 .. 1f, block counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
    const ChachaState input = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
                               0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu,
                               0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu,
                               0x00000001u, 0x09000000u, 0x4a000000u, 0x00000000u};
    const ChachaState expected = {0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u,
                                  0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u, 0x4e6cd4c3u,
                                  0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                                  0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
    EXPECT_EQ(chacha_block(input, 20), expected);
}

TEST(ChachaBlock, ZeroKeyKeystreamForEachRoundCount) {
    // Published keystreams for an all-zero key, nonce and counter (first 32 bytes).
    struct Case {
        unsigned rounds;
        std::vector<std::uint8_t> keystream;
    };
    const std::vector<Case> cases = {
        {8, {0x3e, 0x00, 0xef, 0x2f, 0x89, 0x5f, 0x40, 0xd6, 0x7f, 0x5b, 0xb8, 0xe8, 0x1f, 0x09, 0xa5, 0xa1,
             0x2c, 0x84, 0x0e, 0xc3, 0xce, 0x9a, 0x7f, 0x3b, 0x18, 0x1b, 0xe1, 0x88, 0xef, 0x71, 0x1a, 0x1e}},
        {12, {0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5,
              0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0, 0x74, 0x14, 0x7e, 0x00, 0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f}},
        {20, {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
              0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(little_endian_bytes(chacha_block(zero_key_input, c.rounds), 8), c.keystream)
            << c.rounds << " rounds";
    }
}

// ChaCha applies its rounds in pairs, a column round and then a diagonal one, so an odd count
// would stop halfway through a pair.
TEST(ChachaBlock, OddOrZeroRoundCountIsInternalFailure) {
    EXPECT_THROW(chacha_block(zero_key_input, 0), InternalFailure);
    EXPECT_THROW(chacha_block(zero_key_input, 7), InternalFailure);
}

TEST(Rng, StreamIsChacha12BlocksOfTheSeedKeyInCounterOrder) {
    // Runs across several refills, so buffering more than one block must not change the order.
    const std::uint64_t seed = 0x0123456789abcdefull;
    const ChachaKey key = chacha_key_from_seed(seed);
    Rng rng(seed);
    for (std::uint64_t counter = 0; counter < 9; ++counter) {
        ChachaState input = zero_key_input;
        // The key fills words 4 to 11, and the 64-bit counter is split over words 12 and 13 with
        // the low half first. Words 14 and 15 stay zero.
        for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
        input[12] = static_cast<std::uint32_t>(counter);
        input[13] = static_cast<std::uint32_t>(counter >> 32);
        const ChachaState block = chacha_block(input, 12);
        for (std::size_t i = 0; i < 16; ++i) {
            ASSERT_EQ(rng.next_u32(), block[i]) << "block " << counter << " word " << i;
        }
    }
}

// Flipping any one of the 64 seed bits must change the key; a seed cut to 32 bits on the way would
// fail from bit 32 on.
TEST(Rng, EverySeedBitReachesTheKey) {
    const ChachaKey base = chacha_key_from_seed(0x5555);
    for (unsigned bit = 0; bit < 64; ++bit) {
        EXPECT_NE(chacha_key_from_seed(0x5555 ^ (1ull << bit)), base) << "bit " << bit;
    }
}

TEST(Rng, NextU64PutsTheFirstWordInTheLowHalf) {
    Rng words(7);
    Rng wide(7);
    // The two draws are separate statements because their order matters, and C++ does not fix the
    // order of evaluation inside one expression.
    const std::uint64_t low = words.next_u32();
    const std::uint64_t high = words.next_u32();
    EXPECT_EQ(wide.next_u64(), (high << 32) | low);
}

// Frozen outputs: trained models depend on this exact stream, so any change here is a
// change of every model's result.
TEST(Rng, GoldenStreamForSeedsZeroAndFortyTwo) {
    struct Golden {
        std::uint64_t seed;
        std::array<std::uint32_t, 4> u32s;
        std::uint64_t u64;
        double f64;
        std::array<std::uint32_t, 4> below_ten;
        std::uint64_t below_trillion;
        std::vector<int> shuffled;
    };
    const std::vector<Golden> goldens = {
        {0,
         {0xcd2c6f7fu, 0xbb2a3fb2u, 0x8e27697bu, 0xc6017c94u},
         0x069dc102cf310a16ull,
         0.58415926193620016,
         {8, 2, 1, 7},
         218696910671ull,
         {0, 9, 8, 1, 3, 6, 5, 7, 4, 2}},
        {42,
         {0x222724a2u, 0x86cc7763u, 0x3fad517du, 0x8af00a13u},
         0xa2ef6071de5134d1ull,
         0.40590175823077668,
         {9, 0, 6, 4},
         737424427724ull,
         {5, 2, 4, 0, 1, 9, 3, 7, 6, 8}},
    };
    // The checks share one generator and each moves it forward, so their order is part of the
    // frozen data. Adding, removing or swapping a draw changes every value after it.
    for (const auto& g : goldens) {
        SCOPED_TRACE(g.seed);
        Rng rng = Rng::from_seed(g.seed);
        for (auto expected : g.u32s) EXPECT_EQ(rng.next_u32(), expected);
        EXPECT_EQ(rng.next_u64(), g.u64);
        // Exact equality is intended: 17 significant digits identify a double uniquely.
        EXPECT_EQ(rng.next_f64(), g.f64);
        for (auto expected : g.below_ten) EXPECT_EQ(rng.gen_range_u32(0, 10), expected);
        EXPECT_EQ(rng.gen_range_u64(0, 1000000000000ull), g.below_trillion);
        std::vector<int> items(10);
        std::iota(items.begin(), items.end(), 0);
        rng.shuffle(items);
        EXPECT_EQ(items, g.shuffled);
    }
}

TEST(RngRange, StaysInsideBoundsIncludingExtremeWidths) {
    Rng rng(3);
    for (int i = 0; i < 2000; ++i) {
        // The upper bound is excluded, so a range of width 1 has a single possible answer. The
        // second call checks this next to the top of the type, where careless arithmetic on the
        // bounds could wrap.
        ASSERT_EQ(rng.gen_range_u32(5, 6), 5u);
        ASSERT_EQ(rng.gen_range_u64(UINT64_MAX - 1, UINT64_MAX), UINT64_MAX - 1);
        const auto a = rng.gen_range_u32(1, UINT32_MAX);
        ASSERT_TRUE(a >= 1 && a < UINT32_MAX);
        const auto b = rng.gen_range_u64(10, UINT64_MAX);
        ASSERT_TRUE(b >= 10 && b < UINT64_MAX);
        const auto c = rng.gen_range_size(100, 107);
        ASSERT_TRUE(c >= 100 && c < 107);
    }
}

// A width of 0 has no value to return, and for inverted bounds the unsigned subtraction would wrap
// to a huge width, so both are refused.
TEST(RngRange, EmptyOrInvertedRangeIsInternalFailure) {
    Rng rng(1);
    EXPECT_THROW(rng.gen_range_u32(4, 4), InternalFailure);
    EXPECT_THROW(rng.gen_range_u32(5, 4), InternalFailure);
    EXPECT_THROW(rng.gen_range_u64(9, 9), InternalFailure);
    EXPECT_THROW(rng.gen_range_size(0, 0), InternalFailure);
}

// For a width of 3 * 2^k a plain multiply-shift maps half of all raw outputs onto the
// multiples of 3; only the rejection step makes each residue a third.
TEST(RngRange, RejectionRemovesMultiplyShiftBias) {
    constexpr int draws = 30000;
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so one table can hold
        // all four methods.
        std::uint64_t (*draw)(Rng&);
    };
    // A width of 3 * 2^30 maps raw outputs 0, 1, 2, 3 to 0, 0, 1, 2 under a plain multiply-shift,
    // which shows the bias. The size cases cover both widths because gen_range_size picks its
    // method by width.
    const std::vector<Case> cases = {
        {"u32", [](Rng& r) -> std::uint64_t { return r.gen_range_u32(0, 3u << 30); }},
        {"u64", [](Rng& r) -> std::uint64_t { return r.gen_range_u64(0, 3ull << 62); }},
        {"size via u32", [](Rng& r) -> std::uint64_t { return r.gen_range_size(0, 3ull << 30); }},
        {"size via u64", [](Rng& r) -> std::uint64_t { return r.gen_range_size(0, 3ull << 62); }},
    };
    for (const auto& c : cases) {
        Rng rng(2024);
        int multiples_of_three = 0;
        for (int i = 0; i < draws; ++i) multiples_of_three += c.draw(rng) % 3 == 0;
        // Without rejection the share would be near 0.5. For 30000 fair draws the standard
        // deviation is about 0.003, so a tolerance of 0.02 separates the two clearly.
        EXPECT_NEAR(static_cast<double>(multiples_of_three) / draws, 1.0 / 3.0, 0.02) << c.name;
    }
}

TEST(RngRange, SizeRangeUsesU32MethodExactlyWhenWidthFitsIn32Bits) {
    struct Case {
        std::size_t lo;
        std::size_t hi;
        bool via_u32;
    };
    // The width decides, not the bounds: a range starting at 2^40 with width 1000 still uses the
    // 32-bit method. The largest width that does is UINT32_MAX, and 2^32 is the first to need 64
    // bits.
    const std::vector<Case> cases = {
        {0, 10, true},
        {1ull << 40, (1ull << 40) + 1000, true},
        {0, UINT32_MAX, true},
        {7, 7 + static_cast<std::size_t>(UINT32_MAX), true},
        {0, 1ull << 32, false},
        {0, SIZE_MAX, false},
    };
    for (const auto& c : cases) {
        Rng sized(11);
        Rng reference(11);
        for (int i = 0; i < 50; ++i) {
            const std::size_t width = c.hi - c.lo;
            const std::size_t expected =
                c.via_u32 ? c.lo + reference.gen_range_u32(0, static_cast<std::uint32_t>(width))
                          : c.lo + reference.gen_range_u64(0, width);
            ASSERT_EQ(sized.gen_range_size(c.lo, c.hi), expected) << "[" << c.lo << ", " << c.hi << ")";
        }
    }
}

TEST(RngShuffle, ForwardFisherYatesDrawsFromZeroToI) {
    std::vector<int> items(37);
    std::iota(items.begin(), items.end(), 0);
    std::vector<int> expected = items;
    Rng rng(5);
    Rng reference(5);
    rng.shuffle(items);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Element i swaps with a position from 0 to i, itself included. Walking forward from 0 is
        // part of the contract, since a backward walk would be just as fair but give other
        // permutations for the same seed.
        std::swap(expected[i], expected[reference.gen_range_size(0, i + 1)]);
    }
    EXPECT_EQ(items, expected);
    EXPECT_EQ(rng.next_u32(), reference.next_u32());
}

TEST(RngShuffle, AllPermutationsOfThreeAreEquallyLikely) {
    constexpr int trials = 60000;
    Rng rng(8);
    std::map<std::vector<int>, int> counts;
    for (int t = 0; t < trials; ++t) {
        std::vector<int> items = {0, 1, 2};
        rng.shuffle(items);
        ++counts[items];
    }
    ASSERT_EQ(counts.size(), 6u);
    for (const auto& [perm, count] : counts) {
        // Each permutation is expected about 10000 times in 60000 trials. The standard deviation
        // of its share is about 0.0015, well inside the tolerance.
        EXPECT_NEAR(static_cast<double>(count) / trials, 1.0 / 6.0, 0.01);
    }
}

TEST(RngShuffle, EmptySpanDrawsNothing) {
    Rng rng(4);
    Rng reference(4);
    std::vector<int> none;
    rng.shuffle(none);
    // Asking for 3 elements of an empty span is allowed and must leave the generator where it was.
    rng.partial_shuffle(none, 3);
    EXPECT_EQ(rng.next_u32(), reference.next_u32());
}

TEST(RngShuffle, PartialShuffleDrawsFromJToN) {
    struct Case {
        std::size_t n;
        std::size_t k;
    };
    for (const auto& c : std::vector<Case>{{10, 0}, {10, 4}, {10, 10}, {6, 25}}) {
        std::vector<int> items(c.n);
        std::iota(items.begin(), items.end(), 0);
        std::vector<int> expected = items;
        Rng rng(6);
        Rng reference(6);
        rng.partial_shuffle(items, c.k);
        // Step j picks from the positions not yet fixed, j to n - 1, so the first k places end up
        // holding a random selection. A k beyond the length is cut to it: n 6 with k 25 makes 6
        // draws.
        for (std::size_t j = 0; j < std::min(c.k, c.n); ++j) {
            std::swap(expected[j], expected[reference.gen_range_size(j, c.n)]);
        }
        EXPECT_EQ(items, expected) << "n " << c.n << " k " << c.k;
        EXPECT_EQ(rng.next_u32(), reference.next_u32()) << "n " << c.n << " k " << c.k;
    }
}

}  // namespace
}  // namespace ornavex
