/*
 * Expands a 64-bit seed into a ChaCha key and serves words from a buffer filled four blocks at a
 * time, each block computed from the key and a running counter. The 64-bit, floating-point and
 * range draws all go through next_u32, so the number and order of its calls decide what every
 * later draw returns. Range draws keep the high half of a product and redraw when its low half
 * falls in the biased zone.
 */
#include "helpers/rng.h"

#include "helpers/failure.h"
#include "helpers/format.h"

namespace ornavex {

namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> chacha_constants = {0x61707865u, 0x3320646eu,
                                                           0x79622d32u, 0x6b206574u};

constexpr std::uint32_t rotl32(std::uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

// The masks keep n = 0 defined: both shifts are then by 0 and v comes back unchanged. rotl32 has
// no masks and needs n from 1 to 31, which the fixed shifts 16, 12, 8 and 7 meet.
constexpr std::uint32_t rotr32(std::uint32_t v, unsigned n) {
    return (v >> (n & 31u)) | (v << ((32u - n) & 31u));
}

// One add-xor-rotate step: x += y; z ^= x; z <<<= shift.
void add_xor_rotate(ChachaState& s, std::size_t x, std::size_t y, std::size_t z, unsigned shift) {
    s[x] += s[y];
    s[z] ^= s[x];
    s[z] = rotl32(s[z], shift);
}

void quarter_round(ChachaState& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    add_xor_rotate(s, a, b, d, 16);
    add_xor_rotate(s, c, d, b, 12);
    add_xor_rotate(s, a, b, d, 8);
    add_xor_rotate(s, c, d, b, 7);
}

// Four column steps, then four diagonal ones. Within each four the indices are disjoint, so only
// the order of the two groups matters.
void double_round(ChachaState& s) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
}

// Words 12-13 hold the 64-bit block counter, words 14-15 the stream id (always 0 here).
ChachaState generator_input(const ChachaKey& key, std::uint64_t counter) {
    ChachaState s{};
    for (std::size_t i = 0; i < 4; ++i) s[i] = chacha_constants[i];
    for (std::size_t i = 0; i < 8; ++i) s[4 + i] = key[i];
    s[12] = static_cast<std::uint32_t>(counter);
    s[13] = static_cast<std::uint32_t>(counter >> 32);
    return s;
}

// Lemire's widening multiply: the high word of v * range is uniform in [0, range) once the
// low words below (2^w - range) mod range are rejected.
std::uint32_t uniform_below_u32(Rng& rng, std::uint32_t range) {
    std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * range;
    // The threshold is below range, so a low word of at least range is accepted without the
    // division. For range 6 the threshold is 2^32 mod 6 = 4, and low words 0 to 3 are redrawn.
    if (static_cast<std::uint32_t>(m) < range) {
        const std::uint32_t threshold = (0u - range) % range;
        while (static_cast<std::uint32_t>(m) < threshold) {
            m = static_cast<std::uint64_t>(rng.next_u32()) * range;
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

std::uint64_t uniform_below_u64(Rng& rng, std::uint64_t range) {
    unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * range;
    if (static_cast<std::uint64_t>(m) < range) {
        // 0u widens to 64 bits before the subtraction, which therefore wraps modulo 2^64.
        const std::uint64_t threshold = (0u - range) % range;
        while (static_cast<std::uint64_t>(m) < threshold) {
            m = static_cast<unsigned __int128>(rng.next_u64()) * range;
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

template <class U>
void check_range(U lo, U hi) {
    // Runs before callers compute hi - lo, so that width never wraps and is at least 1.
    if (lo >= hi) internal_fail(format_text("empty random range [{}, {})", lo, hi));
}

}  // namespace

ChachaState chacha_block(const ChachaState& input, unsigned rounds) {
    if (rounds == 0 || rounds % 2 != 0) {
        internal_fail(format_text("ChaCha round count must be even and positive, got {}", rounds));
    }
    ChachaState s = input;
    for (unsigned r = 0; r < rounds; r += 2) double_round(s);
    // Without this addition the rounds could be run backwards from a block to its input, key
    // included.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] += input[i];
    return s;
}

ChachaKey chacha_key_from_seed(std::uint64_t seed) {
    constexpr std::uint64_t multiplier = 6364136223846793005ull;
    constexpr std::uint64_t increment = 11634580027462260723ull;
    ChachaKey key{};
    std::uint64_t state = seed;
    for (auto& word : key) {
        // The state advances before each output, so even seed 0 starts from a nonzero state.
        state = state * multiplier + increment;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<unsigned>(state >> 59);
        word = rotr32(xorshifted, rot);
    }
    return key;
}

Rng::Rng(std::uint64_t seed) : key_(chacha_key_from_seed(seed)) {}

void Rng::refill() {
    constexpr unsigned generator_rounds = 12;
    for (std::size_t b = 0; b < blocks_per_refill; ++b) {
        const ChachaState block = chacha_block(generator_input(key_, block_counter_), generator_rounds);
        ++block_counter_;
        for (std::size_t i = 0; i < block.size(); ++i) buffer_[b * 16 + i] = block[i];
    }
    next_word_ = 0;
}

std::uint32_t Rng::next_u32() {
    // next_word_ starts at the buffer's end, so construction computes no block and the first draw
    // fills the buffer.
    if (next_word_ == buffer_.size()) refill();
    return buffer_[next_word_++];
}

std::uint64_t Rng::next_u64() {
    // Two statements fix which draw comes first; within one expression the order of the calls
    // would be unspecified.
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return (high << 32) | low;
}

double Rng::next_f64() {
    constexpr double two_pow_minus_53 = 1.0 / 9007199254740992.0;
    // 53 bits convert exactly, and the largest result is 1 - 2^-53, so rounding never yields 1.
    return static_cast<double>(next_u64() >> 11) * two_pow_minus_53;
}

std::uint32_t Rng::gen_range_u32(std::uint32_t lo, std::uint32_t hi) {
    check_range(lo, hi);
    return lo + uniform_below_u32(*this, hi - lo);
}

std::uint64_t Rng::gen_range_u64(std::uint64_t lo, std::uint64_t hi) {
    check_range(lo, hi);
    return lo + uniform_below_u64(*this, hi - lo);
}

std::size_t Rng::gen_range_size(std::size_t lo, std::size_t hi) {
    check_range(lo, hi);
    const std::size_t width = hi - lo;
    // A width of 1 still consumes a word although the result can only be lo.
    if (width <= UINT32_MAX) return lo + uniform_below_u32(*this, static_cast<std::uint32_t>(width));
    return lo + uniform_below_u64(*this, width);
}

}  // namespace ornavex
